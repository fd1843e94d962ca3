// What the channel client tests share: a plug-in object stand-in that
// records every completion and gives contexts and bodies back as the real
// one does, request records, and the options the tests run with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_options.h"
#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "log/logger.h"
#include "support/test_log.h"
#include "tarnwick/plugin.h"

namespace tarnwick::test {

inline constexpr std::chrono::milliseconds kReplyWait(15000);

// A request record as the callers make them: the 8-byte header, then bytes
// the channel client does not read, the request parameter at 24.
struct alignas(8) TestRecord {
  RequestHeader header;
  uint8_t reserved[16];
  uint64_t parameter;
  uint8_t tail[32];
};
static_assert(offsetof(TestRecord, parameter) == kRequestParameterOffset);

TestRecord MakeRecord(uint8_t type, uint8_t kind, uint16_t flags, uint32_t size,
                      uint64_t parameter);

// The read parameters of a data request: length byte 44, read length at 4,
// offset at 16, disk key at 24.
struct ReadBlock {
  uint8_t bytes[44];
};
ReadBlock MakeReadBlock(uint32_t length, uint64_t offset, const uint8_t* key20);

// One OnReply as it was seen.
struct Completion {
  const void* context = nullptr;
  const RequestHeader* record = nullptr;
  uint8_t record_type = 0;
  uint8_t record_kind = 0;
  uint32_t record_size = 0;  // the record's size word
  uint64_t id = 0;
  uint32_t fn = 0;
  Status status = 0;
  uint32_t length = 0;
  bool had_data = false;
  std::string data;
  void* connection = nullptr;
  std::thread::id thread;
  uint64_t submit_time = 0, send_time = 0, header_time = 0, body_time = 0;
  uint32_t queue_length = 0, in_flight_count = 0;
};

struct Datagram {
  SocketAddress sender;
  std::string bytes;
};

class FakeFactory : public IFactory {
 public:
  FakeFactory() = default;
  ~FakeFactory();

  // The client whose contexts and heap bodies this factory gives back.
  void Attach(channel::tcp_client* client) { client_ = client; }

  void OnReply(void* reply_context, void* connection) override;
  void* AllocBlockBuffer() override;
  void FreeBlockBuffer(void* buffer) override;
  void OnDatagram(const SocketAddress* sender, const void* bytes, size_t length) override;

  // Runs inside OnReply after the completion is recorded and before the
  // context is given back (on the calling thread).
  void set_on_reply(std::function<void(const Completion&)> hook);
  // AllocBlockBuffer answers null while set.
  void set_fail_block_buffers(bool fail);

  // Waits until at least `count` completions have come.
  bool WaitForReplies(size_t count, std::chrono::milliseconds timeout = kReplyWait);
  bool WaitForDatagrams(size_t count, std::chrono::milliseconds timeout = kReplyWait);
  std::vector<Completion> replies();
  std::vector<Datagram> datagrams();
  size_t reply_count();
  // The completions of request `id` so far.
  std::vector<Completion> RepliesFor(uint64_t id);

  // "alloc", "free" and "reply <id>" in the order they happened.
  std::vector<std::string> events();
  size_t blocks_out();
  // Buffers handed to FreeBlockBuffer that were not out: must stay 0.
  size_t bad_frees();

 private:
  channel::tcp_client* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> replies_;
  std::vector<Datagram> datagrams_;
  std::vector<std::string> events_;
  std::set<void*> blocks_;
  size_t bad_frees_ = 0;
  bool fail_blocks_ = false;
  std::function<void(const Completion&)> on_reply_;
};

// Frames as the client writes them, with the bytes laid out by hand.
std::string Frame(uint32_t fn, uint64_t id, const std::string& payload);
std::string Little32(uint32_t value);
std::string Little64(uint64_t value);

}  // namespace tarnwick::test
