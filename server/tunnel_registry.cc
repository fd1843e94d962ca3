/*
 * Keeps weak references to sessions, so that being listed never keeps one alive.
 */
#include "server/tunnel_registry.h"

#include <vector>

namespace tarnwick::server {

void TunnelRegistry::Add(const std::shared_ptr<TunnelSession>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[session.get()] = session;
}

void TunnelRegistry::Remove(const TunnelSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session);
}

void TunnelRegistry::ForEach(const std::function<void(const std::shared_ptr<TunnelSession>&)>& visit) {
  // The strong references outlive the lock: dropping the last one runs ~TunnelSession, whose
  // Remove takes the same mutex and would deadlock if it were held.
  std::vector<std::shared_ptr<TunnelSession>> alive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive.reserve(sessions_.size());
    for (const auto& entry : sessions_) {
      if (auto session = entry.second.lock()) alive.push_back(std::move(session));
    }
  }
  for (const auto& session : alive) visit(session);
}

}  // namespace tarnwick::server
