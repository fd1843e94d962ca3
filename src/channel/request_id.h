// The request id counter of a channel client.
//
// Ids count up from 1 and are never 0 (id 0 marks unsolicited server
// messages); after a wrap-around the counter skips 0. Any thread may take ids
// at any time; each id is given out once until the counter wraps.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::channel {

class RequestIdCounter {
 public:
  // `last` is the id given out last; the next one is `last` + 1.
  explicit RequestIdCounter(uint64_t last = 0) : last_(last) {}
  RequestIdCounter(const RequestIdCounter&) = delete;
  RequestIdCounter& operator=(const RequestIdCounter&) = delete;

  uint64_t Next() {
    uint64_t id = last_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) id = last_.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
  }

 private:
  std::atomic<uint64_t> last_;
};

static_assert(sizeof(RequestIdCounter) == sizeof(uint64_t));

}  // namespace tarnwick::channel
