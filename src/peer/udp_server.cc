/*
 * Receives and sends datagrams through one asynchronous UDP socket. OpenSocket starts the first
 * receive and OnReceived starts the next, so one receive is pending at a time; Send, StartSend and
 * OnSent work off a queue in a similar way. The socket's handlers run on its strand, which is why
 * the queue, the buffer and the sender's endpoint have no lock. These handlers hold a plain
 * `this`, so the object must outlive any run of the I/O context that could call them.
 */
#include "peer/udp_server.h"

#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "channel/socket_endpoint.h"
#include "log/log_level.h"
#include "log/logger.h"
#include "log/messages.h"

namespace tarnwick::peer {

namespace {

using boost::asio::ip::udp;

constexpr char kAnyAddressText[] = "0.0.0.0";

}  // namespace

udp_server::udp_server(boost::asio::io_context& io, IFactory* sink, uint16_t port,
                       log::Logger* logger)
    : io_(io),
      strand_(boost::asio::make_strand(io)),
      socket_(strand_),
      sink_(sink),
      logger_(logger),
      port_(port),
      receive_buffer_(new uint8_t[kReceiveBufferSize]) {}

udp_server::~udp_server() { Close(); }

int udp_server::OpenSocket() {
  boost::system::error_code error;
  socket_.open(udp::v4(), error);
  if (error) {
    logger_->Print(log::kLevelError, log::msg::kUdpOpenFailed, error.value(),
                   error.message().c_str(), kAnyAddressText);
    return error.value();
  }
  socket_.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port_), error);
  if (error) {
    logger_->Print(log::kLevelError, log::msg::kUdpBindFailed, error.value(),
                   error.message().c_str(), kAnyAddressText);
    boost::system::error_code ignored;
    socket_.close(ignored);
    return error.value();
  }
  Receive();
  return 0;
}

void udp_server::Receive() {
  receive_peer_ = udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  socket_.async_receive_from(
      boost::asio::buffer(receive_buffer_.get(), kReceiveBufferSize), receive_peer_,
      [this](const boost::system::error_code& error, size_t length) { OnReceived(error, length); });
}

void udp_server::OnReceived(const boost::system::error_code& error, size_t length) {
  if (error) {
    logger_->Print(log::kLevelError, log::msg::kUdpReceiveFailed, error.value(),
                   error.message().c_str(), receive_peer_.address().to_string().c_str());
    // A closed socket would fail every receive at once; the loop ends with it.
    if (error == boost::asio::error::operation_aborted || !socket_.is_open()) return;
    Receive();
    return;
  }
  // The bytes and the sender are copied because the Receive below hands the same buffer and
  // endpoint to the next datagram, perhaps before the sink has run.
  auto message = std::make_shared<udp_message>();
  message->peer = receive_peer_;
  message->bytes.assign(receive_buffer_.get(), receive_buffer_.get() + length);
  // The message lives in the handler until OnDatagram has returned.
  boost::asio::post(io_, [sink = sink_, message] {
    const SocketAddress sender = channel::FromEndpoint(message->peer);
    sink->OnDatagram(&sender, message->bytes.data(), message->bytes.size());
  });
  Receive();
}

void udp_server::Send(const SocketAddress& destination, const void* bytes, size_t length) {
  auto message = std::make_shared<udp_message>();
  message->peer = channel::ToEndpoint<udp::endpoint>(destination);
  const auto* first = static_cast<const uint8_t*>(bytes);
  message->bytes.assign(first, first + length);
  boost::asio::post(strand_, [this, message = std::move(message)]() mutable {
    send_queue_.push_back(std::move(message));
    // A size of 1 means that nothing was in flight; with 2 or more, OnSent of the one ahead starts
    // the next.
    if (send_queue_.size() == 1) StartSend();
  });
}

void udp_server::StartSend() {
  // The message stays at the front, and so alive, until OnSent pops it; the pending send refers to
  // its bytes until then.
  const udp_message& message = *send_queue_.front();
  socket_.async_send_to(boost::asio::buffer(message.bytes), message.peer,
                        [this](const boost::system::error_code& error, size_t) { OnSent(error); });
}

void udp_server::OnSent(const boost::system::error_code& error) {
  if (error) {
    logger_->Print(log::kLevelError, log::msg::kUdpSendFailed, error.value(),
                   error.message().c_str(),
                   send_queue_.front()->peer.address().to_string().c_str());
  }
  // Sent or failed, the datagram leaves the queue: a failed one is dropped so
  // that it never holds back the ones behind it.
  send_queue_.pop_front();
  if (!send_queue_.empty()) StartSend();
}

void udp_server::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  // This drops the message of a send that has not completed, and OnSent reads the front of the
  // queue, so no handler may run afterwards.
  send_queue_.clear();
}

uint16_t udp_server::local_port() const {
  boost::system::error_code error;
  const udp::endpoint local = socket_.local_endpoint(error);
  return error ? 0 : local.port();
}

}  // namespace tarnwick::peer
