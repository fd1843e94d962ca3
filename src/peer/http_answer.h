// What every answer of the plug-in's HTTP handlers shares: status 200 and a
// JSON body in UTF-8; the outcome is in the body's "code" member.
#pragma once

#include <cstdint>
#include <string>

#include "log/logger.h"
#include "tarnwick/host.h"

namespace tarnwick::peer {

inline constexpr uint32_t kHttpOk = 200;
inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// printf into a string (texts of any length).
std::string FormatAnswer(const char* format, ...) TW_PRINTF_FORMAT(1, 2);

// Responds with `body` as such an answer; Respond's result.
bool RespondJson(IHttpSession* session, const std::string& body);

}  // namespace tarnwick::peer
