#include "channel/tunnel_connection.h"

#include <chrono>
#include <string>
#include <utility>


#include "channel/block_buffer_source.h"
#include "channel/frame_header.h"
#include "channel/reply_judgement.h"
#include "channel/server_message.h"
#include "channel/upgrade_request.h"
#include "log/log_level.h"
#include "log/logger.h"
#include "log/messages.h"
#include "platform/clock.h"
#include "platform/socket_options.h"

namespace tarnwick::channel {

namespace {

using boost::asio::ip::tcp;
using platform::CriticalSectionLock;

// The contexts' clock: expiry and the logged ages are durations, which a
// change of the system time must not stretch or cut.
uint64_t Now() { return platform::TickCount64(); }

unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }

unsigned Code(const boost::system::error_code& error) {
  return static_cast<unsigned>(error.value());
}

}  // namespace

tcp_client::connection::connection(tcp_client* owner, bool primary, boost::asio::io_context& io)
    : owner_(owner), primary_(primary), socket_(io), timer_(io), buffer_timer_(io) {
  // Usually one at most: kept without allocating on the way of a reply.
  deferred_.reserve(4);
}

tcp_client::connection::~connection() = default;

// The limit itself still counts as alive: with submit time 1000 and an expiry of 500 ms, a request
// is kept at 1500 and expired at 1501. Nothing here resets submit_time, so sending a request again
// does not extend its life.
bool tcp_client::connection::Expired(const ReplyContext* context, uint64_t now) const {
  return context->submit_time + owner_->options().request_expiry_ms < now;
}

// After this call the context belongs to the receiver, which may have freed it already, so callers
// must not touch it again. Call it without lock_, since the receiver may submit a new request that
// arrives in Enqueue of this same connection.
void tcp_client::connection::Deliver(ReplyContext* context, bool with_connection) {
  owner_->sink()->OnReply(context, with_connection ? this : nullptr);
}

// Gives up the hold that OnHeader or OnUnsolicited took in read_holds_, so it must run exactly
// once per hold. A path that took a hold but calls Deliver directly has to lower the count itself.
void tcp_client::connection::DeliverReply(ReplyContext* context) {
  {
    CriticalSectionLock hold(lock_);
    --read_holds_;
    // The server can answer before the completion of the write has run. That write still refers to
    // the context's frame, so the context must not go back yet; it is parked under the write's
    // serial and OnWritten delivers it.
    if (context == writing_) {
      deferred_.push_back({context, write_serial_});
      return;
    }
  }
  Deliver(context, true);
}

// ---- step-wise transfers ----

template <typename Done>
void tcp_client::connection::WriteAll(const uint8_t* data, size_t size, size_t done_bytes,
                                      uint64_t epoch, Done done) {
  // Callers hold lock_, and data must stay valid until done runs. Short writes are continued: for
  // 100 bytes, a first step of 60 leads to a second one at offset 60 for the other 40, and then
  // done gets no error and a total of 100.
  socket_.async_write_some(
      boost::asio::buffer(data + done_bytes, size - done_bytes),
      [self = shared_from_this(), data, size, done_bytes, epoch, done = std::move(done)](
          const boost::system::error_code& error, size_t moved) mutable {
        const size_t total = done_bytes + moved;
        if (!error && total < size) {
          CriticalSectionLock hold(self->lock_);
          // Checked under the lock, so that the rest of an old transfer cannot go out on the
          // socket a reconnect has opened since.
          if (epoch == self->epoch_) {
            self->WriteAll(data, size, total, epoch, std::move(done));
            return;
          }
        }
        // The lock is released by now, as done takes it itself. A transfer cut short by a new
        // epoch has no error of its own and is reported as operation_aborted, so done never sees
        // success with too few bytes.
        done(error || total == size ? error : boost::asio::error::operation_aborted, total);
      });
}

// Works as WriteAll does, with the same need for lock_ and for a buffer that outlives the read.
// Only one read may be under way at a time, or two chains would split the byte stream between
// them.
template <typename Done>
void tcp_client::connection::ReadAll(uint8_t* data, size_t size, size_t done_bytes,
                                     uint64_t epoch, Done done) {
  socket_.async_read_some(
      boost::asio::buffer(data + done_bytes, size - done_bytes),
      [self = shared_from_this(), data, size, done_bytes, epoch, done = std::move(done)](
          const boost::system::error_code& error, size_t moved) mutable {
        const size_t total = done_bytes + moved;
        if (!error && total < size) {
          CriticalSectionLock hold(self->lock_);
          if (epoch == self->epoch_) {
            self->ReadAll(data, size, total, epoch, std::move(done));
            return;
          }
        }
        done(error || total == size ? error : boost::asio::error::operation_aborted, total);
      });
}

