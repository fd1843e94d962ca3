// The version text of the start-up line: "ver:1.0.12272.16374, addr:" and
// the configured server address exactly as read.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::entry {

inline constexpr char kPluginVersion[] = "1.0.12272.16374";

std::string VersionText(std::string_view server_address_text);

}  // namespace tarnwick::entry
