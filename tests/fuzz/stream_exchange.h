// A client's whole byte stream against a server on 127.0.0.1: connect,
// write every byte while reading what comes back, half-close, and read
// until the server closes. Reading and writing interleave, so a server that
// answers before it has read everything never deadlocks against us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::fuzz {

enum class ExchangeEnd {
  kClosed,     // the server closed (or reset) the connection
  kTimedOut,   // it neither closed nor stopped sending within the limit
  kNoConnect,  // no connection could be made
};

// `answer` (may be null) receives the server's bytes, up to `keep` of them.
ExchangeEnd ExchangeStream(uint16_t port, const uint8_t* data, size_t size, int timeout_ms,
                           std::string* answer = nullptr, size_t keep = 1 << 16);

}  // namespace tarnwick::fuzz
