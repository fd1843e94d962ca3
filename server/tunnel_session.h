// One tunnel connection after its upgrade head: frames in both directions.
//
// The session reads requests as fast as they come and queues the replies
// they are owed; the writer sends them one whole frame after the other,
// batching several replies into one write and reading each data reply's
// bytes from the image straight into its write buffer. Reading never waits
// for writing (a delayed reply holds back nothing behind it), except that a
// connection with kMaxBacklog replies owed stops reading until it has caught
// up.
//
// With --demand-first (ServerContext::demand_first) a reply to a data
// request of read-ahead origin (wire byte 3 of its function word is 2)
// waits while replies to anything else are owed; everything else keeps its
// order. So that a demand reply finds little ahead of it, such a connection
// keeps the socket's send buffer small and picks each reply only when the
// socket takes more. Only one connection's queue is reordered: replies on
// other connections of the same PC share the link as before.
//
// Bad input closes the connection with one log line. With the fault knobs
// the session delays replies, drops the connection after N replies, gives a
// reply an id nobody sent or cuts a data reply's body (see FaultPlan).
//
// Every member is used on the connection's strand only, except `Push`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "channel/frame_header.h"
#include "server/byte_buffer.h"
#include "server/pending_reply.h"
#include "server/ring_queue.h"
#include "server/server_context.h"

namespace tarnwick::server {

// The largest request payload the server takes, but for named messages,
// whose data is the host's (its requests carry up to 8 MiB): those may be as
// long as kMaxMessagePayload, read into a buffer that grows for them alone.
inline constexpr uint32_t kMaxRequestPayload = 64 * 1024;
inline constexpr uint32_t kMaxMessagePayload = 16 * 1024 * 1024;
// The most bytes that may arrive with the upgrade head, before the session starts.
inline constexpr size_t kMaxEarlyBytes = 128 * 1024;

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  // `peer` names the other end in log lines; `pc` is its slot in the stats.
  TunnelSession(Socket socket, ServerContext& context, std::string peer, size_t pc);
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Starts the framed phase on the connection's strand. `early` holds the
  // bytes that came after the head (at most kMaxEarlyBytes).
  void Start(const uint8_t* early, size_t early_length);

  // Queues ready-made frames behind the replies already queued. Any thread;
  // `frames` must outlive the session.
  void Push(std::string_view frames);

 private:
  enum class State {
    kOpen,
    kDraining,  // our side is shut down; reading only until the peer closes
    kClosed,
  };

  size_t Backlog() const { return ready_.size() + later_.size() + delayed_.size(); }
  // Into ready_, or later_ for read-ahead under --demand-first.
  void MakeReady(PendingReply reply);
  void WriteBatch();

  void StartRead();
  void OnRead(const boost::system::error_code& error, size_t length);
  void ConsumeFrames();
  // Moves the unread bytes to the front of a read buffer of `capacity`.
  void ResizeReadBuffer(size_t capacity);
  void Queue(PendingReply reply);
  void ArmDelayTimer();
  void OnDelayTimer(const boost::system::error_code& error);
  void QueueFrames(std::string_view frames);

  void MaybeWrite();
  void StartReply(PendingReply& reply);
  // Appends body bytes up to a write of `batch` bytes.
  bool AppendStreamChunk(size_t batch);
  void FinishStream();
  void ReplyDone();
  void OnWrite(const boost::system::error_code& error);
  uint64_t UnsentId(uint64_t id) const;

  void BadInput(const char* reason, const channel::FrameHeader& header);
  void CloseGracefully();
  void Close();

  Socket socket_;
  const Executor executor_;
  boost::asio::steady_timer delay_timer_;
  boost::asio::steady_timer drain_timer_;
  ServerContext& context_;
  const std::string peer_;
  const size_t pc_;

  State state_ = State::kOpen;
  bool reading_ = false;
  bool writing_ = false;
  bool delay_timer_armed_ = false;
  bool input_ended_ = false;        // the peer has closed its sending side
  bool close_after_write_ = false;  // a fault knob ends the connection after this write

  // Fits every request but a long named message; grows for one of those and
  // shrinks again once it has been taken.
  std::unique_ptr<uint8_t[]> read_buffer_;
  size_t read_capacity_;
  size_t read_begin_ = 0;  // first byte not yet consumed
  size_t read_end_ = 0;    // end of the bytes read

  RingQueue<PendingReply> ready_;    // may be written now, in this order
  RingQueue<PendingReply> later_;    // --demand-first: read-ahead, after ready_
  RingQueue<PendingReply> delayed_;  // waiting for their due time, oldest first

  ByteBuffer out_;  // the write in flight, or being put together
  // The data reply whose body is being written.
  struct Stream {
    const Disk* disk = nullptr;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    uint8_t origin = 0;  // the request's sub-type, for the stats
    bool cut = false;
  } stream_;
  uint64_t replies_written_ = 0;
};

}  // namespace tarnwick::server
