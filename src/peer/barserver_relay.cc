/*
 * Relays one HTTP request to a TCP server with blocking calls and hands the raw answer back to the
 * session. HandleBarserver shortens the target; ForwardBarserver serialises the request, sends it
 * and gathers the answer in a shared IForward; Response passes those bytes to SendRaw with a
 * completion that shares the IForward. A step that fails before that closes the socket and answers
 * with a JSON text instead.
 */
#include "peer/barserver_relay.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>
#include <utility>

#include "log/logger.h"
#include "log/messages.h"
#include "peer/http_answer.h"
#include "peer/json_text.h"
#include "platform/text_encoding.h"

namespace tarnwick::peer {

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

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

Status ForwardBarserver(const tcp::endpoint& server, log::Logger& logger, IHttpSession* session,
                        IHttpReqPack* request) {
  // Set before Serialize, so that the header is part of the text sent; the read loop below ends
  // only when the connection does.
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
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  // Serves a failed open as well: closing a socket that is not open does nothing, and the error of
  // the close is dropped so that the first one is reported.
  auto fail = [&socket, session](const std::string& failure) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return AnswerFailure(session, failure);
  };

  socket.open(server.protocol(), error);
  if (!error) socket.connect(server, error);
  if (error) return fail(StepFailure("connect", error));

  boost::asio::write(socket, boost::asio::buffer(text), error);
  if (error) return fail(StepFailure("write", error));

  auto forward = std::make_shared<IForward>(std::move(label));
  std::vector<char>& answer = forward->answer();
  // This may take in bytes beyond the blank line. They stay in the vector and the loop appends
  // behind them, so the start of the body is kept.
  boost::asio::read_until(socket, boost::asio::dynamic_buffer(answer), kHeadEnd, error);
  if (error) return fail(StepFailure("read_until", error));

  // The server closes the connection after its answer ("Connection: Close");
  // until then the body keeps coming.
  for (;;) {
    // With 300 bytes held, the vector grows to 65836; a read of 1000 trims it to 1300. A failed
    // read gives 0 and trims it back to 300, so no filler bytes reach the host.
    const std::size_t have = answer.size();
    answer.resize(have + kRelayReadMax);
    const std::size_t got =
        socket.read_some(boost::asio::buffer(answer.data() + have, kRelayReadMax), error);
    answer.resize(have + got);
    if (error == boost::asio::error::eof) break;
    if (error) return fail(error.message());
  }

  Response(forward, session, logger);
  boost::system::error_code ignored;
  socket.close(ignored);
  return kStatusSuccess;
}

bool HandleBarserver(const tcp::endpoint& server, log::Logger& logger, IHttpSession* session,
                     const char* target, std::size_t length) {
  IHttpReqPack* request = session->GetRequest();
  // A target shorter than the prefix leaves nothing to send.
  const std::size_t cut = std::min(length, kBarserverPrefixLength);
  // The prefix is cut by count, not compared: "/barserver/list" has 15 characters, cut is 10, and
  // "/list" goes to the server.
  request->SetTarget(target + cut, length - cut);
  ForwardBarserver(server, logger, session, request);
  request->Release();
  return true;
}

}  // namespace tarnwick::peer
