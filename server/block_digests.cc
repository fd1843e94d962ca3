#include "server/block_digests.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sha256.h"
#include "server/server_log.h"

namespace tarnwick::server {

namespace {

constexpr uint64_t kChunkBlocks = 64;
// Blocks read at once by a hashing thread.
constexpr uint64_t kReadBlocks = 8;
constexpr unsigned kDefaultThreadCap = 4;
constexpr unsigned kMaxRetryAfter = 60;
// Hashing yields to the I/O threads that answer the plug-ins.
constexpr int kHashingNice = 10;

}  // namespace

BlockDigests::BlockDigests(const DiskCatalogue& catalogue, DigestSettings settings)
    : settings_(settings) {
  for (const auto& disk : catalogue.disks()) {
    auto entry = std::make_unique<DiskDigests>();
    entry->disk = disk.get();
    entry->blocks = (disk->size() + kDigestBlockSize - 1) / kDigestBlockSize;
    entry->chunks = (entry->blocks + kChunkBlocks - 1) / kChunkBlocks;
    entry->first_work = total_work_;
    total_work_ += entry->chunks;
    entry->digests = std::make_unique<uint8_t[]>(entry->blocks * kDigestSize);
    entry->chunk_state = std::make_unique<std::atomic<uint8_t>[]>(entry->chunks);
    for (uint64_t i = 0; i < entry->chunks; ++i)
      entry->chunk_state[i].store(kPending, std::memory_order_relaxed);
    disks_.push_back(std::move(entry));
  }
}

BlockDigests::~BlockDigests() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_.store(true);
  }
  stop_changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockDigests::Start() {
  started_ = std::chrono::steady_clock::now();
  unsigned threads = settings_.threads;
  if (threads == 0)
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultThreadCap);
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, std::max<uint64_t>(total_work_, 1)));
  for (const auto& disk : disks_) {
    if (disk->blocks == 0) LogLine("digests of %s ready: no blocks", disk->disk->name().c_str());
  }
  if (total_work_ == 0) return;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

uint64_t BlockDigests::BlockCount(size_t disk_index) const { return disks_[disk_index]->blocks; }

BlockDigests::Range BlockDigests::Copy(size_t disk_index, uint64_t first, uint32_t count,
                                       std::string* out, unsigned* retry_after) const {
  const DiskDigests& disk = *disks_[disk_index];
  const uint64_t first_chunk = first / kChunkBlocks;
  const uint64_t last_chunk = (first + count - 1) / kChunkBlocks;
  for (uint64_t chunk = first_chunk; chunk <= last_chunk; ++chunk) {
    // Acquire: the chunk's digests were written before its state.
    const uint8_t state = disk.chunk_state[chunk].load(std::memory_order_acquire);
    if (state == kBroken) return Range::kFailed;
    if (state == kDone) continue;
    // Chunks are taken in order, so what lies before the range's last chunk
    // is roughly what still has to be done.
    const uint64_t done = work_done_.load(std::memory_order_relaxed);
    const uint64_t needed = disk.first_work + last_chunk + 1;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    double seconds = 1;
    if (done > 0 && needed > done)
      seconds = elapsed / static_cast<double>(done) * static_cast<double>(needed - done);
    *retry_after = static_cast<unsigned>(
        std::clamp(seconds + 0.999, 1.0, static_cast<double>(kMaxRetryAfter)));
    return Range::kNotReady;
  }
  out->append(reinterpret_cast<const char*>(disk.digests.get() + first * kDigestSize),
              static_cast<size_t>(count) * kDigestSize);
  return Range::kReady;
}

