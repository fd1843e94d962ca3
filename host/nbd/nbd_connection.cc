#include "host/nbd/nbd_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "host/nbd/io_lanes.h"
#include "host/nbd/nbd_limits.h"
#include "host/nbd/nbd_options.h"
#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_read.h"
#include "host/nbd/nbd_split_read.h"
#include "host/nbd/nbd_wire.h"

namespace tarnwick::host::nbd {

namespace {

using boost::system::error_code;

// A write's payload is read and dropped in pieces of this size.
constexpr uint32_t kDiscardChunk = 64 * 1024;
// Requests are read in pieces of up to this size, so that requests sent
// together take one socket read.
constexpr size_t kInputBytes = 16 * 1024;
// Replies gathered into one socket write at most.
constexpr size_t kRepliesPerWrite = 32;
// Replies with at most this much data wait for the others of their batch.
constexpr uint32_t kCorkedReplyBytes = 16 * 1024;

boost::asio::any_io_executor InnerOf(const boost::asio::any_io_executor& executor) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const Strand* strand = executor.target<Strand>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace

NbdConnection::NbdConnection(boost::asio::ip::tcp::socket socket,
                             const std::vector<NbdExport>* exports,
                             OutstandingReads* outstanding,
                             std::chrono::milliseconds handshake_limit, IoLanes* lanes)
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      reads_(InnerOf(strand_)),
      exports_(exports),
      outstanding_(outstanding),
      handshake_limit_(handshake_limit),
      handshake_timer_(strand_) {
  piece_executors_.push_back(reads_);
  if (lanes == nullptr) return;
  for (unsigned i = 0; i < lanes->count(); ++i) {
    boost::asio::any_io_executor other = lanes->lane(i).get_executor();
    if (other != reads_) piece_executors_.push_back(std::move(other));
  }
}

// shared_from_this needs a shared_ptr that already owns the connection, so this cannot be called
// from a constructor. Each pending handler then holds a reference that keeps the connection alive.
void NbdConnection::Start() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->SendGreeting(); });
}

void NbdConnection::Close() {
  // Set before the post, so that handlers which run ahead of DoClose already see the connection as
  // closed and stop.
  closed_.store(true, std::memory_order_release);
  boost::asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
}

void NbdConnection::OnReadDone(uint64_t cookie, uint32_t error, const void* data,
                               uint32_t length, uint32_t reserved) {
  // `reserved` is passed on even for an error: those bytes were counted when the read was taken,
  // and Retire must subtract the same amount.
  SendReply(cookie, error, error == 0 ? data : nullptr, error == 0 ? length : 0, reserved);
}

void NbdConnection::OnReadFilled(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data,
                                 uint32_t length, uint32_t reserved) {
  if (error != 0 || !data) return SendReply(cookie, error, nullptr, 0, reserved);
  const uint8_t* bytes = data.get();
  SendReply(cookie, 0, bytes, length, reserved, std::move(data));
}

void NbdConnection::SendGreeting() {
  if (closed()) return DoClose();
  // Weak: the timer must not keep a connection alive that has ended.
  handshake_timer_.expires_after(handshake_limit_);
  handshake_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    // An expired timer's handler can already be queued without an error when cancel comes, so
    // export_ is what tells whether the handshake is over.
    if (auto self = weak.lock(); self && self->export_ == nullptr) self->DoClose();
  });
  handshake_out_.clear();
  WireWriter writer(&handshake_out_);
  writer.U64(kGreetingMagic);
  writer.U64(kOptionMagic);
  writer.U16(kFlagFixedNewstyle | kFlagNoZeroes);
  // The bytes sit in a member because async_write does not copy them; they must stay unchanged
  // until the handler runs.
  boost::asio::async_write(socket_, boost::asio::buffer(handshake_out_),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec || self->closed()) return self->DoClose();
                             self->ReadClientFlags();
                           });
}

