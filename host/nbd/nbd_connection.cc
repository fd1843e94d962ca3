#include "host/nbd/nbd_connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "host/nbd/nbd_limits.h"
#include "host/nbd/nbd_options.h"
#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_read.h"
#include "host/nbd/nbd_wire.h"

namespace tarnwick::host::nbd {

namespace {

using boost::system::error_code;

// A write's payload is read and dropped in pieces of this size.
constexpr uint32_t kDiscardChunk = 64 * 1024;
// Replies gathered into one socket write at most.
constexpr size_t kRepliesPerWrite = 32;

}  // namespace

NbdConnection::NbdConnection(boost::asio::ip::tcp::socket socket,
                             const std::vector<NbdExport>* exports, ReadWorkers* workers,
                             OutstandingReads* outstanding)
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      exports_(exports),
      workers_(workers),
      outstanding_(outstanding) {}

void NbdConnection::Start() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->SendGreeting(); });
}

void NbdConnection::Close() {
  closed_.store(true, std::memory_order_release);
  boost::asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
}

void NbdConnection::OnReadDone(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data,
                               uint32_t length) {
  boost::asio::post(strand_, [self = shared_from_this(), cookie, error, data = std::move(data),
                              length]() mutable {
    if (self->closed()) return;
    if (error != 0) data.reset();
    self->QueueReply(cookie, error, std::move(data), error == 0 ? length : 0, length);
    self->WriteNext();
  });
}

void NbdConnection::SendGreeting() {
  if (closed()) return DoClose();
  handshake_out_.clear();
  WireWriter writer(&handshake_out_);
  writer.U64(kGreetingMagic);
  writer.U64(kOptionMagic);
  writer.U16(kFlagFixedNewstyle | kFlagNoZeroes);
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
                               case OptionOutcome::Next::kTransmit:
                                 self->export_ = chosen;
                                 self->option_data_ = std::string();
                                 self->handshake_out_ = std::string();
                                 return self->ReadRequest();
                               case OptionOutcome::Next::kClose:
                                 return self->DoClose();
                             }
                           });
}

void NbdConnection::ReadRequest() {
  reading_ = Reading::kActive;
  boost::asio::async_read(socket_, boost::asio::buffer(header_, kRequestSize),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec || self->closed()) return self->DoClose();
                            self->HandleRequest();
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
      } else if (!Fits(request.length)) {
        // Read on once replies have made room for it.
        parked_ = request;
        reading_ = Reading::kParked;
        return;
      } else {
        TakeRead(request);
      }
      break;
    }
    case kCmdWrite:
      // Its payload follows and must be read to find the next request.
      if (request.length > kMaxPayloadLength) return DoClose();
      return DiscardPayload(request.cookie, request.length);
    case kCmdDisc:
      disconnecting_ = true;
      reading_ = Reading::kStopped;
      if (requests_in_flight_ == 0) DoClose();
      return;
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

void NbdConnection::TakeRead(const Request& request) {
  ++requests_in_flight_;
  bytes_in_flight_ += request.length;
  outstanding_->Add();
  NbdRead* read = new NbdRead(shared_from_this(), *export_, request.cookie, request.offset,
                              request.length, outstanding_);
  if (!workers_->Post([read] { read->Run(); })) read->Abandon(kErrShutdown);
}

void NbdConnection::Answer(uint64_t cookie, uint32_t error) {
  ++requests_in_flight_;
  QueueReply(cookie, error, nullptr, 0, 0);
  WriteNext();
}

void NbdConnection::DiscardPayload(uint64_t cookie, uint32_t left) {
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

void NbdConnection::ContinueReading() {
  if (disconnecting_ || closed()) return;
  if (requests_in_flight_ >= kMaxRequestsInFlight) {
    reading_ = Reading::kPaused;
    return;
  }
  ReadRequest();
}

bool NbdConnection::Fits(uint32_t length) const {
  if (requests_in_flight_ >= kMaxRequestsInFlight) return false;
  // Alone, any read that passed the length check fits.
  return requests_in_flight_ == 0 || bytes_in_flight_ + length <= kMaxBytesInFlight;
}

void NbdConnection::QueueReply(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data,
                               uint32_t length, uint32_t reserved_bytes) {
  Reply& reply = replies_.emplace_back();
  StoreBig32(reply.header, kSimpleReplyMagic);
  StoreBig32(reply.header + 4, error);
  StoreBig64(reply.header + 8, cookie);
  reply.data = std::move(data);
  reply.data_length = reply.data ? length : 0;
  reply.reserved_bytes = reserved_bytes;
}

void NbdConnection::WriteNext() {
  if (writing_ != 0 || replies_.empty() || closed()) return;
  writing_ = std::min(replies_.size(), kRepliesPerWrite);
  write_buffers_.clear();
  for (size_t i = 0; i < writing_; ++i) {
    const Reply& reply = replies_[i];
    write_buffers_.push_back(boost::asio::buffer(reply.header));
    if (reply.data_length != 0) {
      write_buffers_.push_back(boost::asio::buffer(reply.data.get(), reply.data_length));
    }
  }
  boost::asio::async_write(socket_, write_buffers_,
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec || self->closed()) {
                               self->writing_ = 0;
                               return self->DoClose();
                             }
                             self->OnReplyWritten();
                           });
}

void NbdConnection::OnReplyWritten() {
  for (; writing_ != 0; --writing_) {
    --requests_in_flight_;
    bytes_in_flight_ -= replies_.front().reserved_bytes;
    replies_.pop_front();
  }
  if (disconnecting_ && requests_in_flight_ == 0) return DoClose();
  if (reading_ == Reading::kParked && Fits(parked_.length)) {
    TakeRead(parked_);
    ContinueReading();
  } else if (reading_ == Reading::kPaused && requests_in_flight_ < kMaxRequestsInFlight) {
    ContinueReading();
  }
  WriteNext();
}

void NbdConnection::DoClose() {
  closed_.store(true, std::memory_order_release);
  reading_ = Reading::kStopped;
  error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // A write still running holds its replies until its handler has come.
  if (writing_ == 0) replies_.clear();
}

}  // namespace tarnwick::host::nbd