uint32_t tcp_client::connection::attempt_counter() {
  CriticalSectionLock hold(lock_);
  return attempts_;
}

// Counts replies being read and replies waiting for their write to complete. A hold ends before
// OnReply is called, so false does not mean that the last OnReply has returned.
bool tcp_client::connection::ReadChainBusy() {
  CriticalSectionLock hold(lock_);
  return read_holds_ != 0 || !deferred_.empty();
}

// ---- queueing and writing ----

void tcp_client::connection::Enqueue(ReplyContext* context) {
  bool stopping = false;
  bool queued = false;
  bool written_at_once = false;
  uint64_t epoch = 0;
  uint64_t serial = 0;
  {
    CriticalSectionLock hold(lock_);
    stopping = stopping_;
    if (!stopping && attempts_ < kAttemptLimit) {
      send_queue_.push_back(context);
      context->queue_length = static_cast<uint32_t>(send_queue_.size() + (writing_ ? 1 : 0));
      context->in_flight_count = static_cast<uint32_t>(in_flight_.size());
      // Otherwise the running write chain, or the next handshake, writes it.
      if (writing_ == nullptr && send_queue_.size() == 1 && attempts_ == 0) {
        send_queue_.pop_front();
        written_at_once = WriteFrame(context);
        epoch = epoch_;
        serial = write_serial_;
      }
      queued = true;
    }
  }
  if (queued) {
    if (written_at_once) OnWritten(boost::system::error_code(), epoch, serial);
    return;
  }
  context->send_time = 0;
  context->header_time = 0;
  context->body_time = 0;
  context->data = nullptr;
  context->status_block.length = 0;
  if (stopping) {
    context->status_block.status = kStatusCancelled;
    Deliver(context, false);
  } else {
    context->status_block.status = kStatusConnectionUnusable;
    Deliver(context, true);
  }
}

bool tcp_client::connection::WriteFrame(ReplyContext* context) {
  writing_ = context;
  writing_id_ = context->id();
  ++write_serial_;
  in_flight_.emplace(writing_id_, context);
  context->send_time = Now();
  // A frame is small and the send buffer mostly has room: sent here at
  // once, its completion needs no trip through the I/O context (from a
  // submitting thread, a wake-up of the connection's I/O thread). What does
  // not go out at once, and any failure, is left to the asynchronous write.
  size_t sent = 0;
  if (send_at_once_) {
    boost::system::error_code error;
    sent = socket_.send(boost::asio::buffer(context->frame(), context->frame_size()), 0, error);
    if (error) sent = 0;
    if (sent == context->frame_size()) return true;
  }
  WriteAll(context->frame(), context->frame_size(), sent, epoch_,
           [self = shared_from_this(), epoch = epoch_, serial = write_serial_](
               const boost::system::error_code& error, size_t) {
             self->OnWritten(error, epoch, serial);
           });
  return false;
}

