#include "host/program/tallied_provider.h"

#include <chrono>
#include <new>

#include "host/program/pull_message.h"
#include "host/read_target.h"

namespace tarnwick::host {

namespace {

// One read on its way; deletes itself on its completion.
class TalliedRead final : public ReadTarget {
 public:
  // `times` (null: not timed) gets the read's time.
  TalliedRead(ReadTarget* original, PluginHost* host, BlockTally* tally, size_t disk,
              uint64_t offset, uint32_t length, DemandTimes* times)
      : original_(original), host_(host), tally_(tally), disk_(disk), offset_(offset),
        length_(length), times_(times), begun_(std::chrono::steady_clock::now()) {}

  ~TalliedRead() = default;

  void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                      const void* data) override {
    // Counted before the reader hears of it, so that a status asked for
    // after the read shows it.
    if (!IsFailure(status->status) && status->length == length_) {
      tally_->RecordRead(disk_, offset_, length_);
      if (times_ != nullptr) {
        times_->Record(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - begun_));
      }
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
  DemandTimes* const times_;
  const std::chrono::steady_clock::time_point begun_;
};

// Whether every block of the range is one the tally saw arrive.
bool AllHeld(const BlockTally& tally, size_t disk, uint64_t offset, uint32_t length) {
  if (length == 0) return true;
  const uint64_t first = offset / kBlockBytes;
  const uint64_t last = first + (offset % kBlockBytes + length - 1) / kBlockBytes;
  for (uint64_t block = first; block <= last; ++block) {
    if (!tally.Held(disk, block * kBlockBytes)) return false;
  }
  return true;
}

}  // namespace

Status TalliedProvider::Read(HostReadRequest* request, const ReadParams* params) {
  ReadTarget* original = ReadTargetOf(request);
  // Reads past the cache and probes without data say nothing of a miss.
  const bool timed = times_ != nullptr && (request->header.flags & kRequestFlagNoData) == 0 &&
                     params->read_length < kUncachedReadBytes &&
                     !AllHeld(*tally_, disk_, params->offset, params->read_length);
  auto* read = new (std::nothrow) TalliedRead(original, host_, tally_, disk_, params->offset,
                                              params->read_length, timed ? times_ : nullptr);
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
