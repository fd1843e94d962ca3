// The barserver relay: an HTTP request of the host's server, handed on to
// the data server unchanged but for "Connection: Close", and the server's
// whole answer handed back byte for byte.
//
// ForwardBarserver serves one request on the calling thread: its own I/O
// context and socket (nothing shared with the tunnel connections), connect,
// write the serialised request, read until the server closes the
// connection. The calling thread waits, but never without end (RelayLimits):
//   connect  kRelayConnectLimit for the connection to be made;
//   idle     kRelayIdleLimit for each write to be taken and for each next
//            bytes of the answer to arrive;
//   whole    kRelayWholeLimit from the connect to the server's close.
// An answer counts as sent once it is handed to the host, which happens
// only at the end, all the bytes at once (SendRaw). So nothing has been
// sent when a limit runs out: the relay closes its connection and gives the
// failure answer below, also when part of the answer had come (a truncated
// answer is never passed on as if it were whole). A time-out's failure text
// is that of its step, with the system's message for a timed-out operation
// (boost::asio::error::timed_out).
//
// Relays are capped by who asks for them, each kind apart, so that neither
// can starve the other. The host's HTTP server calls handlers on a fixed set
// of threads (8 in tarnwick-host) that the plug-in cannot learn; relays
// alone must never hold all of them, or the PC's own endpoints and the
// peers' pushes go unanswered: at most kRelaysInFlight relays of the HTTP
// handler (and ForwardBarserver's default caller) run at once. Plug-in
// callback command 258 is the host's own question, asked on a thread of the
// host's choosing (tarnwick-host: one of its own, for the vouching check):
// at most kCallbackRelaysInFlight of those run at once, beside the others.
// Both together stay below the host's handler threads, in case a host asks
// command 258 on them. A relay over its cap gets the failure answer at once,
// with the text "relay: too many relays in flight".
//
// Outcome: 0 when the answer was handed to the host (SendRaw); 0x8000FFFF
// when a step failed, after Respond with status 200 and
//   {"code":"0x80070001","msg":"web access is failed:TEXT"}
// where TEXT is "connect: MESSAGE", "write: MESSAGE", "read_until: MESSAGE"
// (the head did not end) or, for the reading after the head, the message
// alone; the system's message in UTF-8, escaped for JSON.
//
// The answer bytes live in an IForward that the SendRaw completion owns, so
// they stay valid until the host has sent them and dropped the completion,
// also after ForwardBarserver has returned. A completion with a non-zero
// code logs at level 5.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/host.h"
#include "tarnwick/http_verb.h"
#include "tarnwick/status.h"

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

// Each piece of the request's summary is kept up to this many bytes.
inline constexpr std::size_t kRelayLabelPieceMax = 30;
// The answer buffer's first room, and the most one read after the head asks.
inline constexpr std::size_t kRelayAnswerStart = 128;
inline constexpr std::size_t kRelayReadMax = 65536;
// "/barserver": cut from the target before it goes to the server.
inline constexpr std::size_t kBarserverPrefixLength = 10;

// A server of the cafe's network that has not taken the connection within
// this time is away (the tunnel's own connect limit).
inline constexpr std::chrono::milliseconds kRelayConnectLimit = std::chrono::seconds(5);
// The cafe server's API answers in well under a second; a server silent for
// this long (or not taking the request) is hung, not busy.
inline constexpr std::chrono::milliseconds kRelayIdleLimit = std::chrono::seconds(30);
// The largest answers (tens of MiB) take seconds on the cafe's network; a
// relay still under way after this long is a server that trickles bytes.
inline constexpr std::chrono::milliseconds kRelayWholeLimit = std::chrono::seconds(120);
// Half the host's handler threads (tarnwick-host has 8): the other half
// stays for the PC's own endpoints.
inline constexpr std::size_t kRelaysInFlight = 4;
// A host asks its own questions one or two at a time.
inline constexpr std::size_t kCallbackRelaysInFlight = 2;

// Who asks for a relay; each kind has a cap of its own.
enum class RelayCaller { kHandler = 0, kCallback = 1 };

// How long one relay may wait; production uses the defaults, tests shorter.
struct RelayLimits {
  std::chrono::milliseconds connect = kRelayConnectLimit;
  std::chrono::milliseconds idle = kRelayIdleLimit;
  std::chrono::milliseconds whole = kRelayWholeLimit;
};

// Where relays go, their log, limits and caps. Shared by every caller; the
// copies of the HTTP handler the host keeps hold it, so it outlives the
// plug-in object. Thread-safe.
class BarserverRelay {
 public:
  BarserverRelay(const boost::asio::ip::tcp::endpoint& server, log::Logger& logger,
                 const RelayLimits& limits = RelayLimits(),
                 std::size_t most_in_flight = kRelaysInFlight,
                 std::size_t most_callbacks_in_flight = kCallbackRelaysInFlight);
  BarserverRelay(const BarserverRelay&) = delete;
  BarserverRelay& operator=(const BarserverRelay&) = delete;

  const boost::asio::ip::tcp::endpoint& server() const { return server_; }
  log::Logger& logger() const { return logger_; }
  const RelayLimits& limits() const { return limits_; }
  // Relays under way at this moment, of one caller or of both.
  std::size_t in_flight(RelayCaller caller) const {
    return in_flight_[Index(caller)].load(std::memory_order_relaxed);
  }
  std::size_t in_flight() const {
    return in_flight(RelayCaller::kHandler) + in_flight(RelayCaller::kCallback);
  }

  // Takes a place among the relays in flight of `caller`; false when all
  // are taken. Every true is followed by one Leave of the same caller.
  bool Enter(RelayCaller caller);
  void Leave(RelayCaller caller);

 private:
  const boost::asio::ip::tcp::endpoint server_;
  log::Logger& logger_;
  const RelayLimits limits_;
  static std::size_t Index(RelayCaller caller) { return static_cast<std::size_t>(caller); }

  const std::size_t most_in_flight_[2];
  std::atomic<std::size_t> in_flight_[2] = {0, 0};
};

// One relayed answer until the host has sent it.
class IForward {
 public:
  explicit IForward(std::string label);

  const std::string& label() const { return label_; }
  std::vector<char>& answer() { return answer_; }
  const std::vector<char>& answer() const { return answer_; }

 private:
  std::string label_;         // what GetSummary gave, for failure lines
  std::vector<char> answer_;  // the server's head and body as they came
};

// Hands the answer bytes to the host with SendRaw; the completion holds
// `forward` and logs a failed send through `logger`.
void Response(const std::shared_ptr<IForward>& forward, IHttpSession* session, log::Logger& logger);

// Relays `request` to the relay's server and answers `session`; see above.
// `request` is neither retargeted nor released; the relay counts under the
// cap of `caller`.
Status ForwardBarserver(BarserverRelay& relay, IHttpSession* session, IHttpReqPack* request,
                        RelayCaller caller = RelayCaller::kHandler);

// The "barserver" HTTP handler: the session's request with the target's
// first 10 characters cut (all of a shorter target), relayed, released.
// Always true, whatever the verb.
bool HandleBarserver(BarserverRelay& relay, IHttpSession* session, const char* target,
                     std::size_t length);

}  // namespace tarnwick::peer