void tcp_client::connection::OnWritten(const boost::system::error_code& error, uint64_t epoch,
                                       uint64_t serial) {
  ReplyContext* failed = nullptr;
  bool expired = false;
  uint64_t age = 0;
  uint64_t id = 0;
  uint32_t length = 0;
  // Each round handles one written frame; a next frame that went out at
  // once makes another round (only after a success, so `error` holds).
  for (bool again = true; again;) {
    again = false;
    ReplyContext* answered = nullptr;
    {
      CriticalSectionLock hold(lock_);
      // Its reply came first and has waited for this.
      for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
        if (it->serial == serial) {
          answered = it->context;
          deferred_.erase(it);
          break;
        }
      }
      // Otherwise a reconnect (or Stop) has taken the queue and the map over.
      if (epoch == epoch_) {
        ReplyContext* written = writing_;
        id = writing_id_;
        writing_ = nullptr;
        if (!error) {
          if (!send_queue_.empty()) {
            ReplyContext* next = send_queue_.front();
            send_queue_.pop_front();
            if (WriteFrame(next)) {
              again = true;
              serial = write_serial_;
            }
          }
        } else {
          // A request whose reply has been matched already belongs to the
          // read chain; only one still in the map is this chain's.
          auto it = in_flight_.find(id);
          if (it != in_flight_.end() && it->second == written) {
            in_flight_.erase(it);
            const uint64_t now = Now();
            expired = Expired(written, now);
            age = now - written->submit_time;
            length = written->payload_length();
            if (!expired) send_queue_.push_front(written);
            failed = written;
          }
          // The pending header read fails now, and its error path reconnects.
          boost::system::error_code ignored;
          socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
      }
    }
    if (answered != nullptr) Deliver(answered, true);
  }
  if (failed == nullptr) return;
  owner_->logger().Print(log::kLevelError, log::msg::kSendFrameWriteFailed,
                         static_cast<unsigned char>(expired ? 1 : 0), Ull(age), Ull(id), length,
                         Code(error), error.message().c_str());
  if (expired) {
    failed->header_time = 0;
    failed->body_time = 0;
    failed->data = nullptr;
    failed->status_block = {kStatusConnectionUnusable, 0};
    Deliver(failed, true);
  }
}

// ---- connecting ----

void tcp_client::connection::CloseSocket() {
  // Callers hold lock_. Pending operations complete with an error, and their handlers still run
  // later; errors of the closing itself do not matter here.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

void tcp_client::connection::Reconnect(bool force) {
  std::vector<ReplyContext*> expired;
  uint64_t epoch = 0;
  {
    CriticalSectionLock hold(lock_);
    if (!force && attempts_ != 0) return;
    attempts_ += 1;
    if (attempts_ >= 0x7FFFFFFFu) attempts_ = kAttemptLimit;
    epoch = ++epoch_;
    CloseSocket();
    // In flight, by id, go ahead of the waiting ones; the one whose write was
    // under way goes last among them, as it stood at the head of the queue.
    std::vector<ReplyContext*> again;
    again.reserve(in_flight_.size());
    ReplyContext* was_writing = nullptr;
    for (const auto& [id, context] : in_flight_) {
      if (context == writing_ && id == writing_id_) {
        was_writing = context;
      } else {
        again.push_back(context);
      }
    }
    if (was_writing != nullptr) again.push_back(was_writing);
    send_queue_.insert(send_queue_.begin(), again.begin(), again.end());
    in_flight_.clear();
    writing_ = nullptr;
    const uint64_t now = Now();
    for (auto it = send_queue_.begin(); it != send_queue_.end();) {
      if (Expired(*it, now)) {
        expired.push_back(*it);
        it = send_queue_.erase(it);
      } else {
        ++it;
      }
    }
  }

  for (ReplyContext* context : expired) {
    owner_->logger().Print(log::kLevelError, log::msg::kConnRequestExpired, Ull(context->id()),
                           reinterpret_cast<size_t>(this));
    context->header_time = 0;
    context->body_time = 0;
    context->data = nullptr;
    context->status_block = {kStatusRequestExpired, 0};
    Deliver(context, true);
  }

  boost::system::error_code open_error, send_buffer_error, receive_buffer_error, keep_alive_error;
  bool stopping = false;
  {
    CriticalSectionLock hold(lock_);
    stopping = stopping_;
    if (!stopping) {
      if (epoch != epoch_) return;
      socket_.open(tcp::v4(), open_error);
      send_at_once_ = false;
      if (!open_error) {
        // Without it a send at once could block; then every frame goes
        // through the asynchronous write.
        boost::system::error_code non_blocking_error;
        socket_.non_blocking(true, non_blocking_error);
        send_at_once_ = !non_blocking_error;
        socket_.set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes),
                           send_buffer_error);
      }
      if (!open_error && !send_buffer_error) {
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes),
                           receive_buffer_error);
        if (const int rc = platform::SetTcpKeepAlive(socket_.native_handle(), true,
                                                     kKeepAliveTimeMs, kKeepAliveIntervalMs);
            rc != 0) {
          keep_alive_error.assign(rc, boost::system::system_category());
        }
        ArmTimer(TimerPurpose::kConnectLimit, owner_->options().connect_limit_ms);
        socket_.async_connect(
            owner_->server_endpoint(),
            [self = shared_from_this(), epoch](const boost::system::error_code& error) {
              self->OnConnected(error, epoch);
            });
      }
    }
  }

  log::Logger& logger = owner_->logger();
  if (stopping) {
    logger.Print(log::kLevelInfo, log::msg::kConnStopped, reinterpret_cast<size_t>(this));
    return;
  }
  const unsigned low_address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  if (open_error) {
    logger.Print(log::kLevelError, log::msg::kConnOpenFailed, low_address, Code(open_error),
                 open_error.message().c_str());
    ConnectFailed(open_error, epoch);
    return;
  }
  if (send_buffer_error) {
    ConnectFailed(send_buffer_error, epoch);
    return;
  }
  if (receive_buffer_error) {
    logger.Print(log::kLevelWarn, log::msg::kConnReceiveBufferFailed, low_address,
                 Code(receive_buffer_error), receive_buffer_error.message().c_str());
  }
  if (keep_alive_error) {
    logger.Print(log::kLevelWarn, log::msg::kConnKeepAliveFailed, low_address,
                 Code(keep_alive_error), keep_alive_error.message().c_str());
  }
}

