/*
 * Asks the plug-in for two records through its callback and writes them as JSON members. The two
 * calls are independent: each keeps its own status and success flag, so one may fail while the
 * other is still shown. A record's bytes are read for output only when its flag is set.
 */
#include "host/program/plugin_facts.h"

#include <cstdio>
#include <cstring>

#include "host/callback_buffers.h"

namespace tarnwick::host {

namespace {

// Runs `command` without input and copies `size` bytes of its output to
// `out`; false when the call failed or its output is shorter.
bool AskForOutput(PluginHost& host, uint16_t command, void* out, std::size_t size, Status* status) {
  // The output lies in a buffer owned by this object, so it has to be copied out before the
  // function returns.
  CallbackBuffers buffers;
  PluginCallbackParam param{};
  param.command = command;
  *status = host.CallPluginCallback(kPluginCallbackName, &param, &buffers);
  // The length the plug-in reports is not enough by itself: the buffer it points to must also be
  // known to the allocator with at least that much room, or the copy could read past its end.
  if (*status < 0 || param.output == nullptr || param.output_length < size ||
      buffers.SizeOf(param.output) < size) {
    return false;
  }
  std::memcpy(out, param.output, size);
  return true;
}

}  // namespace

std::string StatusHex(Status status) {
  char text[16];
  // At most "0x" and eight digits, as the status is printed as a 32-bit unsigned number.
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(status));
  return text;
}

std::string HexBytes(const void* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string hex;
  hex.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    // The high half comes first, so the byte 0x0A is written as "0a" and leading zeros are kept.
    hex += kDigits[p[i] >> 4];
    hex += kDigits[p[i] & 0xF];
  }
  return hex;
}

PluginFacts AskPluginFacts(PluginHost& host) {
  PluginFacts facts;
  facts.has_info =
      AskForOutput(host, kCommandPluginInfo, &facts.info, sizeof facts.info, &facts.info_status);
  facts.has_address = AskForOutput(host, kCommandServerAddress, facts.address, sizeof facts.address,
                                   &facts.address_status);
  return facts;
}

std::string PluginFactsJsonMembers(const PluginFacts& facts) {
  std::string json = "\"info_status\":\"" + StatusHex(facts.info_status) + "\"";
  if (facts.has_info) {
    const PluginInfo& info = facts.info;
    json += ",\"cache_bytes\":" + std::to_string(info.cache_bytes) +
            ",\"host_value\":" + std::to_string(info.host_value) + ",\"ports\":[" +
            std::to_string(info.ports[0]) + "," + std::to_string(info.ports[1]) + "," +
            std::to_string(info.ports[2]) + "],\"server_address\":\"" +
            HexBytes(info.server_address, sizeof info.server_address) + "\"";
  }
  json += ",\"address_status\":\"" + StatusHex(facts.address_status) + "\"";
  if (facts.has_address) {
    json += ",\"server_address_257\":\"" + HexBytes(facts.address, sizeof facts.address) + "\"";
  }
  return json;
}

}  // namespace tarnwick::host
