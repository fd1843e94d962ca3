/*
 * Speaks the client side of the NBD protocol over one TCP socket. The free functions compose
 * messages as strings, which a test may alter before it sends them. Connect, Send, ReadExactly and
 * WaitClosed each start an asynchronous operation and pass its done flag to Run, which turns it
 * into a blocking call with a time limit. The readers of greetings, options and replies are built
 * on ReadExactly, so they must be called in the order in which the server sends.
 */
#include "nbd/raw_nbd_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_wire.h"

namespace tarnwick::test {

namespace nbd = host::nbd;
using boost::asio::ip::tcp;
using boost::system::error_code;

// The magic and the length are written as given and not compared with the data, so a message can
// announce more or fewer bytes than follow. The shorter overload fills in matching values.
std::string OptionBytes(uint64_t magic, uint32_t option, uint32_t length, std::string_view data) {
  std::string out;
  nbd::WireWriter writer(&out);
  writer.U64(magic);
  writer.U32(option);
  writer.U32(length);
  writer.Bytes(data);
  return out;
}

std::string OptionBytes(uint32_t option, std::string_view data) {
  return OptionBytes(nbd::kOptionMagic, option, static_cast<uint32_t>(data.size()), data);
}

// The name carries its own length and the requests their count: a name of 5 bytes with no requests
// gives 4 + 5 + 2 = 11 bytes.
std::string InfoData(std::string_view name, std::initializer_list<uint16_t> requests) {
  std::string out;
  nbd::WireWriter writer(&out);
  writer.U32(static_cast<uint32_t>(name.size()));
  writer.Bytes(name);
  writer.U16(static_cast<uint16_t>(requests.size()));
  for (uint16_t request : requests) writer.U16(request);
  return out;
}

// On the wire the flags come before the type, although they are the last parameter here.
std::string RequestBytes(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length,
                         uint16_t flags) {
  std::string out;
  nbd::WireWriter writer(&out);
  writer.U32(nbd::kRequestMagic);
  writer.U16(flags);
  writer.U16(type);
  writer.U64(cookie);
  writer.U64(offset);
  writer.U32(length);
  return out;
}

RawNbdClient::RawNbdClient() : socket_(io_) {}

RawNbdClient::~RawNbdClient() {
  error_code ignored;
  socket_.close(ignored);
}

// Expects one operation already started, whose handler sets `*done`. A handler that only comes
// after the time limit still counts as a time-out.
bool RawNbdClient::Run(const bool* done, std::chrono::milliseconds timeout) {
  // A context that ran out of work in an earlier call stays stopped, and run_for would return at
  // once without this.
  io_.restart();
  io_.run_for(timeout);
  if (*done) return true;
  broken_ = true;
  error_code ignored;
  socket_.close(ignored);
  // The cancelled operation's handler still has to come.
  io_.restart();
  // That handler writes to `done` and `result` on the calling method's stack, so it has to run
  // before the method returns.
  io_.run_for(std::chrono::seconds(5));
  return false;
}

bool RawNbdClient::Connect(uint16_t port) {
  bool done = false;
  error_code result;
  socket_.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                        [&](error_code ec) {
                          result = ec;
                          done = true;
                        });
  if (!Run(&done, kClientWait) || result) return false;
  // Small requests go out at once instead of waiting to be merged. An error here does not fail the
  // connection.
  socket_.set_option(tcp::no_delay(true), result);
  return true;
}

bool RawNbdClient::Send(std::string_view bytes) {
  if (broken_) return false;
  bool done = false;
  error_code result;
  boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                           [&](error_code ec, size_t) {
                             result = ec;
                             done = true;
                           });
  return Run(&done, kClientWait) && !result;
}

bool RawNbdClient::ReadExactly(size_t count, std::string* out, std::chrono::milliseconds timeout) {
  // The string gets its full size before the read, so after a failure it still holds `count`
  // bytes, with zeros where nothing arrived. Only the return value tells whether they are valid.
  out->assign(count, '\0');
  if (broken_) return false;
  if (count == 0) return true;
  bool done = false;
  error_code result;
  boost::asio::async_read(socket_, boost::asio::buffer(out->data(), count),
                          [&](error_code ec, size_t) {
                            result = ec;
                            done = true;
                          });
  return Run(&done, timeout) && !result;
}

bool RawNbdClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (broken_) return false;
  // One deadline covers all rounds, so a server that keeps sending cannot stretch the wait: with a
  // limit of 1000 ms and 300 ms gone, the next read gets 700.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  // Bounded by the deadline: each round either reads bytes or ends.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool done = false;
    error_code result;
    socket_.async_read_some(boost::asio::buffer(buffer), [&](error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!Run(&done, left)) return false;
    if (result) return true;
  }
}

