#include "entry/config_file.h"

#include "platform/profile.h"

namespace tarnwick::entry {

namespace {

constexpr char kSectionLocal[] = "local";
constexpr char kSectionChannel[] = "PluginChannel";

}  // namespace

std::string ConfigurationPath(std::string_view executable_path, char separator) {
  size_t last = executable_path.rfind(separator);
  std::string path;
  // Taking last + 1 characters keeps the separator: with '\', C:\app\host.exe has last = 6 and
  // yields C:\app\Tarnwick.ini.
  if (last != std::string_view::npos) path.assign(executable_path.substr(0, last + 1));
  path += kConfigFileName;
  return path;
}

uint32_t ReadNetbar(const std::string& config_path) {
  return platform::ReadProfileInt(kSectionLocal, "netbar", 0, config_path.c_str());
}

std::string ReadServerAddressText(const std::string& config_path) {
  return platform::ReadProfileString(kSectionChannel, "SrvAddr", "", kConfigTextCapacity,
                                     config_path.c_str());
}

uint32_t ReadThreadNum(const std::string& config_path) {
  return platform::ReadProfileInt(kSectionChannel, "ThreadNum", 0, config_path.c_str());
}

// A missing key and a written 0 look alike; CacheSizeGiB sizes by memory for both.
uint32_t ReadCacheSize(const std::string& config_path) {
  return platform::ReadProfileInt(kSectionChannel, "CacheSize", 0, config_path.c_str());
}

std::string ReadReadAheadText(const std::string& config_path) {
  return platform::ReadProfileString(kSectionChannel, "pfa2", "", kConfigTextCapacity,
                                     config_path.c_str());
}

std::string ReadPromotionText(const std::string& config_path) {
  return platform::ReadProfileString(kSectionChannel, "PromoteMs", "", kConfigTextCapacity,
                                     config_path.c_str());
}

}  // namespace tarnwick::entry
