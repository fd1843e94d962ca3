/*
 * Forwards the plug-in's slot calls to three tables (HTTP handlers, plug-in callbacks, read
 * waiters) and keeps the registration itself. The one mutex covers just the registration fields,
 * the chosen refusal status and the sink pointer; it is not held while a table, a read target or
 * the sink is called, so those may call back into the host. Both message slots copy their payload
 * into a ServerMessage and meet in Deliver.
 */
#include "host/plugin_host.h"

#include "host/read_target.h"

#include <utility>

namespace tarnwick::host {

PluginHost::PluginHost(uint64_t session_value) : session_value_(session_value) {}

Status PluginHost::Register(const PluginRegistration* registration, uint32_t) noexcept {
  if (registration == nullptr || registration->plugin == nullptr) return kStatusInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the check for a second plug-in, so a refusal set by a test wins even when a
  // plug-in is registered, and nothing is stored.
  if (register_status_ != kStatusSuccess) return register_status_;
  // A second plug-in object would leave the first running unseen.
  if (plugin_ != nullptr) return kStatusInvalidParameter;
  plugin_ = registration->plugin;
  plugin_id_ = registration->id;
  registration_value_ = registration->value;
  return kStatusSuccess;
}

Status PluginHost::Complete(HostReadRequest* request, const StatusBlock* status,
                            const void* data) noexcept {
  // A null request or status cannot be given to a target, so those calls fall through to the
  // table, whose status is returned.
  if (request != nullptr && status != nullptr) {
    if (ReadTarget* target = ReadTargetOf(request)) {
      target->OnReadComplete(request, status, data);
      return kStatusSuccess;
    }
  }
  return read_completions_.Complete(request, status, data);
}

Status PluginHost::AddHttpHandler(const char* name, const HttpHandler& handler, uint32_t) noexcept {
  return http_handlers_.Add(name, handler);
}

Status PluginHost::DeliverServerMessage(uint32_t, const void* bytes, uint32_t length) noexcept {
  // Null bytes with length 0 are a valid empty message; the copy below is then skipped and data
  // stays empty.
  if (bytes == nullptr && length != 0) return kStatusInvalidParameter;
  ServerMessage message;
  if (length != 0) {
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    message.data.assign(begin, begin + length);
  }
  return Deliver(message);
}

Status PluginHost::RegisterPluginCallback(const char* name, PluginCallbackFn function,
                                          void* context, uint32_t flag) noexcept {
  switch (flag) {
    case kPluginCallbackRegister:
      return plugin_callbacks_.Register(name, function, context);
    // Withdrawing goes by name alone; function and context are ignored.
    case kPluginCallbackWithdraw:
      return plugin_callbacks_.Withdraw(name);
    default:
      return kStatusInvalidParameter;
  }
}

Status PluginHost::DeliverNamedMessage(const char* name, const ServerMessageRecord* record,
                                       const ServerMessageCallback* callback) noexcept {
  if (name == nullptr || record == nullptr) return kStatusInvalidParameter;
  if (record->data == nullptr && record->length != 0) return kStatusInvalidParameter;
  ServerMessage message;
  message.named = true;
  message.name = name;
  message.command = record->command;
  // Only the presence of a usable callback is recorded: a null pointer and an empty callback both
  // give false, and the callback is not called here.
  message.has_callback = callback != nullptr && static_cast<bool>(*callback);
  if (record->length != 0) {
    const uint8_t* begin = static_cast<const uint8_t*>(record->data);
    message.data.assign(begin, begin + record->length);
  }
  return Deliver(message);
}

uint64_t PluginHost::SessionValue() noexcept { return session_value_.load(); }

IPlugin* PluginHost::plugin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugin_;
}

uint32_t PluginHost::plugin_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugin_id_;
}

uint32_t PluginHost::registration_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registration_value_;
}

void PluginHost::set_register_status(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  register_status_ = status;
}

void PluginHost::set_session_value(uint64_t value) { session_value_.store(value); }

void PluginHost::set_server_message_sink(ServerMessageSink sink) {
  // Built before the lock is taken, to keep the allocation out of it. An empty sink becomes a null
  // pointer, which Deliver takes as "drop the message".
  auto shared = sink ? std::make_shared<const ServerMessageSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  message_sink_ = std::move(shared);
}

Status PluginHost::CallPluginCallback(const char* name, PluginCallbackParam* param,
                                      CallbackBuffers* buffers) {
  // Call refuses a null allocator, so missing buffers are expressed as an empty Allocator object.
  // It is a local and lasts only for this call.
  Allocator allocator = buffers != nullptr ? buffers->MakeAllocator() : Allocator();
  return plugin_callbacks_.Call(name, param, &allocator);
}

Status PluginHost::Deliver(const ServerMessage& message) {
  std::shared_ptr<const ServerMessageSink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copied pointer keeps the sink alive while it runs, even if another thread replaces it;
    // the old sink may thus still be running after set_server_message_sink returns.
    sink = message_sink_;
  }
  // Called outside the lock: the sink may take its time or set a new sink.
  if (sink == nullptr) return kStatusSuccess;
  return (*sink)(message);
}

}  // namespace tarnwick::host
