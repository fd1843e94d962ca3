// A plug-in object whose one tunnel connection goes to a scripted server:
// the test reads each block fetch and answers it when and how it likes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_fixture.h"
#include "cache/scripted_fetch.h"
#include "support/script_server.h"

namespace tarnwick::test {

inline constexpr size_t kDiskSize = 20 * kBlock + 77;
// Any negative status of the server's own.
inline constexpr Status kServerFailure = static_cast<Status>(0xC0000185u);

class ScriptedCacheTest : public CacheTest {
 protected:
  bool NeedsDataServer() const override { return false; }

  // One I/O thread: one tunnel connection carries every fetch.
  void StartScriptedCache(const entry::ReadAheadSettings& read_ahead = entry::ReadAheadSettings(),
                          const cache::CacheTimings& timings = cache::CacheTimings()) {
    ASSERT_TRUE(script_.ok());
    StartScripted({{"alpha", kDiskSize, 31}}, script_.address(), 1, read_ahead, timings);
    if (factory_ == nullptr) return;
    conn_ = script_.Accept();
    ASSERT_TRUE(conn_);
    std::string head;
    ASSERT_TRUE(conn_->ReadUpgrade(&head));
  }

  // The next fetch: a data request (payload: the disk size, then the read
  // parameters of the block).
  bool NextFetch(Fetch* fetch, std::chrono::milliseconds wait = kScriptWait) {
    ScriptFrame frame;
    uint64_t disk_size = 0;
    return conn_->ReadFrame(&frame, wait) && ParseFetch(frame, fetch, &disk_size) &&
           disk_size == kDiskSize;
  }
  // Reads `count` fetches, by block number.
  bool NextFetches(size_t count, std::vector<Fetch>* by_block) {
    by_block->assign(kDiskSize / kBlock + 1, Fetch{});
    for (size_t i = 0; i < count; ++i) {
      Fetch fetch;
      if (!NextFetch(&fetch)) return false;
      (*by_block)[fetch.offset / kBlock] = fetch;
    }
    return true;
  }
  bool ReplyImage(const Fetch& fetch) {
    return conn_->WriteFrame(0x00030000, fetch.id,
                             Expected(disk("alpha"), fetch.offset, fetch.length));
  }
  bool ReplyStatus(const Fetch& fetch, Status status) {
    return conn_->WriteFrame(static_cast<uint32_t>(status), fetch.id, "");
  }

  ScriptServer script_;
  std::unique_ptr<ScriptConnection> conn_;
};

}  // namespace tarnwick::test
