/*
 * Turns the configured text into an endpoint or a fault without logging, and leaves the reporting
 * to a second call. A result starts out as kMalformed, so the early returns set nothing, and it
 * becomes kNone only once the address has parsed. Reporting then maps the fault to the status that
 * the entry point acts on.
 */
#include "entry/server_address.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log_level.h"
#include "log/messages.h"

namespace tarnwick::entry {

namespace {

// The non-empty pieces between runs of `separator`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    // In "a::1" the second search finds the colon at pos itself, so nothing is added and the scan
    // moves on to "1".
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

unsigned long ReadPort(std::string_view piece) {
  // strtoul needs a terminated string, and the piece is only a view into a longer text.
  std::string digits(piece);
  return std::strtoul(digits.c_str(), nullptr, 10);
}

}  // namespace

ServerAddress ParseServerAddress(std::string_view text) {
  ServerAddress result;
  std::vector<std::string_view> pieces = Split(text, ':');
  if (pieces.size() != 2) return result;
  unsigned long port = ReadPort(pieces[1]);
  // Tested before the narrowing to uint16_t below, where 65537 would become 1. A piece without
  // digits reads as 0 and ends here too.
  if (port < 1 || port > kMaxServerPort) return result;

  boost::asio::ip::address ip =
      boost::asio::ip::make_address(std::string(pieces[0]), result.parse_error);
  if (result.parse_error) {
    result.fault = ServerAddressFault::kNotNumeric;
    return result;
  }
  result.fault = ServerAddressFault::kNone;
  result.endpoint = boost::asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
  return result;
}

Status ReportServerAddress(const ServerAddress& address, log::Logger& logger) {
  switch (address.fault) {
    case ServerAddressFault::kNone:
      return kStatusSuccess;
    case ServerAddressFault::kMalformed:
      logger.Print(log::kLevelError, log::msg::kInitBadServerAddress);
      break;
    case ServerAddressFault::kNotNumeric:
      logger.Print(log::kLevelError, log::msg::kInitServerAddressNotNumeric,
                   static_cast<unsigned>(address.parse_error.value()),
                   address.parse_error.message().c_str());
      break;
  }
  return kStatusInvalidParameter;
}

}  // namespace tarnwick::entry
