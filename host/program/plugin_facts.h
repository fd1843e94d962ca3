// What the host asks the plug-in about itself through its callback
// "VorEzoRoduvad": the plug-in information (command 259: cache size, the
// start-up value, ports, the data server's address) and the data server's
// address alone (command 257). GET /host/info and GET /host/status show them.
#pragma once

#include <cstdint>
#include <string>

#include "host/plugin_host.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/status.h"

namespace tarnwick::host {

// The name under which the plug-in registers its callback.
inline constexpr char kPluginCallbackName[] = "VorEzoRoduvad";

struct PluginFacts {
  Status info_status = kStatusSuccess;
  bool has_info = false;  // the call succeeded and left 32 bytes of output
  PluginInfo info{};
  Status address_status = kStatusSuccess;
  bool has_address = false;  // the call succeeded and left 16 bytes of output
  uint8_t address[16] = {};
};

// Calls commands 259 and 257, each with its own allocator and no preset
// output. Output is taken only as far as the buffer the plug-in got from the
// allocator reaches.
PluginFacts AskPluginFacts(PluginHost& host);

// The members of a JSON object, without the braces:
//   "info_status":"0x0","cache_bytes":N,"host_value":N,"ports":[P,P,P],
//   "server_address":"HEX32","address_status":"0x0","server_address_257":"HEX32"
// A command that failed (or left too little output) shows its status only.
// HEX32 is the 16 bytes in lower-case hexadecimal, first byte first.
std::string PluginFactsJsonMembers(const PluginFacts& facts);

// "0x%X" of the status as unsigned: "0x0", "0xC000000D".
std::string StatusHex(Status status);

// Lower-case hexadecimal, two digits a byte.
std::string HexBytes(const void* bytes, std::size_t length);

}  // namespace tarnwick::host
