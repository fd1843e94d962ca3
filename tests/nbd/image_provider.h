// ImageProvider: an IDataProvider over an in-memory image that completes its
// reads through a real PluginHost (IPluginHost slot 1), as the plug-in may:
// at once on the calling thread before Read returns, later on a thread of
// its own (in random order), or either, read by read.
//
// It checks every request record and read parameters against the disk it
// serves; a read whose records are wrong is refused and counted. Failures
// can be injected for reads that cover a given offset, completions can be
// held back, and Read can be made to block its caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"

namespace tarnwick::test {

enum class CompletionMode { kAtOnce, kLater, kMixed };

enum class ReadFailure {
  kNone,
  kRefuse,          // Read returns a negative status, no completion
  kFailCompletion,  // the completion carries a negative status
  kShortCompletion  // the completion succeeds with one byte less
};

class ImageProvider final : public IDataProvider {
 public:
  ImageProvider(host::PluginHost* host, std::string image, const DiskDescriptor& descriptor,
                CompletionMode mode);
  // Completes what is held or queued, then ends its thread.
  ~ImageProvider();
  ImageProvider(const ImageProvider&) = delete;
  ImageProvider& operator=(const ImageProvider&) = delete;

  void Close(uint32_t) override {}
  Status Read(HostReadRequest* request, const ReadParams* params) override;

  // Reads that cover `offset` fail as `failure` says.
  void FailAt(uint64_t offset, ReadFailure failure);
  // While held, completions wait (Read still returns pending at once).
  void Hold();
  void Release();
  // While blocked, Read does not return (nor complete) until unblocked.
  void BlockReads();
  void UnblockReads();

  const std::string& image() const { return image_; }
  uint64_t reads() const;            // Read calls
  uint64_t bad_records() const;      // reads refused for wrong records
  uint32_t outstanding() const;      // pending reads not yet completed
  uint32_t max_outstanding() const;  // the most there were at once
  uint32_t blocked() const;          // threads inside a blocked Read

  // The read parameters of every Read call so far, in call order.
  struct SeenRead {
    uint64_t offset;
    uint32_t length;
    uint32_t flags;          // the read parameters'
    uint16_t request_flags;  // the request record's
  };
  std::vector<SeenRead> seen() const;

 private:
  struct Pending {
    HostReadRequest* request;
    StatusBlock status;
    const void* data;
  };
  bool RecordsFit(const HostReadRequest* request, const ReadParams* params) const;
  void Complete(const Pending& pending);
  void RunCompleter();

  host::PluginHost* const host_;
  const std::string image_;
  const DiskDescriptor descriptor_;
  const CompletionMode mode_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;  // completions waiting for the completer thread
  std::mt19937 random_{7};
  bool held_ = false;
  bool read_blocked_ = false;
  bool stopping_ = false;
  uint64_t fail_offset_ = 0;
  ReadFailure failure_ = ReadFailure::kNone;
  uint64_t reads_ = 0;
  uint64_t bad_records_ = 0;
  uint32_t outstanding_ = 0;
  uint32_t max_outstanding_ = 0;
  uint32_t blocked_ = 0;
  std::vector<SeenRead> seen_;
  std::thread completer_;
};

}  // namespace tarnwick::test
