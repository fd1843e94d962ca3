/*
 * Builds and parses the byte strings of an NBD client session: big-endian integers at the bottom,
 * options and requests put together from them, and readers that take fixed-size heads off a
 * RawClient. Each reader consumes bytes of one stream, so calls have to follow the protocol:
 * greeting, client flags, option, option replies, then requests and simple replies. OpenExport
 * runs that order up to the acknowledgement and turns a failing step into a reason.
 */
#include "host_program/nbd_wire.h"

namespace tarnwick::test::nbd {

namespace {

// Fills the string from its last byte backwards with the low eight bits of what is left: 0x1234 in
// 2 bytes gives 0x12, 0x34.
std::string BigEndian(uint64_t value, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// Stops at the end of a view shorter than `n`, and ignores what follows the first `n` bytes, so
// callers can pass the whole tail of a head.
uint64_t FromBigEndian(std::string_view bytes, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    // Without the cast a byte of 0x80 or above could sign-extend and overwrite the higher bits.
    value = value << 8 | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace

std::string Be16(uint16_t value) { return BigEndian(value, 2); }
std::string Be32(uint32_t value) { return BigEndian(value, 4); }
std::string Be64(uint64_t value) { return BigEndian(value, 8); }
uint16_t ReadBe16(std::string_view bytes) { return static_cast<uint16_t>(FromBigEndian(bytes, 2)); }
uint32_t ReadBe32(std::string_view bytes) { return static_cast<uint32_t>(FromBigEndian(bytes, 4)); }
uint64_t ReadBe64(std::string_view bytes) { return FromBigEndian(bytes, 8); }

std::string Option(uint32_t option, std::string_view data) {
  return Be64(kOptionMagic) + Be32(option) + Be32(static_cast<uint32_t>(data.size())) +
         std::string(data);
}

std::string GoOption(std::string_view name) {
  // The option's data is name length, name and a 16-bit zero; for "alpha" that is 4 + 5 + 2 = 11
  // bytes.
  return Option(kOptGo, Be32(static_cast<uint32_t>(name.size())) + std::string(name) + Be16(0));
}

std::string Request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length,
                    std::string_view payload) {
  return Be32(kRequestMagic) + Be16(0) + Be16(type) + Be64(cookie) + Be64(offset) + Be32(length) +
         std::string(payload);
}

bool ReadGreeting(RawClient* client, uint16_t* handshake_flags) {
  std::string greeting;
  // 8 + 8 bytes of magics and 2 of flags.
  if (!client->Read(18, &greeting)) return false;
  if (ReadBe64(greeting) != kInitMagic || ReadBe64(greeting.substr(8)) != kOptionMagic) {
    return false;
  }
  *handshake_flags = ReadBe16(greeting.substr(16));
  return true;
}

bool ReadOptionReply(RawClient* client, OptionReply* reply) {
  std::string head;
  if (!client->Read(20, &head) || ReadBe64(head) != kOptionReplyMagic) return false;
  reply->option = ReadBe32(head.substr(8));
  reply->type = ReadBe32(head.substr(12));
  const uint32_t length = ReadBe32(head.substr(16));
  // Option replies are small; a huge length is a broken server.
  if (length > (1u << 20)) return false;
  return client->Read(length, &reply->data);
}

bool ReadSimpleReply(RawClient* client, SimpleReply* reply) {
  std::string head;
  // Takes the 16-byte head alone; the data of a successful read is still on the stream for the
  // caller.
  if (!client->Read(16, &head) || ReadBe32(head) != kSimpleReplyMagic) return false;
  reply->error = ReadBe32(head.substr(4));
  reply->cookie = ReadBe64(head.substr(8));
  return true;
}

bool OpenExport(RawClient* client, std::string_view name, uint64_t* size, uint16_t* flags,
                std::string* error) {
  uint16_t handshake_flags = 0;
  if (!ReadGreeting(client, &handshake_flags)) {
    *error = "no greeting";
    return false;
  }
  if (!client->Send(Be32(kClientFixedNewstyle)) || !client->Send(GoOption(name))) {
    *error = "cannot send";
    return false;
  }
  bool have_export = false;
  // A server sends a handful of information replies before its answer.
  for (int replies = 0; replies < 64; ++replies) {
    OptionReply reply;
    if (!ReadOptionReply(client, &reply)) {
      *error = "no option reply";
      return false;
    }
    if (reply.option != kOptGo) {
      *error = "a reply to option " + std::to_string(reply.option);
      return false;
    }
    // 12 bytes are type (2), size (8) and flags (2). Information of another type matches no branch
    // and the loop reads on.
    if (reply.type == kRepInfo && reply.data.size() >= 12 && ReadBe16(reply.data) == kInfoExport) {
      *size = ReadBe64(reply.data.substr(2));
      *flags = ReadBe16(reply.data.substr(10));
      have_export = true;
    } else if (reply.type == kRepAck) {
      if (!have_export) *error = "an acknowledgement without the export's size";
      return have_export;
    } else if ((reply.type & kRepErrorBit) != 0) {
      *error = "error reply " + std::to_string(reply.type & ~kRepErrorBit);
      return false;
    }
  }
  *error = "no end to the option replies";
  return false;
}

}  // namespace tarnwick::test::nbd
