// What an HTTP client sends to tarnwick-host's HTTP server over loopback:
// request heads, bodies (sized or chunked), several requests on one
// connection. Behind the server stand the host's own routes /host/info and
// /host/record, the started plug-in object's "VorEzoRoduvad" handler, and a
// "probe" handler that takes the request apart through IHttpReqPack (and
// answers raw for targets under /probe/raw). Whatever the bytes, the server
// must close the connection once they have ended (every stream ends with
// the client's half-close) and keep serving the next one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_plugin.h"
#include "fuzz/stream_exchange.h"
#include "host/http/http_server.h"
#include "host/http_handler_table.h"
#include "host/program/control_routes.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_fuzz: %s\n", what);
  std::abort();
}

bool Probe(IHttpSession* session, http_verb, const char* target, std::size_t length) {
  std::string seen;
  const ByteSink collect([&seen](const char* bytes, std::size_t size) {
    seen.append(bytes, size);
  });
  if (IHttpReqPack* request = session->GetRequest()) {
    request->GetSummary(collect);
    request->Serialize(collect);
    // Changed as a relaying handler changes it, then written again.
    request->SetTarget(target, length);
    request->SetHeader("Host", "probe");
    request->SetHeader("X-Probe", target);
    request->Serialize(collect);
    request->Release();
  }
  std::size_t body_length = 0;
  const void* body = session->GetBody(&body_length);
  if (body_length != 0 && body == nullptr) Fail("a body without bytes");
  seen.append(static_cast<const char*>(body), body_length);
  if (std::string_view(target, length).rfind("/probe/raw", 0) == 0) {
    static const char kRaw[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return session->SendRaw(kRaw, sizeof kRaw - 1, SendCompletion());
  }
  return session->Respond(200, "text/plain", seen.data(), seen.size());
}

struct Server {
  Server() {
    fuzz::FuzzPlugin& plugin = fuzz::FuzzPlugin::Get();
    static const char kName[] = "/VorEzoRoduvad";
    handlers.Add("VorEzoRoduvad", plugin.host().http_handlers().Find(kName, sizeof kName - 1));
    handlers.Add("probe", HttpHandler(&Probe));
    host::HttpServerOptions options;
    options.handler_threads = 2;
    options.socket_threads = 1;
    server = new host::HttpServer(handlers, options);
    host::PluginHost* plugin_host = &plugin.host();
    server->AddRoute(http_verb::get, "/host/info",
                     [plugin_host](const host::HttpRouteRequest&) {
                       return host::AnswerInfo(*plugin_host);
                     });
    server->AddRoute(http_verb::post, "/host/record",
                     [plugin_host](const host::HttpRouteRequest& request) {
                       return host::AnswerHostRecord(*plugin_host, request);
                     });
    std::string error;
    if (!server->Start({boost::asio::ip::make_address("127.0.0.1"), 0}, &error)) {
      Fail(error.c_str());
    }
  }
  host::HttpHandlerTable handlers;
  host::HttpServer* server = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server;
  switch (fuzz::ExchangeStream(server->server->port(), data, size, 10000)) {
    case fuzz::ExchangeEnd::kNoConnect:
      Fail("the server takes no connection");
    case fuzz::ExchangeEnd::kTimedOut:
      Fail("the connection stayed open after the client's stream ended");
    case fuzz::ExchangeEnd::kClosed:
      break;
  }
  return 0;
}
