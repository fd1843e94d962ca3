/*
 * Sends a plug-in a run of reads over a byte range, keeping a fixed number in flight, and times
 * each call. Read fills the slots in index order, then goes round them as a ring: wait for a slot,
 * run the caller's check on it, start the next chunk in that same slot. A refused read or a failed
 * check stops new reads, and a missing completion ends the process. The counters add up over
 * successive Read calls.
 */
#include "bench/sequential_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnwick::bench {

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

void EndForHang(const ReadSlot& slot) {
  std::fprintf(stderr,
               "cache_bench: FAULT: no completion within %lld s for the read of %u bytes at %llu\n",
               static_cast<long long>(kReadLimit.count()), slot.length(),
               static_cast<unsigned long long>(slot.offset()));
  std::fflush(stderr);
  // Runs no destructors, so the slots stay allocated while a late completion could still write to
  // them.
  std::_Exit(3);
}

std::string OutcomeFault(const ReadSlot& slot, const std::string& disk, const uint8_t* expected) {
  const host::ReadOutcome& outcome = slot.outcome();
  const uint32_t length = slot.length();
  const std::string where = disk + ": read of " + std::to_string(length) + " bytes at " +
                            std::to_string(slot.offset());
  if (outcome.status != 0)
    return where + " completed with status " + Hex(static_cast<uint32_t>(outcome.status));
  // Both the reported length and the bytes held must match, because the memcmp below reads
  // `length` bytes from the data.
  if (outcome.length != length || outcome.data.size() != length)
    return where + " delivered " + std::to_string(outcome.length) + " bytes";
  const uint8_t* got = outcome.data.data();
  if (std::memcmp(got, expected, length) == 0) return std::string();
  size_t first = 0;
  while (first < length && got[first] == expected[first]) ++first;
  return where + " delivered wrong bytes from byte " + std::to_string(first) + " of the read";
}

// A depth of 0 becomes 1, since Read takes slot numbers modulo depth_. depth_ is declared before
// slots_, so it is set by the time it sizes the array.
SequentialReader::SequentialReader(unsigned depth, uint32_t length)
    : depth_(std::max(1u, depth)), length_(length), slots_(new ReadSlot[depth_]) {
  for (unsigned k = 0; k < depth_; ++k) slots_[k].Reserve(length_);
}

std::string SequentialReader::Read(PluginUnderTest* plugin, IDataProvider* provider,
                                   const BenchDisk& disk, uint64_t begin, uint64_t end,
                                   const ReadCheck& check) {
  std::vector<bool> busy(depth_, false);
  std::string fault;
  uint64_t next = begin;
  auto start = [&](unsigned k) {
    // Needs next < end, which both callers test first. With a length of 4096 and the range [0,
    // 10000) the chunks are 4096, 4096 and 1808.
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length_, end - next));
    const auto called = std::chrono::steady_clock::now();
    const Status read = slots_[k].Start(plugin, provider, disk, next, chunk, Completion::kDirect);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count();
    seconds_in_read_ += took;
    longest_read_call_ = std::max(longest_read_call_, took);
    // A refused read leaves the slot idle, `next` where it was and reads_ unchanged, though its
    // time has been counted.
    if (read < 0) {
      if (fault.empty())
        fault = disk.name + ": Read at " + std::to_string(next) + " refused with " +
                Hex(static_cast<uint32_t>(read));
      return;
    }
    ++reads_;
    // A zero wait only asks whether the completion is there already; the loop below still waits on
    // this slot.
    if (slots_[k].Wait(std::chrono::milliseconds(0))) ++completed_in_read_;
    busy[k] = true;
    next += chunk;
  };
  for (unsigned k = 0; k < depth_ && next < end && fault.empty(); ++k) start(k);
  // Slots are started in turn, so taking them in turn takes the completions
  // in the order the reads went out. Every read is waited for once, for at
  // most kReadLimit, and new ones start only while the range lasts.
  for (unsigned k = 0; std::find(busy.begin(), busy.end(), true) != busy.end();
       k = (k + 1) % depth_) {
    // Slots fall idle near the end while others are in flight. With depth 3 and five chunks, slots
    // 0 and 1 take chunks 3 and 4, slot 2 stays idle after chunk 2 and is passed over.
    if (!busy[k]) continue;
    if (!slots_[k].Wait(kReadLimit)) EndForHang(slots_[k]);
    busy[k] = false;
    if (fault.empty()) fault = check(slots_[k]);
    if (fault.empty() && next < end) start(k);
  }
  return fault;
}

}  // namespace tarnwick::bench
