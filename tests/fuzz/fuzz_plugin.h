// A started plug-in object for the fuzzers, with everything it talks to on
// 127.0.0.1 and owned by this process:
//   - a tunnel server that takes the channel client's connections and reads
//     what they send, never answering, unless a fuzzer has set a tunnel
//     handler (before the first Get), which then gets each connection;
//   - a UDP socket that replies and relays to the peers go to, drained;
//   - a TCP listener that pushes go to, which takes each connection and
//     closes it at once.
// The address rule lets pushes and relays reach 127.0.0.0/24 only, and the
// relay port is the drained socket's. The object lives for the process.
#pragma once

#include <cstdint>
#include <string>

#include "entry/data_factory.h"
#include "host/plugin_host.h"
#include "tarnwick/host.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::fuzz {

class FuzzPlugin {
 public:
  // Gets each tunnel connection, on a thread of its own, with the upgrade
  // head read; it owns the socket `fd` and closes it.
  using TunnelHandler = void (*)(int fd);

  // The one object of the process, started on first use.
  static FuzzPlugin& Get();
  // Must be called before the first Get.
  static void SetTunnelHandler(TunnelHandler handler);

  entry::CDataFactory& factory() { return *factory_; }
  host::PluginHost& host() { return host_; }
  // Where the drained UDP socket and the push listener are, for inputs
  // that name a peer.
  SocketAddress peer_address() const { return peer_address_; }
  uint16_t push_port() const { return push_port_; }

  // Calls the handler the object registered for `target` ("/VorEzoRoduvad/...")
  // as the host's server does. False when no handler takes the target.
  bool CallHandler(IHttpSession* session, http_verb verb, const std::string& target);

 private:
  FuzzPlugin();

  host::PluginHost host_{4242};
  entry::CDataFactory* factory_ = nullptr;
  SocketAddress peer_address_{};
  uint16_t push_port_ = 0;
};

// An IHttpSession over a request body that records the one answer.
class RecordingSession final : public IHttpSession {
 public:
  RecordingSession(const uint8_t* body, size_t size) : body_(body), size_(size) {}

  bool Respond(uint32_t http_status, const char* content_type, const char* text,
               std::size_t length) override;
  const void* GetBody(std::size_t* length) override {
    *length = size_;
    return body_;
  }
  IHttpReqPack* GetRequest() override { return nullptr; }
  bool SendRaw(const void*, std::size_t, const SendCompletion&) override { return false; }

  int responses = 0;
  uint32_t status = 0;
  std::string answer;

 private:
  const uint8_t* body_;
  size_t size_;
};

}  // namespace tarnwick::fuzz
