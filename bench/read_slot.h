// ReadSlot: one host read in flight, kept the way a host keeps it: its
// request record (the host's record, made longer to carry the slot) and
// read parameters, and the outcome the completion leaves.
//
// The completion comes one of two ways, chosen at Start:
//   kDirect  the slot copies the data into its own buffer, as a host copies
//            it into the answer it is building;
//   kTable   through the host library's completion table, with which the
//            read is registered before Read is called, as the test host does.
//
// A slot is started, waited for, and may then be started again. A slot whose
// Wait timed out still has a read in flight: it must be neither started
// again nor destroyed (the benchmark ends the process instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bench/plugin_under_test.h"
#include "host/read_completions.h"
#include "host/read_outcome.h"
#include "tarnwick/plugin.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::bench {

// How the host's completion takes the data: kDirect copies it into the
// slot's answer buffer, kTable goes through the host library's completion
// table, kInPlace keeps only the data's address (the plug-in's own cost,
// without the host's reading or copying of the bytes).
enum class Completion { kDirect, kTable, kInPlace };

class ReadSlot {
 public:
  ReadSlot() = default;
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;

  // Reads `length` bytes at `offset` of `disk` through `provider`. The
  // status of Read: when negative no completion comes and the slot is free
  // again at once; otherwise exactly one completion comes, possibly before
  // Start returns.
  Status Start(PluginUnderTest* plugin, IDataProvider* provider, const BenchDisk& disk,
               uint64_t offset, uint32_t length, Completion completion);

  // Gives the answer buffer room for `bytes` and touches it, as a host's
  // answer buffer has room before the reads begin. Only while no read is in
  // flight.
  void Reserve(uint32_t bytes);

  // True once the completion has come; false when it does not come within
  // `timeout`.
  bool Wait(std::chrono::milliseconds timeout);

  // The outcome of the last completed read. After a kInPlace read its data
  // is empty and data_address() is where the plug-in had it.
  const host::ReadOutcome& outcome() const { return outcome_; }
  const void* data_address() const { return data_address_; }
  Completion completion() const { return completion_; }
  uint64_t offset() const { return record_.request.read_offset; }
  uint32_t length() const { return record_.request.read_length; }

  // The host's completion (IPluginHost slot 1) of the read whose record is
  // `request`.
  static ReadSlot* FromRequest(HostReadRequest* request) {
    return reinterpret_cast<Record*>(request)->slot;
  }
  Status OnHostComplete(const StatusBlock* status, const void* data);

  // Direct completions that came for a slot with no read in flight (the
  // table counts its own).
  static uint64_t StrayCompletions();

 private:
  // The host's record, longer than the plug-in's part of it.
  struct Record {
    HostReadRequest request;
    ReadSlot* slot;
  };
  static_assert(offsetof(Record, request) == 0);

  void Completed(host::ReadOutcome&& outcome);

  Record record_{};
  ReadParams params_{};
  Completion completion_ = Completion::kDirect;
  host::ReadCompletionTable* table_ = nullptr;
  // The completion notifies while it holds mutex_, so once Wait has seen
  // `done_` under mutex_ the completion no longer touches the slot.
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;          // guarded by mutex_
  host::ReadOutcome outcome_;  // guarded by mutex_ until done_
  const void* data_address_ = nullptr;  // guarded by mutex_ until done_
};

}  // namespace tarnwick::bench
