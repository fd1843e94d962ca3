#include "nbd/image_provider.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwick::test {

ImageProvider::ImageProvider(host::PluginHost* host, std::string image,
                             const DiskDescriptor& descriptor, CompletionMode mode)
    : host_(host), image_(std::move(image)), descriptor_(descriptor), mode_(mode) {
  // Started in the body, when the members the thread uses are already initialized.
  completer_ = std::thread([this] { RunCompleter(); });
}

ImageProvider::~ImageProvider() {
  {
    // The lock ends before the join, because the completer needs the mutex to drain the queue.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    held_ = false;
    read_blocked_ = false;
  }
  wake_.notify_all();
  completer_.join();
}

bool ImageProvider::RecordsFit(const HostReadRequest* request, const ReadParams* params) const {
  const RequestHeader& header = request->header;
  return header.type == kRequestTypeData && header.kind == 0 &&
         (header.flags & ~kRequestFlagNoData) == 0 &&
         header.size == sizeof(HostReadRequest) && request->disk_size == descriptor_.disk_size &&
         request->request_class == 0 && params->length == kReadParamsLength &&
         request->read_length == params->read_length && request->read_offset == params->offset &&
         params->app_id == descriptor_.app_id && params->file_id == descriptor_.file_id &&
         std::memcmp(params->disk_key, descriptor_.disk_key, kDiskKeySize) == 0 &&
         (params->flags & ~kReadFlagNoReadAhead) == 0 && params->read_length != 0 && params->offset <= image_.size() &&
         params->read_length <= image_.size() - params->offset;
}

Status ImageProvider::Read(HostReadRequest* request, const ReadParams* params) {
  Pending pending{request, StatusBlock{0, params->read_length}, image_.data() + params->offset};
  bool at_once = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    seen_.push_back({params->offset, params->read_length, params->flags, request->header.flags});
    if (read_blocked_) {
      ++blocked_;
      wake_.wait(lock, [this] { return !read_blocked_; });
      --blocked_;
    }
    if (!RecordsFit(request, params)) {
      ++bad_records_;
      return kStatusInvalidParameter;
    }
    const bool covered = failure_ != ReadFailure::kNone && params->offset <= fail_offset_ &&
                         fail_offset_ - params->offset < params->read_length;
    if (covered && failure_ == ReadFailure::kRefuse) return kStatusInsufficientResources;
    if (covered && failure_ == ReadFailure::kFailCompletion) {
      pending.status = StatusBlock{kStatusBlockWaitTimeout, 0};
      pending.data = nullptr;
    }
    if (covered && failure_ == ReadFailure::kShortCompletion) --pending.status.length;
    if ((request->header.flags & kRequestFlagNoData) != 0) {
      // As the plug-in: success without data.
      pending.status = StatusBlock{0, 0};
      pending.data = nullptr;
    }
    ++outstanding_;
    max_outstanding_ = std::max(max_outstanding_, outstanding_);
    switch (mode_) {
      case CompletionMode::kAtOnce:
        at_once = true;
        break;
      case CompletionMode::kLater:
        break;
      case CompletionMode::kMixed:
        at_once = (random_() & 1) != 0;
        break;
    }
    // Held completions all go through the completer thread.
    if (held_) at_once = false;
    if (!at_once) queue_.push_back(pending);
  }
  if (at_once) {
    Complete(pending);
  } else {
    wake_.notify_all();
  }
  return kStatusPending;
}

void ImageProvider::Complete(const Pending& pending) {
  {
    // Lowered before the host is told, so code that runs on the completion no longer sees this
    // read as outstanding.
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
  }
  host_->Complete(pending.request, &pending.status, pending.data);
}

void ImageProvider::RunCompleter() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (!held_ && !queue_.empty()); });
    // stopping_ alone does not end the thread; queued reads are still completed one by one.
    if (queue_.empty()) return;  // stopping, nothing left
    // Any queued read may finish first, as fetches of the plug-in do.
    const size_t pick = random_() % queue_.size();
    // Copied, because erase invalidates references into the queue.
    const Pending pending = queue_[pick];
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
    lock.unlock();
    Complete(pending);
    lock.lock();
  }
}

// Stays in force for later covering reads until the next call; kNone turns it off.
void ImageProvider::FailAt(uint64_t offset, ReadFailure failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_offset_ = offset;
  failure_ = failure;
}

// Also affects kAtOnce reads, which are queued while this is set.
void ImageProvider::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void ImageProvider::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

void ImageProvider::BlockReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_blocked_ = true;
}

void ImageProvider::UnblockReads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_blocked_ = false;
  }
  wake_.notify_all();
}

uint64_t ImageProvider::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

uint64_t ImageProvider::bad_records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_records_;
}

uint32_t ImageProvider::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_;
}

uint32_t ImageProvider::max_outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_outstanding_;
}

uint32_t ImageProvider::blocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_;
}

}  // namespace tarnwick::test

namespace tarnwick::test {

std::vector<ImageProvider::SeenRead> ImageProvider::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

}  // namespace tarnwick::test
