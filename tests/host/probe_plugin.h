// The test plug-in (test_plugin.cc): what it registers and how it answers,
// shared by the plug-in and the tests that load it.
//
// Its TarnwickInit does what the real entry point does to the host, in the
// same order: it asks for the session value (slot 18), registers the plug-in
// callback kProbeName (slot 10), adds the HTTP handler kProbeName (slot 7)
// and registers its IPlugin (slot 0) with kPluginId and
// kPluginRegistrationValue. When the host refuses the registration it
// withdraws the callback again and returns the host's status. With
// kInitFlagDecline it returns kStatusPluginDeclined and touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::test {

inline constexpr char kProbeName[] = "probe";

// Plug-in callback command: a ProbeReport into the output, provided as the
// real plug-in provides its outputs (a preset buffer that is too small gives
// 0x8007007A, no buffer and an empty allocator 0x80070057, a refusing
// allocator 0x80070008). Other commands give 0x800C000C.
inline constexpr uint16_t kProbeCommandReport = 1;

struct ProbeReport {
  uint64_t session_value;  // what slot 18 gave at start
  uint16_t host_value;     // PluginInitParam::host_value
  uint16_t reserved;
  uint32_t notify_count;   // IPlugin::Notify calls so far
  uint32_t last_notify;    // the code of the last one
  uint32_t live_handlers;  // handler functors of the plug-in alive now
};

static_assert(sizeof(ProbeReport) == 24);

// The HTTP handler answers every request with Respond(200, "text/plain",
// body), body "<verb number> <target>", and returns true.
inline constexpr uint32_t kProbeHttpStatus = 200;

}  // namespace tarnwick::test
