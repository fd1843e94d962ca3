#include "peer/barserver_relay.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>
#include <utility>

#include "log/logger.h"
#include "log/messages.h"
#include "peer/http_answer.h"
#include "peer/json_text.h"
#include "peer/relay_connection.h"
#include "platform/text_encoding.h"

namespace tarnwick::peer {

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The failure text of a relay over the cap.
constexpr char kRelayBusyText[] = "relay: too many relays in flight";

// The SendRaw completion: it keeps the answer bytes alive until the host
// drops it.
struct SendDone {
  std::shared_ptr<IForward> forward;
  log::Logger* logger;

  bool operator()(int32_t code, const char* message, std::size_t bytes) const {
    if (code == 0) return false;
    logger->Print(log::kLevelError, log::msg::kForwardReplyFailed, 1, bytes,
                  forward->label().c_str(), code, message != nullptr ? message : "");
    return false;
  }
};

std::string StepFailure(const char* step, const boost::system::error_code& error) {
  return std::string(step) + ": " + error.message();
}

Status AnswerFailure(IHttpSession* session, const std::string& failure) {
  // Converting comes before escaping: in a double-byte ANSI code page the second byte of a
  // character can equal a backslash, which escaping first would tear apart.
  const std::string text = JsonEscape(platform::AnsiToUtf8(failure));
  RespondJson(session, FormatAnswer("{\"code\":\"0x80070001\",\"msg\":\"web access is failed:%s\"}",
                                    text.c_str()));
  return kHresultUnexpected;
}

}  // namespace

IForward::IForward(std::string label) : label_(std::move(label)) {
  answer_.reserve(kRelayAnswerStart);
}

void Response(const std::shared_ptr<IForward>& forward, IHttpSession* session,
              log::Logger& logger) {
  const std::vector<char>& answer = forward->answer();
  // The outcome arrives through the completion; the result is not used.
  session->SendRaw(answer.data(), answer.size(), SendCompletion(SendDone{forward, &logger}));
}

BarserverRelay::BarserverRelay(const tcp::endpoint& server, log::Logger& logger,
                               const RelayLimits& limits, std::size_t most_in_flight,
                               std::size_t most_callbacks_in_flight)
    : server_(server),
      logger_(logger),
      limits_(limits),
      most_in_flight_{most_in_flight, most_callbacks_in_flight} {}

bool BarserverRelay::Enter(RelayCaller caller) {
  std::atomic<std::size_t>& in_flight = in_flight_[Index(caller)];
  std::size_t now = in_flight.load(std::memory_order_relaxed);
  do {
    if (now >= most_in_flight_[Index(caller)]) return false;
  } while (!in_flight.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void BarserverRelay::Leave(RelayCaller caller) {
  in_flight_[Index(caller)].fetch_sub(1, std::memory_order_relaxed);
}

Status ForwardBarserver(BarserverRelay& relay, IHttpSession* session, IHttpReqPack* request,
                        RelayCaller caller) {
  if (!relay.Enter(caller)) return AnswerFailure(session, kRelayBusyText);
  struct Place {
    BarserverRelay& relay;
    RelayCaller caller;
    ~Place() { relay.Leave(caller); }
  } place{relay, caller};

  request->SetHeader("Connection", "Close");
  std::string text;
  request->Serialize(ByteSink([&text](const char* data, std::size_t length) {
    if (data != nullptr) text.append(data, length);
  }));
  std::string label;
  request->GetSummary(ByteSink([&label](const char* data, std::size_t length) {
    if (data != nullptr) label.append(data, std::min(length, kRelayLabelPieceMax));
  }));

  // A context of this call alone: nothing here touches the tunnel's threads.
  const RelayLimits& limits = relay.limits();
  RelayConnection connection(limits.whole);
  auto fail = [&connection, session](const std::string& failure) {
    connection.Close();
    return AnswerFailure(session, failure);
  };

  boost::system::error_code error = connection.Connect(relay.server(), limits.connect);
  if (error) return fail(StepFailure("connect", error));

  error = connection.WriteAll(text, limits.idle);
  if (error) return fail(StepFailure("write", error));

  auto forward = std::make_shared<IForward>(std::move(label));
  std::vector<char>& answer = forward->answer();
  std::size_t scanned = 0;  // the head's end cannot begin before this
  for (;;) {
    const auto begin = answer.begin() + static_cast<std::ptrdiff_t>(scanned);
    if (std::search(begin, answer.end(), kHeadEnd.begin(), kHeadEnd.end()) != answer.end()) break;
    scanned = answer.size() < kHeadEnd.size() ? 0 : answer.size() - (kHeadEnd.size() - 1);
    error = connection.ReadSome(&answer, kRelayReadMax, limits.idle);
    if (error) return fail(StepFailure("read_until", error));
  }

  // The server closes the connection after its answer ("Connection: Close");
  // until then the body keeps coming.
  for (;;) {
    error = connection.ReadSome(&answer, kRelayReadMax, limits.idle);
    if (error == boost::asio::error::eof) break;
    if (error) return fail(error.message());
  }

  Response(forward, session, relay.logger());
  connection.Close();
  return kStatusSuccess;
}

bool HandleBarserver(BarserverRelay& relay, IHttpSession* session, const char* target,
                     std::size_t length) {
  IHttpReqPack* request = session->GetRequest();
  // A target shorter than the prefix leaves nothing to send.
  const std::size_t cut = std::min(length, kBarserverPrefixLength);
  request->SetTarget(target + cut, length - cut);
  ForwardBarserver(relay, session, request);
  request->Release();
  return true;
}

}  // namespace tarnwick::peer
