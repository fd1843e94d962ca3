// The data server's address from the SrvAddr text "address:port".
//
// The text is split at ':' as a tokenizer splits it: every run of colons is
// one separator and empty pieces are dropped, so "10.1.2.3::8000" is two
// pieces and an IPv6 literal can never be configured. There must be exactly
// two pieces. The port is read as strtoul reads an unsigned decimal number
// (leading white space and a sign allowed, stops at the first non-digit,
// overflow gives the largest value) and must lie in 1 to 65520. The address
// must be numeric (boost::asio::ip::make_address: IPv6 form first, then
// dotted IPv4); host names are never resolved.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string_view>

#include "log/logger.h"
#include "tarnwick/status.h"

namespace tarnwick::entry {

inline constexpr unsigned long kMaxServerPort = 65520;

enum class ServerAddressFault {
  kNone,
  kMalformed,   // not two pieces, or the port outside 1 to 65520
  kNotNumeric,  // the address piece is no numeric IP address
};

struct ServerAddress {
  ServerAddressFault fault = ServerAddressFault::kMalformed;
  boost::asio::ip::tcp::endpoint endpoint;  // the server, when fault is kNone
  boost::system::error_code parse_error;    // the address parser's error, for kNotNumeric

  bool ok() const { return fault == ServerAddressFault::kNone; }
};

ServerAddress ParseServerAddress(std::string_view text);

// kStatusSuccess for a usable address. Otherwise logs at level 5 the short
// message (kMalformed) or the message with the parser's error number and
// text (kNotNumeric) and returns kStatusInvalidParameter.
Status ReportServerAddress(const ServerAddress& address, log::Logger& logger = log::g_logger);

}  // namespace tarnwick::entry
