// ConnectionSet: the HTTP server's open connections, so that Stop can close
// every one of them.
//
// It holds weak references only: a connection lives as long as its own
// operations and sessions keep it. Once CloseAll has run, Add refuses, so a
// connection accepted while the server stops is not left open. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::host {

class HttpConnection;

class ConnectionSet {
 public:
  // False when the set is closed (the caller closes the connection then).
  bool Add(const std::shared_ptr<HttpConnection>& connection);

  // Closes every connection still alive; later Adds are refused.
  void CloseAll();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpConnection>> connections_;  // guarded by mutex_
  std::size_t prune_at_ = 16;                               // guarded by mutex_
  bool closed_ = false;                                     // guarded by mutex_
};

}  // namespace tarnwick::host
