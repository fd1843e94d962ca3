// Tarnwick.ini: where it lies and the keys the plug-in reads from it, each
// read with the system's profile reader, so they come back as Windows gives
// them (integers as u32: -1 reads as 0xFFFFFFFF; texts trimmed, at most 1023
// characters).
//
// The file is read once, at start; a change takes effect at the next start
// of the host process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace tarnwick::entry {

inline constexpr char kConfigFileName[] = "Tarnwick.ini";

// The buffers the texts are read into, in characters.
inline constexpr size_t kConfigTextCapacity = 1024;

// The configuration file beside the executable: `executable_path` up to and
// including its last separator, then "Tarnwick.ini"; just "Tarnwick.ini"
// when the path holds no separator.
std::string ConfigurationPath(std::string_view executable_path,
                              char separator = platform::kPathSeparator);

// [local] netbar, 0 when absent: non-zero lets the plug-in start.
uint32_t ReadNetbar(const std::string& config_path);

// [PluginChannel] SrvAddr, empty when absent: "address:port" of the data server.
std::string ReadServerAddressText(const std::string& config_path);

// [PluginChannel] ThreadNum, 0 when absent.
uint32_t ReadThreadNum(const std::string& config_path);

// [PluginChannel] CacheSize in GiB, 0 when absent.
uint32_t ReadCacheSize(const std::string& config_path);

// [PluginChannel] pfa2, empty when absent: the read-ahead settings.
std::string ReadReadAheadText(const std::string& config_path);

// [PluginChannel] PromoteMs, empty when absent: the promotion setting
// (promotion_setting.h).
std::string ReadPromotionText(const std::string& config_path);

}  // namespace tarnwick::entry
