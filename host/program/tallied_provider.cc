#include "host/program/tallied_provider.h"

#include <chrono>
#include <new>

#include "host/program/pull_message.h"
#include "host/read_target.h"

namespace tarnwick::host {

namespace {

using Clock = std::chrono::steady_clock;

class TalliedRead;

// The read whose Read call this thread is inside, if any: a completion that
// finds itself here came at once.
thread_local const TalliedRead* t_inside_read = nullptr;

// One read on its way; deletes itself on its completion.
class TalliedRead final : public ReadTarget {
 public:
  // `times` (null: not timed) gets the read's time.
  TalliedRead(ReadTarget* original, PluginHost* host, BlockTally* tally, size_t disk,
              DiskFigures* figures, DemandTimes* times, std::chrono::nanoseconds no_wait_limit,
              uint64_t offset, uint32_t length, bool counted)
      : original_(original),
        host_(host),
        tally_(tally),
        disk_(disk),
        figures_(counted ? figures : nullptr),
        times_(times),
        offset_(offset),
        length_(length),
        no_wait_limit_(no_wait_limit),
        start_(figures_ != nullptr || times_ != nullptr ? Clock::now() : Clock::time_point()) {}

  ~TalliedRead() = default;

  void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                      const void* data) override {
    // Counted before the reader hears of it, so that a status asked for
    // after the read shows it.
    if (!IsFailure(status->status) && status->length == length_) {
      tally_->RecordRead(disk_, offset_, length_);
      if (figures_ != nullptr) {
        const bool at_once = t_inside_read == this && Clock::now() - start_ < no_wait_limit_;
        figures_->RecordPluginRead(!at_once);
      }
      if (times_ != nullptr) {
        times_->Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_));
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
  DiskFigures* const figures_;
  DemandTimes* const times_;
  const uint64_t offset_;
  const uint32_t length_;
  const std::chrono::nanoseconds no_wait_limit_;
  const Clock::time_point start_;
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
  const bool has_data = (request->header.flags & kRequestFlagNoData) == 0;
  // Reads past the cache and probes without data say nothing of a miss.
  const bool timed = times_ != nullptr && has_data && params->read_length < kUncachedReadBytes &&
                     !AllHeld(*tally_, disk_, params->offset, params->read_length);
  auto* read = new (std::nothrow)
      TalliedRead(original, host_, tally_, disk_, figures_, timed ? times_ : nullptr,
                  no_wait_limit_, params->offset, params->read_length, has_data);
  if (read == nullptr) return provider_->Read(request, params);
  SetReadTarget(request, read);
  const TalliedRead* outer = t_inside_read;
  t_inside_read = read;
  const Status status = provider_->Read(request, params);
  // `read` may be gone now; it is compared, never touched.
  t_inside_read = outer;
  if (IsFailure(status)) {
    // No completion comes: neither the record nor `read` is in use.
    SetReadTarget(request, original);
    delete read;
  }
  return status;
}

}  // namespace tarnwick::host