void RawNbdClient::ShutdownSend() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

bool RawNbdClient::ReadGreeting(uint16_t* flags) {
  std::string greeting;
  if (!ReadExactly(nbd::kGreetingSize, &greeting)) return false;
  // Two 8-byte magics, then the flags at byte 16. The flags are stored even when a magic is wrong.
  const auto* bytes = reinterpret_cast<const uint8_t*>(greeting.data());
  *flags = nbd::LoadBig16(bytes + 16);
  return nbd::LoadBig64(bytes) == nbd::kGreetingMagic &&
         nbd::LoadBig64(bytes + 8) == nbd::kOptionMagic;
}

bool RawNbdClient::ReadOptionReply(OptionReply* reply) {
  std::string header;
  if (!ReadExactly(nbd::kOptionReplyHeaderSize, &header)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
  if (nbd::LoadBig64(bytes) != nbd::kOptionReplyMagic) return false;
  reply->option = nbd::LoadBig32(bytes + 8);
  reply->type = nbd::LoadBig32(bytes + 12);
  const uint32_t length = nbd::LoadBig32(bytes + 16);
  // The length comes from the server and ReadExactly allocates that much up front, so it is capped
  // at 1 MiB. After a refusal the data is still unread and the stream is out of step.
  if (length > 1024 * 1024) return false;
  return ReadExactly(length, &reply->data);
}

// Must be the first exchange on a connection, since it begins by reading the greeting. If the
// acknowledgement comes without export information, `*size` and `*flags` keep the caller's values.
bool RawNbdClient::Go(std::string_view name, uint64_t* size, uint16_t* flags) {
  uint16_t handshake_flags = 0;
  if (!ReadGreeting(&handshake_flags)) return false;
  std::string client_flags;
  nbd::WireWriter(&client_flags).U32(nbd::kClientFlagFixedNewstyle | nbd::kClientFlagNoZeroes);
  if (!Send(client_flags) || !Send(OptionBytes(nbd::kOptGo, InfoData(name, {})))) return false;
  // Information replies until the final one; a server sends only a few.
  for (int i = 0; i < 16; ++i) {
    OptionReply reply;
    if (!ReadOptionReply(&reply) || reply.option != nbd::kOptGo) return false;
    if (reply.type == nbd::kRepAck) return true;
    // Any other reply type, such as an error for an unknown name, ends the negotiation as a
    // failure.
    if (reply.type != nbd::kRepInfo || reply.data.size() < 2) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data.data());
    // Export information is 2 bytes of type, 8 of size and 2 of flags, 12 in all. Other kinds of
    // information are skipped.
    if (nbd::LoadBig16(bytes) == nbd::kInfoExport && reply.data.size() == 12) {
      if (size != nullptr) *size = nbd::LoadBig64(bytes + 2);
      if (flags != nullptr) *flags = nbd::LoadBig16(bytes + 10);
    }
  }
  return false;
}

// A simple reply header has no length field, so the caller has to say how much data belongs to
// each cookie. With {5: 4096}, a reply to cookie 5 without an error is followed by 4096 bytes; an
// unlisted cookie returns true with its data, if there is any, left in the stream. The time limit
// applies to header and data separately.
bool RawNbdClient::ReadReply(const std::map<uint64_t, uint32_t>& read_lengths, SimpleReply* reply,
                             std::chrono::milliseconds timeout) {
  std::string header;
  if (!ReadExactly(nbd::kSimpleReplySize, &header, timeout)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
  if (nbd::LoadBig32(bytes) != nbd::kSimpleReplyMagic) return false;
  reply->error = nbd::LoadBig32(bytes + 4);
  reply->cookie = nbd::LoadBig64(bytes + 8);
  reply->data.clear();
  const auto it = read_lengths.find(reply->cookie);
  if (reply->error != 0 || it == read_lengths.end()) return true;
  return ReadExactly(it->second, &reply->data, timeout);
}

// Fits only when no other request is outstanding, because a reply with another cookie makes it
// fail. An error reported by the server still returns true, with the code in `reply->error`.
bool RawNbdClient::ReadAt(uint64_t cookie, uint64_t offset, uint32_t length, SimpleReply* reply) {
  return Send(RequestBytes(nbd::kCmdRead, cookie, offset, length)) &&
         ReadReply({{cookie, length}}, reply) && reply->cookie == cookie;
}

}  // namespace tarnwick::test
