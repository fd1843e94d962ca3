// NbdConnection: one NBD client, from the greeting to the close.
//
// Handshake: fixed newstyle; the client's flags may hold only
// NBD_FLAG_C_FIXED_NEWSTYLE and NBD_FLAG_C_NO_ZEROES. Options are answered
// by AnswerOption. A bad magic, option data longer than kMaxOptionLength, an
// unknown client flag or an end of stream closes the connection, and so does
// a handshake that has not chosen an export within the handshake limit
// (kHandshakeLimit unless given).
//
// Transmission: every NBD_CMD_READ within the export and at most
// kMaxPayloadLength long becomes an NbdRead (an NbdSplitRead of one read
// per block when it spans several blocks), run as a handler of the
// socket's io_context outside the strand (on an IoLanes lane: marked with
// IoLanes::ReadScope, so that a read that blocks gets its lane a helper and
// the strand goes on reading requests); its reply goes out when it
// completes, so replies come in completion order. A read past
// the end or too long is EINVAL, a read of length 0 is answered at once;
// writes, trims and write-zeroes are EPERM (a write's payload is read and
// dropped; one longer than kMaxPayloadLength closes the connection); every
// other command is EINVAL. NBD_CMD_DISC closes the connection once every
// request taken before it is answered. A bad request magic closes it.
//
// At most kMaxRequestsInFlight requests and kMaxBytesInFlight bytes of
// reads are taken and not yet answered; beyond that the connection stops
// reading requests until replies have gone out.
//
// Replies: while the reads of requests that came in one socket read run,
// their short replies (at most kCorkedReplyBytes of data) are copied and
// queued, and a handler queued behind those reads sends them together in
// one write; replies that come later, or longer ones, do not wait.
// Otherwise a read's reply is sent by the thread that completes the read,
// straight from the provider's data and without blocking, when no other
// thread is writing; replies that complete meanwhile are copied and queued,
// and that thread sends them too while the socket takes them at once. What
// the socket does not take is written by the strand, behind which later
// replies queue (copied).
// The reply state and the accounting of requests in flight are guarded by
// reply_mutex_; the handshake and the reading of requests run on the
// connection's strand (the executor of its socket). The server's NbdExports
// and the helpers outlive the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/nbd/io_lanes.h"
#include "host/nbd/nbd_export.h"
#include "host/nbd/nbd_limits.h"
#include "host/nbd/outstanding_reads.h"
#include "host/nbd/reply_buffers.h"

namespace tarnwick::host::nbd {

class NbdConnection : public std::enable_shared_from_this<NbdConnection> {
 public:
  // `socket`'s executor must be a strand of its own.
  NbdConnection(boost::asio::ip::tcp::socket socket, const std::vector<NbdExport>* exports,
                OutstandingReads* outstanding,
                std::chrono::milliseconds handshake_limit = kHandshakeLimit,
                IoLanes* lanes = nullptr);
  NbdConnection(const NbdConnection&) = delete;
  NbdConnection& operator=(const NbdConnection&) = delete;

  // Sends the greeting. Any thread, once.
  void Start();
  // Closes the socket; replies not yet sent are dropped. Any thread.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The outcome of a read this connection handed on (any thread): error 0
  // with `length` bytes of `data` (valid during this call only), or an
  // error without data. `reserved` is the read's length.
  void OnReadDone(uint64_t cookie, uint32_t error, const void* data, uint32_t length,
                  uint32_t reserved);
  // The same with the data in `data`, which the reply keeps until it is
  // sent (no copy); null on error.
  void OnReadFilled(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data, uint32_t length,
                    uint32_t reserved);

 private:
  struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t cookie = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  // A reply waiting to be sent: the header from `header_sent` on, then its
  // data from `data_sent` on.
  struct Reply {
    uint8_t header[16];
    uint32_t header_sent = 0;
    ReplyBuffers::Buffer data;  // null when it has no data
    uint32_t data_length = 0;
    uint32_t data_sent = 0;
    uint32_t reserved_bytes = 0;  // taken from bytes_in_flight_
  };
  using Lock = std::unique_lock<std::mutex>;
  enum class Reading { kActive, kPaused, kParked, kStopped };

