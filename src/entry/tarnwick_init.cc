#include "entry/tarnwick_init.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "channel/socket_endpoint.h"
#include "entry/cache_size.h"
#include "entry/config_file.h"
#include "entry/data_factory.h"
#include "entry/log_prefix.h"
#include "entry/plugin_start.h"
#include "entry/promotion_setting.h"
#include "entry/read_ahead_settings.h"
#include "entry/server_address.h"
#include "entry/start_gate.h"
#include "entry/thread_count.h"
#include "entry/version_text.h"
#include "log/log_level.h"
#include "log/logger.h"
#include "log/messages.h"
#include "platform/runtime.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "tarnwick/entry_point.h"

namespace tarnwick::entry {
namespace {

// MAX_PATH: the buffer the executable's path is read into.
constexpr size_t kPathCapacity = 260;

// Step 13. No exception may leave the entry point: a plug-in object that
// cannot be built is a lack of resources.
CDataFactory* CreateFactory(IPluginHost* host, const SocketAddress& server, uint32_t threads,
                            const cache::PromotionRule& promotion) {
  cache::CacheTimings timings;
  timings.promotion = promotion;
  try {
    return new (std::nothrow)
        CDataFactory(host, server, threads, channel::ChannelOptions(), timings);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Status Init(IPluginHost* host, const PluginInitParam* param) {
  platform::ConfigureRuntime();
  const std::string config = ConfigurationPath(platform::ExecutablePath(kPathCapacity));

  const Status gate = CheckStartGate(ReadNetbar(config), *param);
  if (gate != kStatusSuccess) return gate;

  const std::string server_text = ReadServerAddressText(config);
  const uint32_t thread_num = ReadThreadNum(config);
  const std::string version = VersionText(server_text);
  const std::string computer = platform::ComputerName();

  if (std::optional<std::string> prefix = LogPrefix(platform::ExecutablePath(kPathCapacity))) {
    log::g_logger.Open(*prefix);
  }
  log::g_logger.Print(log::kLevelStartup, log::msg::kStartupLine, platform::CurrentProcessId(),
                      computer.c_str(), version.c_str());

  const ServerAddress address = ParseServerAddress(server_text);
  const Status address_status = ReportServerAddress(address);
  if (address_status != kStatusSuccess) return address_status;

  CDataFactory* factory =
      CreateFactory(host, channel::FromEndpoint(address.endpoint), ThreadCount(thread_num),
                    ParsePromotionSetting(ReadPromotionText(config)));
  if (factory == nullptr) return kStatusInsufficientResources;

  const uint64_t cache_bytes = CacheSizeBytes(ReadCacheSize(config));
  // Written before the object starts any thread that reads it.
  g_readAheadSettings = ParseReadAheadSettings(ReadReadAheadText(config));
  LogReadAheadSettings(g_readAheadSettings);

  return StartAndRegister(factory, host, cache_bytes, param->host_value);
}

}  // namespace
}  // namespace tarnwick::entry

extern "C" tarnwick::Status TarnwickInit(tarnwick::IPluginHost* host,
                                         const tarnwick::PluginInitParam* param) {
  // The export keeps the host's function type.
  static_assert(std::is_same_v<decltype(&TarnwickInit), tarnwick::TarnwickInitFn>);
  return tarnwick::entry::Init(host, param);
}
