// TalliedProvider: a disk's provider as the host's exports use it, which
// tells a BlockTally about every read that completed successfully, and the
// disk's DiskFigures whether such a read waited (disk_figures.h).
//
// Read hands the read to the plug-in's provider with the record's read
// target (read_target.h) replaced by a small object of its own; the read's
// one completion reaches that object through PluginHost::Complete, which
// records the read when it succeeded with every byte asked for, puts the
// record's target back and hands the completion on through
// PluginHost::Complete, so it arrives where it would have without the
// tally. When Read fails no completion comes: the target is put back at
// once. When the object cannot be had the read goes on untallied.
//
// A read is counted as not waiting when its completion ran on the thread
// that called Read, inside that call, within the no-wait limit
// (kNoWaitLimit unless tests say otherwise) of its start; otherwise as
// waiting. Reads without data (kRequestFlagNoData) are not
// counted there.
//
// With DemandTimes, a read of data (not a probe without data) that touches
// a block the tally does not hold has its time from Read to its successful
// completion recorded there: what a miss costs.
//
// Close is passed on. Thread-safe as the provider beneath it.
#pragma once

#include <chrono>
#include <cstddef>

#include "host/plugin_host.h"
#include "host/program/block_tally.h"
#include "host/program/demand_times.h"
#include "host/program/disk_figures.h"
#include "tarnwick/plugin.h"

namespace tarnwick::host {

class TalliedProvider final : public IDataProvider {
 public:
  // All outlive this object; `disk` is the disk's index in `tally`;
  // `figures` may be null (not counted), `times` too (not timed).
  TalliedProvider(IDataProvider* provider, PluginHost* host, BlockTally* tally, size_t disk,
                  DiskFigures* figures = nullptr, DemandTimes* times = nullptr,
                  std::chrono::nanoseconds no_wait_limit = kNoWaitLimit)
      : provider_(provider), host_(host), tally_(tally), disk_(disk), figures_(figures),
        times_(times), no_wait_limit_(no_wait_limit) {}
  TalliedProvider(const TalliedProvider&) = delete;
  TalliedProvider& operator=(const TalliedProvider&) = delete;
  ~TalliedProvider() = default;

  void Close(uint32_t flag) override { provider_->Close(flag); }
  Status Read(HostReadRequest* request, const ReadParams* params) override;

 private:
  IDataProvider* const provider_;
  PluginHost* const host_;
  BlockTally* const tally_;
  const size_t disk_;
  DiskFigures* const figures_;
  DemandTimes* const times_;
  const std::chrono::nanoseconds no_wait_limit_;
};

}  // namespace tarnwick::host