  // Handshake.
  void SendGreeting();
  void ReadClientFlags();
  void ReadOptionHeader();
  // Checks the header just read and reads the option's data.
  void ReadOptionData();
  void HandleOption(uint32_t option);
  // Transmission.
  // Takes the next request from the input, reading more when it holds none.
  void ReadRequest();
  void FillInput();
  void HandleRequest();
  // Hands on a read already counted in flight.
  void TakeRead(const Request& request);
  // Takes a request that is answered at once, without data.
  void Answer(uint64_t cookie, uint32_t error);
  void DiscardPayload(uint64_t cookie, uint32_t left);
  void ContinueReading();
  // Strand only: after the requests of one socket read, sends (behind their
  // reads) what they corked.
  void EndBatch();
  void Uncork();
  // Under reply_mutex_.
  bool Fits(uint32_t length) const;
  // Sends or queues a reply; any thread. `data` is copied if it cannot be
  // sent at once, unless it is `owned`'s, which the reply then keeps.
  void SendReply(uint64_t cookie, uint32_t error, const void* data, uint32_t length,
                 uint32_t reserved_bytes, ReplyBuffers::Buffer owned = {});
  // Gives `reply` a copy of `length` bytes; false when memory is short.
  static bool CopyData(Reply* reply, const uint8_t* bytes, uint32_t length);
  // The unsent parts of the first `count` queued replies. Under reply_mutex_.
  void GatherLocked(size_t count, std::vector<boost::asio::const_buffer>* buffers);
  // The direct sender's end: sends what queued meanwhile while the socket
  // takes it, then hands the rest to the strand or gives up the writing.
  void DrainLocked(Lock& lock);
  void EndDirectSendLocked(bool failed);
  // Counts a reply as out and resumes reading or closes where that waited
  // for it. Under reply_mutex_.
  void Retire(uint32_t reserved_bytes);
  void WriteNext();
  void OnReplyWritten(size_t count);
  void DoClose();

  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor strand_;  // the socket's
  // Where reads run: the strand's own executor, outside the strand; the
  // strand itself when the socket's executor is not a strand of an
  // io_context.
  const boost::asio::any_io_executor reads_;
  // Where long reads across blocks run in turn: this lane first, then the
  // other lanes.
  std::vector<boost::asio::any_io_executor> piece_executors_;
  const std::vector<NbdExport>* const exports_;
  OutstandingReads* const outstanding_;
  std::atomic<bool> closed_{false};

  // Strand only.
  const std::chrono::milliseconds handshake_limit_;
  boost::asio::steady_timer handshake_timer_;  // on the strand
  bool no_zeroes_ = false;
  const NbdExport* export_ = nullptr;  // chosen for transmission
  uint8_t header_[28];                 // client flags, option header or request
  std::string option_data_;
  std::string handshake_out_;
  std::unique_ptr<uint8_t[]> discard_;  // a write's payload goes here
  std::unique_ptr<uint8_t[]> in_;       // requests as read, [in_begin_, in_end_) not yet taken
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  bool dispatching_ = false;  // ReadRequest's loop is running
  uint32_t next_spread_ = 0;  // the next of piece_executors_
  uint32_t batch_reads_ = 0;  // reads taken since the last EndBatch
  bool batch_corked_ = false;  // ... and corks_ counts this batch
  bool read_again_ = false;
  std::vector<boost::asio::const_buffer> write_buffers_;

  // Guarded by reply_mutex_, which is also held while the socket is
  // closed. A direct sender writes to it without the mutex, and the socket
  // is not closed while one does (direct_sending_).
  std::mutex reply_mutex_;
  Reading reading_ = Reading::kActive;
  Request parked_;  // when reading_ is kParked
  bool disconnecting_ = false;
  uint32_t requests_in_flight_ = 0;  // taken, reply not yet sent
  uint64_t bytes_in_flight_ = 0;
  std::deque<Reply> replies_;  // in stream order; the strand's write has the first `writing_`
  size_t writing_ = 0;
  // A thread or the strand is writing replies; others queue behind it.
  bool sending_ = false;
  // ... and it is a thread writing directly, outside reply_mutex_: the
  // socket is not closed under it (close_pending_ instead).
  bool direct_sending_ = false;
  bool close_pending_ = false;
  // Batches whose short replies wait to be sent together.
  uint32_t corks_ = 0;
};

}  // namespace tarnwick::host::nbd
