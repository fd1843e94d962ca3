#include "host/program/control_routes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "host/callback_buffers.h"
#include "host/program/host_status.h"
#include "host/program/percent_decode.h"
#include "host/program/plugin_facts.h"
#include "tarnwick/callback_records.h"

namespace tarnwick::host {

namespace {

HttpAnswer Malformed(const std::string& why) {
  return JsonAnswer(400, "{\"error\":" + JsonString(why) + "}");
}

// The record's length fields are 32 bits wide; this check must come before the casts of
// body.size() below, which would otherwise cut the length.
bool FitsInput(std::string_view body) {
  return body.size() <= std::numeric_limits<uint32_t>::max();
}

// The async flag of the query ("" when there is none); false when the query
// holds anything else.
bool ParseNetMsgQuery(std::string_view query, bool* async) {
  *async = false;
  // Takes one '&'-separated pair per round. Empty pairs are skipped and the last flag wins:
  // "async=1&&async=0" gives false, while "async" alone is refused.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair == "async=1") {
      *async = true;
    } else if (pair == "async=0") {
      *async = false;
    } else if (!pair.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

HttpAnswer AnswerInfo(PluginHost& host) {
  // Appended, not "{" + members + "}": g++ 12 at -O3 takes that for an
  // overlapping copy (-Wrestrict).
  std::string body = "{";
  body += PluginFactsJsonMembers(AskPluginFacts(host));
  body += "}";
  return JsonAnswer(200, std::move(body));
}

Status HandHostRecord(PluginHost& host, std::string_view record) {
  PluginCallbackParam param{};
  param.command = kCommandHostRecord;
  param.input = record.data();
  param.input_length = static_cast<uint32_t>(record.size());
  CallbackBuffers buffers;
  return host.CallPluginCallback(kPluginCallbackName, &param, &buffers);
}

HttpAnswer AnswerHostRecord(PluginHost& host, const HttpRouteRequest& request) {
  if (!FitsInput(request.body)) return Malformed("the body is too large");
  const Status status = HandHostRecord(host, request.body);
  return JsonAnswer(200, "{\"status\":\"" + StatusHex(status) + "\"}");
}

HttpAnswer AnswerNetMsg(PluginHost& host, const HttpRouteRequest& request) {
  // sizeof counts the closing NUL, hence the - 1.
  std::string_view rest = request.target.substr(sizeof(kNetMsgPrefix) - 1);
  const std::size_t mark = rest.find('?');
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  // The query is split off before decoding, so an escaped '?' stays in the name: "a%3Fb?async=1"
  // gives the name "a?b" and the query "async=1".
  rest = rest.substr(0, mark);
  std::string name;
  if (!PercentDecode(rest, &name)) return Malformed("the name has a bad '%' escape");
  if (name.empty()) return Malformed("the name is empty");
  // The name is passed on as a C string, which a NUL byte would cut short.
  if (name.find('\0') != std::string::npos) return Malformed("the name holds a NUL byte");
  bool async = false;
  if (!ParseNetMsgQuery(query, &async)) {
    return Malformed("the query may only be async=0 or async=1");
  }
  if (!FitsInput(request.body)) return Malformed("the body is too large");

  ChannelRequest input{};
  input.name = name.c_str();
  input.data = request.body.data();
  input.data_length = static_cast<uint32_t>(request.body.size());
  PluginCallbackParam param{};
  param.command = kCommandChannelRequest;
  param.input = &input;
  param.input_length = sizeof input;
  if (async) {
    // The plug-in answers the request itself: it gets no allocator, so
    // nothing of this call can be used after it.
    param.flags = kCallbackFlagNoWait;
    const Status status = host.CallPluginCallback(kPluginCallbackName, &param, nullptr);
    return JsonAnswer(200, "{\"status\":\"" + StatusHex(status) + "\"}");
  }
  CallbackBuffers buffers;
  const Status status = host.CallPluginCallback(kPluginCallbackName, &param, &buffers);
  // param started out zeroed, so a non-null output was set during the call. An empty output is
  // therefore told apart from none.
  const bool output = param.output != nullptr;
  const uint32_t length = output ? param.output_length : 0;
  std::string hex;
  if (output) {
    // The reported length is the plug-in's own figure, but only bytes inside the buffer are read.
    // With length 100 and a buffer of 64, the answer says 100 and carries 128 hexadecimal digits.
    const std::size_t readable = std::min<std::size_t>(length, buffers.SizeOf(param.output));
    hex = HexBytes(param.output, readable);
  }
  return JsonAnswer(200, "{\"status\":\"" + StatusHex(status) +
                       "\",\"output\":" + (output ? "true" : "false") +
                       ",\"length\":" + std::to_string(length) + ",\"data_hex\":\"" + hex + "\"}");
}

}  // namespace tarnwick::host