// Waits for the retry pause, after which OnTimer forces the next Reconnect. Arming the timer also
// replaces a connect limit that is still running.
void tcp_client::connection::ConnectFailed(const boost::system::error_code& error,
                                           uint64_t epoch) {
  {
    CriticalSectionLock hold(lock_);
    if (epoch != epoch_ || stopping_) return;
    ArmTimer(TimerPurpose::kRetryPause, owner_->options().retry_pause_ms);
  }
  const tcp::endpoint& server = owner_->server_endpoint();
  owner_->logger().Print(log::kLevelWarn, log::msg::kConnConnectFailed,
                         server.address().to_string().c_str(), server.port(), Code(error),
                         error.message().c_str(), reinterpret_cast<size_t>(this));
}

void tcp_client::connection::OnConnected(const boost::system::error_code& error,
                                         uint64_t epoch) {
  if (error) {
    ConnectFailed(error, epoch);
    return;
  }
  // The primary connection's form is built anew for each handshake.
  std::shared_ptr<const std::string> text =
      primary_ ? std::make_shared<const std::string>(
                     AddCookieLine(owner_->upgrade_text(), owner_->session()))
               : nullptr;
  // Refers either to the new text, which the handler below keeps alive by capturing the pointer,
  // or to the owner's text. Without that capture the bytes would be gone before the write ends.
  const std::string& bytes = text ? *text : owner_->upgrade_text();
  CriticalSectionLock hold(lock_);
  if (epoch != epoch_ || stopping_) return;
  WriteAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, epoch,
           [self = shared_from_this(), epoch, text](const boost::system::error_code& error,
                                                    size_t) { self->OnUpgradeSent(error, epoch); });
}

void tcp_client::connection::OnUpgradeSent(const boost::system::error_code& error,
                                           uint64_t epoch) {
  bool written_at_once = false;
  uint64_t serial = 0;
  {
    CriticalSectionLock hold(lock_);
    if (epoch != epoch_ || stopping_) return;
    CancelTimer();
    if (!error) {
      ReadHeader();
      attempts_ = 0;
      if (writing_ == nullptr && !send_queue_.empty()) {
        ReplyContext* head = send_queue_.front();
        send_queue_.pop_front();
        written_at_once = WriteFrame(head);
      }
      if (written_at_once) serial = write_serial_;
    }
  }
  if (!error) {
    if (written_at_once) OnWritten(boost::system::error_code(), epoch, serial);
    if (owner_->options().on_connected) owner_->options().on_connected();
    return;
  }
  owner_->logger().Print(log::kLevelError, log::msg::kConnHandshakeWriteFailed, Code(error),
                         error.message().c_str());
  Reconnect(true);
}

// ---- the timer ----

void tcp_client::connection::ArmTimer(TimerPurpose purpose, uint32_t milliseconds) {
  // Needs lock_. Setting a new expiry cancels the earlier wait, but not a completion already
  // queued; such a one carries an older token and OnTimer drops it.
  const uint64_t token = ++timer_token_;
  timer_.expires_after(std::chrono::milliseconds(milliseconds));
  timer_.async_wait([self = shared_from_this(), token, purpose](
                        const boost::system::error_code& error) {
    self->OnTimer(error, token, purpose);
  });
}

void tcp_client::connection::CancelTimer() {
  ++timer_token_;
  timer_.cancel();
}

