#include "host/program/push_sender_gate.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "host/program/push_tally.h"
#include "platform/clock.h"

namespace tarnwick::host {

namespace {

constexpr uint32_t kLoopbackNetwork = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xFF000000u;

}  // namespace

bool IsPushRequest(boost::beast::http::verb verb, std::string_view target) {
  if (verb != boost::beast::http::verb::post) return false;
  // The router's rule: the name after the leading slash, up to '/', '?' or
  // the end, picks the handler.
  if (target.empty() || target.front() != '/') return false;
  const std::string_view rest = target.substr(1);
  const std::string_view name = rest.substr(0, rest.find_first_of("/?"));
  return name == kPeerHandlerName;
}

bool PushSenderAllowed(const boost::asio::ip::address& sender,
                       const std::vector<platform::InterfaceAddressV4>& interfaces) {
  boost::asio::ip::address_v4 v4;
  if (sender.is_v6()) {
    const auto v6 = sender.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  } else {
    v4 = sender.to_v4();
  }
  const uint32_t address = v4.to_uint();
  if ((address & kLoopbackMask) == kLoopbackNetwork) return true;
  for (const platform::InterfaceAddressV4& own : interfaces) {
    if (!own.loopback && (own.address & own.netmask) == (address & own.netmask)) return true;
  }
  return false;
}

PushSenderGate::PushSenderGate()
    : PushSenderGate(platform::ListInterfaceAddressesV4, platform::TickCount64,
                     [](const char* line) {
                       std::fputs(line, stderr);
                       std::fflush(stderr);
                     }) {}

PushSenderGate::PushSenderGate(Lister lister, Clock clock, Sink sink)
    : lister_(std::move(lister)), clock_(std::move(clock)), sink_(std::move(sink)) {}

bool PushSenderGate::Admits(const boost::asio::ip::address& sender, boost::beast::http::verb verb,
                            std::string_view target) {
  if (!IsPushRequest(verb, target)) return true;
  const uint64_t now = clock_();
  if (Allowed(sender, now)) return true;
  NoteRefusal(sender, now);
  return false;
}

bool PushSenderGate::Allowed(const boost::asio::ip::address& sender, uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!listed_ || now - listed_at_ >= kPushGateRefreshMs) {
    // A failed listing keeps the last one and is tried again next time.
    if (lister_(&interfaces_)) {
      listed_ = true;
      listed_at_ = now;
    }
  }
  return PushSenderAllowed(sender,
                           listed_ ? interfaces_ : std::vector<platform::InterfaceAddressV4>());
}

void PushSenderGate::NoteRefusal(const boost::asio::ip::address& sender, uint64_t now) {
  const std::string text =
      sender.is_unspecified() ? std::string("an unknown address") : sender.to_string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = logged_at_.find(text);
    if (it != logged_at_.end()) {
      if (now - it->second < kRefusalLogIntervalMs) return;
      it->second = now;
    } else {
      if (logged_at_.size() >= kMaxLoggedSenders) {
        for (auto old = logged_at_.begin(); old != logged_at_.end();) {
          old = now - old->second >= kRefusalLogIntervalMs ? logged_at_.erase(old) : std::next(old);
        }
        if (logged_at_.size() >= kMaxLoggedSenders) return;
      }
      logged_at_.emplace(text, now);
    }
  }
  const std::string line =
      "tarnwick-host: refused a push from " + text + ": outside this PC's networks\n";
  sink_(line.c_str());
}

}  // namespace tarnwick::host
