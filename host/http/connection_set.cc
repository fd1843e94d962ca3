#include "host/http/connection_set.h"

#include <algorithm>

#include "host/http/http_connection.h"

namespace tarnwick::host {

bool ConnectionSet::Add(const std::shared_ptr<HttpConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  if (connections_.size() >= prune_at_) {
    // Ended connections leave their weak references behind; drop them now
    // and then, so the set grows with the open connections only.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       connections_.end());
    prune_at_ = std::max<std::size_t>(16, connections_.size() * 2);
  }
  connections_.push_back(connection);
  return true;
}

void ConnectionSet::CloseAll() {
  std::vector<std::weak_ptr<HttpConnection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    all.swap(connections_);
  }
  // Every connection is marked before the first one closes, so that no
  // answer slips out on one while another is already seen closed.
  std::vector<std::shared_ptr<HttpConnection>> alive;
  alive.reserve(all.size());
  for (const auto& weak : all) {
    if (std::shared_ptr<HttpConnection> connection = weak.lock()) alive.push_back(std::move(connection));
  }
  for (const auto& connection : alive) connection->StopAnswering();
  for (const auto& connection : alive) connection->Close();
}

}  // namespace tarnwick::host
