// The peers' datagrams and the address rule as pure functions: which
// datagrams are pull or discovery messages, where a pull goes next, and
// whom a pull may make this PC push or relay to. No socket is opened, except
// by the last test, which lists this machine's own interfaces.
#include "peer/peer_messages.h"

#include <boost/asio/ip/address_v4.hpp>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "peer/address_policy.h"
#include "peer/peer_options.h"
#include "peer/pull_bytes.h"
#include "platform/interface_addresses.h"

namespace tarnwick::test {
namespace {

const std::string kKey(20, '\x11');

// Builds a pull message with the given number of offsets and ring bytes. Their values are fillers,
// because the kind test below depends on the counts and the total length.
std::string Pull(size_t offsets, size_t ring) {
  PullSpec spec;
  spec.key = kKey;
  spec.offsets.assign(offsets, 0);
  spec.ring.assign(ring, 1);
  return PullBytes(spec);
}

// A case with both flags false is a datagram that must be taken for neither kind.
struct KindCase {
  const char* name;
  std::string bytes;
  bool pull;           // a pull message of a valid length
  bool own_discovery;  // a discovery message of group 7
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class DatagramKindTest : public ::testing::TestWithParam<KindCase> {};

// The length is passed beside the pointer, so the cases shorter than the four magic bytes also
// check that such input is turned down by its size.
TEST_P(DatagramKindTest, IsRecognisedByItsMagicAndExactLength) {
  const KindCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
  EXPECT_EQ(peer::IsPullMessage(bytes, c.bytes.size()), c.pull);
  EXPECT_EQ(peer::IsOwnDiscovery(bytes, c.bytes.size(), 7), c.own_discovery);
}

// Each offset takes 8 bytes and each ring entry one after a fixed part of 36, so Pull(2, 3) has 36
// + 16 + 3 = 55 bytes and its first 54 are one too few. Offsets may be absent, but a message with
// neither offsets nor ring is refused.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramKindTest,
    ::testing::Values(KindCase{"PullOneOffsetOneRing", Pull(1, 1), true, false},
                      KindCase{"PullRingOnly", Pull(0, 1), true, false},
                      KindCase{"PullLargest", Pull(255, 255), true, false},
                      KindCase{"PullNothingAfterCounts", Pull(0, 0), false, false},
                      KindCase{"PullOneByteShort", Pull(2, 3).substr(0, 36 + 16 + 2), false, false},
                      KindCase{"PullOneByteLong", Pull(2, 3) + "x", false, false},
                      KindCase{"PullOtherMagic", "pulL" + Pull(1, 1).substr(4), false, false},
                      KindCase{"ThreeBytes", "pul", false, false},
                      KindCase{"Empty", "", false, false},
                      KindCase{"DiscoveryOwnGroup", DiscoveryBytes(7), false, true},
                      KindCase{"DiscoveryOtherGroup", DiscoveryBytes(8), false, false},
                      KindCase{"DiscoveryShort", DiscoveryBytes(7).substr(0, 27), false, false},
                      KindCase{"DiscoveryLong", DiscoveryBytes(7) + "x", false, false},
                      KindCase{"DiscoveryOtherMagic", "disC" + DiscoveryBytes(7).substr(4), false,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty `next` means that the relay ends at this PC.
struct HopCase {
  const char* name;
  uint8_t ring_size;
  uint8_t origin;
  uint8_t hop;
  std::optional<uint8_t> next;
};

void PrintTo(const HopCase& c, std::ostream* os) { *os << c.name; }

class NextHopTest : public ::testing::TestWithParam<HopCase> {};

// The next hop is hop + 1, or 0 after the last ring position. There is none when that position is
// the origin, or when the origin or the hop is not below the ring size.
TEST_P(NextHopTest, StopsAtTheOriginAndOutsideTheRing) {
  const HopCase& c = GetParam();
  EXPECT_EQ(peer::NextHop(c.hop, c.origin, c.ring_size), c.next);
}

// In a ring of 3, hop 2 steps to 3 and wraps to 0: with origin 1 the relay goes on to 0, with
// origin 0 it ends there. In the ring of 255, hop 254 has to wrap to 0 and not go on to 255, which
// still fits in the byte but is no ring position.
INSTANTIATE_TEST_SUITE_P(Rings, NextHopTest,
                         ::testing::Values(HopCase{"OneHigher", 3, 0, 0, 1},
                                           HopCase{"ZeroAfterTheLast", 3, 1, 2, 0},
                                           HopCase{"NextIsTheOrigin", 3, 2, 1, std::nullopt},
                                           HopCase{"WrapsOntoTheOrigin", 3, 0, 2, std::nullopt},
                                           HopCase{"NoRing", 0, 0, 0, std::nullopt},
                                           HopCase{"OriginIsRingSize", 3, 3, 0, std::nullopt},
                                           HopCase{"OriginPastTheRing", 3, 200, 1, std::nullopt},
                                           HopCase{"HopPastTheRing", 3, 0, 7, std::nullopt},
                                           HopCase{"LargestRing", 255, 0, 253, 254},
                                           HopCase{"LargestRingWraps", 255, 7, 254, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Requester 192.168.1.20 (bytes 14 01 A8 C0 at offset 8) and ring byte 33 at
// the next position: the relay goes to 192.168.1.33, port 48715, carrying
// the new hop index and the served offsets as -1.
TEST(RelayTest, GoesToTheRingByteInTheRequestersNetwork) {
  PullSpec spec;
  spec.key = kKey;
  spec.requester = 0xC0A80114;
  spec.offsets = {131072, 262144};
  // Ring entries are the last bytes of addresses. The origin, position 0, holds 20, the
  // requester's own last byte, and hop 0 therefore leads to position 1, which holds 33.
  spec.ring = {20, 33, 40};
  spec.origin = 0;
  spec.hop = 0;
  const std::string bytes = PullBytes(spec);
  ASSERT_EQ(bytes.substr(8, 4), std::string("\x14\x01\xA8\xC0", 4));

  peer::PullMessage message(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(message.requester(), 0xC0A80114u);
  // The argument is an index into the offsets: the second one, 262144, becomes -1 and the first
  // stays as it was.
  message.MarkServed(1);
  // Besides returning the address, this writes the new hop into the message, so the bytes to send
  // on must be taken afterwards. The address is the requester's upper three bytes with the ring
  // byte below them: 0xC0A80100 | 0x21 = 0xC0A80121.
  const std::optional<uint32_t> next = peer::AdvanceRelay(&message);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(boost::asio::ip::address_v4(*next).to_string(), "192.168.1.33");

  const SocketAddress to = peer::Ipv4SocketAddress(*next, peer::PeerOptions().relay_port);
  // The family 2 is stored low byte first, while port 48715 = 0xBE4B and the address are in
  // network order. The eight bytes not listed are zero, so the comparison also demands a zeroed
  // tail.
  const uint8_t expected[16] = {2, 0, 0xBE, 0x4B, 192, 168, 1, 33};
  EXPECT_EQ(std::memcmp(&to, expected, sizeof expected), 0);

  // Parsing the message again shows that only the hop and the served offset changed; the next PC
  // needs the same ring and requester to work out its own step.
  PullSpec relayed;
  ASSERT_TRUE(ReadPull(std::string(message.bytes().begin(), message.bytes().end()), &relayed));
  EXPECT_EQ(relayed.hop, 1);
  EXPECT_EQ(relayed.offsets, (std::vector<int64_t>{131072, -1}));
  EXPECT_EQ(relayed.ring, spec.ring);
  EXPECT_EQ(relayed.requester, spec.requester);
}

// The interfaces of a PC with a wired network, a second network and the
// loopback interface.
const std::vector<platform::InterfaceAddressV4> kInterfaces = {
    {0xC0A80114, 0xFFFFFF00, false},  // 192.168.1.20/24
    {0x0A010203, 0xFFFF0000, false},  // 10.1.2.3/16
    {0x7F000001, 0xFF000000, true},   // 127.0.0.1/8
};

// Addresses are in host byte order, the first octet in the highest byte.
struct PolicyCase {
  const char* name;
  uint32_t address;
  bool allowed;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class AddressRuleTest : public ::testing::TestWithParam<PolicyCase> {};

// An address passes when it shares the masked network of an interface that is not loopback and is
// not itself an own address.
TEST_P(AddressRuleTest, AllowsOnlyOtherHostsOfOwnNetworks) {
  EXPECT_EQ(peer::PeerAddressAllowed(GetParam().address, kInterfaces), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressRuleTest,
                         ::testing::Values(PolicyCase{"PeerOfFirstNetwork", 0xC0A80121, true},
                                           PolicyCase{"PeerOfSecondNetwork", 0x0A01C807, true},
                                           PolicyCase{"OwnAddress", 0xC0A80114, false},
                                           PolicyCase{"OwnSecondAddress", 0x0A010203, false},
                                           PolicyCase{"Loopback", 0x7F000001, false},
                                           PolicyCase{"OtherLoopback", 0x7F000002, false},
                                           PolicyCase{"NextNetwork", 0xC0A80221, false},
                                           PolicyCase{"OutsideSecondNetwork", 0x0A020001, false},
                                           PolicyCase{"Public", 0x08080808, false},
                                           PolicyCase{"Unspecified", 0x00000000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same address passes with kInterfaces above, so here only the empty list causes the refusal.
TEST(AddressRuleTest, AllowsNothingWithoutInterfaces) {
  EXPECT_FALSE(peer::PeerAddressAllowed(0xC0A80121, {}));
}

// This machine's own interfaces: the loopback one is listed, and neither a
// loopback address nor an own address is allowed, while another host of an
// own network is.
TEST(InterfaceAddressPolicyTest, FollowsThisMachinesInterfaces) {
  std::vector<platform::InterfaceAddressV4> interfaces;
  ASSERT_TRUE(platform::ListInterfaceAddressesV4(&interfaces));
  bool loopback_listed = false;
  for (const auto& own : interfaces) {
    if (own.loopback && own.address == 0x7F000001 && own.netmask == 0xFF000000) {
      loopback_listed = true;
    }
  }
  EXPECT_TRUE(loopback_listed);

  // The policy is given no list here, so its answers are compared with those of the pure rule on
  // the list read above.
  peer::InterfaceAddressPolicy policy;
  EXPECT_FALSE(policy.Allows(0x7F000001));
  for (const auto& own : interfaces) {
    EXPECT_FALSE(policy.Allows(own.address)) << std::hex << own.address;
    // Loopback networks have no allowed host, and masks above /30 leave no host number between
    // zero and the all-ones one. A /30 still has 1 and 2.
    if (own.loopback || own.netmask > 0xFFFFFFFCu) continue;
    // Another host of that network: the first host number no interface has.
    const uint32_t network = own.address & own.netmask;
    // Stays below the all-ones host number and tries at most 1 to 7. A network where none of these
    // is allowed is passed over without a check.
    for (uint32_t host = 1; host < 8 && host < ~own.netmask; ++host) {
      if (peer::PeerAddressAllowed(network | host, interfaces)) {
        EXPECT_TRUE(policy.Allows(network | host)) << std::hex << (network | host);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::test
