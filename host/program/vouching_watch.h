// Whether the data server vouches for its blocks, as the host last learned
// it, kept so that GET /host/status answers at once.
//
// The host asks through the plug-in's barserver relay (callback command 258),
// which blocks its caller for as long as its time limits allow; so the asking
// runs on a thread of its own and the status reads only the value kept.
// The question is the plug-in's own: GET /api/digests without a key.
//   400       the server vouches ("yes");
//   404, 405  it has no such route ("no");
//   anything else (no connection, a time-out, another status, a failed
//   relay) leaves the answer unknown.
// The watch asks at Start, then every `again`; after an unknown answer it
// asks sooner (`after_unknown`). An unknown answer replaces a known one: a
// server that is away now is not said to vouch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/plugin_host.h"

namespace tarnwick::host {

enum class ServerVouches { kUnknown, kYes, kNo };

// "unknown", "yes", "no".
const char* ServerVouchesText(ServerVouches vouches);

// The verdict of a raw HTTP answer ("HTTP/1.1 400 ..."), by its status code
// alone; anything that is not a status line is unknown.
ServerVouches VouchingOfAnswer(std::string_view raw);

// Asks once through the relay of the plug-in's callback and waits for it.
ServerVouches AskThroughRelay(PluginHost& host);

class VouchingWatch {
 public:
  using Ask = std::function<ServerVouches()>;
  struct Timing {
    std::chrono::milliseconds again = std::chrono::seconds(30);
    std::chrono::milliseconds after_unknown = std::chrono::seconds(5);
  };

  VouchingWatch(Ask ask, Timing timing);
  explicit VouchingWatch(Ask ask) : VouchingWatch(std::move(ask), Timing()) {}
  // Stop(), waiting as long as the question in flight takes.
  ~VouchingWatch();
  VouchingWatch(const VouchingWatch&) = delete;
  VouchingWatch& operator=(const VouchingWatch&) = delete;

  // Starts the asking thread; once only.
  void Start();

  // The last answer; kUnknown until the first. Never waits.
  ServerVouches Current() const { return current_.load(std::memory_order_acquire); }
  // Answers taken so far, known or not.
  unsigned answers() const { return answers_.load(std::memory_order_acquire); }

  // No more asking. Waits up to `most` for a question in flight to end and
  // joins the thread then; true when joined. A question still inside the
  // relay after `most` (the relay's limits bound it) is left running and
  // false returned: a later Stop, or the destructor, joins it. tarnwick-host
  // gives its exit a short bound, and ends under a thread still asking.
  // A stopped watch stays stopped.
  bool Stop(std::chrono::milliseconds most = std::chrono::milliseconds::max());

 private:
  void Run();

  const Ask ask_;
  const Timing timing_;
  std::atomic<ServerVouches> current_{ServerVouches::kUnknown};
  std::atomic<unsigned> answers_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarnwick::host
