// NbdSplitRead: one NBD_CMD_READ that spans several 128 KiB blocks, as one
// host read per block (each piece lies within one block), whose data the
// pieces' completions copy into one reply buffer.
//
// A host read within one block is answered with the block buffer itself;
// one across blocks costs the plug-in a heap buffer and a copy of every
// block, and its reply was copied once more when the socket did not take it
// at once. Here each piece's data is copied once, into a buffer kept for
// later replies (ReplyBuffers), which is then sent without another copy.
// One handler runs the pieces one after the other, so that a read whose
// blocks are being fetched blocks one thread, as it would unsplit; the
// connection runs long reads on the lanes in turn, so that their copies run
// in parallel.
//
// The pieces ask for no read-ahead. One more host read over the whole range
// with kRequestFlagNoData (the probe, run after the pieces) brings no data and costs the plug-in no copy, but looks the
// range up and starts read-ahead as the read would have on its own, so the
// data server sees the same read-ahead as without the split. Its outcome
// does not change the reply.
//
// Every piece and the probe end once (a negative Read status, or the one
// completion, on any thread); the last one to end hands the reply to the
// connection: the buffer, or EIO when a piece failed or brought fewer bytes
// than asked for, ENOMEM when no buffer could be had, the shutdown error
// when the connection had closed before a piece ran. The object then
// deletes itself and tells OutstandingReads last.
//
// With the export's ReadGate the handler asks the gate first, for the whole
// range: a held read gives its thread back, and the handler runs again on
// `executor` when the gate releases it. A read released (or admitted)
// without read-ahead skips the probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/nbd/nbd_export.h"
#include "host/nbd/nbd_read_observer.h"
#include "host/nbd/outstanding_reads.h"
#include "host/nbd/read_gate.h"
#include "host/nbd/reply_buffers.h"
#include "host/read_target.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/request_records.h"

namespace tarnwick::host::nbd {

class NbdConnection;

class NbdSplitRead final : public HeldRead {
 public:
  static constexpr uint64_t kBlockBytes = 131072;
  // Reads of at least this many pieces are worth running on another lane.
  static constexpr size_t kSpreadPieces = 4;

  // True when a read of `length` bytes at `offset` spans several blocks.
  static bool Spans(uint64_t offset, uint32_t length) {
    return length != 0 && offset / kBlockBytes != (offset + length - 1) / kBlockBytes;
  }

  static size_t Pieces(uint64_t offset, uint32_t length) {
    return static_cast<size_t>((offset + length - 1) / kBlockBytes - offset / kBlockBytes + 1);
  }

  // Starts the read (`outstanding` has been told of it): one handler on
  // `executor` runs the pieces in order, then the probe, inside an
  // IoLanes::ReadScope.
  static void Start(std::shared_ptr<NbdConnection> connection, const NbdExport& disk,
                    uint64_t cookie, uint64_t offset, uint32_t length,
                    OutstandingReads* outstanding, const boost::asio::any_io_executor& executor);

 private:
  struct Piece final : ReadTarget {
    NbdSplitRead* read = nullptr;
    HostReadRequest request;
    ReadParams params;
    uint32_t at = 0;     // where its bytes go in the reply
    bool probe = false;  // the read-ahead probe: no bytes
    void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                        const void* data) override;
  };

  NbdSplitRead(std::shared_ptr<NbdConnection> connection, uint64_t cookie, uint32_t length,
               OutstandingReads* outstanding, size_t pieces, NbdReadObserver* observer);
  ~NbdSplitRead() = default;

  void Release(bool read_ahead) override;
  // The handler: the gate, then the pieces in order, then the probe.
  void RunAll();
  void Run(Piece* piece);
  void PieceDone(uint32_t error);

  std::shared_ptr<NbdConnection> connection_;
  IDataProvider* provider_ = nullptr;
  ReadGate* gate_ = nullptr;
  bool admitted_ = false;   // the gate was asked
  bool read_ahead_ = true;  // the probe runs
  boost::asio::any_io_executor executor_;
  size_t piece_count_ = 0;
  const uint64_t cookie_;
  const uint32_t length_;
  OutstandingReads* const outstanding_;
  ReplyBuffers::Buffer buffer_;
  std::unique_ptr<Piece[]> pieces_;
  Piece probe_;
  std::atomic<uint32_t> left_;
  std::atomic<uint32_t> error_{0};  // the first piece's error, 0 while none failed
  const ObservedRead observed_;
};

}  // namespace tarnwick::host::nbd
