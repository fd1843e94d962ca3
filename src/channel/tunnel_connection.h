// tcp_client::connection: one tunnel connection of the channel client.
//
// It connects (IPv4 always), writes the upgrade request, then writes queued
// request frames back to back while one header read stays pending, and
// hands every finished request to the sink's OnReply. Any failure closes
// the socket and connects again; requests in flight are written again after
// the next handshake, in ascending id order ahead of the waiting ones, and
// requests older than the expiry (on the tick count, so a change of the
// system time neither holds nor hastens it) are failed instead. It never
// gives up until stopped; once its attempt counter has reached
// kAttemptLimit, new requests fail at once with kStatusConnectionUnusable.
//
// Every pending operation holds a shared reference, so a connection lives
// until its last operation has finished. There is no strand: the write
// chain, the read chain and the timers may run on different threads at once:
// the I/O threads of its context (one on Linux, all of them on Windows) and a
// submitting thread, which writes a frame at once when the socket takes it
// whole. `lock_` (re-entrant) guards the send queue, the in-flight map, the
// attempt counter and the other fields marked below, and every use of the
// socket and the timer; OnReply, logging, heap and block buffer calls are
// made without it. No other lock is taken under it.
//
// Each socket the connection opens is one epoch; a completion of an older
// epoch finds the connection moved on and does nothing. A reply may be read
// before its own request's write has completed; the queue never refers to
// a matched request again, and its OnReply waits for that completion,
// since the frame being written lives in the context.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace tarnwick::channel {

// Socket settings and the attempt counter's limit.
inline constexpr int kSendBufferBytes = 655360;
inline constexpr int kReceiveBufferBytes = 1048576;
inline constexpr uint32_t kKeepAliveTimeMs = 30000;
inline constexpr uint32_t kKeepAliveIntervalMs = 30000;
inline constexpr uint32_t kAttemptLimit = 10;

class tcp_client::connection : public std::enable_shared_from_this<tcp_client::connection> {
 public:
  // Bound to `io`, one of `owner`'s I/O contexts; `primary` sends the
  // cookie line.
  connection(tcp_client* owner, bool primary, boost::asio::io_context& io);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Queues a request (any thread). Refused at once, through OnReply on the
  // calling thread: with kStatusConnectionUnusable (this connection) once
  // the attempt counter has reached kAttemptLimit, with kStatusCancelled (no
  // connection) once stopping.
  void Enqueue(ReplyContext* context);

  // Closes and connects again. Without `force` only when the connection is
  // ready (a reconnect is otherwise under way already).
  void Reconnect(bool force);

  // Marks the connection stopping, closes its socket and timer, and moves
  // every request it holds in its queue and in-flight map to `*held` (in
  // flight first, by id). A request whose reply is being read stays with the
  // read chain, which finishes it soon after (see ReadChainBusy).
  void Stop(std::vector<ReplyContext*>* held);
  // True while the read chain holds a context (a reply being read, or one
  // waiting for its own write to complete).
  bool ReadChainBusy();

  uint32_t attempt_counter();
  bool primary() const { return primary_; }

 private:
  enum class TimerPurpose { kConnectLimit, kRetryPause };

  // `now` is a tick count, as the context's times are.
  bool Expired(const ReplyContext* context, uint64_t now) const;

  void OnConnected(const boost::system::error_code& error, uint64_t epoch);
  void OnUpgradeSent(const boost::system::error_code& error, uint64_t epoch);
  // Starts the frame write of `context` (the new `writing_`). True when the
  // whole frame went out at once: its completion is not queued, and the
  // caller runs OnWritten (no error, the epoch, write_serial_) once it has
  // let go of the lock.
  bool WriteFrame(ReplyContext* context) TW_REQUIRES(lock_);
  void OnWritten(const boost::system::error_code& error, uint64_t epoch, uint64_t serial);
  void ReadHeader() TW_REQUIRES(lock_);
  void OnHeader(const boost::system::error_code& error, uint64_t epoch);
  void OnFrameStart(ReplyContext* context, const FrameHeader& header, uint64_t epoch);
  void ReadBody(ReplyContext* context, const FrameHeader& header, uint64_t epoch);
  // The body's block buffer, attempt `attempt` of the source's retries; a
  // failed one but the last waits on `buffer_timer_` (OnBufferPause).
  void TakeBlockBuffer(ReplyContext* context, const FrameHeader& header, uint64_t epoch,
                       uint32_t attempt);
  void OnBufferPause(ReplyContext* context, const FrameHeader& header, uint64_t epoch,
                     uint32_t attempt);
  // Reads the body into `buffer`; null: the reply fails for want of memory.
  void StartBody(ReplyContext* context, const FrameHeader& header, uint64_t epoch,
                 uint8_t* buffer);
  void OnUnsolicited(const FrameHeader& header, uint64_t epoch);
  void OnBody(const boost::system::error_code& error, size_t length, ReplyContext* context,
              uint8_t* buffer, uint64_t epoch);
  void FreeBody(const ReplyContext* context, uint8_t* buffer);

