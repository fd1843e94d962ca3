// The NBD server against a raw client: the handshake, the answers of the
// transmission phase, malformed input, failing reads, the bound on what one
// connection holds, disconnects and stopping. Every read's records are
// checked by the provider (ImageProvider) and counted when wrong.
#include "host/nbd/nbd_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/nbd/nbd_limits.h"
#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_wire.h"
#include "nbd/nbd_test_disks.h"
#include "nbd/raw_nbd_client.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

namespace nbd = host::nbd;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Neither is a multiple of the 128 KiB block; "big" takes the longest read.
constexpr uint64_t kDiskSize = 3 * 131072 + 777;
// A read of kMaxPayloadLength + 1 bytes at offset 0 still lies inside this disk, so the
// "read_too_long" case is refused for its length and not for its range.
constexpr uint64_t kBigSize = nbd::kMaxPayloadLength + 1024 * 1024 + 5;
// Positions in the list that Start passes to NbdTestDisks; images and providers are looked up by
// them.
constexpr size_t kDisk = 0;
constexpr size_t kBig = 1;
// How long nothing more must happen where a test checks that a wait holds.
constexpr auto kQuiet = 200ms;

// The four bytes a client sends right after the greeting, in network byte order.
std::string ClientFlags(uint32_t flags) {
  std::string out;
  nbd::WireWriter(&out).U32(flags);
  return out;
}

class NbdServerTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the tests differ in how reads complete. It
  // has to come first: the helpers below use disks_ without a check.
  void Start(CompletionMode mode = CompletionMode::kMixed) {
    disks_ = std::make_unique<NbdTestDisks>(
        std::vector<TestDiskSpec>{{"disk", kDiskSize}, {"big", kBigSize}}, mode);
    std::string error;
    ASSERT_TRUE(disks_->Start(16, &error)) << error;
  }

  // The order matters. Stop waits for reads still in the provider, so a test that ended early
  // while they were held or blocked would hang here without ReleaseAll. The counters are read
  // last, when no read can change them any more.
  void TearDown() override {
    if (!disks_) return;
    disks_->ReleaseAll();
    disks_->server().Stop();
    for (size_t i = 0; i < disks_->exports().size(); ++i) {
      EXPECT_EQ(disks_->provider(i).bad_records(), 0u) << "export " << i;
    }
  }

  // A client in option haggling: greeting read, client flags sent.
  std::unique_ptr<RawNbdClient> Haggling(uint32_t flags = nbd::kClientFlagFixedNewstyle) {
    // A function that returns a value cannot use ASSERT_*, so a failed handshake is recorded and
    // the client returned all the same; the test's next ASSERT on it then ends the test.
    auto client = std::make_unique<RawNbdClient>();
    uint16_t handshake_flags = 0;
    if (!client->Connect(disks_->port()) || !client->ReadGreeting(&handshake_flags) ||
        !client->Send(ClientFlags(flags))) {
      ADD_FAILURE() << "no handshake";
    }
    return client;
  }

  // Go is called straight after Connect, so it takes care of the greeting and the client flags as
  // well as the option itself. What comes back is ready for requests.
  std::unique_ptr<RawNbdClient> Transmitting(std::string_view name = "disk") {
    auto client = std::make_unique<RawNbdClient>();
    if (!client->Connect(disks_->port()) || !client->Go(name)) ADD_FAILURE() << "no NBD_OPT_GO";
    return client;
  }

  // substr cuts a range that runs over the end of the disk, so a caller has to ask for a range
  // that lies inside it.
  std::string Bytes(size_t disk, uint64_t offset, uint32_t length) const {
    return disks_->image(disk).substr(offset, length);
  }

  // One read on `client` that must bring the image's bytes.
  void ExpectRead(RawNbdClient* client, size_t disk, uint64_t offset, uint32_t length) {
    SimpleReply reply;
    ASSERT_TRUE(client->ReadAt(77, offset, length, &reply));
    EXPECT_EQ(reply.error, 0u);
    // Compared as a bool: EXPECT_EQ would print both strings, which can be megabytes long. The
    // range is enough to find the failing read.
    EXPECT_TRUE(reply.data == Bytes(disk, offset, length)) << offset << "+" << length;
  }

  struct Read {
    uint64_t offset;
    uint32_t length;
  };

  // Provider reads for one NBD read: one per block, and the probe when
  // there are several.
  static uint32_t ProviderReadsOf(const Read& read) {
    const auto blocks = static_cast<uint32_t>(
        (read.offset + read.length - 1) / 131072 - read.offset / 131072 + 1);
    return blocks == 1 ? 1 : blocks + 1;
  }

  // Sends every read at once (cookies 1000 + index), then takes the replies
  // in whatever order they come and checks each against the image.
  void ExpectReadsInAnyOrder(RawNbdClient* client, size_t disk, const std::vector<Read>& reads) {
    std::string requests;
    // A simple reply carries a cookie and an error but no length, so the client has to know from
    // the request how many data bytes follow. This map tells it: the third read has cookie 1002
    // and its own length there.
    std::map<uint64_t, uint32_t> lengths;
    for (size_t i = 0; i < reads.size(); ++i) {
      requests += RequestBytes(nbd::kCmdRead, 1000 + i, reads[i].offset, reads[i].length);
      lengths[1000 + i] = reads[i].length;
    }
    ASSERT_TRUE(client->Send(requests));
    for (size_t n = 0; n < reads.size(); ++n) {
      SimpleReply reply;
      ASSERT_TRUE(client->ReadReply(lengths, &reply)) << "reply " << n;
      // Has to come before the lookup in `reads`: a cookie below 1000 would wrap around in the
      // subtraction and index far outside the vector.
      ASSERT_EQ(lengths.count(reply.cookie), 1u) << "unknown or repeated cookie " << reply.cookie;
      const Read& read = reads[reply.cookie - 1000];
      EXPECT_EQ(reply.error, 0u);
      EXPECT_TRUE(reply.data == Bytes(disk, read.offset, read.length))
          << read.offset << "+" << read.length;
      // A cookie leaves the map once answered, so a second reply to the same request fails the
      // count check above.
      lengths.erase(reply.cookie);
    }
  }

  // Null until Start has run, which TearDown relies on.
  std::unique_ptr<NbdTestDisks> disks_;
};

