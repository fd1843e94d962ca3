#include "host/program/peer_discovery.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "host/program/discovery_message.h"
#include "host/program/dotted_address.h"
#include "host/program/peer_roster.h"
#include "platform/socket_options.h"

namespace tarnwick::host {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;


}  // namespace

// Everything runs on the one thread of `io_`, so nothing here needs a lock.
class PeerDiscovery::Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(Settings settings, PeerList* list)
      : settings_(std::move(settings)),
        list_(list),
        roster_(settings_.missed_rounds == 0 ? 1 : settings_.missed_rounds),
        message_(DiscoveryMessage(settings_.group)) {
    if (!settings_.lister) settings_.lister = platform::ListNamedInterfaceAddressesV4;
    if (!settings_.sink) {
      settings_.sink = [](const std::string& line) {
        std::fprintf(stderr, "tarnwick-host: %s\n", line.c_str());
        std::fflush(stderr);
      };
    }
    scope_.peer_port = settings_.peer_port;
  }

  void Start() {
    boost::asio::post(io_, [self = shared_from_this()] { self->Round(); });
    thread_ = std::thread([this] { io_.run(); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
      self->CloseSocket();
    });
    thread_.join();
  }

 private:
  void Round() {
    if (stopped_) return;
    std::vector<uint32_t> left;
    roster_.BeginRound(&left);
    Refresh(&left);
    for (uint32_t peer : left) {
      settings_.sink("peer " + DottedV4(peer) + " left (silent for " +
                     std::to_string(settings_.missed_rounds) + " rounds)");
    }
    if (!left.empty()) list_->Set(roster_.Peers());
    if (socket_.is_open()) Send();
    ++rounds_;
    const auto wait = rounds_ <= kQuickRounds ? settings_.every / 4 : settings_.every;
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->Round();
    });
  }

  // Lists the interfaces again and opens (or moves) the socket to the
  // interface's address; the PCs that leave with a change of network go to
  // `left`.
  void Refresh(std::vector<uint32_t>* left) {
    std::vector<platform::NamedInterfaceAddressV4> interfaces;
    if (!settings_.lister(&interfaces)) {
      Trouble("discovery on " + settings_.interface + ": the interfaces cannot be listed");
      return;
    }
    const platform::NamedInterfaceAddressV4* mine = nullptr;
    scope_.own.clear();
    for (const auto& entry : interfaces) {
      scope_.own.push_back(entry.address);
      if (mine == nullptr && entry.name == settings_.interface) mine = &entry;
    }
    if (mine == nullptr) {
      CloseSocket();
      Trouble("discovery on " + settings_.interface + ": no such interface with an IPv4 address");
      return;
    }
    scope_.own.push_back(mine->broadcast);
    const uint32_t subnet = mine->address & 0xFFFFFF00u;
    if (subnet != scope_.subnet) roster_.Clear(left);
    scope_.subnet = subnet;
    if (socket_.is_open() && mine->address == bound_ && mine->broadcast == broadcast_) return;
    CloseSocket();
    if (!OpenSocket(mine->address)) return;
    bound_ = mine->address;
    broadcast_ = mine->broadcast;
    trouble_.clear();
    settings_.sink("discovery on " + settings_.interface + " from " + DottedV4(bound_) + " to " +
                   DottedV4(broadcast_) + ":" + std::to_string(settings_.peer_port) + ", group " +
                   std::to_string(settings_.group));
    Receive();
  }

  bool OpenSocket(uint32_t address) {
    boost::system::error_code error;
    socket_.open(udp::v4(), error);
    if (!error) socket_.set_option(boost::asio::socket_base::broadcast(true), error);
    if (error) return Failed("a socket", error);
    // Without the right to tie it (an old kernel, no privilege) the bind to
    // the interface's address and its own broadcast address still keep the
    // messages on that network.
    const int device = platform::BindToInterface(socket_.native_handle(), settings_.interface);
    if (device != 0) {
      settings_.sink("discovery on " + settings_.interface +
                     ": the socket is not tied to the interface: " +
                     boost::system::error_code(device, boost::system::system_category()).message());
    }
    socket_.bind(udp::endpoint(address_v4(address), 0), error);
    if (error) return Failed("a bind to " + DottedV4(address), error);
    return true;
  }

  bool Failed(const std::string& what, const boost::system::error_code& error) {
    CloseSocket();
    Trouble("discovery on " + settings_.interface + ": " + what + " failed: " + error.message());
    return false;
  }

  void CloseSocket() {
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
    bound_ = 0;
    broadcast_ = 0;
  }

  // Says a trouble once, until another one or success.
  void Trouble(const std::string& line) {
    if (line == trouble_) return;
    trouble_ = line;
    settings_.sink(line);
  }

  void Send() {
    // One datagram a round: the message outlives the send, as a member.
    socket_.async_send_to(
        boost::asio::buffer(message_), udp::endpoint(address_v4(broadcast_), settings_.peer_port),
        [self = shared_from_this()](const boost::system::error_code& error, size_t) {
          if (error && error != boost::asio::error::operation_aborted && !self->stopped_) {
            self->Trouble("discovery on " + self->settings_.interface +
                          ": a send failed: " + error.message());
          }
        });
  }

  void Receive() {
    socket_.async_receive_from(
        boost::asio::buffer(answer_), sender_,
        [self = shared_from_this()](const boost::system::error_code& error, size_t length) {
          if (error == boost::asio::error::operation_aborted || self->stopped_ ||
              !self->socket_.is_open()) {
            return;
          }
          // Other errors belong to one datagram (one too long, an ICMP
          // report): the next one is read all the same.
          if (!error && self->sender_.address().is_v4()) {
            self->Answer(std::string_view(self->answer_.data(), length),
                         self->sender_.address().to_v4().to_uint(), self->sender_.port());
          }
          self->Receive();
        });
  }

  void Answer(std::string_view bytes, uint32_t sender, uint16_t port) {
    if (!IsPeerAnswer(bytes, sender, port, scope_)) return;
    if (!roster_.Heard(sender)) return;
    settings_.sink("peer " + DottedV4(sender) + " joined (group " + std::to_string(settings_.group) +
                   " on " + settings_.interface + ")");
    list_->Set(roster_.Peers());
  }

  Settings settings_;
  PeerList* const list_;
  PeerRoster roster_;
  const std::string message_;
  DiscoveryScope scope_;

  boost::asio::io_context io_;
  boost::asio::steady_timer timer_{io_};
  udp::socket socket_{io_};
  uint32_t bound_ = 0;
  uint32_t broadcast_ = 0;
  std::array<char, 64> answer_{};
  udp::endpoint sender_;
  uint64_t rounds_ = 0;
  bool stopped_ = false;
  std::string trouble_;
  std::thread thread_;
};

PeerDiscovery::PeerDiscovery(Settings settings, PeerList* list)
    : runner_(std::make_shared<Runner>(std::move(settings), list)) {}

PeerDiscovery::~PeerDiscovery() { Stop(); }

void PeerDiscovery::Start() { runner_->Start(); }

void PeerDiscovery::Stop() { runner_->Stop(); }

}  // namespace tarnwick::host
