/*
 * Decides whether an IPv4 address may be contacted by testing it against a listing of interfaces
 * that is kept between calls and renewed under a lock.
 */
#include "peer/address_policy.h"

#include "platform/clock.h"

namespace tarnwick::peer {

namespace {

constexpr uint32_t kLoopbackNetwork = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xFF000000u;

}  // namespace

bool PeerAddressAllowed(uint32_t address,
                        const std::vector<platform::InterfaceAddressV4>& interfaces) {
  if ((address & kLoopbackMask) == kLoopbackNetwork) return false;
  bool inside = false;
  for (const platform::InterfaceAddressV4& own : interfaces) {
    if (own.address == address) return false;
    if (!own.loopback && (own.address & own.netmask) == (address & own.netmask)) inside = true;
  }
  return inside;
}

bool InterfaceAddressPolicy::Allows(uint32_t address) {
  platform::CriticalSectionLock lock(lock_);
  const uint64_t now = platform::TickCount64();
  if (!listed_ || now - listed_at_ >= kInterfaceRefreshMs) {
    // A failed listing keeps the last one and is tried again next time.
    if (platform::ListInterfaceAddressesV4(&interfaces_)) {
      listed_ = true;
      listed_at_ = now;
    }
  }
  return listed_ && PeerAddressAllowed(address, interfaces_);
}

}  // namespace tarnwick::peer