TEST_F(NbdServerTest, GreetsAndListsTheExports) {
  Start();
  RawNbdClient client;
  ASSERT_TRUE(client.Connect(disks_->port()));
  uint16_t flags = 0;
  ASSERT_TRUE(client.ReadGreeting(&flags));
  // An exact comparison: a further handshake flag offered by the server would fail here.
  EXPECT_EQ(flags, nbd::kFlagFixedNewstyle | nbd::kFlagNoZeroes);
  ASSERT_TRUE(client.Send(ClientFlags(nbd::kClientFlagFixedNewstyle)));

  ASSERT_TRUE(client.Send(OptionBytes(nbd::kOptList, "")));
  std::vector<std::string> names;
  OptionReply reply;
  // Two exports and the final acknowledgement make three replies. The break leaves the
  // acknowledgement in `reply` for the check after the loop; a third export in the list would
  // leave kRepServer there and fail it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.ReadOptionReply(&reply));
    EXPECT_EQ(reply.option, nbd::kOptList);
    if (reply.type != nbd::kRepServer) break;
    ASSERT_GE(reply.data.size(), 4u);
    // The data is a 32-bit name length followed by the name, 8 bytes for "disk". The protocol
    // allows descriptive text after the name; the next check demands that there is none.
    const uint32_t length = nbd::LoadBig32(reinterpret_cast<const uint8_t*>(reply.data.data()));
    ASSERT_EQ(length, reply.data.size() - 4);
    names.push_back(reply.data.substr(4));
  }
  EXPECT_EQ(reply.type, nbd::kRepAck);
  EXPECT_EQ(names, (std::vector<std::string>{"disk", "big"}));

  // Data with NBD_OPT_LIST is refused, and haggling goes on.
  ASSERT_TRUE(client.Send(OptionBytes(nbd::kOptList, "x")));
  ASSERT_TRUE(client.ReadOptionReply(&reply));
  EXPECT_EQ(reply.type, nbd::kRepErrInvalid);
  // No information is asked for, yet the export's size and flags come anyway: one kRepInfo, then
  // the acknowledgement that starts transmission.
  ASSERT_TRUE(client.Send(OptionBytes(nbd::kOptGo, InfoData("disk", {}))));
  ASSERT_TRUE(client.ReadOptionReply(&reply));
  EXPECT_EQ(reply.type, nbd::kRepInfo);
  ASSERT_TRUE(client.ReadOptionReply(&reply));
  EXPECT_EQ(reply.type, nbd::kRepAck);
  ExpectRead(&client, kDisk, 5, 100);
}

// An option as the client sends it, and what has to come back. The test compares block_size and
// name in every case, so a case that leaves them at their defaults also checks that the server did
// not volunteer them.
struct OptionCase {
  const char* label;
  uint32_t option;
  std::string data;
  uint32_t final_type;      // the last reply's type
  uint64_t export_size;     // in NBD_INFO_EXPORT; 0: none expected
  bool block_size = false;  // NBD_INFO_BLOCK_SIZE expected
  std::string name;         // NBD_INFO_NAME expected when not empty
};

// Without this, GoogleTest would show a parameter as the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class NbdOptionTest : public NbdServerTest, public ::testing::WithParamInterface<OptionCase> {};

// Each option gets its answer, and the client can still go on to read.
TEST_P(NbdOptionTest, AnswersAndGoesOn) {
  const OptionCase& c = GetParam();
  Start();
  auto client = Haggling();
  ASSERT_TRUE(client->Send(OptionBytes(c.option, c.data)));
  uint64_t size = 0;
  uint16_t flags = 0;
  bool block_size = false;
  std::string name;
  OptionReply reply;
  // Information replies are collected until a reply of another type ends the answer. The limit of
  // 8 keeps a server that goes on sending them from holding the test; the type check after the
  // loop then fails.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client->ReadOptionReply(&reply));
    EXPECT_EQ(reply.option, c.option);
    if (reply.type != nbd::kRepInfo) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data.data());
    ASSERT_GE(reply.data.size(), 2u);
    // The data of an information reply starts with its 16-bit type, hence the size check before
    // it. There is no default branch: a type without a case is passed over.
    switch (nbd::LoadBig16(bytes)) {
      case nbd::kInfoExport:
        // 12 bytes: the type (2), the size (8) and the transmission flags (2).
        ASSERT_EQ(reply.data.size(), 12u);
        size = nbd::LoadBig64(bytes + 2);
        flags = nbd::LoadBig16(bytes + 10);
        break;
      case nbd::kInfoBlockSize:
        // 14 bytes: the type (2), then the minimum, preferred and maximum block size, 4 bytes
        // each. A minimum of 1 tells clients that unaligned reads are fine.
        ASSERT_EQ(reply.data.size(), 14u);
        block_size = true;
        EXPECT_EQ(nbd::LoadBig32(bytes + 2), 1u);
        EXPECT_EQ(nbd::LoadBig32(bytes + 6), 131072u);
        EXPECT_EQ(nbd::LoadBig32(bytes + 10), nbd::kMaxPayloadLength);
        break;
      case nbd::kInfoName:
        name = reply.data.substr(2);
        break;
    }
  }
  EXPECT_EQ(reply.type, c.final_type);
  EXPECT_EQ(size, c.export_size);
  // An option that is refused brings no export information, so `flags` is still 0 then and there
  // is nothing to compare.
  if (c.export_size != 0) {
    EXPECT_EQ(flags, nbd::kFlagHasFlags | nbd::kFlagReadOnly | nbd::kFlagCanMultiConn);
  }
  EXPECT_EQ(block_size, c.block_size);
  EXPECT_EQ(name, c.name);

  // Neither NBD_OPT_INFO nor a refusal ends the haggling, so NBD_OPT_GO has to work on the same
  // connection. Had the server left bytes of the previous option unread, it would take them for
  // the start of this one.
  ASSERT_TRUE(client->Send(OptionBytes(nbd::kOptGo, InfoData("big", {}))));
  ASSERT_TRUE(client->ReadOptionReply(&reply));
  ASSERT_TRUE(client->ReadOptionReply(&reply));
  ASSERT_EQ(reply.type, nbd::kRepAck);
  ExpectRead(client.get(), kBig, kBigSize - 300, 300);
}

// Two bytes more than the name and the counted information requests take up, so the option's
// length and its contents disagree.
std::string WithExtraBytes(std::string data) { return data + "zz"; }

// The name is announced with 100 bytes, but only 6 follow the length field: "disk" and a 16-bit
// count of zero. A server that believed the 100 would read past the option's data.
std::string NameLongerThanData() {
  std::string data;
  nbd::WireWriter writer(&data);
  writer.U32(100);
  writer.Bytes("disk");
  writer.U16(0);
  return data;
}

