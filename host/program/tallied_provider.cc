#include "host/program/tallied_provider.h"

#include <chrono>
#include <new>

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
  TalliedRead(ReadTarget* original, PluginHost* host, BlockTally* tally, size_t disk,
              DiskFigures* figures, std::chrono::nanoseconds no_wait_limit, uint64_t offset,
              uint32_t length, bool counted)
      : original_(original),
        host_(host),
        tally_(tally),
        disk_(disk),
        figures_(counted ? figures : nullptr),
        offset_(offset),
        length_(length),
        no_wait_limit_(no_wait_limit),
        start_(figures_ != nullptr ? Clock::now() : Clock::time_point()) {}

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
  const uint64_t offset_;
  const uint32_t length_;
  const std::chrono::nanoseconds no_wait_limit_;
  const Clock::time_point start_;
};

}  // namespace

Status TalliedProvider::Read(HostReadRequest* request, const ReadParams* params) {
  ReadTarget* original = ReadTargetOf(request);
  const bool has_data = (request->header.flags & kRequestFlagNoData) == 0;
  auto* read = new (std::nothrow) TalliedRead(original, host_, tally_, disk_, figures_, no_wait_limit_,
                                              params->offset, params->read_length, has_data);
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