void NbdConnection::ReadClientFlags() {
  boost::asio::async_read(socket_, boost::asio::buffer(header_, 4),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec || self->closed()) return self->DoClose();
                            const uint32_t flags = LoadBig32(self->header_);
                            if ((flags & ~(kClientFlagFixedNewstyle | kClientFlagNoZeroes)) != 0) {
                              return self->DoClose();
                            }
                            self->no_zeroes_ = (flags & kClientFlagNoZeroes) != 0;
                            self->ReadOptionHeader();
                          });
}

void NbdConnection::ReadOptionHeader() {
  boost::asio::async_read(socket_, boost::asio::buffer(header_, kOptionHeaderSize),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec || self->closed()) return self->DoClose();
                            self->ReadOptionData();
                          });
}

void NbdConnection::ReadOptionData() {
  // The header is the magic in bytes 0 to 7, the option in 8 to 11 and the data length in 12 to
  // 15, all big-endian. The length is checked before the resize, so a client cannot make the
  // string grow past kMaxOptionLength.
  if (LoadBig64(header_) != kOptionMagic) return DoClose();
  const uint32_t option = LoadBig32(header_ + 8);
  const uint32_t length = LoadBig32(header_ + 12);
  if (length > kMaxOptionLength) return DoClose();
  option_data_.resize(length);
  if (length == 0) return HandleOption(option);
  boost::asio::async_read(socket_, boost::asio::buffer(option_data_),
                          [self = shared_from_this(), option](error_code ec, size_t) {
                            if (ec || self->closed()) return self->DoClose();
                            self->HandleOption(option);
                          });
}

void NbdConnection::HandleOption(uint32_t option) {
  OptionOutcome outcome = AnswerOption(*exports_, option, option_data_, no_zeroes_);
  if (outcome.reply.empty()) return DoClose();  // only a refused NBD_OPT_EXPORT_NAME
  handshake_out_ = std::move(outcome.reply);
  boost::asio::async_write(socket_, boost::asio::buffer(handshake_out_),
                           [self = shared_from_this(), next = outcome.next,
                            chosen = outcome.chosen](error_code ec, size_t) {
                             if (ec || self->closed()) return self->DoClose();
                             switch (next) {
                               case OptionOutcome::Next::kContinue:
                                 return self->ReadOptionHeader();
                               case OptionOutcome::Next::kTransmit: {
                                 // Replies are also sent from read threads,
                                 // which must never block on the socket.
                                 error_code nb;
                                 self->socket_.non_blocking(true, nb);
                                 if (nb) return self->DoClose();
                                 // Set before the cancel: a timer handler that is already queued
                                 // then finds an export and leaves the connection open.
                                 self->export_ = chosen;
                                 self->handshake_timer_.cancel();
                                 self->option_data_ = std::string();
                                 self->handshake_out_ = std::string();
                                 return self->ReadRequest();
                               }
                               case OptionOutcome::Next::kClose:
                                 return self->DoClose();
                             }
                           });
}

void NbdConnection::ReadRequest() {
  // Requests that came together are taken in one loop, not by recursion:
  // a call from within HandleRequest only asks the loop for another turn.
  if (dispatching_) {
    read_again_ = true;
    return;
  }
  dispatching_ = true;
  for (;;) {
    read_again_ = false;
    if (in_end_ - in_begin_ < kRequestSize) {
      FillInput();
      break;
    }
    std::memcpy(header_, in_.get() + in_begin_, kRequestSize);
    in_begin_ += kRequestSize;
    HandleRequest();
    if (!read_again_) break;
  }
  dispatching_ = false;
  EndBatch();
}

// Called with fewer than kRequestSize bytes left, so there is always room to read into. With
// in_begin_ at 16380 and in_end_ at 16384, the 4 bytes left move to the front and up to 16380 more
// can follow.
void NbdConnection::FillInput() {
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kInputBytes);
  // What is left of a request moves to the front; a whole one is never left.
  const size_t kept = in_end_ - in_begin_;
  if (in_begin_ != 0 && kept != 0) std::memmove(in_.get(), in_.get() + in_begin_, kept);
  in_begin_ = 0;
  in_end_ = kept;
  // async_read_some completes with whatever has arrived. Waiting for a full buffer would stall a
  // client that sends one request and waits for its reply.
  socket_.async_read_some(boost::asio::buffer(in_.get() + in_end_, kInputBytes - in_end_),
                          [self = shared_from_this()](error_code ec, size_t moved) {
                            if (ec || self->closed()) return self->DoClose();
                            self->in_end_ += moved;
                            self->ReadRequest();
                          });
}

