// The tunnel reader: what a data server sends on a tunnel connection, fed to
// a real channel client over loopback.
//
// Input: byte 0 picks the requests submitted first (bit 0 a block fetch,
// bit 1 a host read, bit 2 a list request, bit 3 a plug-in message); the
// rest is the server's byte stream. Frame ids 1 to 4 in the stream stand
// for the submitted requests in order, so that inputs do not depend on the
// client's running id counter. The stream is written and the socket closed;
// the client reconnects, and every request it still holds is answered with
// an empty error reply on the new connection. Each request must get exactly
// one completion.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/byte_order.h"
#include "channel/channel_options.h"
#include "channel/frame_header.h"
#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "fuzz/fuzz_logger.h"
#include "fuzz/socket_io.h"
#include "tarnwick/plugin.h"
#include "tarnwick/request_records.h"
#include "tarnwick/socket_address.h"

namespace {

using namespace tarnwick;

constexpr int kRequestKinds = 4;

struct alignas(8) Record {
  RequestHeader header;
  uint8_t reserved[16];
  uint64_t parameter;
  uint8_t tail[96];
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tunnel_reader_fuzz: %s\n", what);
  std::abort();
}

// The plug-in object's part: counts completions per record and gives every
// context and body back as the real one does.
class Sink : public IFactory {
 public:
  void Attach(channel::tcp_client* client) { client_ = client; }

  void OnReply(void* reply_context, void* /*connection*/) override {
    auto* context = static_cast<channel::ReplyContext*>(reply_context);
    const RequestHeader* record = context->record;
    if (context->data != nullptr) {
      if (context->status_block.length > channel::kBlockBufferSize && record->size == 0) {
        Fail("block buffer body longer than a block buffer");
      }
      // Touch every byte the status block claims, so that a length beyond
      // the buffer shows.
      const std::string body(reinterpret_cast<const char*>(context->data),
                             context->status_block.length);
      if (record->size != 0) {
        client_->heap().Free(context->data);
      } else {
        FreeBlockBuffer(context->data);
      }
    }
    const bool data_context = record->type == kRequestTypeData;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (int i = 0; i < kRequestKinds; ++i) {
        if (record == &records_[i].header) {
          if (++completions_[i] > 1) Fail("second completion of one request");
        }
      }
    }
    changed_.notify_all();
    if (data_context) {
      client_->context_pool().Free(context);
    } else {
      client_->heap().Free(context);
    }
  }
  void* AllocBlockBuffer() override {
    blocks_out_.fetch_add(1);
    return new uint8_t[channel::kBlockBufferSize];
  }
  void FreeBlockBuffer(void* buffer) override {
    blocks_out_.fetch_sub(1);
    delete[] static_cast<uint8_t*>(buffer);
  }
  void OnDatagram(const SocketAddress*, const void*, size_t) override {}

  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int& c : completions_) c = 0;
  }
  // Waits until every request in `mask` has completed, or the time-out.
  bool WaitAll(unsigned mask, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return Pending(mask) == 0; });
  }
  unsigned PendingMask(unsigned mask) {
    std::lock_guard<std::mutex> hold(mutex_);
    return Pending(mask);
  }
  Record* record(int i) { return &records_[i]; }
  long blocks_out() const { return blocks_out_.load(); }

 private:
  unsigned Pending(unsigned mask) const {
    unsigned pending = 0;
    for (int i = 0; i < kRequestKinds; ++i) {
      if ((mask >> i & 1) && completions_[i] == 0) pending |= 1u << i;
    }
    return pending;
  }

  channel::tcp_client* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int completions_[kRequestKinds] = {};
  Record records_[kRequestKinds] = {};
  std::atomic<long> blocks_out_{0};
};

void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The client does not turn Nagle off: acknowledge at once, or each second
// small frame waits for the delayed acknowledgement.
bool ReadExactly(int fd, uint8_t* out, size_t size) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return fuzz::ReadExactly(fd, out, size);
}

using fuzz::WriteAll;

// One frame the client sent.
struct SentFrame {
  channel::FrameHeader header;
};

bool ReadFrame(int fd, SentFrame* frame) {
  uint8_t head[channel::kFrameHeaderSize];
  if (!ReadExactly(fd, head, sizeof head)) return false;
  frame->header = channel::DecodeFrameHeader(head);
  std::vector<uint8_t> payload(frame->header.length);
  return ReadExactly(fd, payload.data(), payload.size());
}

class Harness {
 public:
  Harness() { StartClient(); }

  void Run(const uint8_t* data, size_t size) {
    // Each input costs a connection, and a connection the client closes
    // first leaves a TIME_WAIT on its side for a minute. Moving the server
    // to another loopback address now and then keeps the client's
    // ephemeral ports towards any one address from running out.
    if (++runs_ % kRunsPerAddress == 0) {
      client_->Stop();
      client_.reset();
      close(conn_);
      close(listener_);
      StartClient();
    }
    RunOne(data, size);
  }

 private:
  static constexpr uint64_t kRunsPerAddress = 4096;

