// Dotted IPv4 addresses as the host's options and routes take them.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::host {

// Exactly four decimal parts of 0 to 255, nothing else, into a number whose
// most significant byte is the first part. The systems' own parsers take
// shorter forms ("10.0.2") on some systems, so they are not used.
bool ParseDottedV4(const std::string& text, uint32_t* address);

// The four decimal parts of `address`, most significant first.
std::string DottedV4(uint32_t address);

}  // namespace tarnwick::host
