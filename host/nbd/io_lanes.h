// IoLanes: the NBD server's threads. Each lane is an io_context of its own
// with one thread, which runs its connections' sockets and also calls
// IDataProvider::Read for their requests.
//
// A lane of one thread needs no hand-off between threads: a request is
// read, its read runs and its reply is written by the same thread, without
// waking another. Most reads come from the cache and return at once, but
// any Read may block for a long time (a block that another read fetches).
// Reads mark themselves with ReadScope, and a watchdog gives a lane whose
// every thread has stayed inside the same read from one of its looks to the
// next (a millisecond apart while reads run) one more thread (a helper), so
// the lane's other handlers (other connections' sockets, replies, reads) go
// on. A helper leaves once it has found no work for 10 ms while another
// thread of its lane was free. At most `max_helpers` helpers run at once in
// all; beyond that further blocked reads hold their lanes.
//
// Handlers of one lane may therefore run on two threads at once: a
// connection keeps its own work on a strand of its lane.
//
// Start once, Stop once (from a thread that is not the lanes'); Stop waits
// until every lane has run out of work (its sockets closed and its handlers
// run), then joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::host::nbd {

class IoLanes {
 public:
  // `lanes` lanes (at least one).
  explicit IoLanes(unsigned lanes, unsigned max_helpers);
  ~IoLanes();  // stops
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  // The lanes' io_contexts are usable before Start; Start runs them.
  void Start();
  // Lets the lanes run out of work, then joins every thread. Once; later
  // calls return at once.
  void Stop();

  // The lane for the next connection (in turn).
  boost::asio::io_context& Next();
  boost::asio::io_context& lane(unsigned index) { return lanes_[index]->context; }
  unsigned count() const { return static_cast<unsigned>(lanes_.size()); }

  // Helpers running at the moment.
  unsigned helpers() const { return helpers_.load(std::memory_order_relaxed); }

  // Marks the calling thread as inside a read for its lifetime; does nothing
  // on a thread that is not a lane's.
  class ReadScope {
   public:
    ReadScope();
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    std::atomic<uint64_t>* const reads_;
  };

 private:
  // One thread of a lane. `reads` is odd while the thread is inside a read
  // and counts reads begun and ended.
  struct Runner {
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> finished{false};
    bool helper = false;
    uint64_t seen = 0;  // watchdog only: `reads` at its last look
    std::thread thread;
  };
  struct Lane {
    boost::asio::io_context context{1};
    // Made with the lane, so that its context's descriptors (the reactor's
    // epoll, wake-up and timer) exist from the start rather than with its
    // first connection: the process's descriptor count does not grow later.
    boost::asio::steady_timer reactor{context};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        context.get_executor()};
    std::mutex mutex;
    std::vector<std::unique_ptr<Runner>> runners;  // guarded by mutex
  };

  void RunPrimary(Lane* lane, Runner* runner);
  void RunHelper(Lane* lane, Runner* runner);
  // True when a thread of `lane` other than `self` is outside a read.
  static bool OtherIsFree(Lane* lane, const Runner* self);
  void Watch();
  // One look at every lane; true when some lane thread was inside a read.
  bool LookOnce();

  std::vector<std::unique_ptr<Lane>> lanes_;
  const unsigned max_helpers_;
  std::atomic<unsigned> next_{0};
  std::atomic<unsigned> helpers_{0};

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool started_ = false;   // guarded by watch_mutex_
  bool stopping_ = false;  // guarded by watch_mutex_
  std::thread watchdog_;
};

}  // namespace tarnwick::host::nbd
