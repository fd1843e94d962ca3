// PushSenderGate: who may push blocks to this PC.
//
// A push (POST /VorEzoRoduvad/post_file_data) puts bytes into this PC's
// cache, so the host takes it only from where pushes can honestly come
// from: loopback (127.0.0.0/8, ::1, and IPv4 written as IPv6, ::ffff:a.b.c.d,
// by its IPv4 form) and the IPv4 networks (address and netmask) of this PC's
// own non-loopback interfaces, which are the networks that this PC's own
// pushes and relays go to. Every POST that the host routes to the plug-in's
// "VorEzoRoduvad" handler counts as a push: that handler takes no other POST.
// Other requests are admitted from everyone.
//
// A refused sender gets its connection closed (HttpRequestGate) and one line
// on standard error, "tarnwick-host: refused a push from ADDR: outside this
// PC's networks", at most once a minute per address; of the addresses
// refused within one minute the first kMaxLoggedSenders are remembered for
// that, and further ones are not logged until room comes back.
//
// The interfaces are listed at most every kInterfaceRefreshMs; while no
// listing has succeeded, only loopback is admitted. Admits is thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/interface_addresses.h"

namespace tarnwick::host {

inline constexpr uint64_t kPushGateRefreshMs = 5000;
inline constexpr uint64_t kRefusalLogIntervalMs = 60000;
inline constexpr size_t kMaxLoggedSenders = 4096;

// True when the host routes this request to the plug-in's handler as a push.
bool IsPushRequest(boost::beast::http::verb verb, std::string_view target);

// The rule over a given listing of interfaces.
bool PushSenderAllowed(const boost::asio::ip::address& sender,
                       const std::vector<platform::InterfaceAddressV4>& interfaces);

class PushSenderGate {
 public:
  using Lister = std::function<bool(std::vector<platform::InterfaceAddressV4>*)>;
  using Clock = std::function<uint64_t()>;  // milliseconds, monotonic
  using Sink = std::function<void(const char* line)>;

  // By default: this PC's interfaces, the tick count and standard error.
  PushSenderGate();
  PushSenderGate(Lister lister, Clock clock, Sink sink);
  PushSenderGate(const PushSenderGate&) = delete;
  PushSenderGate& operator=(const PushSenderGate&) = delete;

  bool Admits(const boost::asio::ip::address& sender, boost::beast::http::verb verb,
              std::string_view target);

 private:
  bool Allowed(const boost::asio::ip::address& sender, uint64_t now);
  void NoteRefusal(const boost::asio::ip::address& sender, uint64_t now);

  const Lister lister_;
  const Clock clock_;
  const Sink sink_;

  std::mutex mutex_;
  std::vector<platform::InterfaceAddressV4> interfaces_;  // guarded by mutex_
  uint64_t listed_at_ = 0;                                // guarded by mutex_
  bool listed_ = false;                                   // guarded by mutex_
  // When each refused sender was last logged; guarded by mutex_.
  std::unordered_map<std::string, uint64_t> logged_at_;
};

}  // namespace tarnwick::host
