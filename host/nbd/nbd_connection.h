// NbdConnection: one NBD client, from the greeting to the close.
//
// Handshake: fixed newstyle; the client's flags may hold only
// NBD_FLAG_C_FIXED_NEWSTYLE and NBD_FLAG_C_NO_ZEROES. Options are answered
// by AnswerOption. A bad magic, option data longer than kMaxOptionLength, an
// unknown client flag or an end of stream closes the connection.
//
// Transmission: every NBD_CMD_READ within the export and at most
// kMaxPayloadLength long becomes an NbdRead on a read thread; its reply goes
// out when it completes, so replies come in completion order. A read past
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
// Everything but Close, closed and OnReadDone runs on the connection's
// strand (the executor of its socket). The server's NbdExports and the
// helpers outlive the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "host/nbd/nbd_export.h"
#include "host/nbd/outstanding_reads.h"
#include "host/nbd/read_workers.h"
#include "host/nbd/reply_buffers.h"

namespace tarnwick::host::nbd {

class NbdConnection : public std::enable_shared_from_this<NbdConnection> {
 public:
  // `socket`'s executor must be a strand of its own.
  NbdConnection(boost::asio::ip::tcp::socket socket, const std::vector<NbdExport>* exports,
                ReadWorkers* workers, OutstandingReads* outstanding);
  NbdConnection(const NbdConnection&) = delete;
  NbdConnection& operator=(const NbdConnection&) = delete;

  // Sends the greeting. Any thread, once.
  void Start();
  // Closes the socket; replies not yet sent are dropped. Any thread.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The outcome of a read this connection handed on (any thread): error 0
  // with `length` bytes of `data`, or an error without data.
  void OnReadDone(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data, uint32_t length);
  // Where a read's reply data goes; any thread.
  ReplyBuffers& reply_buffers() { return ReplyBuffers::Shared(); }

 private:
  struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t cookie = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct Reply {
    uint8_t header[16];
    ReplyBuffers::Buffer data;  // null unless a read succeeded
    uint32_t data_length = 0;
    uint32_t reserved_bytes = 0;  // taken from bytes_in_flight_
  };
  enum class Reading { kActive, kPaused, kParked, kStopped };

  // Handshake.
  void SendGreeting();
  void ReadClientFlags();
  void ReadOptionHeader();
  // Checks the header just read and reads the option's data.
  void ReadOptionData();
  void HandleOption(uint32_t option);
  // Transmission.
  void ReadRequest();
  void HandleRequest();
  void TakeRead(const Request& request);
  // Takes a request that is answered at once, without data.
  void Answer(uint64_t cookie, uint32_t error);
  void DiscardPayload(uint64_t cookie, uint32_t left);
  void ContinueReading();
  bool Fits(uint32_t length) const;
  void QueueReply(uint64_t cookie, uint32_t error, ReplyBuffers::Buffer data, uint32_t length,
                  uint32_t reserved_bytes);
  void WriteNext();
  void OnReplyWritten();
  void DoClose();

  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor strand_;  // the socket's
  const std::vector<NbdExport>* const exports_;
  ReadWorkers* const workers_;
  OutstandingReads* const outstanding_;
  std::atomic<bool> closed_{false};

  // Strand only from here on.
  bool no_zeroes_ = false;
  const NbdExport* export_ = nullptr;  // chosen for transmission
  uint8_t header_[28];                 // client flags, option header or request
  std::string option_data_;
  std::string handshake_out_;
  std::unique_ptr<uint8_t[]> discard_;  // a write's payload goes here
  Reading reading_ = Reading::kActive;
  Request parked_;  // when reading_ is kParked
  bool disconnecting_ = false;
  uint32_t requests_in_flight_ = 0;  // taken, reply not yet written
  uint64_t bytes_in_flight_ = 0;
  std::deque<Reply> replies_;  // the first `writing_` are being written
  size_t writing_ = 0;
  std::vector<boost::asio::const_buffer> write_buffers_;
};

}  // namespace tarnwick::host::nbd
