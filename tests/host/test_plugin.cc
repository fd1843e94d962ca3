// A tiny plug-in library for the loader tests; see probe_plugin.h.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/probe_plugin.h"
#include "tarnwick/tarnwick.h"

namespace {

using namespace tarnwick;
using tarnwick::test::ProbeReport;

// Gives the host a plug-in whose state can be read back from outside. TarnwickInit stores the
// host's values in globals and registers the callback, the HTTP handler and g_plugin; later,
// ProbeCallback gathers those globals and the Notify counters into one ProbeReport. The handler
// counts its own live copies, which lets a test see whether the host releases the ones it holds.
class ProbePlugin final : public IPlugin {
 public:
  void Notify(uint32_t code) override {
    ++notify_count;
    last_notify = code;
  }
  Status OpenProvider(const DiskDescriptor*, void*, IDataProvider** provider) override {
    // The output is cleared even on refusal, so the caller is not left with an old pointer.
    if (provider != nullptr) *provider = nullptr;
    return kStatusNotSupported;
  }
  Status RequestList(const ListSink&, const DiskDescriptor*, const char*) override {
    return kStatusNotSupported;
  }

  uint32_t notify_count = 0;
  uint32_t last_notify = 0;
};

ProbePlugin g_plugin;
uint64_t g_session_value = 0;
uint16_t g_host_value = 0;
int g_live_handlers = 0;

// Too big for the callable's inline storage, so the host's copy lives on the
// plug-in's heap and is copied and destroyed by the plug-in's code.
struct ProbeHandler {
  ProbeHandler() { ++g_live_handlers; }
  // Every construction must be counted, since the destructor always counts down. Declaring this
  // copy constructor also suppresses the implicit move, so moves come through here and the count
  // stays balanced.
  ProbeHandler(const ProbeHandler& other) : separator(other.separator), padding(other.padding) {
    ++g_live_handlers;
  }
  ~ProbeHandler() { --g_live_handlers; }

  bool operator()(IHttpSession* session, http_verb verb, const char* target,
                  std::size_t length) const {
    std::string body = std::to_string(static_cast<int>(verb)) + separator;
    body.append(target, length);
    return session->Respond(test::kProbeHttpStatus, "text/plain", body.data(), body.size());
  }

  std::string separator = " ";
  std::vector<char> padding = std::vector<char>(64);
};

// A buffer preset by the caller is kept and only its capacity is checked: for the 24-byte report,
// 23 gives kHresultInsufficientBuffer and 24 succeeds. The allocator is used only when output is
// null. output_length is left to the caller.
Status ProvideOutput(PluginCallbackParam* param, const Allocator* allocator, uint32_t size) {
  if (param->output == nullptr) {
    if (allocator == nullptr || !*allocator) return kHresultInvalidArgument;
    void* buffer = (*allocator)(size);
    if (buffer == nullptr) return kHresultOutOfMemory;
    param->output = buffer;
    param->output_capacity = size;
    return kStatusSuccess;
  }
  return param->output_capacity < size ? kHresultInsufficientBuffer : kStatusSuccess;
}

Status ProbeCallback(void* context, PluginCallbackParam* param, const Allocator* allocator) {
  // The context is the pointer given at registration; another value means the host did not pass it
  // through.
  if (context != &g_plugin || param == nullptr) return kStatusInvalidParameter;
  if (param->command != test::kProbeCommandReport) return kHresultUnsupportedCommand;
  Status status = ProvideOutput(param, allocator, sizeof(ProbeReport));
  if (status != kStatusSuccess) return status;
  // Zeroing first keeps the reserved field from carrying stack bytes to the reader.
  ProbeReport report = {};
  report.session_value = g_session_value;
  report.host_value = g_host_value;
  report.notify_count = g_plugin.notify_count;
  report.last_notify = g_plugin.last_notify;
  report.live_handlers = static_cast<uint32_t>(g_live_handlers);
  // Copying from a local report asks no alignment of the caller's buffer.
  std::memcpy(param->output, &report, sizeof report);
  param->output_length = sizeof report;
  return kStatusSuccess;
}

}  // namespace

extern "C" Status TarnwickInit(IPluginHost* host, const PluginInitParam* param) {
  if (host == nullptr || param == nullptr) return kStatusInvalidParameter;
  if ((param->flags & kInitFlagDecline) != 0) return kStatusPluginDeclined;
  // Both values are stored before the callback is registered, so even the first report can carry
  // them.
  g_host_value = param->host_value;
  g_session_value = host->SessionValue();

  Status status = host->RegisterPluginCallback(test::kProbeName, &ProbeCallback, &g_plugin,
                                               kPluginCallbackRegister);
  if (status != kStatusSuccess) return status;
  {
    // This callable dies at the end of the block; the host keeps its copy.
    HttpHandler handler = ProbeHandler();
    host->AddHttpHandler(test::kProbeName, handler, 0);
  }
  PluginRegistration registration = {kPluginId, kPluginRegistrationValue, &g_plugin};
  status = host->Register(&registration, 0);
  if (status != kStatusSuccess) {
    host->RegisterPluginCallback(test::kProbeName, &ProbeCallback, &g_plugin,
                                 kPluginCallbackWithdraw);
  }
  return status;
}
