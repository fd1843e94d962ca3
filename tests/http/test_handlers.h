// The HTTP handlers the server tests register, and the Probe through which
// a test watches and steers them. Each is registered under its name:
//
//   echo      GET and other verbs: 200 text/plain "verb=N target=T" (T is
//             the target as given, checked to be zero-terminated); POST:
//             201 "application/x-echo" with the request body.
//   raw       SendRaw of kRawAnswer; the completion reports to the probe.
//   rawlate   waits for the probe's release, then SendRaw of kLateRawSize
//             bytes; the completion reports to the probe.
//   slow      waits for the probe's release (at most kHandlerWait), then
//             200 "slow done".
//   decline   returns false without answering.
//   silent    returns true without answering.
//   throws    throws.
//   twice     Respond "first", then tries Respond and SendRaw again (both
//             must be refused, the completion not copied) and records it.
//   pack      GetRequest; SetTarget to the target without "/pack"; sets
//             Connection: Close and X-Added: yes; answers 200 with the
//             summary; the pack is kept for the test (Probe::TakePack).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/http_handler_table.h"
#include "tarnwick/host.h"

namespace tarnwick::test {

inline constexpr char kRawAnswer[] =
    "HTTP/1.1 299 Made Up\r\nX-Raw: yes\r\n\r\nraw body \x01\x02\xff through to the end";
inline constexpr std::size_t kLateRawSize = 8u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kHandlerWait = std::chrono::seconds(20);

class Probe {
 public:
  // Lets every waiting handler (slow, rawlate) go on, now and later.
  void Release();
  // Handlers that have entered the wait so far.
  int waiting() const;
  bool WaitForWaiting(int count, std::chrono::milliseconds limit);

  struct Completion {
    int calls = 0;
    int32_t code = 0;
    std::string message;
    std::size_t bytes = 0;
  };
  Completion completion() const;
  bool WaitForCompletions(int count, std::chrono::milliseconds limit);

  struct Twice {
    bool ran = false;
    bool second_respond = true;
    bool late_raw = true;
    int completion_copies = -1;
  };
  Twice twice() const;

  // The pack kept by the last "pack" call (the caller releases it), or null.
  IHttpReqPack* TakePack();

  // For the handlers.
  void WaitForRelease();
  void OnCompletion(int32_t code, const char* message, std::size_t bytes);
  void SetTwice(const Twice& twice);
  void KeepPack(IHttpReqPack* pack);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = 0;
  Completion completion_;
  Twice twice_;
  IHttpReqPack* pack_ = nullptr;
};

// Registers the handlers above; `probe` outlives them.
void RegisterTestHandlers(host::HttpHandlerTable& table, Probe* probe);

// Everything a sink receives, in order.
std::string Collect(void (IHttpReqPack::*call)(const ByteSink&), IHttpReqPack* pack);

}  // namespace tarnwick::test
