// SequentialReader: a host reading a range of a disk in order, a fixed
// number of reads in flight, each read's data checked by the caller's check
// as it completes (in the order the reads went out).
//
// The reader owns its read slots, whose answer buffers get their room when
// the reader is made, so that reading adds no memory of the reader's own.
// A read that gets no completion within the limit ends the process (see
// EndForHang): the plug-in may still write to its slot, so nothing can be
// torn down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bench/plugin_under_test.h"
#include "bench/read_slot.h"
#include "tarnwick/plugin.h"

namespace tarnwick::bench {

// A read that takes longer than this is a hang, not a slow read.
inline constexpr std::chrono::seconds kReadLimit(60);

// Reports that `slot` got no completion within kReadLimit and ends the
// process at once.
[[noreturn]] void EndForHang(const ReadSlot& slot);

// Empty when `slot` completed with exactly `expected` (its length bytes);
// else what went wrong, naming `disk`.
std::string OutcomeFault(const ReadSlot& slot, const std::string& disk, const uint8_t* expected);

// Empty when the completed read is right, else the fault.
using ReadCheck = std::function<std::string(const ReadSlot& slot)>;

class SequentialReader {
 public:
  // `depth` reads in flight (at least 1), of `length` bytes each.
  SequentialReader(unsigned depth, uint32_t length);
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // Reads [begin, end) of `disk` through `provider`; the last read may be
  // shorter. Empty, or the first fault (a refused read or a failed check);
  // after a fault only the reads in flight are waited for.
  std::string Read(PluginUnderTest* plugin, IDataProvider* provider, const BenchDisk& disk,
                   uint64_t begin, uint64_t end, const ReadCheck& check);

  // The time this reader's thread has spent inside the plug-in's Read, in
  // all and in the longest call: a Read that waits for blocks, or for a
  // lock, holds the host thread and the reads behind it.
  double seconds_in_read() const { return seconds_in_read_; }
  double longest_read_call() const { return longest_read_call_; }
  // Reads sent, and those whose completion had come by the time Read
  // returned (all blocks cached, or Read waited for the pending ones).
  uint64_t reads() const { return reads_; }
  uint64_t completed_in_read() const { return completed_in_read_; }

 private:
  const unsigned depth_;
  const uint32_t length_;
  std::unique_ptr<ReadSlot[]> slots_;
  double seconds_in_read_ = 0;
  double longest_read_call_ = 0;
  uint64_t reads_ = 0;
  uint64_t completed_in_read_ = 0;
};

}  // namespace tarnwick::bench
