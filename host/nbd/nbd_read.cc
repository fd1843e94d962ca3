#include "host/nbd/nbd_read.h"

#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/nbd/io_lanes.h"
#include "host/nbd/nbd_connection.h"
#include "host/nbd/nbd_protocol.h"

namespace tarnwick::host::nbd {

NbdRead::NbdRead(std::shared_ptr<NbdConnection> connection, const NbdExport& disk, uint64_t cookie,
                 uint64_t offset, uint32_t length, OutstandingReads* outstanding,
                 boost::asio::any_io_executor executor)
    : connection_(std::move(connection)),
      provider_(disk.provider),
      gate_(disk.gate),
      executor_(std::move(executor)),
      cookie_(cookie),
      length_(length),
      outstanding_(outstanding),
      observed_(disk.observer) {
  std::memset(&request_, 0, sizeof request_);
  request_.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
  request_.disk_size = disk.descriptor.disk_size;
  request_.request_class = 0;
  request_.read_length = length;
  request_.read_offset = offset;
  SetReadTarget(&request_, this);

  std::memset(&params_, 0, sizeof params_);
  params_.length = kReadParamsLength;
  params_.read_length = length;
  params_.app_id = disk.descriptor.app_id;
  params_.file_id = disk.descriptor.file_id;
  params_.offset = offset;
  std::memcpy(params_.disk_key, disk.descriptor.disk_key, sizeof params_.disk_key);
  params_.flags = 0;
}

void NbdRead::Run() {
  if (connection_->closed()) {
    Finish(kErrShutdown, nullptr);
    return;
  }
  if (gate_ != nullptr && !admitted_) {
    admitted_ = true;
    const GateDecision decision = gate_->Admit(params_.offset, length_, this);
    // Held: Release may already run on another thread; `this` is its.
    if (decision == GateDecision::kHeld) return;
    if (decision == GateDecision::kRunNowNoReadAhead) params_.flags |= kReadFlagNoReadAhead;
  }
  const Status status = provider_->Read(&request_, &params_);
  // Any other status means that the completion comes (or came) and ends
  // this read; `this` must not be touched then.
  if (IsFailure(status)) Finish(kErrIo, nullptr);
}

void NbdRead::Release(bool read_ahead) {
  if (!read_ahead) params_.flags |= kReadFlagNoReadAhead;
  boost::asio::post(executor_, [this] {
    IoLanes::ReadScope scope;
    Run();
  });
}

void NbdRead::Abandon(uint32_t error) { Finish(error, nullptr); }

void NbdRead::OnReadComplete(HostReadRequest*, const StatusBlock* status, const void* data) {
  // A short read is not passed on in part: 4096 bytes asked and 2048 delivered gives kErrIo with
  // no data.
  if (IsFailure(status->status) || status->length != length_ || data == nullptr) {
    Finish(kErrIo, nullptr);
    return;
  }
  // The data is valid during this call only: the reply is sent (or copied)
  // before it returns.
  Finish(0, data);
}

void NbdRead::Finish(uint32_t error, const void* data) {
  std::shared_ptr<NbdConnection> connection = std::move(connection_);
  OutstandingReads* outstanding = outstanding_;
  const uint64_t cookie = cookie_;
  const uint32_t length = length_;
  observed_.Report(length, error == 0);
  delete this;
  connection->OnReadDone(cookie, error, data, length, length);
  connection.reset();
  outstanding->Done();
}

}  // namespace tarnwick::host::nbd
