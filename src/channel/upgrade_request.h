// The HTTP/1.1 upgrade request that opens every tunnel connection.
//
// The server never answers it as HTTP: after it, both directions carry frames
// only. The primary connection sends one more header line with the session
// value of the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::channel {

// "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: <seat>\r\n\r\n"
std::string FormatUpgradeRequest(std::string_view seat);

// The primary connection's form of `upgrade_text` (as FormatUpgradeRequest
// made it): its final "\r\n" becomes "cookie: <session>\r\n\r\n", the session
// value in unsigned decimal.
std::string AddCookieLine(std::string_view upgrade_text, uint64_t session);

}  // namespace tarnwick::channel