void NbdConnection::HandleRequest() {
  if (LoadBig32(header_) != kRequestMagic) return DoClose();
  Request request;
  request.flags = LoadBig16(header_ + 4);
  request.type = LoadBig16(header_ + 6);
  request.cookie = LoadBig64(header_ + 8);
  request.offset = LoadBig64(header_ + 16);
  request.length = LoadBig32(header_ + 24);

  switch (request.type) {
    case kCmdRead: {
      const uint64_t size = export_->size;
      const bool outside = request.offset > size || request.length > size - request.offset;
      // FUA means nothing to a read; no other flag is valid without
      // structured replies.
      if ((request.flags & ~kCmdFlagFua) != 0 || outside || request.length > kMaxPayloadLength) {
        Answer(request.cookie, kErrInval);
      } else if (request.length == 0) {
        Answer(request.cookie, 0);
      } else {
        {
          Lock lock(reply_mutex_);
          if (!Fits(request.length)) {
            // Read on once replies have made room for it (Retire).
            parked_ = request;
            reading_ = Reading::kParked;
            return;
          }
          ++requests_in_flight_;
          bytes_in_flight_ += request.length;
        }
        TakeRead(request);
      }
      break;
    }
    case kCmdWrite:
      // Its payload follows and must be read to find the next request.
      if (request.length > kMaxPayloadLength) return DoClose();
      return DiscardPayload(request.cookie, request.length);
    case kCmdDisc: {
      bool idle;
      {
        Lock lock(reply_mutex_);
        disconnecting_ = true;
        reading_ = Reading::kStopped;
        idle = requests_in_flight_ == 0;
      }
      if (idle) DoClose();
      return;
    }
    case kCmdTrim:
    case kCmdWriteZeroes:
      Answer(request.cookie, kErrPerm);
      break;
    default:
      Answer(request.cookie, kErrInval);
      break;
  }
  ContinueReading();
}

void NbdConnection::EndBatch() {
  batch_reads_ = 0;
  if (!batch_corked_) return;
  batch_corked_ = false;
  // Runs after the batch's reads on this lane (or beside a read that
  // blocks, on a helper).
  boost::asio::post(reads_, [self = shared_from_this()] { self->Uncork(); });
}

void NbdConnection::Uncork() {
  Lock lock(reply_mutex_);
  --corks_;
  if (corks_ != 0 || sending_ || replies_.empty() || closed()) return;
  sending_ = true;
  direct_sending_ = true;
  DrainLocked(lock);
}

void NbdConnection::TakeRead(const Request& request) {
  if (++batch_reads_ == 2) {
    // A second read from one socket read: cork their replies.
    Lock lock(reply_mutex_);
    ++corks_;
    batch_corked_ = true;
  }
  outstanding_->Add();
  if (NbdSplitRead::Spans(request.offset, request.length)) {
    // A long read goes to the lanes in turn, so that the reads of one
    // client copy in parallel; a short one stays on this lane.
    const bool spread =
        NbdSplitRead::Pieces(request.offset, request.length) >= NbdSplitRead::kSpreadPieces;
    const boost::asio::any_io_executor& where =
        spread ? piece_executors_[next_spread_++ % piece_executors_.size()] : reads_;
    return NbdSplitRead::Start(shared_from_this(), *export_, request.cookie, request.offset,
                               request.length, outstanding_, where);
  }
  NbdRead* read = new NbdRead(shared_from_this(), *export_, request.cookie, request.offset,
                              request.length, outstanding_, reads_);
  // After this handler, mostly on this thread and without waking another;
  // a read that blocks gets the lane a helper, which takes what queued
  // behind it.
  boost::asio::post(reads_, [read] {
    IoLanes::ReadScope scope;
    read->Run();
  });
}