void BlockDigests::Work() {
  // Linux keeps a nice value per thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kHashingNice);
  // Mapped rather than taken from the heap, so that its pages go back to
  // the system when hashing ends: only the digests stay.
  const size_t buffer_size = kReadBlocks * kDigestBlockSize;
  void* mapped =
      mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    LogLine("digests: no memory for a read buffer; a hashing thread ends");
    return;
  }
  struct Unmap {
    void* at;
    size_t size;
    ~Unmap() { munmap(at, size); }
  } unmap{mapped, buffer_size};
  uint8_t* const buffer = static_cast<uint8_t*>(mapped);
  size_t disk_index = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    const uint64_t work = next_work_.fetch_add(1, std::memory_order_relaxed);
    if (work >= total_work_) return;
    while (work >= disks_[disk_index]->first_work + disks_[disk_index]->chunks) ++disk_index;
    DiskDigests& disk = *disks_[disk_index];
    const uint64_t chunk = work - disk.first_work;
    if (settings_.delay_ms > 0 && !Pause(std::chrono::milliseconds(settings_.delay_ms))) return;
    if (!HashChunk(disk, chunk, buffer)) {
      if (stop_.load(std::memory_order_relaxed)) return;
      disk.chunk_state[chunk].store(kBroken, std::memory_order_release);
      LogLine(
          "digests of %s: cannot read blocks %llu to %llu of the image; they are answered 500",
          disk.disk->name().c_str(), static_cast<unsigned long long>(chunk * kChunkBlocks),
          static_cast<unsigned long long>(std::min(disk.blocks, (chunk + 1) * kChunkBlocks) - 1));
    } else {
      disk.chunk_state[chunk].store(kDone, std::memory_order_release);
    }
    const bool broken = disk.chunk_state[chunk].load(std::memory_order_relaxed) == kBroken;
    work_done_.fetch_add(1, std::memory_order_relaxed);
    NoteProgress(disk, std::min(disk.blocks, (chunk + 1) * kChunkBlocks) - chunk * kChunkBlocks,
                 broken);
  }
}

bool BlockDigests::HashChunk(DiskDigests& disk, uint64_t chunk, uint8_t* buffer) {
  const uint64_t size = disk.disk->size();
  const uint64_t end = std::min(disk.blocks, (chunk + 1) * kChunkBlocks);
  for (uint64_t block = chunk * kChunkBlocks; block < end; block += kReadBlocks) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    const uint64_t offset = block * kDigestBlockSize;
    const uint64_t blocks = std::min(kReadBlocks, end - block);
    const size_t length = static_cast<size_t>(std::min(blocks * kDigestBlockSize, size - offset));
    if (!disk.disk->Read(offset, buffer, length)) return false;
    for (uint64_t i = 0; i < blocks; ++i) {
      const size_t at = static_cast<size_t>(i * kDigestBlockSize);
      const size_t block_length = std::min<size_t>(kDigestBlockSize, length - at);
      if (platform::Sha256(buffer + at, block_length,
                           disk.digests.get() + (block + i) * kDigestSize) != 0) {
        return false;
      }
    }
  }
  return true;
}

void BlockDigests::NoteProgress(DiskDigests& disk, uint64_t blocks, bool broken) {
  if (broken) disk.blocks_broken.fetch_add(blocks, std::memory_order_relaxed);
  // acq_rel: the thread that completes the disk sees every broken count before it.
  const uint64_t before = disk.blocks_done.fetch_add(blocks, std::memory_order_acq_rel);
  const uint64_t after = before + blocks;
  const char* name = disk.disk->name().c_str();
  if (after == disk.blocks) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const uint64_t unreadable = disk.blocks_broken.load(std::memory_order_relaxed);
    if (unreadable == 0) {
      LogLine("digests of %s ready: %llu blocks, %.1f s after the start", name,
              static_cast<unsigned long long>(disk.blocks), elapsed);
    } else {
      LogLine("digests of %s done: %llu blocks, %llu of them unreadable, %.1f s after the start",
              name, static_cast<unsigned long long>(disk.blocks),
              static_cast<unsigned long long>(unreadable), elapsed);
    }
    return;
  }
  const uint64_t tenth_before = before * 10 / disk.blocks;
  const uint64_t tenth_after = after * 10 / disk.blocks;
  if (tenth_after != tenth_before) {
    LogLine("digests of %s: %llu%% (%llu of %llu blocks)", name,
            static_cast<unsigned long long>(tenth_after * 10),
            static_cast<unsigned long long>(after), static_cast<unsigned long long>(disk.blocks));
  }
}

bool BlockDigests::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_changed_.wait_for(lock, delay, [this] { return stop_.load(); });
}

}  // namespace tarnwick::server
