#include "host/http/http_exchange.h"

#include <boost/asio/error.hpp>
#include <utility>

#include "host/http/http_request_pack.h"

namespace tarnwick::host {

namespace http = boost::beast::http;

// The constructor converts the parser's verb by its number, so the two enumerations must agree; a
// mismatch in these three stops the build.
static_assert(static_cast<int32_t>(http_verb::get) == static_cast<int>(http::verb::get));
static_assert(static_cast<int32_t>(http_verb::post) == static_cast<int>(http::verb::post));
static_assert(static_cast<int32_t>(http_verb::unlink) == static_cast<int>(http::verb::unlink));

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> connection, HttpRequest request)
    : connection_(std::move(connection)),
      keep_alive_(request.keep_alive()),
      header_(std::move(request.base())),
      body_(std::make_shared<const std::string>(std::move(request.body()))),
      target_(header_.target()),
      verb_(static_cast<http_verb>(static_cast<int>(header_.method()))),
      arrival_(connection_->last_arrival()) {}

HttpExchange::~HttpExchange() {
  if (!answered_.load()) connection_->Close();
}

bool HttpExchange::Respond(uint32_t http_status, const char* content_type, const char* body,
                           std::size_t length) noexcept {
  if (body == nullptr && length != 0) return false;
  return Answer(http_status, content_type == nullptr ? std::string_view() : content_type,
                body == nullptr ? std::string_view() : std::string_view(body, length), nullptr);
}

bool HttpExchange::RespondWith(const HttpAnswer& answer) noexcept {
  return Answer(answer.status, answer.content_type, answer.body, &answer.fields);
}

bool HttpExchange::Answer(unsigned http_status, std::string_view content_type,
                          std::string_view body, const HttpAnswer::Fields* fields) noexcept {
  if (http_status < 200 || http_status > 599) return false;
  std::shared_ptr<HttpResponse> response;
  try {
    response =
        std::make_shared<HttpResponse>(static_cast<http::status>(http_status), header_.version());
    if (!content_type.empty()) response->set(http::field::content_type, content_type);
    if (fields != nullptr) {
      for (const auto& [name, value] : *fields) response->set(name, value);
    }
    response->keep_alive(keep_alive_);
    if (header_.method() == http::verb::head) {
      response->content_length(body.size());
    } else {
      response->body().assign(body.data(), body.size());
      // Refuses a body where the status allows none (204, 304).
      response->prepare_payload();
    }
  } catch (...) {
    return false;
  }
  if (!Claim()) return false;
  try {
    return connection_->SendResponse(std::move(response));
  } catch (...) {
    // Nothing could be queued: the client must not wait for it.
    connection_->Close();
    return false;
  }
}

const void* HttpExchange::GetBody(std::size_t* length) noexcept {
  if (length != nullptr) *length = body_->size();
  return body_->data();
}

IHttpReqPack* HttpExchange::GetRequest() noexcept {
  return HttpRequestPack::Create(header_, body_);
}

bool HttpExchange::SendRaw(const void* bytes, std::size_t length,
                           const SendCompletion& completion) noexcept {
  if (bytes == nullptr && length != 0) return false;
  if (!Claim()) return false;
  std::shared_ptr<RawAnswer> answer;
  try {
    std::string copy;
    if (length != 0) copy.assign(static_cast<const char*>(bytes), length);
    answer = std::make_shared<RawAnswer>(std::move(copy), completion, shared_from_this());
  } catch (...) {
    // The completion was not copied; the client must not wait for an answer.
    connection_->Close();
    return false;
  }
  try {
    connection_->SendRaw(answer);
  } catch (...) {
    connection_->Close();
    // The caller is told true below, so the failure has to reach it through the completion, with 0
    // bytes sent.
    answer->Finish(boost::asio::error::no_memory, 0);
  }
  return true;
}

void HttpExchange::AnswerIfUnanswered(unsigned status, const std::string& allow) noexcept {
  if (answered_.load()) return;
  // Without memory for the answer the exchange closes the connection when
  // it goes.
  try {
    HttpAnswer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    answer.body = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
    if (!allow.empty()) answer.fields.emplace_back("Allow", allow);
    RespondWith(answer);
  } catch (...) {
  }
}

}  // namespace tarnwick::host
