#include "peer/plugin_callback.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "channel/tcp_client.h"
#include "log/logger.h"
#include "log/messages.h"
#include "peer/barserver_relay.h"
#include "peer/output_provision.h"
#include "platform/clock.h"
#include "tarnwick/request_records.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::peer {

namespace {

// Commands 257 and 259 report the first 16 bytes of the server's address.
constexpr uint32_t kAddressOutputSize = 16;
// Both query commands copy this many address bytes, so the field of the record must have exactly
// that size.
static_assert(sizeof(PluginInfo::server_address) == kAddressOutputSize);

// The completion for requests whose caller does not wait: the answer goes to the log and nowhere
// else.
struct AnswerLog {
  log::Logger* logger;

  void operator()(Status status, const void* data, uint32_t length) const {
    // At most kLoggedAnswerMax bytes are shown, while the full length is still logged; a null
    // answer shows as empty text.
    const uint32_t shown = data != nullptr ? std::min(length, kLoggedAnswerMax) : 0;
    logger->Print(log::kLevelInfo, log::msg::kNetMsgReply, static_cast<unsigned>(status),
                  static_cast<std::size_t>(length), static_cast<int>(shown),
                  data != nullptr ? static_cast<const char*>(data) : "");
  }
};

// A null input fails whatever length is given with it.
bool HasInput(const PluginCallbackParam* param, uint32_t minimum) {
  return param->input != nullptr && param->input_length >= minimum;
}

// Sent at once; the record, with its copy of `completion`, lives until the
// completion frees it.
Status SubmitCallbackForm(channel::tcp_client& channel, const ChannelRequest& input,
                          const ChannelCompletion& completion) {
  auto* record = new (std::nothrow) ChannelCallbackRequest();
  if (record == nullptr) return kHresultOutOfMemory;
  record->header = RequestHeader{kRequestTypePluginMessage, kMessageKindChannel,
                                 kRequestFlagCallbackForm, sizeof(ChannelCallbackRequest)};
  record->held = completion;
  if (!record->held) {
    // The copy could not be made: nobody would hear of the answer.
    delete record;
    return kHresultOutOfMemory;
  }
  // Points into the record itself, so the record must stay at this address until it is freed.
  record->completion = &record->held;
  const Status status =
      channel.SubmitNamed(&record->header, input.name, input.data, input.data_length);
  // A refused record never reaches the completion; an accepted one may be
  // gone already.
  if (status != kStatusSuccess) delete record;
  return status;
}

// The record lives on this stack until the completion has marked it done;
// a stopped channel client completes it too (kStatusCancelled).
Status SubmitAndWait(const CallbackContext& context, const ChannelRequest& input,
                     PluginCallbackParam* param, const Allocator* allocator) {
  ChannelWaitRequest record = {};
  record.header =
      RequestHeader{kRequestTypePluginMessage, kMessageKindChannel, 0, sizeof(ChannelWaitRequest)};
  // Both pointers are borrowed; they stay good because this call does not return to its caller
  // before the record is done.
  record.allocator = allocator;
  record.param = param;
  const Status status =
      context.channel.SubmitNamed(&record.header, input.name, input.data, input.data_length);
  // A refused record gets no completion, so waiting for the flag would not end.
  if (IsFailure(status)) return status;
  // The event is a hint (a pulse may come before this waits); the flag decides.
  std::atomic_ref<uint16_t> flags(record.header.flags);
  // The wait is bounded by kCallWaitMs, so a missed pulse costs one more round and not a hang. The
  // acquire load keeps the read of the result from moving ahead of the flag.
  while ((flags.load(std::memory_order_acquire) & kRequestFlagDone) == 0) {
    context.call_event.Wait(kCallWaitMs);
  }
  return record.result;
}

Status ChannelRequestCommand(const CallbackContext& context, PluginCallbackParam* param,
                             const Allocator* allocator) {
  if (!HasInput(param, kChannelRequestMinInput)) return kStatusInvalidParameter;
  const auto& input = *static_cast<const ChannelRequest*>(param->input);
  // The order decides when several forms apply: the no-wait flag wins over a completion in the
  // input, which is then not called, and a completion wins over the allocator. With none of the
  // three there is no way to deliver the answer, and the request is refused.
  if ((param->flags & kCallbackFlagNoWait) != 0) {
    return SubmitCallbackForm(context.channel, input, AnswerLogger(&context.channel.logger()));
  }
  if (input.completion) return SubmitCallbackForm(context.channel, input, input.completion);
  if (allocator != nullptr && *allocator) return SubmitAndWait(context, input, param, allocator);
  return kStatusInvalidParameter;
}

Status ServerAddressCommand(const CallbackContext& context, PluginCallbackParam* param,
                            const Allocator* allocator) {
  const Status status = ProvideOutput(param, allocator, kAddressOutputSize);
  if (IsFailure(status)) return status;
  std::memcpy(param->output, &context.channel.server_address(), kAddressOutputSize);
  // Set after the copy, so a failed ProvideOutput leaves the output length as it was.
  param->output_length = kAddressOutputSize;
  return kStatusSuccess;
}

Status PluginInfoCommand(const CallbackContext& context, PluginCallbackParam* param,
                         const Allocator* allocator) {
  const Status status = ProvideOutput(param, allocator, sizeof(PluginInfo));
  if (IsFailure(status)) return status;
  PluginInfo info;
  // The whole record is copied to the host byte by byte, so padding and fields not set below must
  // be zero and not leftovers of the stack.
  std::memset(&info, 0, sizeof info);
  info.cache_bytes = context.cache_bytes;
  info.host_value = context.host_value;
  std::copy(std::begin(kPluginInfoPorts), std::end(kPluginInfoPorts), info.ports);
  std::memcpy(info.server_address, &context.channel.server_address(), kAddressOutputSize);
  std::memcpy(param->output, &info, sizeof info);
  param->output_length = sizeof info;
  return kStatusSuccess;
}

Status RelayCommand(const CallbackContext& context, const PluginCallbackParam* param) {
  if (!HasInput(param, kRelayInputMin)) return kStatusInvalidParameter;
  BarserverRelayInput input;
  std::memcpy(&input, param->input, sizeof input);
  return ForwardBarserver(context.relay, input.session, input.request, RelayCaller::kCallback);
}

}  // namespace

// The logger is held by plain pointer and must outlive each request that carries this completion.
ChannelCompletion AnswerLogger(log::Logger* logger) { return ChannelCompletion(AnswerLog{logger}); }

Status RunPluginCallback(const CallbackContext& context, PluginCallbackParam* param,
                         const Allocator* allocator) {
  switch (param->command) {
    case kCommandChannelRequest:
      return ChannelRequestCommand(context, param, allocator);
    // Accepted without any action, and without a look at the input.
    case kCommandServerMessage:
      return kStatusSuccess;
    case kCommandServerAddress:
      return ServerAddressCommand(context, param, allocator);
    case kCommandBarserverRelay:
      return RelayCommand(context, param);
    case kCommandPluginInfo:
      return PluginInfoCommand(context, param, allocator);
    case kCommandHostRecord:
      if (!HasInput(param, kHostRecordInputMin)) return kStatusInvalidParameter;
      // Stored together with the tick count of its arrival.
      context.host_record.Store(param->input, platform::TickCount64());
      return kStatusSuccess;
    case kCommandReserved261:
      // Both outcomes are failures; the input check only decides which status the host sees.
      if (!HasInput(param, kReserved261InputMin)) return kStatusInvalidParameter;
      return kHresultUnsupportedCommand;
    default:
      return kHresultUnsupportedCommand;
  }
}

}  // namespace tarnwick::peer
