// PluginHost: the host object handed to the plug-in's entry point, a real
// IPluginHost.
//
//   slot 0   keeps the registered IPlugin and its id and value; a test can
//            make it refuse with a status of its choice
//   slot 1   hands a read's completion to the ReadTarget its record names
//            (read_target.h), else to its waiter (ReadCompletionTable)
//   slot 7   keeps a copy of each HTTP handler (HttpHandlerTable)
//   slot 9, 11  copies server messages to a host-side sink
//   slot 10  registers and withdraws plug-in callbacks
//            (PluginCallbackRegistry); CallPluginCallback calls one
//   slot 18  the session value, configurable
//
// Every operation is thread-safe and may be called on any thread. Nothing
// throws across the interface: the slots are noexcept, so running out of
// memory inside the host ends the process instead. There is one plug-in per
// host: a second registration is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/callback_buffers.h"
#include "host/http_handler_table.h"
#include "host/plugin_callback_registry.h"
#include "host/read_completions.h"
#include "host/server_message.h"
#include "tarnwick/host.h"
#include "tarnwick/plugin.h"

namespace tarnwick::host {

class PluginHost final : public IPluginHost {
 public:
  explicit PluginHost(uint64_t session_value = 0);
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;
  // The host outlives its plug-in: IPluginHost has no virtual destructor,
  // and the plug-in keeps its pointer until the process ends.
  ~PluginHost() = default;

  // IPluginHost.
  Status Register(const PluginRegistration* registration, uint32_t reserved) noexcept override;
  Status Complete(HostReadRequest* request, const StatusBlock* status,
                  const void* data) noexcept override;
  Status AddHttpHandler(const char* name, const HttpHandler& handler,
                        uint32_t reserved) noexcept override;
  Status DeliverServerMessage(uint32_t reserved, const void* bytes,
                              uint32_t length) noexcept override;
  Status RegisterPluginCallback(const char* name, PluginCallbackFn function, void* context,
                                uint32_t flag) noexcept override;
  Status DeliverNamedMessage(const char* name, const ServerMessageRecord* message,
                             const ServerMessageCallback* callback) noexcept override;
  uint64_t SessionValue() noexcept override;

  // The registered plug-in, or null before a registration succeeded.
  IPlugin* plugin() const;
  // The id and value of the registration (0 before one succeeded).
  uint32_t plugin_id() const;
  uint32_t registration_value() const;

  // From now on slot 0 refuses with `status` (0 accepts again).
  void set_register_status(Status status);
  void set_session_value(uint64_t value);
  // Where slots 9 and 11 deliver. Without a sink messages are accepted and
  // dropped.
  void set_server_message_sink(ServerMessageSink sink);

  HttpHandlerTable& http_handlers() { return http_handlers_; }
  PluginCallbackRegistry& plugin_callbacks() { return plugin_callbacks_; }
  ReadCompletionTable& read_completions() { return read_completions_; }

  // Calls the plug-in callback registered under `name` with `param` and an
  // allocator that takes its buffers from `buffers` (an empty allocator when
  // `buffers` is null). As PluginCallbackRegistry::Call.
  Status CallPluginCallback(const char* name, PluginCallbackParam* param, CallbackBuffers* buffers);

 private:
  Status Deliver(const ServerMessage& message);

  HttpHandlerTable http_handlers_;
  PluginCallbackRegistry plugin_callbacks_;
  ReadCompletionTable read_completions_;
  std::atomic<uint64_t> session_value_;

  mutable std::mutex mutex_;
  IPlugin* plugin_ = nullptr;                              // guarded by mutex_
  uint32_t plugin_id_ = 0;                                 // guarded by mutex_
  uint32_t registration_value_ = 0;                        // guarded by mutex_
  Status register_status_ = kStatusSuccess;                // guarded by mutex_
  std::shared_ptr<const ServerMessageSink> message_sink_;  // guarded by mutex_
};

}  // namespace tarnwick::host
