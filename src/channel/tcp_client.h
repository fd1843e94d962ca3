// tcp_client: the channel client, the plug-in's link to the data server.
//
// It owns the I/O contexts run by `thread count` I/O threads (at
// time-critical priority), thread count / 2 tunnel connections (at least
// one; the first is the primary connection, which sends the cookie line),
// the context pool whose private heap is the channel client's heap, and the
// UDP socket of the peers.
//
// Where Asio's scheduler serialises the threads of one context (Linux:
// one lock and queue per context), every I/O thread runs a context of its
// own: connection k on context k % thread count, the UDP socket and the
// peer pushes on the last one. On Windows one context on the completion
// port serves every thread, which spreads the completions itself. Either
// way nothing on an I/O thread may wait for another reply: with a context
// per thread, that reply may be the one the waiting thread has to read. Submit and SubmitNamed number each request (ids 1, 2, ...), put it
// into a reply context and hand it to the connection at position
// id % connection count.
//
// Every accepted request (Submit or SubmitNamed returned 0) ends in exactly
// one IFactory::OnReply, possibly before the call returns and possibly on the
// calling thread. The receiver of OnReply gives the context back: type 3 to
// context_pool().Free, every other one to heap().Free; a body of a request
// whose size word is non-zero is a heap() block, one of a size-word-0
// request a block buffer of the sink's AllocBlockBuffer.
//
// Stop completes every request the channel client still holds with
// kStatusCancelled, calling OnReply with a null connection, and so does every
// Submit after Stop (or before Start). Stop returns once the I/O threads
// have ended; it must not be called from an I/O thread. Stop before Start,
// and a second Stop, do nothing. The destructor stops a started client.
//
// Submit, SubmitNamed and the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "channel/channel_options.h"
#include "channel/memory_pool.h"
#include "channel/request_id.h"
#include "peer/udp_server.h"
#include "platform/heap.h"
#include "platform/thread.h"
#include "tarnwick/plugin.h"
#include "tarnwick/request_records.h"
#include "tarnwick/socket_address.h"
#include "tarnwick/status.h"

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::channel {

struct ReplyContext;

class tcp_client {
 public:
  class connection;

  // `sink` receives the completions and the datagrams; `server` is the data
  // server; `session` goes into the primary connection's cookie line. A
  // thread count of 0 becomes 1.
  tcp_client(IFactory* sink, const SocketAddress& server, uint64_t session,
             uint32_t thread_count, const ChannelOptions& options = ChannelOptions());
  ~tcp_client();
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  // Starts the I/O threads, the connections and the UDP socket (whose
  // failure is logged only). Returns 0, or, when an I/O thread cannot be
  // created, the system error as 0x8007xxxx after ending the threads already
  // started (the client then stays without connections). Runs once.
  Status Start();

  void Stop();

  // A request of the record's type: type 3 (which needs a parameter block,
  // `text` is not used) in layout A, every other type in layout B with the
  // optional parameter block and text. Returns 0, kHresultOutOfMemory (no
  // context; no OnReply follows), or kHresultInvalidArgument for a type 3
  // request without a valid parameter block (no OnReply either). The record
  // must stay valid until its OnReply; it is never written.
  Status Submit(const RequestHeader* record, const uint8_t* parameter_block, const char* text);

  // A named message (layout C). kHresultInvalidArgument when the record's
  // size word is 0, `name` is null or longer than 250 bytes; otherwise as
  // Submit.
  Status SubmitNamed(const RequestHeader* record, const char* name, const void* data,
                     uint32_t data_length);

  // What the receiver of OnReply and the other parts need.
  IFactory* sink() const { return sink_; }
  CMemoryPool& context_pool() { return context_pool_; }
  platform::Heap heap() const { return context_pool_.heap(); }
  // The I/O thread count; after Start, OnReply uses it as its count of I/O
  // threads not busy inside it.
  std::atomic<uint32_t>& thread_count() { return thread_count_; }
  uint32_t connection_count() const { return connection_count_; }
  const SocketAddress& server_address() const { return server_address_; }
  const boost::asio::ip::tcp::endpoint& server_endpoint() const { return server_endpoint_; }
  // The context of the UDP socket and the peer pushes.
  boost::asio::io_context& io_context() { return *contexts_[peer_context_]; }
  // The context of the connection at `position`.
  boost::asio::io_context& connection_context(uint32_t position) {
    return *contexts_[position % contexts_.size()];
  }
  size_t context_count() const { return contexts_.size(); }
  peer::udp_server& udp() { return udp_; }
  const std::string& upgrade_text() const { return upgrade_text_; }
  uint64_t session() const { return session_; }
  const ChannelOptions& options() const { return options_; }
  log::Logger& logger() const { return *logger_; }

  // The connection at `position`, or null before Start. For tests.
  std::shared_ptr<connection> connection_at(uint32_t position) const;

 private:
  // Gives a context to its connection, or cancels it when not running.
  void Dispatch(ReplyContext* context);
  void Cancel(ReplyContext* context);
  void StopThreads();

  IFactory* const sink_;
  RequestIdCounter ids_;
  std::atomic<uint32_t> thread_count_;
  const uint32_t configured_threads_;
  uint32_t connection_count_;
  // One per I/O thread, or one for all (see above).
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  const size_t peer_context_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_guards_;
  CMemoryPool context_pool_;
  SocketAddress server_address_;
  boost::asio::ip::tcp::endpoint server_endpoint_;
  std::vector<platform::Thread> threads_;
  std::string upgrade_text_;
  uint64_t session_;
  const ChannelOptions options_;
  log::Logger* const logger_;
  // Filled by Start before `running_` is set, emptied only by the destructor:
  // Submit reads it without a lock.
  std::vector<std::shared_ptr<connection>> connections_;
  peer::udp_server udp_;

  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnwick::channel