// The 999 is an information type the server does not know; it is passed over and the option still
// succeeds. "ab" is too short for even the 4-byte name length. The 300 bytes of the unknown option
// have to be skipped, or the NBD_OPT_GO that follows would not be found.
INSTANTIATE_TEST_SUITE_P(
    Options, NbdOptionTest,
    ::testing::Values(
        OptionCase{"info", nbd::kOptInfo, InfoData("disk", {}), nbd::kRepAck, kDiskSize},
        OptionCase{"info_block_size_and_name", nbd::kOptInfo,
                   InfoData("big", {nbd::kInfoBlockSize, nbd::kInfoName, 999}), nbd::kRepAck,
                   kBigSize, true, "big"},
        OptionCase{"go_unknown_export", nbd::kOptGo, InfoData("nope", {}), nbd::kRepErrUnknown, 0},
        OptionCase{"info_name_longer_than_data", nbd::kOptInfo, NameLongerThanData(),
                   nbd::kRepErrInvalid, 0},
        OptionCase{"info_length_not_its_requests", nbd::kOptInfo,
                   WithExtraBytes(InfoData("disk", {})), nbd::kRepErrInvalid, 0},
        OptionCase{"go_too_short", nbd::kOptGo, "ab", nbd::kRepErrInvalid, 0},
        OptionCase{"structured_reply", nbd::kOptStructuredReply, "", nbd::kRepErrUnsup, 0},
        OptionCase{"starttls", nbd::kOptStartTls, "", nbd::kRepErrUnsup, 0},
        OptionCase{"unknown_with_data", 1000, std::string(300, 'q'), nbd::kRepErrUnsup, 0}),
    [](const auto& info) { return std::string(info.param.label); });

class NbdExportNameTest : public NbdServerTest, public ::testing::WithParamInterface<bool> {};

// NBD_OPT_EXPORT_NAME is answered with size and flags, and the 124 zero
// bytes unless the client asked to leave them out.
TEST_P(NbdExportNameTest, AnswersWithOrWithoutZeroes) {
  const bool no_zeroes = GetParam();
  Start();
  // NoZeroes takes effect because the client asks for it; the server offers it in its greeting
  // either way.
  auto client =
      Haggling(nbd::kClientFlagFixedNewstyle | (no_zeroes ? nbd::kClientFlagNoZeroes : 0));
  ASSERT_TRUE(client->Send(OptionBytes(nbd::kOptExportName, "disk")));
  std::string answer;
  // 8 bytes of size and 2 of flags, with no option reply header in front: the protocol answers
  // this option differently from the others.
  ASSERT_TRUE(client->ReadExactly(10, &answer));
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
  EXPECT_EQ(nbd::LoadBig64(bytes), kDiskSize);
  EXPECT_EQ(nbd::LoadBig16(bytes + 8),
            nbd::kFlagHasFlags | nbd::kFlagReadOnly | nbd::kFlagCanMultiConn);
  if (!no_zeroes) {
    ASSERT_TRUE(client->ReadExactly(124, &answer));
    EXPECT_EQ(answer, std::string(124, '\0'));
  }
  // The reply's header follows right after: nothing more was sent.
  ExpectRead(client.get(), kDisk, kDiskSize - 777, 777);
}

INSTANTIATE_TEST_SUITE_P(Zeroes, NbdExportNameTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "no_zeroes" : "zeroes"; });

