#include "channel/tcp_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "channel/frame_header.h"
#include "channel/reply_context.h"
#include "channel/request_payload.h"
#include "channel/socket_endpoint.h"
#include "channel/tunnel_connection.h"
#include "channel/upgrade_request.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/system_info.h"

namespace tarnwick::channel {

namespace {

// The context pool keeps this many free contexts before the channel client
// sets its depth, and then this many per connection.
constexpr uint16_t kInitialPoolDepth = 80;
constexpr uint32_t kPoolDepthPerConnection = 10;

// Asio's Linux scheduler runs the handlers of one context under one lock and
// wakes its threads through it, so threads sharing a context mostly wait for
// each other; a context per thread does not. Windows keeps one context: its
// completion port hands each completion to a free thread without that.
#if defined(_WIN32)
constexpr bool kContextPerThread = false;
#else
constexpr bool kContextPerThread = true;
#endif

std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(uint32_t threads) {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  if (kContextPerThread) {
    for (uint32_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  } else {
    contexts.push_back(std::make_unique<boost::asio::io_context>(static_cast<int>(threads)));
  }
  return contexts;
}

const uint8_t* RecordBytes(const RequestHeader* record) {
  return reinterpret_cast<const uint8_t*>(record);
}

}  // namespace

tcp_client::tcp_client(IFactory* sink, const SocketAddress& server, uint64_t session,
                       uint32_t thread_count, const ChannelOptions& options)
    : sink_(sink),
      thread_count_(std::max<uint32_t>(thread_count, 1)),
      configured_threads_(std::max<uint32_t>(thread_count, 1)),
      connection_count_(std::max<uint32_t>(thread_count / 2, 1)),
      contexts_(MakeContexts(configured_threads_)),
      peer_context_(contexts_.size() - 1),
      context_pool_(static_cast<uint32_t>(kDataContextSize), kInitialPoolDepth),
      server_address_(server),
      server_endpoint_(ToEndpoint<boost::asio::ip::tcp::endpoint>(server)),
      upgrade_text_(FormatUpgradeRequest(platform::ComputerName())),
      session_(session),
      options_(options),
      logger_(options.logger != nullptr ? options.logger : &log::g_logger),
      udp_(*contexts_[peer_context_], sink, options.udp_port, logger_) {
  for (const auto& context : contexts_) work_guards_.push_back(boost::asio::make_work_guard(*context));
  context_pool_.SetDepth(static_cast<uint16_t>(
      std::min<uint32_t>(kPoolDepthPerConnection * connection_count_, UINT16_MAX)));
}

tcp_client::~tcp_client() {
  Stop();
  udp_.Close();
  // Pending operations of a never-run or stopped I/O context hold the
  // connections until the context goes, after everything else here.
  connections_.clear();
  work_guards_.clear();
}

std::shared_ptr<tcp_client::connection> tcp_client::connection_at(uint32_t position) const {
  // Start fills connections_ without a lock. The acquire load pairs with its release store, so a
  // caller that sees true also sees the complete vector.
  if (!running_.load(std::memory_order_acquire) && !stopped_.load()) return nullptr;
  return position < connections_.size() ? connections_[position] : nullptr;
}

Status tcp_client::Start() {
  if (started_.exchange(true)) return kStatusSuccess;
  threads_.reserve(configured_threads_);
  for (uint32_t i = 0; i < configured_threads_; ++i) {
    platform::Thread thread;
    boost::asio::io_context* context = contexts_[i % contexts_.size()].get();
    const platform::SystemError error = thread.Start([context] {
      platform::SetCurrentThreadPriority(platform::ThreadPriority::kTimeCritical);
      context->run();
    });
    if (error != platform::kErrorSuccess) {
      StopThreads();
      return platform::StatusFromSystemError(error);
    }
    threads_.push_back(std::move(thread));
  }
  connections_.reserve(connection_count_);
  for (uint32_t i = 0; i < connection_count_; ++i) {
    connections_.push_back(std::make_shared<connection>(this, i == 0, connection_context(i)));
    connections_.back()->Reconnect(true);
  }
  running_.store(true, std::memory_order_release);
  udp_.OpenSocket();
  return kStatusSuccess;
}

void tcp_client::StopThreads() {
  work_guards_.clear();
  for (const auto& context : contexts_) context->stop();
  for (platform::Thread& thread : threads_) thread.Join();
  threads_.clear();
}

void tcp_client::Stop() {
  if (!started_.load()) return;
  if (stopped_.exchange(true)) return;
  // Start failed and has ended its threads already.
  if (threads_.empty()) return;
  running_.store(false, std::memory_order_release);

  // Everything queued or in flight is finished here, before any I/O thread
  // is waited for: a thread busy in OnReply may be waiting for one of them.
  std::vector<ReplyContext*> held;
  for (const auto& conn : connections_) conn->Stop(&held);
  for (ReplyContext* context : held) Cancel(context);

  // A reply being read is finished by its read chain, which fails now that
  // the socket is closed. This thread runs completions too, in case every
  // I/O thread is busy.
  auto read_chain_busy = [this] {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& conn) { return conn->ReadChainBusy(); });
  };
  while (read_chain_busy()) {
    for (const auto& context : contexts_) {
      context->run_one_for(std::chrono::milliseconds(10 / contexts_.size() + 1));
    }
  }

