#include "server/tunnel_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "server/disk_catalogue.h"
#include "tarnwick/request_records.h"
#include "server/fault_knobs.h"
#include "server/request_decoder.h"
#include "server/server_log.h"
#include "server/server_stats.h"
#include "server/tunnel_registry.h"

namespace tarnwick::server {

namespace asio = boost::asio;
using boost::system::error_code;
using channel::kFrameHeaderSize;

namespace {

// Room for a whole request of the largest size and many small ones behind it.
constexpr size_t kReadBufferSize = 256 * 1024;
static_assert(kReadBufferSize >= kMaxEarlyBytes);
static_assert(kReadBufferSize >= 2 * (kFrameHeaderSize + kMaxRequestPayload));
// Replies are batched into writes of about this size; longer data bodies
// are read and written in pieces of it.
constexpr size_t kWriteBatch = 1024 * 1024;
// Replies owed before the connection stops reading.
constexpr size_t kMaxBacklog = 4096;
// --demand-first: the socket's send buffer, and the write batch, kept small
// so that replies are chosen late.
constexpr int kDemandFirstSendBuffer = 256 * 1024;
constexpr size_t kDemandFirstBatch = 160 * 1024;
// How long a connection closed by a fault knob waits for its peer to close.
constexpr std::chrono::seconds kDrainTimeout(2);

}  // namespace

TunnelSession::TunnelSession(Socket socket, ServerContext& context, std::string peer, size_t pc)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      delay_timer_(executor_),
      drain_timer_(executor_),
      context_(context),
      peer_(std::move(peer)),
      pc_(pc),
      read_buffer_(new uint8_t[kReadBufferSize]),
      read_capacity_(kReadBufferSize) {}

TunnelSession::~TunnelSession() {
  // By now the registry's weak pointer has expired, so ForEach already skips this session; Remove
  // just clears the entry by its address.
  context_.tunnels.Remove(this);
  context_.stats.CountTunnelClosed();
}

void TunnelSession::Start(const uint8_t* early, size_t early_length) {
  context_.tunnels.Add(shared_from_this());
  if (context_.demand_first) {
    error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(kDemandFirstSendBuffer), ignored);
  }
  early_length = std::min(early_length, kMaxEarlyBytes);
  if (early_length != 0) std::memcpy(read_buffer_.get(), early, early_length);
  read_end_ = early_length;
  ConsumeFrames();
  MaybeWrite();
  StartRead();
}

void TunnelSession::Push(std::string_view frames) {
  asio::post(executor_, [self = shared_from_this(), frames] { self->QueueFrames(frames); });
}

void TunnelSession::QueueFrames(std::string_view frames) {
  // A peer that reads nothing gets no more messages than replies.
  if (state_ != State::kOpen || ready_.size() >= kMaxBacklog) return;
  PendingReply message;
  message.kind = PendingReply::Kind::kFrames;
  message.shared = frames;
  ready_.push_back(std::move(message));
  MaybeWrite();
}

// Reading.

void TunnelSession::StartRead() {
  if (reading_ || state_ == State::kClosed || input_ended_) return;
  if (state_ == State::kDraining) {
    // What the peer still sends is read only to be thrown away.
    read_begin_ = read_end_ = 0;
  } else if (Backlog() >= kMaxBacklog) {
    return;  // the writer resumes reading when it has caught up
  }
  const size_t room = read_capacity_ - read_end_;
  if (room == 0) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buffer_.get() + read_end_, room),
                          [self = shared_from_this()](const error_code& error, size_t length) {
                            self->OnRead(error, length);
                          });
}

void TunnelSession::OnRead(const error_code& error, size_t length) {
  reading_ = false;
  if (state_ == State::kClosed) return;
  if (state_ == State::kDraining) {
    if (error) {
      Close();
    } else {
      StartRead();
    }
    return;
  }
  if (error == asio::error::eof) {
    // The peer sends no more; it still gets the replies it is owed.
    input_ended_ = true;
    // Closes the connection at once when nothing is owed; if a write is in flight, OnWrite comes
    // back to this later.
    MaybeWrite();
    return;
  }
  if (error) {
    Close();
    return;
  }
  read_end_ += length;
  ConsumeFrames();
  MaybeWrite();
  StartRead();
}

