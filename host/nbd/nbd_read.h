// NbdRead: one NBD_CMD_READ as one host read, from the read thread that
// calls IDataProvider::Read to the reply handed to its connection.
//
// The read's request record and parameters live in this object until the
// read ends: Read returns a negative status (no completion comes; the reply
// is EIO), or the provider's one completion reaches OnReadComplete through
// PluginHost::Complete (the record is marked with SetReadTarget), possibly
// before Read returns and on any thread. The completion hands the data to
// the connection, which sends or copies it before the completion returns
// (the data is valid during the call only). A completion that fails, or
// that brings fewer bytes than asked for, is EIO. Either way the object
// deletes itself, hands the outcome to the connection and tells
// OutstandingReads last.
//
// With the export's ReadGate, Run asks the gate first: a held read gives
// its thread back and runs later, posted to `executor` (inside an
// IoLanes::ReadScope) when the gate releases it.
#pragma once

#include <cstdint>
#include <memory>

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

class NbdRead final : public ReadTarget, public HeldRead {
 public:
  // `outstanding` has been told of this read (Add) by the caller; a read
  // the gate held runs on `executor`.
  NbdRead(std::shared_ptr<NbdConnection> connection, const NbdExport& disk, uint64_t cookie,
          uint64_t offset, uint32_t length, OutstandingReads* outstanding,
          boost::asio::any_io_executor executor);
  NbdRead(const NbdRead&) = delete;
  NbdRead& operator=(const NbdRead&) = delete;

  // On a read thread. Skips the provider when the connection has closed.
  // The object may be gone when this returns.
  void Run();

  // Ends the read with `error` without calling the provider (the read could
  // not be queued). The object is gone afterwards.
  void Abandon(uint32_t error);

  void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                      const void* data) override;
  void Release(bool read_ahead) override;

 private:
  ~NbdRead() = default;
  void Finish(uint32_t error, const void* data);

  HostReadRequest request_;
  ReadParams params_;
  std::shared_ptr<NbdConnection> connection_;
  IDataProvider* const provider_;
  ReadGate* const gate_;
  bool admitted_ = false;  // the gate was asked
  const boost::asio::any_io_executor executor_;
  const uint64_t cookie_;
  const uint32_t length_;
  OutstandingReads* const outstanding_;
  const ObservedRead observed_;
};

}  // namespace tarnwick::host::nbd
