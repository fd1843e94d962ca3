// The tunnel connections that are open, so that unsolicited messages can
// reach every one of them.
//
// Sessions add themselves when they start and remove themselves when they
// are destroyed. The lock guards only the set; callbacks run without it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarnwick::server {

class TunnelSession;

class TunnelRegistry {
 public:
  TunnelRegistry() = default;
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  void Add(const std::shared_ptr<TunnelSession>& session);
  void Remove(const TunnelSession* session);

  // Calls `visit` for every session still alive.
  void ForEach(const std::function<void(const std::shared_ptr<TunnelSession>&)>& visit);

 private:
  std::mutex mutex_;
  std::unordered_map<const TunnelSession*, std::weak_ptr<TunnelSession>> sessions_;  // guarded by mutex_
};

}  // namespace tarnwick::server
