// BenchHost: the host the benchmark hands the plug-in. Everything is
// host::PluginHost's, except the completion of reads (slot 1): every host
// read of this process begins in a ReadSlot, whose record carries the slot,
// and the slot takes its own completion, directly or through the host's
// completion table (host::ReadCompletionTable), as it was started.
#pragma once

#include <cstdint>

#include "host/plugin_host.h"
#include "tarnwick/host.h"

namespace tarnwick::bench {

class BenchHost final : public IPluginHost {
 public:
  explicit BenchHost(uint64_t session_value) : inner_(session_value) {}
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;
  ~BenchHost() = default;

  Status Register(const PluginRegistration* registration, uint32_t reserved) noexcept override {
    return inner_.Register(registration, reserved);
  }
  Status Complete(HostReadRequest* request, const StatusBlock* status,
                  const void* data) noexcept override;
  Status AddHttpHandler(const char* name, const HttpHandler& handler,
                        uint32_t reserved) noexcept override {
    return inner_.AddHttpHandler(name, handler, reserved);
  }
  Status DeliverServerMessage(uint32_t reserved, const void* bytes,
                              uint32_t length) noexcept override {
    return inner_.DeliverServerMessage(reserved, bytes, length);
  }
  Status RegisterPluginCallback(const char* name, PluginCallbackFn function, void* context,
                                uint32_t flag) noexcept override {
    return inner_.RegisterPluginCallback(name, function, context, flag);
  }
  Status DeliverNamedMessage(const char* name, const ServerMessageRecord* message,
                             const ServerMessageCallback* callback) noexcept override {
    return inner_.DeliverNamedMessage(name, message, callback);
  }
  uint64_t SessionValue() noexcept override { return inner_.SessionValue(); }

  host::ReadCompletionTable& completions() { return inner_.read_completions(); }

 private:
  host::PluginHost inner_;
};

}  // namespace tarnwick::bench
