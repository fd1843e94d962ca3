// A raw NBD client for feeding a server input that no well-behaved client
// sends: each step writes or reads exact bytes of the fixed newstyle
// handshake and of the transmission phase, over a RawClient with a receive
// time-out. Numbers travel big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server_harness.h"

namespace tarnwick::test::nbd {

inline constexpr uint64_t kInitMagic = 0x4E42444D41474943ull;    // "NBDMAGIC"
inline constexpr uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
inline constexpr uint64_t kOptionReplyMagic = 0x0003E889045565A9ull;
inline constexpr uint32_t kRequestMagic = 0x25609513;
inline constexpr uint32_t kSimpleReplyMagic = 0x67446698;

inline constexpr uint32_t kClientFixedNewstyle = 1;
inline constexpr uint32_t kOptGo = 7;
inline constexpr uint32_t kRepAck = 1;
inline constexpr uint32_t kRepInfo = 3;
inline constexpr uint32_t kRepErrorBit = 0x80000000u;
inline constexpr uint16_t kInfoExport = 0;
inline constexpr uint16_t kFlagReadOnly = 1 << 1;

inline constexpr uint16_t kCmdRead = 0;
inline constexpr uint16_t kCmdWrite = 1;
inline constexpr uint16_t kCmdDisconnect = 2;

std::string Be16(uint16_t value);
std::string Be32(uint32_t value);
std::string Be64(uint64_t value);
uint16_t ReadBe16(std::string_view bytes);
uint32_t ReadBe32(std::string_view bytes);
uint64_t ReadBe64(std::string_view bytes);

// An option as the client writes it: magic, option, length, data.
std::string Option(uint32_t option, std::string_view data);
// NBD_OPT_GO for `name`, with no information requests.
std::string GoOption(std::string_view name);
// A request header (and `payload` after it, for writes).
std::string Request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length,
                    std::string_view payload = {});

struct OptionReply {
  uint32_t option = 0;
  uint32_t type = 0;
  std::string data;
};

struct SimpleReply {
  uint32_t error = 0;
  uint64_t cookie = 0;
};

// Reads the server's greeting (both magics and the handshake flags).
bool ReadGreeting(RawClient* client, uint16_t* handshake_flags);
bool ReadOptionReply(RawClient* client, OptionReply* reply);
bool ReadSimpleReply(RawClient* client, SimpleReply* reply);

// The whole handshake up to the transmission phase of export `name`: the
// export's size and transmission flags. False, with the reason, when the
// server does not accept.
bool OpenExport(RawClient* client, std::string_view name, uint64_t* size, uint16_t* flags,
                std::string* error);

}  // namespace tarnwick::test::nbd