void tcp_client::connection::OnTimer(const boost::system::error_code& error, uint64_t token,
                                     TimerPurpose purpose) {
  if (error) return;
  {
    CriticalSectionLock hold(lock_);
    // Re-armed or cancelled after this expiry was queued.
    if (token != timer_token_ || stopping_) return;
    if (purpose == TimerPurpose::kConnectLimit) {
      // The pending connect or handshake write fails now.
      CloseSocket();
      return;
    }
  }
  // Only the retry pause gets here. After a connect limit, the closed socket makes OnConnected or
  // OnUpgradeSent fail, and that handler carries on with the retry.
  Reconnect(true);
}

// ---- reading ----

void tcp_client::connection::ReadHeader() {
  // Needs lock_. Every header is read into the same member buffer, so the next read may start only
  // after OnHeader has decoded the last one and the frame's body has been read.
  ReadAll(header_, sizeof(header_), 0, epoch_,
          [self = shared_from_this(), epoch = epoch_](const boost::system::error_code& error,
                                                      size_t) { self->OnHeader(error, epoch); });
}

// Decides what the frame is and, for a reply, takes its request out of the map. The next header
// read is left to the methods it calls, since a body may have to be read first.
void tcp_client::connection::OnHeader(const boost::system::error_code& error, uint64_t epoch) {
  const tcp::endpoint& server = owner_->server_endpoint();
  if (error) {
    {
      CriticalSectionLock hold(lock_);
      if (epoch != epoch_ || stopping_) return;
    }
    owner_->logger().Print(log::kLevelWarn, log::msg::kRecvHeaderFailed,
                           server.address().to_string().c_str(), server.port(), Code(error),
                           error.message().c_str(), reinterpret_cast<size_t>(this));
    // Also the way a failed write leads to a reconnect: OnWritten shuts the socket down and the
    // pending read ends here.
    Reconnect(false);
    return;
  }
  const FrameHeader header = DecodeFrameHeader(header_);
  ReplyContext* context = nullptr;
  HeaderKind kind = HeaderKind::kProtocolError;
  {
    CriticalSectionLock hold(lock_);
    if (epoch != epoch_ || stopping_) return;
    auto it = header.id != 0 ? in_flight_.find(header.id) : in_flight_.end();
    kind = JudgeHeader(header, it != in_flight_.end());
    if (kind == HeaderKind::kReply) {
      context = it->second;
      // Removed and counted in one locked step: from now on neither Reconnect nor Stop can take
      // the context, and ReadChainBusy sees it without a gap.
      in_flight_.erase(it);
      ++read_holds_;
    }
  }
  if (kind == HeaderKind::kReply) {
    context->header_time = Now();
    OnFrameStart(context, header, epoch);
    return;
  }
  if (kind == HeaderKind::kUnsolicited) {
    OnUnsolicited(header, epoch);
    return;
  }
  // An id nobody sent, or id 0 without mf 0x80: the stream cannot be trusted
  // any more. Its body is never read.
  owner_->logger().Print(log::kLevelError, log::msg::kRecvUnknownHeader, Ull(header.id),
                         header.fn, server.address().to_string().c_str(), server.port(),
                         reinterpret_cast<size_t>(this));
  Reconnect(false);
}

// Builds a context for a message no request asked for, so that it can take the same path as a
// reply. The context and its record lie in one zeroed heap block, and freeing that block releases
// both.
void tcp_client::connection::OnUnsolicited(const FrameHeader& header, uint64_t epoch) {
  platform::Heap heap = owner_->heap();
  auto* bytes = static_cast<uint8_t*>(heap.AllocateZeroed(kUnsolicitedContextSize));
  if (bytes == nullptr) {
    // As for a missing body buffer: the body cannot be skipped, so reconnect.
    owner_->logger().Print(log::kLevelWarn, log::msg::kRecvNoBodyBuffer,
                           SplitFunctionWord(header.fn).mf, Ull(header.id), header.length,
                           header.length, reinterpret_cast<size_t>(this));
    Reconnect(false);
    return;
  }
  auto* context = reinterpret_cast<ReplyContext*>(bytes);
  MakeUnsolicitedRecord(header, bytes + kUnsolicitedRecordOffset);
  context->record = reinterpret_cast<const RequestHeader*>(bytes + kUnsolicitedRecordOffset);
  context->submit_time = Now();
  context->send_time = context->submit_time;
  bool stopping = false;
  {
    CriticalSectionLock hold(lock_);
    stopping = stopping_;
    if (stopping) {
      // Stop no longer waits for this chain; nobody asked for the message.
    } else if (header.length == 0) {
      ReadHeader();
    } else {
      // Balanced by ReadBody or one of its completions. A message without a body takes no hold,
      // because it is delivered directly below.
      ++read_holds_;
    }
  }
  if (stopping) {
    heap.Free(bytes);
    return;
  }
  if (header.length != 0) {
    context->header_time = Now();
    ReadBody(context, header, epoch);
    return;
  }
  context->status_block = {kStatusNoData, 0};
  Deliver(context, true);
}

