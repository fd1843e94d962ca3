// ServerVouching: whether the data server vouches for pushed blocks, learned
// only from its answers, and the disks it serves with their sizes.
//
// Probe (any thread; the channel client calls it each time a tunnel
// connection is made, so at the first connect and after every reconnect)
// asks GET /api/digests without a key, asynchronously on the I/O context:
//   400        the server has the digest route: it vouches. Its disk list
//              (GET /api/disks) is fetched next, and only once that is in,
//              whole, does the state become kVouches.
//   404, 405   it has no such route: kNoRoute (pushes taken unchecked).
//   otherwise  no connection, a time-out, 5xx, a bad disk list: kUnknown,
//              and asked again after `server_retry_ms`.
// A probe asked for while one is under way runs again after it. Until the
// first answer, and after a probe whose answer is unknown, the state is
// kUnknown; a later proof replaces an earlier one.
//
// Stop (any thread) cancels the exchange in flight and the retry, and no
// probe starts afterwards. Shared by the plug-in object and the operations in
// flight; nothing here waits. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer/http_get.h"
#include "peer/peer_options.h"
#include "peer/server_answers.h"
#include "platform/srw_lock.h"
#include "platform/thread_annotations.h"

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

enum class Vouching { kUnknown, kVouches, kNoRoute };

// The limits of the checks' questions to the data server.
HttpGetLimits ServerQueryLimits(const PeerOptions& options, uint64_t body_limit);

class ServerVouching final : public std::enable_shared_from_this<ServerVouching> {
 public:
  // `on_vouches` is called on the I/O context each time a probe proves that
  // the server vouches (its disk list in), never after Stop.
  ServerVouching(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
                 const PeerOptions& options, log::Logger& logger,
                 std::function<void()> on_vouches = nullptr);
  ServerVouching(const ServerVouching&) = delete;
  ServerVouching& operator=(const ServerVouching&) = delete;

  void Probe();
  void Stop();
  // Takes `disks` as a probe's proof that the server vouches would: the
  // state becomes kVouches with that list, without any exchange and without
  // `on_vouches`. For checks that are never probed (the fuzzer's); not to be
  // mixed with probes.
  void AssumeVouches(const std::vector<ServedDisk>& disks);

  Vouching state() const { return state_.load(std::memory_order_acquire); }
  // The disk's size by the server's list, when the list names the key.
  bool DiskSize(const uint8_t* key, uint64_t* size);
  // The server's disks as its last list gave them.
  std::vector<ServedDisk> disks();
  // Probes answered so far (for tests).
  uint64_t answers() const { return answers_.load(); }

 private:
  void StartProbe();  // on the strand, as are the rest
  void OnProbe(const boost::system::error_code& error, unsigned status);
  void OnDisks(const boost::system::error_code& error, unsigned status, const std::string& body);
  void Settle(Vouching state);
  void Launch(const std::string& target, uint64_t body_limit, http_get::Completion completion);

  boost::asio::io_context& io_;
  const boost::asio::ip::tcp::endpoint server_;
  const PeerOptions options_;
  log::Logger& logger_;
  const std::function<void()> on_vouches_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer retry_;
  std::atomic<Vouching> state_{Vouching::kUnknown};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> answers_{0};

  // On the strand only.
  bool probing_ = false;
  bool again_ = false;
  std::shared_ptr<http_get> in_flight_;

  platform::SrwLock disks_lock_;
  std::map<std::array<uint8_t, kDiskKeySize>, uint64_t> disks_ TW_GUARDED_BY(disks_lock_);
};

}  // namespace tarnwick::peer
