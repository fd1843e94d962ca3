// Which IPv4 addresses are this PC's own: those a socket can be bound to
// here. A peer list must not name them, since this PC's plug-in would then
// be asked for what this PC misses.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick::host {

// `address` (host order) can be bound to on this machine.
bool IsOwnAddress(uint32_t address);

// `peers` without this PC's own addresses, in their order.
std::vector<uint32_t> WithoutOwnAddresses(const std::vector<uint32_t>& peers);

}  // namespace tarnwick::host