// Completes a reply without a body at once, judging its status from the header and the type that
// was sent; a reply with a body goes to ReadBody.
void tcp_client::connection::OnFrameStart(ReplyContext* context, const FrameHeader& header,
                                          uint64_t epoch) {
  if (header.length != 0) {
    ReadBody(context, header, epoch);
    return;
  }
  const Status status = JudgeReply(header, context->sent_type());
  {
    CriticalSectionLock hold(lock_);
    // Started before the delivery, so that a slow receiver does not hold up the stream. Another
    // I/O thread may therefore complete a later reply while this one is still being delivered.
    if (epoch == epoch_ && !stopping_) ReadHeader();
  }
  if (IsFailure(status)) {
    owner_->logger().Print(log::kLevelError, log::msg::kRecvReplyError,
                           static_cast<unsigned>(status), context->record->type,
                           Ull(context->id()));
  }
  context->body_time = 0;
  context->data = nullptr;
  context->status_block = {status, 0};
  DeliverReply(context);
}

// Must choose by the same size word as the allocation in ReadBody, and must run before the context
// is delivered, since it reads the context's record.
void tcp_client::connection::FreeBody(const ReplyContext* context, uint8_t* buffer) {
  if (context->record->size != 0) {
    owner_->heap().Free(buffer);
  } else {
    owner_->sink()->FreeBlockBuffer(buffer);
  }
}

void tcp_client::connection::ReadBody(ReplyContext* context, const FrameHeader& header,
                                      uint64_t epoch) {
  const tcp::endpoint& server = owner_->server_endpoint();
  const uint32_t size_word = context->record->size;
  context->data = nullptr;
  context->status_block.length = 0;

  if (size_word == 0 && header.length > kBlockBufferSize) {
    // More than a block buffer holds: the server breaks the protocol. The
    // body is not read, and the stream is given up.
    const boost::system::error_code too_long = boost::asio::error::message_size;
    owner_->logger().Print(log::kLevelWarn, log::msg::kRecvBodyFailed, Ull(header.id),
                           server.address().to_string().c_str(), server.port(), Code(too_long),
                           too_long.message().c_str(), reinterpret_cast<size_t>(this));
    context->body_time = 0;
    context->status_block.status = kStatusBodyReadFailed;
    DeliverReply(context);
    Reconnect(false);
    return;
  }

  if (size_word != 0) {
    StartBody(context, header, epoch, static_cast<uint8_t*>(owner_->heap().Allocate(header.length)));
    return;
  }
  TakeBlockBuffer(context, header, epoch, 1);
}

void tcp_client::connection::TakeBlockBuffer(ReplyContext* context, const FrameHeader& header,
                                             uint64_t epoch, uint32_t attempt) {
  BlockBufferSource* source = owner_->options().block_buffers;
  if (source == nullptr) {
    StartBody(context, header, epoch, static_cast<uint8_t*>(owner_->sink()->AllocBlockBuffer()));
    return;
  }
  uint8_t* buffer = source->TryAllocBlockBuffer();
  const BlockBufferRetry retry = source->block_buffer_retry();
  if (buffer != nullptr || attempt >= retry.attempts) {
    StartBody(context, header, epoch, buffer);
    return;
  }
  // The pause runs on the timer, not on this thread: the other work of the
  // I/O context (other connections, the write chain) goes on meanwhile.
  {
    CriticalSectionLock hold(lock_);
    if (!stopping_) {
      buffer_timer_.expires_after(std::chrono::milliseconds(retry.pause_ms));
      buffer_timer_.async_wait([self = shared_from_this(), context, header, epoch,
                                attempt](const boost::system::error_code&) {
        self->OnBufferPause(context, header, epoch, attempt);
      });
      return;
    }
    --read_holds_;
  }
  context->status_block.status = kStatusCancelled;
  Deliver(context, false);
}

