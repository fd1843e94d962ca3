// This machine's interfaces by name: the same addresses as the plain
// listing, each with a name and a broadcast address of its own network, and
// a UDP socket tied to the loopback interface still carrying datagrams.
#include "platform/interface_addresses.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/socket_options.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

TEST(NamedInterfaceAddressesTest, NameEveryAddressOfThePlainListing) {
  std::vector<InterfaceAddressV4> plain;
  std::vector<NamedInterfaceAddressV4> named;
  ASSERT_TRUE(ListInterfaceAddressesV4(&plain));
  ASSERT_TRUE(ListNamedInterfaceAddressesV4(&named));
  ASSERT_EQ(named.size(), plain.size());
  bool loopback = false;
  for (size_t i = 0; i < named.size(); ++i) {
    const NamedInterfaceAddressV4& entry = named[i];
    EXPECT_EQ(entry.address, plain[i].address) << i;
    EXPECT_EQ(entry.netmask, plain[i].netmask) << i;
    EXPECT_EQ(entry.loopback, plain[i].loopback) << i;
    EXPECT_FALSE(entry.name.empty()) << std::hex << entry.address;
    // The broadcast address lies in the address's own network.
    EXPECT_EQ(entry.broadcast & entry.netmask, entry.address & entry.netmask)
        << entry.name << " " << std::hex << entry.broadcast;
    if (entry.loopback && entry.address == 0x7F000001 && entry.netmask == 0xFF000000) {
      loopback = true;
      EXPECT_EQ(entry.broadcast, 0x7FFFFFFFu) << entry.name;
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(NamedInterfaceAddressesTest, ASocketTiedToLoopbackStillCarriesDatagrams) {
  std::vector<NamedInterfaceAddressV4> named;
  ASSERT_TRUE(ListNamedInterfaceAddressesV4(&named));
  std::string name;
  for (const auto& entry : named) {
    if (entry.loopback && entry.address == 0x7F000001) name = entry.name;
  }
  ASSERT_FALSE(name.empty());

  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  udp::socket receiver(io, udp::endpoint(loopback, 0));
  udp::socket sender(io, udp::v4());
  const int tied = BindToInterface(sender.native_handle(), name);
#if defined(_WIN32)
  ASSERT_EQ(tied, 0);
#else
  // Kernels before 5.7 keep the tie to privileged processes.
  ASSERT_TRUE(tied == 0 || tied == EPERM) << tied;
#endif
  sender.bind(udp::endpoint(loopback, 0));
  sender.send_to(asio::buffer("disc", 4), receiver.local_endpoint());
  char bytes[8] = {};
  udp::endpoint from;
  ASSERT_EQ(receiver.receive_from(asio::buffer(bytes), from), 4u);
  EXPECT_EQ(std::string(bytes, 4), "disc");
  EXPECT_EQ(from, sender.local_endpoint());
#if !defined(_WIN32)
  udp::socket stray(io, udp::v4());
  EXPECT_NE(BindToInterface(stray.native_handle(), "no-such-if0"), 0);
#endif
}

}  // namespace
}  // namespace tarnwick::platform