  StopThreads();
}

void tcp_client::Cancel(ReplyContext* context) {
  context->data = nullptr;
  context->status_block = {kStatusCancelled, 0};
  // The receiver gives the context back, so it must not be touched after this call.
  sink_->OnReply(context, nullptr);
}

// While the client is not running, OnReply is called on the submitter's own thread, before Submit
// returns, and Submit still reports success. Callers must not hold a lock that their OnReply
// needs.
void tcp_client::Dispatch(ReplyContext* context) {
  if (!running_.load(std::memory_order_acquire)) {
    context->send_time = 0;
    context->header_time = 0;
    context->body_time = 0;
    Cancel(context);
    return;
  }
  // Consecutive ids spread requests evenly: with 4 connections, ids 1 to 5 go to positions 1, 2,
  // 3, 0 and 1.
  connections_[context->id() % connection_count_]->Enqueue(context);
}

namespace {

void Prepare(ReplyContext* context, const RequestHeader* record, uint32_t fn, uint32_t length,
             uint64_t id) {
  context->submit_time = platform::TickCount64();
  context->send_time = 0;
  context->header_time = 0;
  context->body_time = 0;
  context->queue_length = 0;
  context->in_flight_count = 0;
  context->data = nullptr;
  context->status_block = {kStatusSuccess, 0};
  context->record = record;
  EncodeFrameHeader(FrameHeader{fn, length, id}, context->frame_header);
}

}  // namespace

// An error return means that nothing was queued and no OnReply follows; after success the outcome
// comes through OnReply. The parameter block and text are copied into the frame, but the record is
// kept by pointer and has to stay valid until then. Type 3 requests ignore the text.
Status tcp_client::Submit(const RequestHeader* record, const uint8_t* parameter_block,
                          const char* text) {
  ReplyContext* context = nullptr;
  uint32_t fn = 0;
  uint32_t length = 0;
  if (record->type == kTypeData) {
    if (CheckDataParameterBlock(parameter_block) != kStatusSuccess) return kHresultInvalidArgument;
    context = static_cast<ReplyContext*>(context_pool_.Alloc(nullptr));
    if (context == nullptr) return kHresultOutOfMemory;
    // The result needs no test: the block was checked above, and its largest payload, 8 + 252 =
    // 260 bytes, fits the 264 bytes after the fixed part.
    WriteDataPayload(ReadRequestParameter(record), parameter_block, context->payload(),
                     kDataContextSize - kReplyContextFixedSize, &length);
    fn = RotatedFunctionWord(RecordBytes(record));
  } else {
    const std::string_view text_view = text != nullptr ? std::string_view(text) : std::string_view();
    const size_t payload = GeneralPayloadLength(parameter_block, text_view.size());
    if (payload > UINT32_MAX) return kHresultInvalidArgument;
    // One more byte holds a zero after the text; it is not sent.
    const size_t size = kReplyContextFixedSize + payload + 1;
    context = static_cast<ReplyContext*>(heap().Allocate(size));
    if (context == nullptr) return kHresultOutOfMemory;
    WriteGeneralPayload(ReadRequestParameter(record), parameter_block, text_view,
                        context->payload(), payload, &length);
    context->payload()[length] = 0;
    fn = GeneralFunctionWord(record->type, parameter_block != nullptr);
  }
  // The id is taken after the last step that can fail, so a refused request uses none up. Once
  // dispatched, the context may already be given back, so nothing reads it afterwards.
  Prepare(context, record, fn, length, ids_.Next());
  Dispatch(context);
  return kStatusSuccess;
}

// Sends layout C, where a zero word takes the place of the request parameter, so none is read from
// the record. Name and data are copied; the record has to outlive the request, as in Submit.
Status tcp_client::SubmitNamed(const RequestHeader* record, const char* name, const void* data,
                               uint32_t data_length) {
  if (record->size == 0 || name == nullptr) return kHresultInvalidArgument;
  // Looks at no more than 251 bytes, enough to tell a name of 250 from one that is too long
  // without running through an unterminated one.
  const size_t name_length = strnlen(name, kMaxNameLength + 1);
  if (name_length > kMaxNameLength) return kHresultInvalidArgument;
  const size_t payload = NamedPayloadLength(name_length, data_length);
  if (payload > UINT32_MAX) return kHresultInvalidArgument;
  auto* context =
      static_cast<ReplyContext*>(heap().AllocateZeroed(kReplyContextFixedSize + payload));
  if (context == nullptr) return kHresultOutOfMemory;
  uint32_t length = 0;
  WriteNamedPayload(std::string_view(name, name_length), static_cast<const uint8_t*>(data),
                    data_length, context->payload(), payload, &length);
  Prepare(context, record, RotatedFunctionWord(RecordBytes(record)), length, ids_.Next());
  Dispatch(context);
  return kStatusSuccess;
}

}  // namespace tarnwick::channel
