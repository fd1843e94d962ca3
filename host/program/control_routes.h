// The host's control routes: what a host does on its own through the
// plug-in callback "VorEzoRoduvad", offered on its HTTP server so that a
// user or a test can drive it. Every answer is JSON; it has status 200
// whatever the command's status, which it carries as "0x%X". Status 400 is
// kept for a control request that is malformed itself.
//
//   GET  /host/info
//        commands 259 and 257 (PluginFactsJsonMembers):
//        {"info_status":"0x0","cache_bytes":N,"host_value":N,
//         "ports":[P,P,P],"server_address":"HEX32",
//         "address_status":"0x0","server_address_257":"HEX32"}
//   POST /host/record
//        command 260 with the body as its input, whatever its length:
//        {"status":"0x0"}
//   POST /host/netmsg/NAME
//        command 35, the waiting form: a named request NAME (percent-decoded)
//        with the body as its data, sent to the data server by the plug-in;
//        the answer's data arrives in a buffer from the host's allocator:
//        {"status":"0x0","output":true,"length":N,"data_hex":"HEX"}
//        "output" is false (length 0) when the plug-in left the output
//        pointer untouched; "data_hex" holds the output bytes, as far as the
//        buffer the plug-in got reaches. The route waits as long as the
//        plug-in does (its requests expire), holding a handler thread.
//   POST /host/netmsg/NAME?async=1
//        command 35 with param flag bit 0: the plug-in sends the request and
//        logs the answer itself; {"status":"0x0"} at once.
//        (?async=0 is the waiting form.)
// 400: NAME empty, holding a NUL byte or a '%' not followed by two
// hexadecimal digits; a query other than async=0 or async=1; a body above
// 4 GiB - 1 bytes.
#pragma once

#include <string_view>

#include "host/http/http_answer.h"
#include "host/http/http_route.h"
#include "host/plugin_host.h"

namespace tarnwick::host {

inline constexpr char kNetMsgPrefix[] = "/host/netmsg/";

// Hands `record` to the plug-in as the host record (command 260); its status.
Status HandHostRecord(PluginHost& host, std::string_view record);

HttpAnswer AnswerInfo(PluginHost& host);
HttpAnswer AnswerHostRecord(PluginHost& host, const HttpRouteRequest& request);
// `request.target` begins with kNetMsgPrefix.
HttpAnswer AnswerNetMsg(PluginHost& host, const HttpRouteRequest& request);

}  // namespace tarnwick::host
