/*
 * Gives the server tests handlers with known behaviour and a mutex-guarded Probe that links them
 * to the test's thread. Handlers report arrivals, completions and results to the probe, and the
 * test waits for these or reads copies of them. In the other direction, the test's release lets
 * blocked handlers go on. One condition variable serves all the waits, so each wait checks its own
 * condition again after a wake-up.
 */
#include "http/test_handlers.h"

#include <stdexcept>
#include <string_view>

namespace tarnwick::test {

void Probe::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing sets this back to false, so a handler that arrives after the release passes its wait
  // at once.
  released_ = true;
  changed_.notify_all();
}

int Probe::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

bool Probe::WaitForWaiting(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // waiting_ never goes down: after two arrivals a wait for 2 succeeds even if both handlers have
  // already gone on.
  return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
}

Probe::Completion Probe::completion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completion_;
}

bool Probe::WaitForCompletions(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return completion_.calls >= count; });
}

Probe::Twice Probe::twice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return twice_;
}

IHttpReqPack* Probe::TakePack() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ownership moves to the caller, so a second call returns null until another pack is kept.
  IHttpReqPack* pack = pack_;
  pack_ = nullptr;
  return pack;
}

void Probe::WaitForRelease() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  // The result is ignored on purpose of the bound: after kHandlerWait the handler goes on even
  // without a release, so a test that never releases does not block it forever.
  changed_.wait_for(lock, kHandlerWait, [&] { return released_; });
}

void Probe::OnCompletion(int32_t code, const char* message, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls add up while the other fields hold the latest report, so a repeated completion shows in
  // the count.
  ++completion_.calls;
  completion_.code = code;
  // Building a std::string from a null pointer is undefined, so null gets a visible text.
  completion_.message = message != nullptr ? message : "(null)";
  completion_.bytes = bytes;
  changed_.notify_all();
}

void Probe::SetTwice(const Twice& twice) {
  std::lock_guard<std::mutex> lock(mutex_);
  twice_ = twice;
}

void Probe::KeepPack(IHttpReqPack* pack) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The probe owns at most one pack; one that no test took is released when the next arrives.
  if (pack_ != nullptr) pack_->Release();
  pack_ = pack;
}

std::string Collect(void (IHttpReqPack::*call)(const ByteSink&), IHttpReqPack* pack) {
  std::string all;
  ByteSink sink = [&all](const char* data, std::size_t length) { all.append(data, length); };
  (pack->*call)(sink);
  return all;
}

namespace {

bool Respond(IHttpSession* session, uint32_t status, const char* type, std::string_view body) {
  return session->Respond(status, type, body.data(), body.size());
}

// A completion that counts how often it is copied, so a test sees whether
// the host kept one.
struct CountedCompletion {
  int* copies;
  explicit CountedCompletion(int* c) : copies(c) {}
  // Copies share one counter through the pointer. Moves are not counted.
  CountedCompletion(const CountedCompletion& other) : copies(other.copies) { ++*copies; }
  CountedCompletion(CountedCompletion&& other) noexcept = default;
  bool operator()(int32_t, const char*, std::size_t) const { return false; }
};

// Holds the bare pointer, so the probe must outlive every completion the host may still call.
SendCompletion ReportTo(Probe* probe) {
  return [probe](int32_t code, const char* message, std::size_t bytes) {
    probe->OnCompletion(code, message, bytes);
    return false;
  };
}

}  // namespace

void RegisterTestHandlers(host::HttpHandlerTable& table, Probe* probe) {
  table.Add("echo",
            [](IHttpSession* session, http_verb verb, const char* target, std::size_t length) {
              if (verb == http_verb::post) {
                std::size_t size = 0;
                const void* body = session->GetBody(&size);
                return Respond(session, 201, "application/x-echo",
                               std::string_view(static_cast<const char*>(body), size));
              }
              const std::string text = "verb=" + std::to_string(static_cast<int>(verb)) +
                                       " target=" + std::string(target, length) +
                                       (target[length] == '\0' ? "" : " (not terminated)");
              return Respond(session, 200, "text/plain", text);
            });
  table.Add("raw", [probe](IHttpSession* session, http_verb, const char*, std::size_t) {
    return session->SendRaw(kRawAnswer, sizeof(kRawAnswer) - 1, ReportTo(probe));
  });
  table.Add("rawlate", [probe](IHttpSession* session, http_verb, const char*, std::size_t) {
    probe->WaitForRelease();
    // This buffer dies when the handler returns, so the answer arrives whole only if the host no
    // longer needs the pointer after SendRaw.
    const std::string bytes(kLateRawSize, 'r');
    return session->SendRaw(bytes.data(), bytes.size(), ReportTo(probe));
  });
  table.Add("slow", [probe](IHttpSession* session, http_verb, const char*, std::size_t) {
    probe->WaitForRelease();
    return Respond(session, 200, "text/plain", "slow done");
  });
  table.Add("decline", [](IHttpSession*, http_verb, const char*, std::size_t) { return false; });
  table.Add("silent", [](IHttpSession*, http_verb, const char*, std::size_t) { return true; });
  table.Add("throws", [](IHttpSession*, http_verb, const char*, std::size_t) -> bool {
    throw std::runtime_error("a handler's bug");
  });
  table.Add("twice", [probe](IHttpSession* session, http_verb, const char*, std::size_t) {
    // The defaults are the failing outcomes (true, true, -1), so a test cannot mistake a handler
    // that never ran for two refusals.
    Probe::Twice twice;
    twice.ran = true;
    const bool first = Respond(session, 200, "text/plain", "first");
    twice.second_respond = Respond(session, 200, "text/plain", "second");
    int copies = 0;
    SendCompletion counted = CountedCompletion(&copies);
    copies = 0;  // the one made into `counted` is ours
    twice.late_raw = session->SendRaw("late", 4, counted);
    twice.completion_copies = copies;
    probe->SetTwice(twice);
    return first;
  });
  table.Add("pack",
            [probe](IHttpSession* session, http_verb, const char* target, std::size_t length) {
              IHttpReqPack* pack = session->GetRequest();
              if (pack == nullptr) return false;
              // Drops the five characters of "/pack": "/pack/a" with length 7 becomes "/a" with
              // length 2. The target must be at least five characters long.
              pack->SetTarget(target + 5, length - 5);
              pack->SetHeader("Connection", "Close");
              pack->SetHeader("X-Added", "yes");
              const std::string summary = Collect(&IHttpReqPack::GetSummary, pack);
              // Comes after the last use of pack here, because once it is kept the test's thread
              // may take and release it.
              probe->KeepPack(pack);
              return Respond(session, 200, "text/plain", summary);
            });
}

}  // namespace tarnwick::test