// Counted in flight like a read, though with no bytes, so a client that sends many refused
// requests without taking the replies also runs into kMaxRequestsInFlight. No room is tested here:
// ContinueReading did that before the request was read.
void NbdConnection::Answer(uint64_t cookie, uint32_t error) {
  {
    Lock lock(reply_mutex_);
    ++requests_in_flight_;
  }
  SendReply(cookie, error, nullptr, 0, 0);
}

// For a write of 100000 bytes with 16356 already buffered, 83644 are left: one piece of 65536,
// then one of 18108, then the answer. Reading the socket past in_ is right because bytes still
// left mean that in_ has been used up.
void NbdConnection::DiscardPayload(uint64_t cookie, uint32_t left) {
  // First what came with the request.
  const size_t buffered = std::min<size_t>(left, in_end_ - in_begin_);
  in_begin_ += buffered;
  left -= static_cast<uint32_t>(buffered);
  if (left == 0) {
    Answer(cookie, kErrPerm);
    return ContinueReading();
  }
  if (!discard_) discard_ = std::make_unique_for_overwrite<uint8_t[]>(kDiscardChunk);
  const uint32_t piece = std::min(left, kDiscardChunk);
  boost::asio::async_read(socket_, boost::asio::buffer(discard_.get(), piece),
                          [self = shared_from_this(), cookie, left, piece](error_code ec, size_t) {
                            if (ec || self->closed()) return self->DoClose();
                            self->DiscardPayload(cookie, left - piece);
                          });
}

// Decides whether another request may be taken. kPaused is set under the lock that Retire runs
// under, so a reply that makes room afterwards will see it. ReadRequest is called unlocked because
// HandleRequest takes the mutex again.
void NbdConnection::ContinueReading() {
  {
    Lock lock(reply_mutex_);
    if (disconnecting_ || closed() || reading_ == Reading::kStopped) return;
    if (requests_in_flight_ >= kMaxRequestsInFlight) {
      reading_ = Reading::kPaused;
      return;
    }
    reading_ = Reading::kActive;
  }
  ReadRequest();
}

bool NbdConnection::Fits(uint32_t length) const {
  // With 40 MiB in flight a read of 24 MiB still fits, as exactly 64 MiB is allowed, while one of
  // 32 MiB waits. The sum is 64 bits wide and cannot wrap at these sizes.
  if (requests_in_flight_ >= kMaxRequestsInFlight) return false;
  // Alone, any read that passed the length check fits.
  return requests_in_flight_ == 0 || bytes_in_flight_ + length <= kMaxBytesInFlight;
}

