#include "host/program/vouching_watch.h"

#include <boost/beast/http/message.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "host/callback_buffers.h"
#include "host/http/http_request_pack.h"
#include "host/program/plugin_facts.h"
#include "tarnwick/callback_records.h"

namespace tarnwick::host {

namespace {

// The session the relay answers: it keeps the raw answer, or notes that the
// relay answered for itself (a failure of its own).
class CapturingSession final : public IHttpSession {
 public:
  bool Respond(uint32_t, const char*, const char*, std::size_t) noexcept override {
    relay_failed_ = true;
    return true;
  }
  const void* GetBody(std::size_t* length) noexcept override {
    if (length != nullptr) *length = 0;
    return "";
  }
  IHttpReqPack* GetRequest() noexcept override { return nullptr; }
  bool SendRaw(const void* bytes, std::size_t length,
               const SendCompletion& completion) noexcept override {
    if (has_raw_ || relay_failed_) return false;
    raw_.assign(static_cast<const char*>(bytes), length);
    has_raw_ = true;
    if (completion) {
      SendCompletion copy = completion;
      copy(0, "", length);
    }
    return true;
  }

  bool has_raw() const { return has_raw_ && !relay_failed_; }
  const std::string& raw() const { return raw_; }

 private:
  bool relay_failed_ = false;
  bool has_raw_ = false;
  std::string raw_;
};

}  // namespace

const char* ServerVouchesText(ServerVouches vouches) {
  switch (vouches) {
    case ServerVouches::kYes: return "yes";
    case ServerVouches::kNo: return "no";
    case ServerVouches::kUnknown: break;
  }
  return "unknown";
}

ServerVouches VouchingOfAnswer(std::string_view raw) {
  // "HTTP/1.x NNN", then a space or the line's end.
  if (raw.size() < 12 || raw.compare(0, 7, "HTTP/1.") != 0 || raw[8] != ' ') {
    return ServerVouches::kUnknown;
  }
  unsigned code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (raw[i] < '0' || raw[i] > '9') return ServerVouches::kUnknown;
    code = code * 10 + static_cast<unsigned>(raw[i] - '0');
  }
  if (raw.size() > 12 && raw[12] != ' ' && raw[12] != '\r') return ServerVouches::kUnknown;
  if (code == 400) return ServerVouches::kYes;
  if (code == 404 || code == 405) return ServerVouches::kNo;
  return ServerVouches::kUnknown;
}

ServerVouches AskThroughRelay(PluginHost& host) {
  HttpRequestPack::Header header;
  header.method(boost::beast::http::verb::get);
  header.target("/api/digests");
  header.version(11);
  header.set(boost::beast::http::field::host, "tarnwick");
  HttpRequestPack* request = HttpRequestPack::Create(header, std::make_shared<const std::string>());
  if (request == nullptr) return ServerVouches::kUnknown;
  CapturingSession session;
  BarserverRelayInput input{&session, request};
  PluginCallbackParam param{};
  param.command = kCommandBarserverRelay;
  param.input = &input;
  param.input_length = sizeof input;
  CallbackBuffers buffers;
  const Status status = host.CallPluginCallback(kPluginCallbackName, &param, &buffers);
  request->Release();
  if (status < 0 || !session.has_raw()) return ServerVouches::kUnknown;
  return VouchingOfAnswer(session.raw());
}

VouchingWatch::VouchingWatch(Ask ask, Timing timing) : ask_(std::move(ask)), timing_(timing) {}

VouchingWatch::~VouchingWatch() { Stop(); }

void VouchingWatch::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

bool VouchingWatch::Stop(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!thread_.joinable()) return true;
  if (most == std::chrono::milliseconds::max()) {
    wake_.wait(lock, [this] { return finished_; });
  } else if (!wake_.wait_for(lock, most, [this] { return finished_; })) {
    return false;
  }
  std::thread thread = std::move(thread_);
  lock.unlock();
  thread.join();
  return true;
}

void VouchingWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const ServerVouches answer = ask_();
    current_.store(answer, std::memory_order_release);
    answers_.fetch_add(1, std::memory_order_acq_rel);
    lock.lock();
    const auto pause = answer == ServerVouches::kUnknown ? timing_.after_unknown : timing_.again;
    wake_.wait_for(lock, pause, [this] { return stopping_; });
  }
  finished_ = true;
  wake_.notify_all();
}

}  // namespace tarnwick::host
