// TalliedProvider: a disk's provider as the host's exports use it, which
// tells a BlockTally about every read that completed successfully.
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
// With DemandTimes, a read of data (not a probe without data) that touches
// a block the tally does not hold has its time from Read to its successful
// completion recorded there: what a miss costs.
//
// Close is passed on. Thread-safe as the provider beneath it.
#pragma once

#include <cstddef>

#include "host/plugin_host.h"
#include "host/program/block_tally.h"
#include "host/program/demand_times.h"
#include "tarnwick/plugin.h"

namespace tarnwick::host {

class TalliedProvider final : public IDataProvider {
 public:
  // All of them outlive this object; `disk` is the disk's index in
  // `tally`; `times` may be null.
  TalliedProvider(IDataProvider* provider, PluginHost* host, BlockTally* tally, size_t disk,
                  DemandTimes* times = nullptr)
      : provider_(provider), host_(host), tally_(tally), disk_(disk), times_(times) {}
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
  DemandTimes* const times_;
};

}  // namespace tarnwick::host