TEST_F(NbdServerTest, ExportNameOfNoExportCloses) {
  Start();
  auto client = Haggling();
  ASSERT_TRUE(client->Send(OptionBytes(nbd::kOptExportName, "nope")));
  // NBD_OPT_EXPORT_NAME has no error reply in the protocol, so closing the connection is the one
  // way to refuse a name.
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(NbdServerTest, AbortIsAcknowledgedThenClosed) {
  Start();
  auto client = Haggling();
  ASSERT_TRUE(client->Send(OptionBytes(nbd::kOptAbort, "")));
  OptionReply reply;
  ASSERT_TRUE(client->ReadOptionReply(&reply));
  EXPECT_EQ(reply.option, nbd::kOptAbort);
  EXPECT_EQ(reply.type, nbd::kRepAck);
  EXPECT_TRUE(client->WaitClosed());
}

// The truncated cases set end_sending: until the client ends its side, a server cannot tell a
// cut-off message from a slow one. The others leave the connection open, so the server has to
// close it because of the bytes alone.
struct MalformedCase {
  const char* label;
  std::string bytes;         // sent after the greeting
  bool end_sending = false;  // then the client ends its side
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class NbdMalformedTest : public NbdServerTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

// A malformed handshake closes that connection; the server and the other
// connections go on.
TEST_P(NbdMalformedTest, ClosesOnlyThatConnection) {
  const MalformedCase& c = GetParam();
  Start();
  // Connected before the malformed client, so that a connection already in use is there to be
  // disturbed.
  auto other = Transmitting();
  ExpectRead(other.get(), kDisk, 0, 4096);

  RawNbdClient bad;
  ASSERT_TRUE(bad.Connect(disks_->port()));
  uint16_t flags = 0;
  ASSERT_TRUE(bad.ReadGreeting(&flags));
  ASSERT_TRUE(bad.Send(c.bytes));
  if (c.end_sending) bad.ShutdownSend();
  EXPECT_TRUE(bad.WaitClosed());

  // The read runs from 131000 to 131200, across the block border at 131072. A fresh connection
  // then shows that the server still accepts clients.
  ExpectRead(other.get(), kDisk, 131000, 200);
  auto fresh = Transmitting("big");
  ExpectRead(fresh.get(), kBig, 1, 1);
}

// Valid client flags, put in front of the malformed options so that the server gets past the flags
// and objects to what comes after them.
const std::string kFixed = ClientFlags(nbd::kClientFlagFixedNewstyle);

// The strings with zero bytes need the s suffix or an explicit length; as plain C strings they
// would end at the first zero. "truncated_option_header" is the 8-byte magic and 2 of the 4 option
// bytes. "oversized_option" and "huge_option" announce data and send none, so the server has to
// close on the length in the header, without waiting for the data.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, NbdMalformedTest,
    ::testing::Values(
        MalformedCase{"unknown_client_flag", ClientFlags(nbd::kClientFlagFixedNewstyle | 0x20)},
        MalformedCase{"truncated_client_flags", "\0\0"s, true},
        MalformedCase{"bad_option_magic",
                      kFixed + OptionBytes(0x1122334455667788ull, nbd::kOptList, 0, "")},
        MalformedCase{"truncated_option",
                      kFixed + OptionBytes(nbd::kOptionMagic, nbd::kOptGo, 100, "0123456789"),
                      true},
        MalformedCase{"truncated_option_header", kFixed + std::string("IHAVEOPT\0\0", 10), true},
        MalformedCase{"oversized_option", kFixed + OptionBytes(nbd::kOptionMagic, nbd::kOptGo,
                                                               nbd::kMaxOptionLength + 1, "")},
        MalformedCase{"huge_option",
                      kFixed + OptionBytes(nbd::kOptionMagic, 1000, 0xFFFFFFFF, "")}),
    [](const auto& info) { return std::string(info.param.label); });

// `length` is what the request says and `payload` what is really sent after it. They differ for
// commands without data: a trim of 4096 bytes has a payload of 0.
struct RequestCase {
  const char* label;
  size_t disk;
  uint16_t type;
  uint16_t flags;
  uint64_t offset;
  uint32_t length;
  uint32_t payload;  // bytes sent after the request
  uint32_t error;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class NbdRequestTest : public NbdServerTest, public ::testing::WithParamInterface<RequestCase> {};

// Requests that are refused (or, for a read of nothing, answered) without a
// read of the provider, on a connection that goes on serving reads.
TEST_P(NbdRequestTest, AnsweredWithoutARead) {
  const RequestCase& c = GetParam();
  Start();
  auto client = Transmitting(c.disk == kDisk ? "disk" : "big");
  const uint64_t reads_before = disks_->provider(c.disk).reads();
  // A read sent in the same piece as the request and its payload: the
  // payload must end exactly where the read begins.
  const uint64_t size = c.disk == kDisk ? kDiskSize : kBigSize;
  const std::map<uint64_t, uint32_t> lengths = {{6, 1000}};
  ASSERT_TRUE(client->Send(RequestBytes(c.type, 5, c.offset, c.length, c.flags) +
                           std::string(c.payload, 'w') +
                           RequestBytes(nbd::kCmdRead, 6, size - 1000, 1000)));
  SimpleReply reply;
  ASSERT_TRUE(client->ReadReply(lengths, &reply));
  EXPECT_EQ(reply.cookie, 5u);
  EXPECT_EQ(reply.error, c.error);
  // No data came with the reply: the next reply's header is where it belongs.
  SimpleReply read;
  ASSERT_TRUE(client->ReadReply(lengths, &read));
  EXPECT_EQ(read.cookie, 6u);
  EXPECT_EQ(read.error, 0u);
  EXPECT_TRUE(read.data == Bytes(c.disk, size - 1000, 1000));
  // Only the read reached the provider (per block, and its probe).
  EXPECT_EQ(disks_->provider(c.disk).reads(), reads_before + ProviderReadsOf({size - 1000, 1000}));
}

// The range cases sit at the borders. With kDiskSize = 393993, "read_past_the_end" covers 393983
// to 393994, one byte too many. "read_offset_wraps" adds 4 to 2^64 - 2, which gives 2 in 64 bits,
// so a check of offset + length against the size would let it through. "read_of_nothing" starts
// exactly at the end, which is allowed for a length of 0. "write_large" makes the server discard
// the longest payload it accepts before it finds the next request.
INSTANTIATE_TEST_SUITE_P(
    Requests, NbdRequestTest,
    ::testing::Values(
        RequestCase{"write", kDisk, nbd::kCmdWrite, 0, 0, 4096, 4096, nbd::kErrPerm},
        RequestCase{"write_large", kBig, nbd::kCmdWrite, 0, 0, nbd::kMaxPayloadLength,
                    nbd::kMaxPayloadLength, nbd::kErrPerm},
        RequestCase{"write_empty", kDisk, nbd::kCmdWrite, 0, 0, 0, 0, nbd::kErrPerm},
        RequestCase{"trim", kDisk, nbd::kCmdTrim, 0, 0, 4096, 0, nbd::kErrPerm},
        RequestCase{"write_zeroes", kDisk, nbd::kCmdWriteZeroes, 0, 0, 4096, 0, nbd::kErrPerm},
        RequestCase{"flush", kDisk, nbd::kCmdFlush, 0, 0, 0, 0, nbd::kErrInval},
        RequestCase{"cache", kDisk, nbd::kCmdCache, 0, 0, 4096, 0, nbd::kErrInval},
        RequestCase{"block_status", kDisk, nbd::kCmdBlockStatus, 0, 0, 4096, 0, nbd::kErrInval},
        RequestCase{"unknown_command", kDisk, 42, 0, 0, 4096, 0, nbd::kErrInval},
        RequestCase{"read_past_the_end", kDisk, nbd::kCmdRead, 0, kDiskSize - 10, 11, 0,
                    nbd::kErrInval},
        RequestCase{"read_beyond_the_end", kDisk, nbd::kCmdRead, 0, kDiskSize + 1, 1, 0,
                    nbd::kErrInval},
        RequestCase{"read_offset_wraps", kDisk, nbd::kCmdRead, 0, ~0ull - 1, 4, 0, nbd::kErrInval},
        RequestCase{"read_too_long", kBig, nbd::kCmdRead, 0, 0, nbd::kMaxPayloadLength + 1, 0,
                    nbd::kErrInval},
        RequestCase{"read_with_unknown_flag", kDisk, nbd::kCmdRead, 1 << 2, 0, 512, 0,
                    nbd::kErrInval},
        RequestCase{"read_of_nothing", kDisk, nbd::kCmdRead, 0, kDiskSize, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct ClosingCase {
  const char* label;
  std::string bytes;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.label; }

class NbdClosingRequestTest : public NbdServerTest,
                              public ::testing::WithParamInterface<ClosingCase> {};

// Unlike the requests above, these get no error reply. After a wrong magic the server cannot know
// where the next request starts, and a payload over the limit is not worth taking in just to
// refuse it. A disconnect is the client's own wish to close.
TEST_P(NbdClosingRequestTest, ClosesTheConnection) {
  Start();
  auto other = Transmitting();
  auto client = Transmitting();
  ASSERT_TRUE(client->Send(GetParam().bytes));
  EXPECT_TRUE(client->WaitClosed());
  ExpectRead(other.get(), kDisk, 0, 512);
}

// A valid read but for the first byte of its magic, which is 0x25 in the protocol.
std::string BadRequestMagic() {
  std::string bytes = RequestBytes(nbd::kCmdRead, 1, 0, 512);
  bytes[0] = 0x12;
  return bytes;
}

// "write_too_long" sends the request without any payload, so the connection has to be closed on
// the header alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, NbdClosingRequestTest,
    ::testing::Values(ClosingCase{"bad_magic", BadRequestMagic()},
                      ClosingCase{"write_too_long",
                                  RequestBytes(nbd::kCmdWrite, 1, 0, nbd::kMaxPayloadLength + 1)},
                      ClosingCase{"disconnect", RequestBytes(nbd::kCmdDisc, 1, 0, 0)}),
    [](const auto& info) { return std::string(info.param.label); });

class NbdReadTest : public NbdServerTest, public ::testing::WithParamInterface<CompletionMode> {};

// Many reads in flight on one connection, answered as the provider
// completes them, which may be before Read returns or later on another
// thread and in any order.
TEST_P(NbdReadTest, RepliesBringTheImage) {
  Start(GetParam());
  auto client = Transmitting();
  // The fixed reads cover the borders: the first byte, two bytes on either side of the first block
  // border, the short last block, the last byte, the whole disk, a read that neither starts nor
  // ends on a border (5 to 262160) and exactly one block.
  std::vector<Read> reads = {{0, 1},
                             {131071, 2},
                             {131072 * 3, 777},
                             {kDiskSize - 1, 1},
                             {0, static_cast<uint32_t>(kDiskSize)},
                             {5, 131072 * 2 + 11},
                             {131072, 131072}};
  // A fixed seed, so a failing run can be repeated with the same reads.
  std::mt19937_64 random(3);
  for (int i = 0; i < 150; ++i) {
    const uint32_t length = 1 + static_cast<uint32_t>(random() % 200000);
    // The + 1 lets a read end exactly at the last byte. Lengths go up to 200000, below the disk's
    // 393993 bytes, so the subtraction cannot wrap.
    reads.push_back({random() % (kDiskSize - length + 1), length});
  }
  ExpectReadsInAnyOrder(client.get(), kDisk, reads);
}

INSTANTIATE_TEST_SUITE_P(Completions, NbdReadTest,
                         ::testing::Values(CompletionMode::kAtOnce, CompletionMode::kLater,
                                           CompletionMode::kMixed),
                         [](const auto& info) {
                           // kMixed leaves the switch and takes the return below it, which also
                           // gives the lambda a value on every path.
                           switch (info.param) {
                             case CompletionMode::kAtOnce:
                               return "at_once";
                             case CompletionMode::kLater:
                               return "later";
                             case CompletionMode::kMixed:
                               break;
                           }
                           return "mixed";
                         });

TEST_F(NbdServerTest, SeveralClientsReadAtOnce) {
  Start(CompletionMode::kMixed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value: the loop goes on changing it while the threads run. Each thread
    // has its own client and its own seed, and two threads share each disk.
    threads.emplace_back([this, t] {
      auto client = Transmitting(t % 2 == 0 ? "big" : "disk");
      const size_t disk = t % 2 == 0 ? kBig : kDisk;
      const uint64_t size = t % 2 == 0 ? kBigSize : kDiskSize;
      std::mt19937_64 random(10 + t);
      for (int batch = 0; batch < 5; ++batch) {
        std::vector<Read> reads;
        for (int i = 0; i < 20; ++i) {
          const uint32_t length = 1 + static_cast<uint32_t>(random() % 300000);
          // Lengths go up to 300000, which still fits the smaller disk of 393993 bytes.
          reads.push_back({random() % (size - length + 1), length});
        }
        ExpectReadsInAnyOrder(client.get(), disk, reads);
      }
    });
  }
  // Joined inside the test body, because the threads use disks_ and TearDown stops the server as
  // soon as the body ends.
  for (std::thread& thread : threads) thread.join();
}

class NbdFailureTest : public NbdServerTest, public ::testing::WithParamInterface<ReadFailure> {};

// A failed read is EIO for that request only.
TEST_P(NbdFailureTest, FailedReadIsEio) {
  Start(CompletionMode::kMixed);
  constexpr uint64_t kBadOffset = 200000;
  disks_->provider(kDisk).FailAt(kBadOffset, GetParam());
  auto client = Transmitting();
  auto other = Transmitting();
  for (RawNbdClient* c : {client.get(), other.get()}) {
    SimpleReply reply;
    ASSERT_TRUE(c->ReadAt(9, kBadOffset - 10, 20, &reply));
    EXPECT_EQ(reply.error, nbd::kErrIo);
    ExpectRead(c, kDisk, kBadOffset + 1, 4096);
  }
  // A read across blocks whose middle block fails is EIO as a whole, and
  // the next one still comes whole.
  SimpleReply reply;
  ASSERT_TRUE(client->ReadAt(10, 131072 - 5, 2 * 131072, &reply));
  EXPECT_EQ(reply.error, nbd::kErrIo);
  EXPECT_TRUE(reply.data.empty());
  ExpectRead(client.get(), kDisk, 2 * 131072 - 3, 131072 + 700);
}

INSTANTIATE_TEST_SUITE_P(Failures, NbdFailureTest,
                         ::testing::Values(ReadFailure::kRefuse, ReadFailure::kFailCompletion,
                                           ReadFailure::kShortCompletion),
                         [](const auto& info) {
                           switch (info.param) {
                             case ReadFailure::kRefuse:
                               return "refused";
                             case ReadFailure::kFailCompletion:
                               return "failed_completion";
                             case ReadFailure::kShortCompletion:
                               return "short_completion";
                             // No case is instantiated with kNone; the branch is there so that the
                             // switch names each enumerator.
                             case ReadFailure::kNone:
                               break;
                           }
                           return "none";
                         });

// A read is one provider read per 128 KiB block it touches, each within
// its block and together the whole range, none of them asking for
// read-ahead; a read across blocks adds one read of the whole range that
// asks for no data, and so for read-ahead as the read would on its own.
struct PieceCase {
  const char* label;
  uint64_t offset;
  uint32_t length;
  std::vector<std::pair<uint64_t, uint32_t>> pieces;  // offset, length
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.label; }

class NbdPieceTest : public NbdServerTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(NbdPieceTest, ReadsEachBlockOnItsOwn) {
  const PieceCase& c = GetParam();
  Start(CompletionMode::kMixed);
  auto client = Transmitting();
  ExpectRead(client.get(), kDisk, c.offset, c.length);
  std::vector<ImageProvider::SeenRead> seen = disks_->provider(kDisk).seen();
  const bool split = c.pieces.size() > 1;
  ASSERT_EQ(seen.size(), c.pieces.size() + (split ? 1 : 0));
  if (split) {
    auto it = std::find_if(seen.begin(), seen.end(),
                           [](const auto& r) { return r.request_flags != 0; });
    ASSERT_NE(it, seen.end());
    const ImageProvider::SeenRead probe = *it;
    seen.erase(it);
    EXPECT_EQ(probe.offset, c.offset);
    EXPECT_EQ(probe.length, c.length);
    EXPECT_EQ(probe.flags, 0u);
    EXPECT_EQ(probe.request_flags, kRequestFlagNoData);
  }
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].offset, c.pieces[i].first) << i;
    EXPECT_EQ(seen[i].length, c.pieces[i].second) << i;
    EXPECT_EQ(seen[i].flags, split ? kReadFlagNoReadAhead : 0u) << i;
    EXPECT_EQ(seen[i].request_flags, 0u) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, NbdPieceTest,
    ::testing::Values(
        PieceCase{"within_a_block", 5, 131072 - 5, {{5, 131072 - 5}}},
        PieceCase{"a_whole_block", 131072, 131072, {{131072, 131072}}},
        PieceCase{"two_bytes_across", 131071, 2, {{131071, 1}, {131072, 1}}},
        PieceCase{"three_blocks_unaligned",
                  131071,
                  131074,
                  {{131071, 1}, {131072, 131072}, {262144, 1}}},
        PieceCase{"to_the_end_of_the_disk",
                  3 * 131072 - 100,
                  877,
                  {{3 * 131072 - 100, 100}, {3 * 131072, 777}}},
        PieceCase{"the_whole_disk",
                  0,
                  static_cast<uint32_t>(kDiskSize),
                  {{0, 131072}, {131072, 131072}, {262144, 131072}, {393216, 777}}}),
    [](const auto& info) { return std::string(info.param.label); });

// `most_in_flight` is the exact number of reads of `length` bytes that the server holds, by
// whichever of its two limits is reached first. A change to the limits in nbd_limits.h has to keep
// the intended one the smaller in each case.
struct BoundCase {
  const char* label;
  uint32_t length;
  uint32_t most_in_flight;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }

class NbdBoundTest : public NbdServerTest, public ::testing::WithParamInterface<BoundCase> {};

// One connection holds at most so many reads (and bytes of reads) that have
// not been answered; the rest wait in the socket until replies have gone.
TEST_P(NbdBoundTest, ReadsInFlightAreBounded) {
  const BoundCase& c = GetParam();
  Start(CompletionMode::kLater);
  ImageProvider& provider = disks_->provider(kBig);
  provider.Hold();
  auto client = Transmitting("big");
  std::string requests;
  std::vector<Read> reads;
  std::map<uint64_t, uint32_t> lengths;
  for (uint32_t i = 0; i < 2 * c.most_in_flight + 1; ++i) {
    reads.push_back({(i * 131072ull) % (kBigSize - c.length), c.length});
    requests += RequestBytes(nbd::kCmdRead, i, reads.back().offset, c.length);
    lengths[i] = c.length;
  }
  // A read across blocks is one provider read per block, and a probe.
  uint32_t held = 0;
  for (uint32_t i = 0; i < c.most_in_flight; ++i) held += ProviderReadsOf(reads[i]);
  ASSERT_TRUE(client->Send(requests));
  EXPECT_TRUE(Eventually([&] { return provider.outstanding() == held; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(provider.outstanding(), held);

  provider.Release();
  for (size_t n = 0; n < reads.size(); ++n) {
    SimpleReply reply;
    ASSERT_TRUE(client->ReadReply(lengths, &reply));
    ASSERT_LT(reply.cookie, reads.size());
    EXPECT_EQ(reply.error, 0u);
    EXPECT_TRUE(reply.data == Bytes(kBig, reads[reply.cookie].offset, c.length));
  }
  EXPECT_EQ(provider.max_outstanding(), held);
}

// The number of reads that fit is the byte limit divided by the read's length, rounded down. At
// 4096 bytes a read, the limit on requests is the one that is reached.
INSTANTIATE_TEST_SUITE_P(
    Bounds, NbdBoundTest,
    ::testing::Values(BoundCase{"requests", 4096, nbd::kMaxRequestsInFlight},
                      BoundCase{"bytes", 4 * 1024 * 1024,
                                static_cast<uint32_t>(nbd::kMaxBytesInFlight / (4 * 1024 * 1024))},
                      BoundCase{
                          "longest_reads", nbd::kMaxPayloadLength,
                          static_cast<uint32_t>(nbd::kMaxBytesInFlight / nbd::kMaxPayloadLength)}),
    [](const auto& info) { return std::string(info.param.label); });

// Reads that block in the provider hold no other work: their lane gets
// helper threads, so the blocked client's own connection still reads and
// answers requests, and clients on every lane, the blocked one's too, are
// answered meanwhile. Beyond the server's helpers, reads wait for a thread.
struct BlockedCase {
  const char* label;
  uint32_t reads;    // sent at once on one connection, all blocking
  uint32_t blocked;  // threads inside Read once the lane has settled
};

class NbdBlockedReadTest : public NbdServerTest,
                           public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(NbdBlockedReadTest, LeavesTheSocketsAndOtherReadsRunning) {
  const BlockedCase& c = GetParam();
  Start(CompletionMode::kMixed);
  ImageProvider& provider = disks_->provider(kDisk);
  provider.BlockReads();
  auto reader = Transmitting();
  std::vector<Read> reads;
  std::string requests;
  std::map<uint64_t, uint32_t> lengths;
  for (uint32_t i = 0; i < c.reads; ++i) {
    reads.push_back({i * 1000ull, 1000});
    requests += RequestBytes(nbd::kCmdRead, 1000 + i, reads[i].offset, reads[i].length);
    lengths[1000 + i] = reads[i].length;
  }
  ASSERT_TRUE(reader->Send(requests));
  EXPECT_TRUE(Eventually([&] { return provider.blocked() == c.blocked; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(provider.blocked(), c.blocked);
  if (c.blocked == c.reads) {
    // The blocked connection still takes requests and answers those that
    // need no read, before any of the blocked reads.
    SimpleReply refused;
    ASSERT_TRUE(reader->Send(RequestBytes(nbd::kCmdRead, 7, kDiskSize, 1)));
    ASSERT_TRUE(reader->ReadReply(lengths, &refused));
    EXPECT_EQ(refused.cookie, 7u);
    EXPECT_EQ(refused.error, nbd::kErrInval);
    // Clients land on the lanes in turn: these cover every lane, the
    // blocked one's too.
    for (unsigned i = 0; i < nbd::kIoThreads; ++i) {
      auto other = Transmitting("big");
      ExpectRead(other.get(), kBig, i * 4096ull, 100);
    }
    EXPECT_EQ(provider.blocked(), c.blocked);
  }
  // Otherwise every thread of the lane is taken, and new clients may land
  // there.
  provider.UnblockReads();
  for (size_t n = 0; n < reads.size(); ++n) {
    SimpleReply reply;
    ASSERT_TRUE(reader->ReadReply(lengths, &reply)) << "reply " << n;
    ASSERT_EQ(lengths.count(reply.cookie), 1u) << "unknown or repeated cookie " << reply.cookie;
    const Read& read = reads[reply.cookie - 1000];
    EXPECT_EQ(reply.error, 0u);
    EXPECT_TRUE(reply.data == Bytes(kDisk, read.offset, read.length));
    lengths.erase(reply.cookie);
  }
}

// The server has 16 helpers: 8 blocked reads take 8 threads of their lane
// and leave a ninth free; 20 take the lane's thread and every helper.
INSTANTIATE_TEST_SUITE_P(Reads, NbdBlockedReadTest,
                         ::testing::Values(BlockedCase{"fewer_than_the_helpers", 8, 8},
                                           BlockedCase{"more_than_the_helpers", 20, 17}),
                         [](const auto& info) { return std::string(info.param.label); });

// NBD_CMD_DISC: the replies in flight still go out, then the connection closes.
TEST_F(NbdServerTest, DisconnectAnswersWhatCameBefore) {
  Start(CompletionMode::kLater);
  ImageProvider& provider = disks_->provider(kDisk);
  // Keeps all ten reads unanswered while the server takes in the disconnect behind them.
  provider.Hold();
  auto client = Transmitting();
  std::string requests;
  std::map<uint64_t, uint32_t> lengths;
  for (uint32_t i = 0; i < 10; ++i) {
    // The last read ends at 9 * 20000 + 5000 = 185000, well inside the disk.
    requests += RequestBytes(nbd::kCmdRead, i, i * 20000ull, 5000);
    lengths[i] = 5000;
  }
  // Sent in one piece with the reads, so the disconnect is already on its way when none of them
  // has been answered.
  requests += RequestBytes(nbd::kCmdDisc, 99, 0, 0);
  ASSERT_TRUE(client->Send(requests));
  // Release has to wait for this: it shows that the server accepted all ten reads although a
  // disconnect followed.
  EXPECT_TRUE(Eventually([&] { return provider.outstanding() == 10; }));
  provider.Release();
  for (int n = 0; n < 10; ++n) {
    SimpleReply reply;
    ASSERT_TRUE(client->ReadReply(lengths, &reply));
    ASSERT_LT(reply.cookie, 10u);
    EXPECT_EQ(reply.error, 0u);
    EXPECT_TRUE(reply.data == Bytes(kDisk, reply.cookie * 20000, 5000));
  }
  // Comes after the tenth reply, so closing too early would already have failed in the loop.
  EXPECT_TRUE(client->WaitClosed());
}

// Stop closes the connections, then waits for the reads still in the
// provider; their completions come to a server that is still there.
TEST_F(NbdServerTest, StopWaitsForTheReadsInTheProvider) {
  Start(CompletionMode::kLater);
  ImageProvider& provider = disks_->provider(kDisk);
  provider.Hold();
  auto client = Transmitting();
  // A second connection that has not chosen an export, to show that Stop closes those in the
  // handshake too.
  auto haggling = Haggling();
  std::string requests;
  for (uint32_t i = 0; i < 5; ++i) requests += RequestBytes(nbd::kCmdRead, i, i * 1000ull, 1000);
  ASSERT_TRUE(client->Send(requests));
  // Stop may be called once the reads are in the provider and not before; otherwise it might find
  // nothing to wait for and return early.
  ASSERT_TRUE(Eventually([&] { return provider.outstanding() == 5; }));

  // Stop blocks until the reads are released, so it runs on another thread. The future's
  // destructor waits for it as well: up to Release below, use EXPECT and not ASSERT, since a
  // return in between would leave the test waiting for good.
  auto stopped = std::async(std::launch::async, [&] { disks_->server().Stop(); });
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(haggling->WaitClosed());
  // A timeout is the wanted result: the connections are closed, yet Stop has not returned while
  // five reads are held.
  EXPECT_EQ(stopped.wait_for(kQuiet), std::future_status::timeout);
  provider.Release();
  // The 10 seconds are a limit for a Stop that hangs; normally it returns soon after the release.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(provider.outstanding(), 0u);
  EXPECT_EQ(disks_->host().read_completions().stray_completions(), 0u);

  RawNbdClient late;
  // The listening socket is gone too, so a new connection is turned away.
  EXPECT_FALSE(late.Connect(disks_->port()));
}

// A gate that answers every read with one decision and keeps what it holds
// until the test releases it.
class TestGate final : public nbd::ReadGate {
 public:
  explicit TestGate(nbd::GateDecision decision) : decision_(decision) {}
  nbd::GateDecision Admit(uint64_t offset, uint32_t length, nbd::HeldRead* held) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.emplace_back(offset, length);
    if (decision_ == nbd::GateDecision::kHeld) held_.push_back(held);
    return decision_;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  void ReleaseAll(bool read_ahead) {
    std::vector<nbd::HeldRead*> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (nbd::HeldRead* read : held) read->Release(read_ahead);
  }
  std::vector<std::pair<uint64_t, uint32_t>> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  const nbd::GateDecision decision_;
  std::mutex mutex_;
  std::vector<nbd::HeldRead*> held_;
  std::vector<std::pair<uint64_t, uint32_t>> asked_;
};

struct GateCase {
  const char* label;
  nbd::GateDecision decision;
  bool release_read_ahead;  // when held
  bool read_ahead;          // what the provider is asked for
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.label; }

class NbdGateTest : public NbdServerTest, public ::testing::WithParamInterface<GateCase> {
 protected:
  // Whatever a failed test left held, so that the stop can finish.
  void TearDown() override {
    if (gate_) gate_->ReleaseAll(true);
    NbdServerTest::TearDown();
  }

  std::unique_ptr<TestGate> gate_;
};

// The gate is asked once per NBD read, before the provider; a held read
// reaches the provider only once released, and then as the release says:
// without read-ahead a read within a block asks for none and a read across
// blocks leaves its read-ahead probe out.
TEST_P(NbdGateTest, DecidesBeforeTheProviderIsAsked) {
  const GateCase& c = GetParam();
  gate_ = std::make_unique<TestGate>(c.decision);
  TestGate& gate = *gate_;
  disks_ = std::make_unique<NbdTestDisks>(
      std::vector<TestDiskSpec>{{"disk", kDiskSize}, {"big", kBigSize}}, CompletionMode::kMixed);
  disks_->SetGate(kDisk, &gate);
  std::string error;
  ASSERT_TRUE(disks_->Start(16, &error)) << error;
  ImageProvider& provider = disks_->provider(kDisk);
  auto client = Transmitting();
  const std::vector<Read> reads = {{5, 1000}, {131071, 131074}};
  if (c.decision == nbd::GateDecision::kHeld) {
    std::string requests;
    for (size_t i = 0; i < reads.size(); ++i) {
      requests += RequestBytes(nbd::kCmdRead, 1000 + i, reads[i].offset, reads[i].length);
    }
    ASSERT_TRUE(client->Send(requests));
    ASSERT_TRUE(Eventually([&] { return gate.held() == reads.size(); }));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(provider.reads(), 0u);
    gate.ReleaseAll(c.release_read_ahead);
    std::map<uint64_t, uint32_t> lengths = {{1000, reads[0].length}, {1001, reads[1].length}};
    for (size_t n = 0; n < reads.size(); ++n) {
      SimpleReply reply;
      ASSERT_TRUE(client->ReadReply(lengths, &reply));
      ASSERT_EQ(lengths.count(reply.cookie), 1u);
      const Read& read = reads[reply.cookie - 1000];
      EXPECT_EQ(reply.error, 0u);
      EXPECT_TRUE(reply.data == Bytes(kDisk, read.offset, read.length));
      lengths.erase(reply.cookie);
    }
  } else {
    for (const Read& read : reads) ExpectRead(client.get(), kDisk, read.offset, read.length);
  }
  std::vector<std::pair<uint64_t, uint32_t>> asked = gate.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint32_t>>{{5, 1000}, {131071, 131074}}));

  const std::vector<ImageProvider::SeenRead> seen = provider.seen();
  size_t probes = 0;
  for (const ImageProvider::SeenRead& read : seen) {
    if (read.request_flags == kRequestFlagNoData) {
      ++probes;
      EXPECT_EQ(read.flags, 0u);
    } else if (read.offset == 5) {
      EXPECT_EQ(read.flags, c.read_ahead ? 0u : kReadFlagNoReadAhead);
    } else {
      EXPECT_EQ(read.flags, kReadFlagNoReadAhead);  // a piece: read-ahead is the probe's
    }
  }
  EXPECT_EQ(probes, c.read_ahead ? 1u : 0u);
  EXPECT_EQ(seen.size(), 1u + 3u + probes);  // the second read spans three blocks
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, NbdGateTest,
    ::testing::Values(GateCase{"run_now", nbd::GateDecision::kRunNow, true, true},
                      GateCase{"run_now_without_read_ahead",
                               nbd::GateDecision::kRunNowNoReadAhead, true, false},
                      GateCase{"held_then_read_ahead", nbd::GateDecision::kHeld, true, true},
                      GateCase{"held_then_none", nbd::GateDecision::kHeld, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// `spoil` makes one thing wrong in an otherwise good pair of exports. It is a plain function
// pointer, so the lambdas passed for it cannot capture anything.
struct StartCase {
  const char* label;
  void (*spoil)(host::NbdExport* first, host::NbdExport* second);
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class NbdStartTest : public ::testing::TestWithParam<StartCase> {};

// `disks` is not started here; it provides good exports and owns the providers they point to. The
// server under test gets a spoiled copy of the list. Port 0 lets the system choose a free port, so
// a port in use cannot be the cause of the refusal.
TEST_P(NbdStartTest, RefusesUnfitExports) {
  NbdTestDisks disks({{"a", 1000}, {"b", 2000}}, CompletionMode::kAtOnce);
  std::vector<host::NbdExport> exports = disks.exports();
  GetParam().spoil(&exports[0], &exports[1]);
  host::NbdServer server(exports);
  std::string error;
  EXPECT_FALSE(server.Start(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), &error));
  EXPECT_FALSE(error.empty());
}

// Each case breaks one rule: a provider has to be set, the size has to match the provider's disk
// (1001 is given for 1000), names have to be unique, and a name may have at most 4096 bytes, the
// protocol's limit for strings, which 4097 exceeds by one.
INSTANTIATE_TEST_SUITE_P(
    Exports, NbdStartTest,
    ::testing::Values(
        StartCase{"no_provider",
                  [](host::NbdExport* a, host::NbdExport*) { a->provider = nullptr; }},
        StartCase{"size_not_the_disks", [](host::NbdExport* a, host::NbdExport*) { ++a->size; }},
        StartCase{"name_taken_twice",
                  [](host::NbdExport* a, host::NbdExport* b) { b->name = a->name; }},
        StartCase{"name_too_long",
                  [](host::NbdExport* a, host::NbdExport*) { a->name.assign(4097, 'n'); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Two refusals that have nothing to do with the exports, which are good here: another server
// already listens on the port, or this server is already running.
TEST(NbdServerStartTest, RefusesATakenPortAndASecondStart) {
  NbdTestDisks disks({{"a", 1000}}, CompletionMode::kAtOnce);
  std::string error;
  ASSERT_TRUE(disks.Start(2, &error)) << error;
  host::NbdServer second(disks.exports());
  EXPECT_FALSE(second.Start(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), disks.port()),
      &error));
  EXPECT_FALSE(error.empty());
  // Without this, the message of the first refusal would satisfy the last check even if the second
  // left the string alone.
  error.clear();
  // Port 0 again, so the address is free and the refusal has to come from the server having been
  // started before.
  EXPECT_FALSE(disks.server().Start(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tarnwick::test