void tcp_client::connection::OnBufferPause(ReplyContext* context, const FrameHeader& header,
                                           uint64_t epoch, uint32_t attempt) {
  // Only Stop cancels the wait before it ends; it set `stopping_` first.
  bool stopping = false;
  {
    CriticalSectionLock hold(lock_);
    stopping = stopping_;
    if (stopping) --read_holds_;
  }
  if (stopping) {
    context->status_block.status = kStatusCancelled;
    Deliver(context, false);
    return;
  }
  TakeBlockBuffer(context, header, epoch, attempt + 1);
}

void tcp_client::connection::StartBody(ReplyContext* context, const FrameHeader& header,
                                       uint64_t epoch, uint8_t* buffer) {
  const uint32_t size_word = context->record->size;
  if (buffer == nullptr) {
    // The amount asked for, then the record's size word.
    owner_->logger().Print(log::kLevelWarn, log::msg::kRecvNoBodyBuffer,
                           SplitFunctionWord(header.fn).mf, Ull(header.id), header.length,
                           size_word, reinterpret_cast<size_t>(this));
    Reconnect(false);
    context->body_time = 0;
    context->status_block.status = kStatusInsufficientResources;
    DeliverReply(context);
    return;
  }

  context->body_time = Now();
  {
    CriticalSectionLock hold(lock_);
    if (!stopping_) {
      ReadAll(buffer, header.length, 0, epoch,
              [self = shared_from_this(), context, buffer, epoch](
                  const boost::system::error_code& error, size_t length) {
                self->OnBody(error, length, context, buffer, epoch);
              });
      return;
    }
    --read_holds_;
  }
  FreeBody(context, buffer);
  context->status_block.status = kStatusCancelled;
  Deliver(context, false);
}

// The result depends on the error first: a body that arrived whole is delivered as a success even
// if Stop has been called meanwhile. After an error the request is cancelled when stopping and
// otherwise fails with kStatusBodyReadFailed; it is not sent again.
void tcp_client::connection::OnBody(const boost::system::error_code& error, size_t length,
                                    ReplyContext* context, uint8_t* buffer, uint64_t epoch) {
  bool stopping = false;
  bool current = false;
  {
    CriticalSectionLock hold(lock_);
    stopping = stopping_;
    current = epoch == epoch_ && !stopping_;
    // The next header read starts before this reply is handed on.
    if (!error && current) ReadHeader();
    // This case ends in Deliver, which does not lower the count; the other cases end in
    // DeliverReply, which does.
    if (error && stopping) --read_holds_;
  }
  if (!error) {
    context->data = buffer;
    context->status_block = {kStatusSuccess, static_cast<uint32_t>(length)};
    DeliverReply(context);
    return;
  }
  if (!stopping) {
    const tcp::endpoint& server = owner_->server_endpoint();
    owner_->logger().Print(log::kLevelWarn, log::msg::kRecvBodyFailed, Ull(context->id()),
                           server.address().to_string().c_str(), server.port(), Code(error),
                           error.message().c_str(), reinterpret_cast<size_t>(this));
  }
  // The buffer goes back before the failure is reported.
  FreeBody(context, buffer);
  context->data = nullptr;
  context->status_block = {stopping ? kStatusCancelled : kStatusBodyReadFailed, 0};
  if (stopping) {
    Deliver(context, false);
  } else {
    DeliverReply(context);
  }
  // Uses the value taken under the lock, because the context may be gone by now. If the epoch had
  // already changed, a newer connection exists or the client is stopping, and this error is not a
  // reason to close it.
  if (current) Reconnect(false);
}

// ---- stopping ----

void tcp_client::connection::Stop(std::vector<ReplyContext*>* held) {
  CriticalSectionLock hold(lock_);
  stopping_ = true;
  ++epoch_;
  CancelTimer();
  // A reply waiting for a block buffer is finished by its pause handler.
  buffer_timer_.cancel();
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  for (const auto& entry : in_flight_) held->push_back(entry.second);
  in_flight_.clear();
  writing_ = nullptr;
  held->insert(held->end(), send_queue_.begin(), send_queue_.end());
  send_queue_.clear();
}

}  // namespace tarnwick::channel
