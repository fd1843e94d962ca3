// PluginInitParam and PluginRegistration: the host's start-up record handed to
// the entry point, and the record with which the plug-in registers itself with
// the host (IPluginHost slot 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

class IPlugin;

// PluginInitParam flags: the host asks the plug-in not to start.
inline constexpr uint8_t kInitFlagDecline = 0x1;

// Owned by the host and read only during the entry call. The plug-in reads
// `flags` and `host_value` and nothing else.
struct PluginInitParam {
  uint8_t reserved0[4];
  uint8_t flags;        // kInitFlagDecline
  uint8_t reserved1[3];
  uint16_t host_value;  // kept by the plug-in and reported back by the plug-in information
  uint8_t reserved2[6];
};

static_assert(offsetof(PluginInitParam, flags) == 4);
static_assert(offsetof(PluginInitParam, host_value) == 8);
static_assert(sizeof(PluginInitParam) == 16);

inline constexpr uint32_t kPluginId = 0xff10;
inline constexpr uint32_t kPluginRegistrationValue = 100;

struct PluginRegistration {
  uint32_t id;      // kPluginId
  uint32_t value;   // kPluginRegistrationValue
  IPlugin* plugin;  // kept by the host once the registration succeeds
};

static_assert(offsetof(PluginRegistration, id) == 0);
static_assert(offsetof(PluginRegistration, value) == 4);
static_assert(offsetof(PluginRegistration, plugin) == 8);
static_assert(sizeof(PluginRegistration) == 16);

}  // namespace tarnwick