void TunnelSession::ConsumeFrames() {
  size_t needed = 0;  // the bytes of a request not wholly read yet
  while (state_ == State::kOpen && Backlog() < kMaxBacklog) {
    const size_t available = read_end_ - read_begin_;
    if (available < kFrameHeaderSize) break;
    const uint8_t* frame = read_buffer_.get() + read_begin_;
    const channel::FrameHeader header = channel::DecodeFrameHeader(frame);
    const bool named = channel::SplitFunctionWord(header.fn).mf == channel::kTypeMessage;
    if (header.length > (named ? kMaxMessagePayload : kMaxRequestPayload)) {
      BadInput("request longer than the limit", header);
      return;
    }
    if (available - kFrameHeaderSize < header.length) {
      needed = kFrameHeaderSize + header.length;
      break;
    }
    PendingReply reply;
    if (const char* reason = DecodeRequest(header, frame + kFrameHeaderSize, context_.catalogue,
                                           context_.stats, pc_, &reply)) {
      BadInput(reason, header);
      return;
    }
    read_begin_ += kFrameHeaderSize + header.length;
    const channel::FunctionWordParts parts = channel::SplitFunctionWord(header.fn);
    reply.read_ahead =
        parts.mf == channel::kTypeData && parts.sub_type == kFetchOriginReadAhead;
    Queue(std::move(reply));
  }
  // The unread rest moves to the front, so that a whole request always fits.
  if (needed > read_capacity_) {
    ResizeReadBuffer(needed);
  } else if (read_capacity_ > kReadBufferSize && needed <= kReadBufferSize &&
             read_end_ - read_begin_ <= kReadBufferSize) {
    ResizeReadBuffer(kReadBufferSize);
  } else if (read_begin_ != 0) {
    const size_t rest = read_end_ - read_begin_;
    if (rest != 0) std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, rest);
    read_begin_ = 0;
    read_end_ = rest;
  }
}

// The unread bytes must fit in `capacity`. ConsumeFrames grows the buffer to the size of a whole
// request, which is longer than the part that has arrived, and shrinks it only after comparing the
// rest with the new size.
void TunnelSession::ResizeReadBuffer(size_t capacity) {
  const size_t rest = read_end_ - read_begin_;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  if (rest != 0) std::memcpy(buffer.get(), read_buffer_.get() + read_begin_, rest);
  read_buffer_ = std::move(buffer);
  read_capacity_ = capacity;
  read_begin_ = 0;
  read_end_ = rest;
}

void TunnelSession::Queue(PendingReply reply) {
  const uint32_t delay_ms = context_.faults.settings().delay_ms;
  if (delay_ms == 0) {
    MakeReady(std::move(reply));
    return;
  }
  reply.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  delayed_.push_back(std::move(reply));
  ArmDelayTimer();
}

void TunnelSession::MakeReady(PendingReply reply) {
  if (context_.demand_first && reply.read_ahead) {
    later_.push_back(std::move(reply));
  } else {
    ready_.push_back(std::move(reply));
  }
}

// One timer serves the whole queue, set for its front. With a delay of 50 ms, replies queued at 0
// and 10 ms fall due at 50 and 60: the first expiry releases one and arms the timer again for the
// other.
void TunnelSession::ArmDelayTimer() {
  if (delay_timer_armed_ || delayed_.empty() || state_ != State::kOpen) return;
  delay_timer_armed_ = true;
  delay_timer_.expires_at(delayed_.front().due);
  delay_timer_.async_wait(
      [self = shared_from_this()](const error_code& error) { self->OnDelayTimer(error); });
}

void TunnelSession::OnDelayTimer(const error_code& error) {
  delay_timer_armed_ = false;
  if (error || state_ != State::kOpen) return;
  // Every reply has the same delay, so the due ones are at the front.
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().due <= now) {
    MakeReady(std::move(delayed_.front()));
    delayed_.pop_front();
  }
  ArmDelayTimer();
  MaybeWrite();
}

// Writing.

void TunnelSession::MaybeWrite() {
  if (writing_ || state_ != State::kOpen) return;
  WriteBatch();
}

void TunnelSession::WriteBatch() {
  out_.clear();
  const size_t batch = context_.demand_first ? kDemandFirstBatch : kWriteBatch;
  while (out_.size() < batch && !close_after_write_) {
    if (stream_.remaining != 0) {
      if (!AppendStreamChunk(batch)) return;
      continue;
    }
    RingQueue<PendingReply>* from = !ready_.empty() ? &ready_ : &later_;
    if (from->empty()) break;
    PendingReply reply = std::move(from->front());
    from->pop_front();
    StartReply(reply);
  }
  if (out_.size() == 0) {
    if (close_after_write_) {
      CloseGracefully();
    } else if (input_ended_ && delayed_.empty()) {
      Close();
    }
    return;
  }
  writing_ = true;
  context_.stats.CountSentBytes(pc_, out_.size());
  asio::async_write(socket_, asio::buffer(out_.data(), out_.size()),
                    [self = shared_from_this()](const error_code& error, size_t) {
                      self->OnWrite(error);
                    });
}

