// The barserver relay: an HTTP request of the host's server, handed on to
// the data server unchanged but for "Connection: Close", and the server's
// whole answer handed back byte for byte.
//
// ForwardBarserver serves one request on the calling thread with blocking
// calls: its own I/O context and socket (nothing shared with the tunnel
// connections), connect, write the serialised request, read until the
// server closes the connection. There is no time limit: a server that never
// closes holds the relay. Relays on different threads are independent.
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

#include <boost/asio/ip/tcp.hpp>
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

// Relays `request` to `server` and answers `session`; see above. `request`
// is neither retargeted nor released.
Status ForwardBarserver(const boost::asio::ip::tcp::endpoint& server, log::Logger& logger,
                        IHttpSession* session, IHttpReqPack* request);

// The "barserver" HTTP handler: the session's request with the target's
// first 10 characters cut (all of a shorter target), relayed, released.
// Always true, whatever the verb.
bool HandleBarserver(const boost::asio::ip::tcp::endpoint& server, log::Logger& logger,
                     IHttpSession* session, const char* target, std::size_t length);

}  // namespace tarnwick::peer
