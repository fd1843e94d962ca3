// ReplyBuffers: the buffers that read replies are copied into, kept for the
// reads that follow.
//
// A read's data is valid only during its completion, so every reply is a
// copy. A fresh buffer of a few hundred KiB per read costs page faults and
// zeroing in the kernel on every read (about a quarter of the host's time
// in a warm whole-disk copy); a kept buffer costs neither. Buffers are kept
// by their capacity (the length rounded up to 128 KiB), at most
// kMaxKeptBytes in all; the rest is freed. Take and the buffers' return are
// thread-safe; the pool must outlive every buffer it handed out. Clients
// such as nbdcopy open new connections for every copy, so the NBD server's
// connections share one pool, Shared(), which lives until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::host::nbd {

class ReplyBuffers {
 public:
  static constexpr size_t kGranule = 131072;
  static constexpr size_t kMaxKeptBytes = size_t{64} << 20;

  // Gives a buffer back to its pool.
  struct Return {
    ReplyBuffers* pool = nullptr;
    size_t capacity = 0;
    void operator()(uint8_t* bytes) const;
  };
  using Buffer = std::unique_ptr<uint8_t[], Return>;

  ReplyBuffers() = default;
  ~ReplyBuffers();
  ReplyBuffers(const ReplyBuffers&) = delete;
  ReplyBuffers& operator=(const ReplyBuffers&) = delete;

  // The pool of the NBD server's connections; never destroyed.
  static ReplyBuffers& Shared();

  // A buffer of at least `length` bytes, or null when memory is short.
  Buffer Take(size_t length);

  // Bytes of the buffers kept for reuse.
  size_t kept_bytes() const;

 private:
  void Give(uint8_t* bytes, size_t capacity);

  mutable std::mutex mutex_;
  std::map<size_t, std::vector<uint8_t*>> kept_;  // by capacity; guarded by mutex_
  size_t kept_bytes_ = 0;                         // guarded by mutex_
};

}  // namespace tarnwick::host::nbd