void TunnelSession::StartReply(PendingReply& reply) {
  if (reply.kind == PendingReply::Kind::kFrames) {
    out_.Append(reply.shared.data(), reply.shared.size());
    context_.stats.CountPush();
    return;
  }
  channel::FrameHeader header{reply.fn, 0, reply.id};
  if (context_.faults.TakeReply()) {
    header.id = UnsentId(reply.id);
    LogLine("tunnel %s: fault: the reply to id %llu goes out with id %llu", peer_.c_str(),
            static_cast<unsigned long long>(reply.id), static_cast<unsigned long long>(header.id));
  }
  const std::string_view body = reply.body();
  if (reply.kind == PendingReply::Kind::kBody) header.length = static_cast<uint32_t>(body.size());
  if (reply.kind == PendingReply::Kind::kData) header.length = reply.length;
  channel::EncodeFrameHeader(header, out_.Extend(kFrameHeaderSize));

  if (reply.kind != PendingReply::Kind::kData) {
    if (reply.kind == PendingReply::Kind::kBody) out_.Append(body.data(), body.size());
    ReplyDone();
    return;
  }
  stream_.disk = reply.disk;
  stream_.offset = reply.offset;
  stream_.remaining = reply.length;
  stream_.origin = channel::SplitFunctionWord(reply.fn).sub_type;
  stream_.cut = context_.faults.TakeDataReply();
  if (stream_.cut) {
    stream_.remaining = reply.length / 2;
    LogLine("tunnel %s: fault: the reply to id %llu stops after %llu of %u body bytes",
            peer_.c_str(), static_cast<unsigned long long>(reply.id),
            static_cast<unsigned long long>(stream_.remaining), reply.length);
  }
  if (stream_.remaining == 0) FinishStream();
}

bool TunnelSession::AppendStreamChunk(size_t batch) {
  const size_t room = batch - out_.size();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(stream_.remaining, room));
  uint8_t* out = out_.Extend(n);
  if (!stream_.disk->Read(stream_.offset, out, n)) {
    LogLine("tunnel %s: cannot read %zu bytes of disk %s at offset %llu; closing", peer_.c_str(), n,
            stream_.disk->name().c_str(), static_cast<unsigned long long>(stream_.offset));
    Close();
    return false;
  }
  context_.stats.CountDataBytes(pc_, stream_.disk->index(), stream_.origin, n);
  stream_.offset += n;
  stream_.remaining -= n;
  if (stream_.remaining == 0) FinishStream();
  return true;
}

void TunnelSession::FinishStream() {
  stream_.disk = nullptr;
  // A cut reply does not count towards `drop_after`.
  if (stream_.cut) {
    close_after_write_ = true;
  } else {
    ReplyDone();
  }
}

// Counts a reply once it is wholly in `out_`, before the write. With `drop_after` at 3, the third
// reply ends the gathering in MaybeWrite, the batch goes out with it as the last, and OnWrite
// closes.
void TunnelSession::ReplyDone() {
  ++replies_written_;
  const uint64_t drop_after = context_.faults.settings().drop_after;
  if (drop_after != 0 && replies_written_ == drop_after) {
    LogLine("tunnel %s: fault: dropping the connection after %llu replies", peer_.c_str(),
            static_cast<unsigned long long>(replies_written_));
    close_after_write_ = true;
  }
}

void TunnelSession::OnWrite(const error_code& error) {
  writing_ = false;
  if (state_ != State::kOpen) return;
  if (error) {
    Close();
    return;
  }
  if (close_after_write_) {
    CloseGracefully();
    return;
  }
  // The backlog has shrunk: frames left unread may be taken now.
  ConsumeFrames();
  MaybeWrite();
  StartRead();
}

uint64_t TunnelSession::UnsentId(uint64_t id) const {
  auto owed = [this](uint64_t candidate) {
    for (size_t i = 0; i < ready_.size(); ++i) {
      if (ready_.at(i).id == candidate) return true;
    }
    for (size_t i = 0; i < later_.size(); ++i) {
      if (later_.at(i).id == candidate) return true;
    }
    for (size_t i = 0; i < delayed_.size(); ++i) {
      if (delayed_.at(i).id == candidate) return true;
    }
    return false;
  };
  // Clients count ids up from 1, so ids from the top are the least likely
  // ever to have been sent.
  uint64_t candidate = ~id;
  while (candidate == 0 || candidate == id || owed(candidate)) --candidate;
  return candidate;
}

// Closing.

void TunnelSession::BadInput(const char* reason, const channel::FrameHeader& header) {
  LogLine("bad input from %s: %s (fn 0x%08X, length %u, id %llu); closing", peer_.c_str(), reason,
          header.fn, header.length, static_cast<unsigned long long>(header.id));
  context_.stats.CountBadInput();
  // Replies still owed are dropped. Calls to MaybeWrite and StartRead that follow in the callers
  // see the closed state and return.
  Close();
}

void TunnelSession::CloseGracefully() {
  if (state_ != State::kOpen) return;
  if (input_ended_) {
    Close();
    return;
  }
  state_ = State::kDraining;
  ready_.clear();
  later_.clear();
  delayed_.clear();
  delay_timer_.cancel();
  // Shutting down our side lets the peer read everything written so far;
  // closing at once with unread input would reset the connection instead.
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  drain_timer_.expires_after(kDrainTimeout);
  drain_timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->Close();
  });
  StartRead();
}

void TunnelSession::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  ready_.clear();
  later_.clear();
  delayed_.clear();
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  delay_timer_.cancel();
  drain_timer_.cancel();
}

}  // namespace tarnwick::server