  void StartClient() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // 127.0.0.1, then 127.1.0.1, 127.1.0.2, ...: all loopback.
    const uint32_t step = static_cast<uint32_t>(runs_ / kRunsPerAddress);
    address.sin_addr.s_addr =
        htonl(step == 0 ? INADDR_LOOPBACK : 0x7F010000u | ((step % 65000) + 1));
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("cannot listen on loopback");
    }
    SetTimeouts(listener_, 10000);
    SocketAddress server{};
    server.v4.family = kAddressFamilyIPv4;
    std::memcpy(server.v4.port, &address.sin_port, 2);
    std::memcpy(server.v4.address, &address.sin_addr, 4);

    channel::ChannelOptions options;
    options.retry_pause_ms = 20;
    options.udp_port = 0;
    options.logger = fuzz::QuietLogger();
    client_ = std::make_unique<channel::tcp_client>(&sink_, server, 77, 1, options);
    sink_.Attach(client_.get());
    if (client_->Start() != kStatusSuccess) Fail("client does not start");
    Accept();
  }

  void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const unsigned mask = data[0] & 0xF;
    ++data;
    --size;
    sink_.Reset();

    uint64_t ids[kRequestKinds] = {};
    int order[kRequestKinds];
    int submitted = 0;
    for (int i = 0; i < kRequestKinds; ++i) {
      if (mask >> i & 1) order[submitted++] = i;
    }
    for (int n = 0; n < submitted; ++n) Submit(order[n]);
    // Frames arrive in id order, which is the order of submission.
    for (int n = 0; n < submitted; ++n) {
      SentFrame frame;
      if (!ReadFrame(conn_, &frame)) Fail("request frame not received");
      ids[n] = frame.header.id;
    }

    // The stream, with ids 1..4 standing for the submitted requests.
    std::vector<uint8_t> stream(data, data + size);
    for (size_t at = 0; at + channel::kFrameHeaderSize <= stream.size();) {
      channel::FrameHeader header = channel::DecodeFrameHeader(&stream[at]);
      if (header.id >= 1 && header.id <= static_cast<uint64_t>(submitted)) {
        header.id = ids[header.id - 1];
        channel::EncodeFrameHeader(header, &stream[at]);
      }
      at += channel::kFrameHeaderSize;
      if (header.length > stream.size() - at) break;
      at += header.length;
    }
    WriteAll(conn_, stream.data(), stream.size());
    close(conn_);
    conn_ = -1;

    // Whatever the stream did, the client connects again; what it still
    // holds comes on the new connection and gets an empty error reply.
    Accept();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink_.PendingMask(mask) != 0) {
      if (std::chrono::steady_clock::now() > deadline) Fail("a request never completed");
      pollfd ready{conn_, POLLIN, 0};
      if (poll(&ready, 1, 1) <= 0) continue;
      SentFrame frame;
      if (!ReadFrame(conn_, &frame)) {
        // The client dropped this connection too; it comes again.
        close(conn_);
        Accept();
        continue;
      }
      uint8_t head[channel::kFrameHeaderSize];
      channel::EncodeFrameHeader({0x80004005u, 0, frame.header.id}, head);
      WriteAll(conn_, head, sizeof head);
    }
    if (sink_.blocks_out() != 0) Fail("a block buffer was not given back");
  }

  void Accept() {
    conn_ = fuzz::AcceptConnection(listener_);
    if (conn_ < 0) Fail("client did not connect again");
    SetTimeouts(conn_, 10000);
    const int one = 1;
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The upgrade head, through its blank line: peek, then take only it.
    char head[4096];
    for (;;) {
      const ssize_t n = recv(conn_, head, sizeof head - 1, MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("no upgrade head");
      head[n] = 0;
      if (const char* end = std::strstr(head, "\r\n\r\n")) {
        if (!ReadExactly(conn_, reinterpret_cast<uint8_t*>(head), end + 4 - head)) {
          Fail("no upgrade head");
        }
        return;
      }
      if (n == sizeof head - 1) Fail("upgrade head too long");
      poll(nullptr, 0, 1);
    }
  }

  void Submit(int kind) {
    Record* record = sink_.record(kind);
    std::memset(record, 0, sizeof *record);
    uint8_t block[44] = {};
    block[0] = sizeof block;
    channel::StoreLittle32(block + 4, 4096);
    Status status = 0;
    switch (kind) {
      case 0:  // the cache's block fetch: its body goes into a block buffer
        record->header = {kRequestTypeData, kFetchOriginDemand, 0, 0};
        status = client_->Submit(&record->header, block, nullptr);
        break;
      case 1:  // the host's read: its body comes from the heap
        record->header = {kRequestTypeData, 0, 0, sizeof(Record)};
        record->parameter = 1 << 20;
        status = client_->Submit(&record->header, block, nullptr);
        break;
      case 2:
        record->header = {kRequestTypeList, 0, 0, 72};
        record->parameter = 1;
        status = client_->Submit(&record->header, nullptr, nullptr);
        break;
      default:
        record->header = {kRequestTypePluginMessage, kMessageKindChannel, 0, sizeof(Record)};
        status = client_->Submit(&record->header, nullptr, "status");
        break;
    }
    if (status != kStatusSuccess) Fail("submit refused");
  }

  Sink sink_;
  std::unique_ptr<channel::tcp_client> client_;
  int listener_ = -1;
  int conn_ = -1;
  uint64_t runs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the process: its I/O threads outlast every input.
  static Harness* harness = new Harness;
  harness->Run(data, size);
  return 0;
}
