#include "host/nbd/nbd_split_read.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/nbd/io_lanes.h"
#include "host/nbd/nbd_connection.h"
#include "host/nbd/nbd_protocol.h"

namespace tarnwick::host::nbd {

void NbdSplitRead::Start(std::shared_ptr<NbdConnection> connection, const NbdExport& disk,
                         uint64_t cookie, uint64_t offset, uint32_t length,
                         OutstandingReads* outstanding,
                         const boost::asio::any_io_executor& executor) {
  const uint64_t end = offset + length;
  const size_t pieces = static_cast<size_t>((end - 1) / kBlockBytes - offset / kBlockBytes + 1);
  auto* read = new NbdSplitRead(std::move(connection), cookie, length, outstanding, pieces,
                                disk.observer);
  read->provider_ = disk.provider;
  read->gate_ = disk.gate;
  read->executor_ = executor;
  read->piece_count_ = pieces;
  read->buffer_ = ReplyBuffers::Shared().Take(length);
  if (!read->buffer_) {
    read->left_.store(1, std::memory_order_relaxed);
    read->error_.store(kErrNoMemory, std::memory_order_relaxed);
    read->PieceDone(kErrNoMemory);
    return;
  }
  uint64_t at = offset;
  for (size_t i = 0; i < pieces; ++i) {
    const uint64_t piece_end = std::min(end, (at / kBlockBytes + 1) * kBlockBytes);
    const auto piece_length = static_cast<uint32_t>(piece_end - at);
    Piece& piece = read->pieces_[i];
    piece.read = read;
    piece.at = static_cast<uint32_t>(at - offset);
    std::memset(&piece.request, 0, sizeof piece.request);
    piece.request.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
    piece.request.disk_size = disk.descriptor.disk_size;
    piece.request.request_class = 0;
    piece.request.read_length = piece_length;
    piece.request.read_offset = at;
    SetReadTarget(&piece.request, &piece);
    std::memset(&piece.params, 0, sizeof piece.params);
    piece.params.length = kReadParamsLength;
    piece.params.read_length = piece_length;
    piece.params.app_id = disk.descriptor.app_id;
    piece.params.file_id = disk.descriptor.file_id;
    piece.params.offset = at;
    std::memcpy(piece.params.disk_key, disk.descriptor.disk_key, sizeof piece.params.disk_key);
    piece.params.flags = kReadFlagNoReadAhead;  // read-ahead is the probe's
    at = piece_end;
  }
  Piece& probe = read->probe_;
  probe.read = read;
  probe.probe = true;
  std::memset(&probe.request, 0, sizeof probe.request);
  probe.request.header =
      RequestHeader{kRequestTypeData, 0, kRequestFlagNoData, sizeof(HostReadRequest)};
  probe.request.disk_size = disk.descriptor.disk_size;
  probe.request.request_class = 0;
  probe.request.read_length = length;
  probe.request.read_offset = offset;
  SetReadTarget(&probe.request, &probe);
  probe.params = read->pieces_[0].params;
  probe.params.read_length = length;
  probe.params.offset = offset;
  probe.params.flags = 0;
  // One handler runs the pieces in order, then the probe: a read whose
  // blocks are being fetched holds one thread, as it would unsplit.
  boost::asio::post(executor, [read] {
    IoLanes::ReadScope scope;
    read->RunAll();
  });
}

void NbdSplitRead::RunAll() {
  if (gate_ != nullptr && !admitted_ && !connection_->closed()) {
    admitted_ = true;
    const GateDecision decision = gate_->Admit(probe_.params.offset, length_, this);
    // Held: Release may already run on another thread; `this` is its.
    if (decision == GateDecision::kHeld) return;
    if (decision == GateDecision::kRunNowNoReadAhead) read_ahead_ = false;
  }
  Piece* first = pieces_.get();
  Piece* probe = &probe_;
  const size_t pieces = piece_count_;
  const bool read_ahead = read_ahead_;
  for (size_t i = 0; i < pieces; ++i) Run(first + i);
  // The read may end with the probe: nothing of it is touched after.
  if (read_ahead) {
    Run(probe);
  } else {
    PieceDone(0);
  }
}

void NbdSplitRead::Release(bool read_ahead) {
  if (!read_ahead) read_ahead_ = false;
  boost::asio::post(executor_, [this] {
    IoLanes::ReadScope scope;
    RunAll();
  });
}

NbdSplitRead::NbdSplitRead(std::shared_ptr<NbdConnection> connection, uint64_t cookie,
                           uint32_t length, OutstandingReads* outstanding, size_t pieces,
                           NbdReadObserver* observer)
    : connection_(std::move(connection)),
      cookie_(cookie),
      length_(length),
      outstanding_(outstanding),
      pieces_(std::make_unique<Piece[]>(pieces)),
      left_(static_cast<uint32_t>(pieces) + 1),
      observed_(observer) {}

void NbdSplitRead::Run(Piece* piece) {
  if (connection_->closed()) return PieceDone(piece->probe ? 0 : kErrShutdown);
  const Status status = provider_->Read(&piece->request, &piece->params);
  // Any other status means that the completion comes (or came) and ends
  // this piece.
  if (IsFailure(status)) PieceDone(piece->probe ? 0 : kErrIo);
}

void NbdSplitRead::Piece::OnReadComplete(HostReadRequest*, const StatusBlock* status,
                                         const void* data) {
  if (probe) return read->PieceDone(0);
  if (IsFailure(status->status) || status->length != params.read_length || data == nullptr) {
    return read->PieceDone(kErrIo);
  }
  // The data is valid during this call only.
  std::memcpy(read->buffer_.get() + at, data, params.read_length);
  read->PieceDone(0);
}

void NbdSplitRead::PieceDone(uint32_t error) {
  if (error != 0) {
    uint32_t none = 0;
    error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
  }
  // Acquire-release: the last piece sees every other piece's bytes.
  if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<NbdConnection> connection = std::move(connection_);
  OutstandingReads* outstanding = outstanding_;
  const uint64_t cookie = cookie_;
  const uint32_t length = length_;
  const uint32_t failed = error_.load(std::memory_order_relaxed);
  ReplyBuffers::Buffer buffer = std::move(buffer_);
  observed_.Report(length, failed == 0);
  delete this;
  if (failed != 0) buffer.reset();
  connection->OnReadFilled(cookie, failed, std::move(buffer), length, length);
  connection.reset();
  outstanding->Done();
}

}  // namespace tarnwick::host::nbd
