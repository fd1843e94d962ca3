#include "host/program/tallied_provider.h"

#include <new>

#include "host/read_target.h"

namespace tarnwick::host {

namespace {

// One read on its way; deletes itself on its completion.
class TalliedRead final : public ReadTarget {
 public:
  TalliedRead(ReadTarget* original, PluginHost* host, BlockTally* tally, size_t disk,
              uint64_t offset, uint32_t length)
      : original_(original), host_(host), tally_(tally), disk_(disk), offset_(offset),
        length_(length) {}

  ~TalliedRead() = default;

  void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                      const void* data) override {
    // Counted before the reader hears of it, so that a status asked for
    // after the read shows it.
    if (!IsFailure(status->status) && status->length == length_) {
      tally_->RecordRead(disk_, offset_, length_);
    }
    ReadTarget* original = original_;
    PluginHost* host = host_;
    delete this;
    SetReadTarget(request, original);
    host->Complete(request, status, data);
  }

 private:
  ReadTarget* const original_;
  PluginHost* const host_;
  BlockTally* const tally_;
  const size_t disk_;
  const uint64_t offset_;
  const uint32_t length_;
};

}  // namespace

Status TalliedProvider::Read(HostReadRequest* request, const ReadParams* params) {
  ReadTarget* original = ReadTargetOf(request);
  auto* read = new (std::nothrow)
      TalliedRead(original, host_, tally_, disk_, params->offset, params->read_length);
  if (read == nullptr) return provider_->Read(request, params);
  SetReadTarget(request, read);
  const Status status = provider_->Read(request, params);
  if (IsFailure(status)) {
    // No completion comes: neither the record nor `read` is in use.
    SetReadTarget(request, original);
    delete read;
  }
  return status;
}

}  // namespace tarnwick::host
