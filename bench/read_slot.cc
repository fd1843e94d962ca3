/*
 * Carries one read at a time from Start to Wait. Start fills the request record and parameters and
 * calls the provider's Read; the completion enters through OnHostComplete, which either stores the
 * outcome itself or passes it to the table, whose callback is Completed. Either way done_ is set
 * under mutex_ and the waiter is notified.
 */
#include "bench/read_slot.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace tarnwick::bench {

namespace {

// Shared by all slots, whose completions hold different mutexes, hence atomic.
std::atomic<uint64_t> g_stray_completions{0};

}  // namespace

uint64_t ReadSlot::StrayCompletions() { return g_stray_completions.load(); }

Status ReadSlot::Start(PluginUnderTest* plugin, IDataProvider* provider, const BenchDisk& disk,
                       uint64_t offset, uint32_t length, Completion completion) {
  HostReadRequest& request = record_.request;
  std::memset(&request, 0, sizeof request);
  request.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(Record)};
  request.disk_size = disk.size;
  request.read_length = length;
  request.read_offset = offset;
  // FromRequest finds the slot again through this pointer, so it must be set before Read.
  record_.slot = this;
  std::memset(&params_, 0, sizeof params_);
  params_.length = kReadParamsLength;
  params_.read_length = length;
  params_.app_id = disk.app;
  params_.offset = offset;
  std::memcpy(params_.disk_key, disk.descriptor.disk_key, kDiskKeySize);
  completion_ = completion;
  table_ = &plugin->completions();
  {
    // Cleared before Read, because a completion may run inside that call; clearing it afterwards
    // would erase the completion and leave Wait to time out.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }

  if (completion_ == Completion::kTable) {
    const Status expected = table_->Expect(
        &request, [this](host::ReadOutcome&& outcome) { Completed(std::move(outcome)); });
    // Read has not been called, so no completion will come. A positive status would look like a
    // read in flight and is replaced by an error.
    if (expected != kStatusSuccess) return expected < 0 ? expected : kStatusInvalidParameter;
  }
  const Status read = provider->Read(&request, &params_);
  // A refused read brings no completion, so its registration, which points to this slot, is
  // withdrawn.
  if (read < 0 && completion_ == Completion::kTable) table_->Cancel(&request);
  return read;
}

void ReadSlot::Reserve(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Filling it makes its pages resident; clearing keeps the room.
  outcome_.data.resize(bytes);
  outcome_.data.clear();
}

bool ReadSlot::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A hit completes before Start returns: no clock read for it.
  if (done_) return true;
  return done_changed_.wait_for(lock, timeout, [this] { return done_; });
}

Status ReadSlot::OnHostComplete(const StatusBlock* status, const void* data) {
  // Leaves before mutex_ is taken, since Completed locks that same non-recursive mutex.
  if (completion_ == Completion::kTable) return table_->Complete(&record_.request, status, data);
  std::lock_guard<std::mutex> lock(mutex_);
  // done_ stays true until the next Start, so a second completion is counted and leaves the first
  // outcome intact.
  if (status == nullptr || done_) {
    g_stray_completions.fetch_add(1);
    return kStatusInvalidParameter;
  }
  outcome_.status = status->status;
  outcome_.length = status->length;
  outcome_.has_data = data != nullptr;
  // The data is valid during this call only. The buffer keeps its room from
  // read to read, as a host's answer buffer does.
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Only the address is kept; outcome_.length still tells how many bytes were there.
  if (completion_ == Completion::kInPlace) {
    outcome_.data.clear();
    data_address_ = data;
  } else if (data != nullptr) {
    outcome_.data.assign(bytes, bytes + status->length);
  } else {
    outcome_.data.clear();
  }
  done_ = true;
  done_changed_.notify_all();
  return kStatusSuccess;
}

void ReadSlot::Completed(host::ReadOutcome&& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcome_ = std::move(outcome);
  done_ = true;
  done_changed_.notify_all();
}

}  // namespace tarnwick::bench