  // Write all of `size` bytes, or read exactly `size` bytes, then call
  // `done` (error, bytes moved) without the lock. Asio's composed operations
  // would touch the socket from their own steps, beside a close under the
  // lock; here every step starts under the lock, and a step that finds the
  // socket of another epoch ends with operation_aborted.
  template <typename Done>
  void WriteAll(const uint8_t* data, size_t size, size_t done_bytes, uint64_t epoch, Done done)
      TW_REQUIRES(lock_);
  template <typename Done>
  void ReadAll(uint8_t* data, size_t size, size_t done_bytes, uint64_t epoch, Done done)
      TW_REQUIRES(lock_);

  void ArmTimer(TimerPurpose purpose, uint32_t milliseconds) TW_REQUIRES(lock_);
  void CancelTimer() TW_REQUIRES(lock_);
  void OnTimer(const boost::system::error_code& error, uint64_t token, TimerPurpose purpose);
  // A failed connect (or a socket that cannot be set up): the retry pause.
  void ConnectFailed(const boost::system::error_code& error, uint64_t epoch);
  void CloseSocket() TW_REQUIRES(lock_);
  void Deliver(ReplyContext* context, bool with_connection);
  // Ends the read chain's hold on `context` and delivers it, unless its own
  // frame is still being written: a server may answer before it has read a
  // whole request, and the frame lives in the context. Its write completion
  // delivers it then.
  void DeliverReply(ReplyContext* context);

  tcp_client* const owner_;
  const bool primary_;
  boost::asio::ip::tcp::socket socket_ TW_GUARDED_BY(lock_);
  boost::asio::steady_timer timer_ TW_GUARDED_BY(lock_);
  // The pause between block buffer attempts; the read chain's while it holds
  // a reply, cancelled by Stop.
  boost::asio::steady_timer buffer_timer_ TW_GUARDED_BY(lock_);

  platform::CriticalSection lock_;
  // Requests not yet written, oldest first.
  std::deque<ReplyContext*> send_queue_ TW_GUARDED_BY(lock_);
  // Requests being written or awaiting their reply.
  std::map<uint64_t, ReplyContext*> in_flight_ TW_GUARDED_BY(lock_);
  // The request whose frame write is in progress, and its id. Once its
  // reply has been matched (it has left the in-flight map) the read chain
  // owns it, and the write chain never touches it again.
  ReplyContext* writing_ TW_GUARDED_BY(lock_) = nullptr;
  uint64_t writing_id_ TW_GUARDED_BY(lock_) = 0;
  // Numbers the frame writes; the one of `writing_`.
  uint64_t write_serial_ TW_GUARDED_BY(lock_) = 0;
  // Finished replies whose frame writes (by serial) have not completed. A
  // reconnect does not wait for an aborted write's completion, so the next
  // connection's first write may be answered before it runs: more than one
  // can wait here.
  struct Deferred {
    ReplyContext* context;
    uint64_t serial;
  };
  std::vector<Deferred> deferred_ TW_GUARDED_BY(lock_);
  // Contexts the read chain holds between their header and their OnReply;
  // Stop waits for them (and for `deferred_`).
  uint32_t read_holds_ TW_GUARDED_BY(lock_) = 0;
  bool stopping_ TW_GUARDED_BY(lock_) = false;
  uint32_t attempts_ TW_GUARDED_BY(lock_) = 1;
  uint64_t epoch_ TW_GUARDED_BY(lock_) = 0;
  // The socket is in non-blocking mode: frames may be sent at once.
  bool send_at_once_ TW_GUARDED_BY(lock_) = false;
  uint64_t timer_token_ TW_GUARDED_BY(lock_) = 0;

  // The read chain's own: one read at a time.
  uint8_t header_[kFrameHeaderSize];
};

}  // namespace tarnwick::channel