void NbdConnection::SendReply(uint64_t cookie, uint32_t error, const void* data, uint32_t length,
                              uint32_t reserved_bytes, ReplyBuffers::Buffer owned) {
  Reply reply;
  StoreBig32(reply.header, kSimpleReplyMagic);
  StoreBig32(reply.header + 4, error);
  StoreBig64(reply.header + 8, cookie);
  reply.reserved_bytes = reserved_bytes;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) length = 0;

  Lock lock(reply_mutex_);
  if (closed()) return Retire(reserved_bytes);
  if (!sending_ && corks_ != 0 && length <= kCorkedReplyBytes) {
    // Waits for the rest of its batch (Uncork).
    if (!CopyData(&reply, bytes, length)) StoreBig32(reply.header + 4, kErrNoMemory);
    replies_.push_back(std::move(reply));
    return;
  }
  if (sending_) {
    // Another thread, or the strand, is writing: this reply waits behind
    // what is queued, copied, and that writer sends it.
    if (owned && length != 0) {
      reply.data = std::move(owned);
      reply.data_length = length;
    } else if (!CopyData(&reply, bytes, length)) {
      StoreBig32(reply.header + 4, kErrNoMemory);
    }
    replies_.push_back(std::move(reply));
    return;
  }
  sending_ = true;
  direct_sending_ = true;
  lock.unlock();

  const boost::asio::const_buffer whole[] = {boost::asio::buffer(reply.header),
                                             boost::asio::buffer(bytes, length)};
  const size_t total = sizeof reply.header + length;
  size_t sent = 0;
  bool failed = false;
  while (sent < total) {
    std::array<boost::asio::const_buffer, 2> rest;
    if (sent < sizeof reply.header) {
      rest[0] = boost::asio::buffer(reply.header + sent, sizeof reply.header - sent);
      rest[1] = whole[1];
    } else {
      rest[0] = boost::asio::buffer(bytes + (sent - sizeof reply.header), total - sent);
    }
    error_code ec;
    const size_t moved = socket_.write_some(rest, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec) {
      failed = true;
      break;
    }
    sent += moved;
  }

  lock.lock();
  if (failed) {
    Retire(reserved_bytes);
    return EndDirectSendLocked(true);
  }
  if (sent == total) {
    Retire(reserved_bytes);
  } else {
    // The rest goes first, before what queued meanwhile.
    reply.header_sent = static_cast<uint32_t>(std::min(sent, sizeof reply.header));
    const size_t data_sent = sent > sizeof reply.header ? sent - sizeof reply.header : 0;
    if (owned && length != 0) {
      reply.data = std::move(owned);
      reply.data_length = length;
      reply.data_sent = static_cast<uint32_t>(data_sent);
    } else if (!CopyData(&reply, bytes + data_sent, static_cast<uint32_t>(length - data_sent))) {
      if (sent != 0) {
        // Part of it is out: without the rest the stream is lost.
        Retire(reserved_bytes);
        return EndDirectSendLocked(true);
      }
      StoreBig32(reply.header + 4, kErrNoMemory);
    }
    replies_.push_front(std::move(reply));
  }
  DrainLocked(lock);
}

bool NbdConnection::CopyData(Reply* reply, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return true;
  // Short replies take a fitting heap block, which the allocator keeps at
  // hand; a kept reply buffer is a granule of 128 KiB, and the pool may be
  // full of other sizes.
  reply->data = length <= kCorkedReplyBytes
                    ? ReplyBuffers::Buffer(new (std::nothrow) uint8_t[length], {})
                    : ReplyBuffers::Shared().Take(length);
  if (!reply->data) return false;
  std::memcpy(reply->data.get(), bytes, length);
  reply->data_length = length;
  return true;
}

// The buffers point into replies_ and are used after the mutex is released. That holds because
// adding at either end of a deque leaves references to its elements valid, and because the holder
// of sending_ alone removes replies while its write runs; DoClose spares them too.
void NbdConnection::GatherLocked(size_t count, std::vector<boost::asio::const_buffer>* buffers) {
  for (size_t i = 0; i < count; ++i) {
    const Reply& reply = replies_[i];
    if (reply.header_sent < sizeof reply.header) {
      buffers->push_back(boost::asio::buffer(reply.header + reply.header_sent,
                                             sizeof reply.header - reply.header_sent));
    }
    if (reply.data_length != reply.data_sent) {
      buffers->push_back(boost::asio::buffer(reply.data.get() + reply.data_sent,
                                             reply.data_length - reply.data_sent));
    }
  }
}

void NbdConnection::DrainLocked(Lock& lock) {
  // Sends what queued while this thread wrote, as long as the socket takes
  // it at once; the rest goes to the strand.
  std::vector<boost::asio::const_buffer> buffers;
  while (!replies_.empty() && !closed() && !close_pending_) {
    buffers.clear();
    const size_t count = std::min(replies_.size(), kRepliesPerWrite);
    GatherLocked(count, &buffers);
    lock.unlock();
    error_code ec;
    size_t moved = socket_.write_some(buffers, ec);
    lock.lock();
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec) return EndDirectSendLocked(true);
    // The first `count` replies are still at the front: only this thread
    // takes replies off the queue while it sends.
    while (moved != 0) {
      Reply& front = replies_.front();
      const size_t header_left = sizeof front.header - front.header_sent;
      const size_t taken_header = std::min(moved, header_left);
      front.header_sent += static_cast<uint32_t>(taken_header);
      moved -= taken_header;
      const size_t taken_data = std::min<size_t>(moved, front.data_length - front.data_sent);
      front.data_sent += static_cast<uint32_t>(taken_data);
      moved -= taken_data;
      if (front.header_sent == sizeof front.header && front.data_sent == front.data_length) {
        // Copied first, since pop_front destroys the reply that `front` refers to.
        const uint32_t reserved = front.reserved_bytes;
        replies_.pop_front();
        Retire(reserved);
      }
    }
  }
  if (!replies_.empty() && !closed() && !close_pending_) {
    // The socket is full: the strand waits for room.
    direct_sending_ = false;
    boost::asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    return;
  }
  EndDirectSendLocked(false);
}

void NbdConnection::EndDirectSendLocked(bool failed) {
  direct_sending_ = false;
  sending_ = false;
  if (failed || close_pending_) {
    close_pending_ = false;
    // Posted, not called: DoClose belongs on the strand and locks reply_mutex_, which is held
    // here.
    boost::asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
  }
}

void NbdConnection::Retire(uint32_t reserved_bytes) {
  --requests_in_flight_;
  bytes_in_flight_ -= reserved_bytes;
  if (closed()) return;
  if (disconnecting_) {
    if (requests_in_flight_ == 0) {
      boost::asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
    }
    return;
  }
  if (reading_ == Reading::kParked && Fits(parked_.length)) {
    ++requests_in_flight_;
    bytes_in_flight_ += parked_.length;
    reading_ = Reading::kActive;
    boost::asio::post(strand_, [self = shared_from_this(), request = parked_] {
      self->TakeRead(request);
      self->ContinueReading();
      self->EndBatch();
    });
  } else if (reading_ == Reading::kPaused && requests_in_flight_ < kMaxRequestsInFlight) {
    reading_ = Reading::kActive;
    boost::asio::post(strand_, [self = shared_from_this()] { self->ContinueReading(); });
  }
}

void NbdConnection::WriteNext() {
  Lock lock(reply_mutex_);
  if (closed() || replies_.empty()) {
    sending_ = false;
    return;
  }
  // A nonzero writing_ tells DoClose to leave the queue alone, as the asynchronous write still
  // reads from its replies.
  writing_ = std::min(replies_.size(), kRepliesPerWrite);
  write_buffers_.clear();
  GatherLocked(writing_, &write_buffers_);
  const size_t count = writing_;
  lock.unlock();
  boost::asio::async_write(socket_, write_buffers_,
                           [self = shared_from_this(), count](error_code ec, size_t) {
                             if (ec || self->closed()) {
                               {
                                 // writing_ is reset first so that DoClose drops the queue. The
                                 // inner block ends the lock before DoClose takes it again.
                                 Lock lock(self->reply_mutex_);
                                 self->writing_ = 0;
                                 self->sending_ = false;
                               }
                               return self->DoClose();
                             }
                             self->OnReplyWritten(count);
                           });
}

// async_write reports success just when all gathered bytes are out, so the first `count` replies
// are complete. They are still at the front, since replies that came meanwhile were added at the
// back.
void NbdConnection::OnReplyWritten(size_t count) {
  {
    Lock lock(reply_mutex_);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t reserved = replies_.front().reserved_bytes;
      replies_.pop_front();
      Retire(reserved);
    }
    writing_ = 0;
    if (replies_.empty()) {
      // The next reply is sent directly again.
      sending_ = false;
      return;
    }
  }
  WriteNext();
}

void NbdConnection::DoClose() {
  // On the strand, like every call here; a waiting timer would hold the
  // server's I/O threads until it fires.
  handshake_timer_.cancel();
  // May run more than once, for instance from Close and then from a failed handler; the is_open
  // test makes a repeat harmless to the socket. Closing also completes pending socket operations
  // with an error, which lets their handlers release the connection.
  Lock lock(reply_mutex_);
  closed_.store(true, std::memory_order_release);
  reading_ = Reading::kStopped;
  if (direct_sending_) {
    // Not under a thread that writes to it: that thread calls again.
    close_pending_ = true;
    return;
  }
  error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // A write still running holds its replies until its handler has come.
  if (writing_ == 0) replies_.clear();
}

}  // namespace tarnwick::host::nbd
