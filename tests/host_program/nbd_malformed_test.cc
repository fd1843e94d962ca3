// Input no NBD client should send, from a raw socket: the host answers it
// with an error or closes that connection, and serves a real client on
// another connection meanwhile. Each case first leaves its connection
// half-way (the host waits on it), then an nbdcopy runs to its end, and only
// then the connection gets its faulty input.
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "host_program/nbd_wire.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

enum class Fault {
  kUnknownClientFlags,
  kBadOptionMagic,
  kTruncatedOption,
  kReadAcrossTheEnd,
  kReadBeyondTheEnd,
  kReadWhoseEndWraps,
  kWrite,
};

struct MalformedCase {
  const char* name;
  Fault fault;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

bool InTransmission(Fault fault) {
  return fault != Fault::kUnknownClientFlags && fault != Fault::kBadOptionMagic &&
         fault != Fault::kTruncatedOption;
}

class NbdMalformedInputTest : public HostWithDisksTest,
                              public ::testing::WithParamInterface<MalformedCase> {
 protected:
  // Brings the connection to where the fault goes in, and leaves it there.
  void Prepare(Fault fault) {
    ASSERT_TRUE(client_.Connect(host_.nbd_port()));
    if (InTransmission(fault)) {
      std::string error;
      uint16_t flags = 0;
      ASSERT_TRUE(nbd::OpenExport(&client_, "alpha", &size_, &flags, &error)) << error;
      EXPECT_EQ(size_, Image("alpha").size());
      EXPECT_NE(flags & nbd::kFlagReadOnly, 0) << flags;
      return;
    }
    uint16_t handshake_flags = 0;
    ASSERT_TRUE(nbd::ReadGreeting(&client_, &handshake_flags));
    if (fault == Fault::kUnknownClientFlags) return;
    ASSERT_TRUE(client_.Send(nbd::Be32(nbd::kClientFixedNewstyle)));
    if (fault == Fault::kTruncatedOption) {
      // The head promises 100 bytes of data; only 10 come.
      ASSERT_TRUE(client_.Send(nbd::Be64(nbd::kOptionMagic) + nbd::Be32(nbd::kOptGo) +
                               nbd::Be32(100) + std::string(10, 'x')));
    }
  }

  // Sends the fault and checks the answer.
  void Inject(Fault fault) {
    switch (fault) {
      case Fault::kUnknownClientFlags:
        ASSERT_TRUE(client_.Send(nbd::Be32(nbd::kClientFixedNewstyle | 0x80)));
        ExpectRefusedOption();
        return;
      case Fault::kBadOptionMagic:
        ASSERT_TRUE(client_.Send("BADMAGIC" + nbd::Be32(nbd::kOptGo) + nbd::Be32(0)));
        ExpectRefusedOption();
        return;
      case Fault::kTruncatedOption:
        client_.ShutdownSend();
        EXPECT_TRUE(client_.WaitForClose()) << "the connection stays open";
        return;
      case Fault::kReadAcrossTheEnd:
        ExpectRefusedRequest(nbd::Request(nbd::kCmdRead, 41, size_ - 100, 4096));
        return;
      case Fault::kReadBeyondTheEnd:
        ExpectRefusedRequest(nbd::Request(nbd::kCmdRead, 42, size_ + 131072, 512));
        return;
      case Fault::kReadWhoseEndWraps:
        ExpectRefusedRequest(nbd::Request(nbd::kCmdRead, 43, ~uint64_t{0} - 511, 1024));
        return;
      case Fault::kWrite:
        ExpectRefusedRequest(nbd::Request(nbd::kCmdWrite, 44, 0, 512, std::string(512, 'w')));
        return;
    }
  }

  // An option error reply, or the connection closed; never an acceptance.
  void ExpectRefusedOption() {
    nbd::OptionReply reply;
    if (nbd::ReadOptionReply(&client_, &reply)) {
      EXPECT_NE(reply.type & nbd::kRepErrorBit, 0u) << "reply type " << reply.type;
      return;
    }
    EXPECT_TRUE(client_.WaitForClose()) << "neither an error nor a close";
  }

  // An error reply for the request's cookie after which the connection
  // still reads right (no payload slipped into the stream, nothing
  // written), or the connection closed.
  void ExpectRefusedRequest(const std::string& request) {
    const uint64_t cookie = nbd::ReadBe64(std::string_view(request).substr(8));
    ASSERT_TRUE(client_.Send(request));
    nbd::SimpleReply reply;
    if (!nbd::ReadSimpleReply(&client_, &reply)) {
      EXPECT_TRUE(client_.WaitForClose()) << "neither an error nor a close";
      return;
    }
    EXPECT_EQ(reply.cookie, cookie);
    ASSERT_NE(reply.error, 0u) << "the request succeeded";
    ASSERT_TRUE(client_.Send(nbd::Request(nbd::kCmdRead, 7, 0, 4096)));
    ASSERT_TRUE(nbd::ReadSimpleReply(&client_, &reply)) << "no answer after the error";
    EXPECT_EQ(reply.cookie, 7u);
    ASSERT_EQ(reply.error, 0u);
    std::string bytes;
    ASSERT_TRUE(client_.Read(4096, &bytes));
    EXPECT_EQ(bytes, Image("alpha").substr(0, 4096));
    ASSERT_TRUE(client_.Send(nbd::Request(nbd::kCmdDisconnect, 8, 0, 0)));
    EXPECT_TRUE(client_.WaitForClose());
  }

  RawClient client_;
  uint64_t size_ = 0;
};

TEST_P(NbdMalformedInputTest, IsRefusedWhileAnotherClientReads) {
  const Fault fault = GetParam().fault;
  Prepare(fault);
  if (HasFatalFailure()) return;

  const std::string copy = OutputPath("alpha.copy");
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {host_.NbdUri("alpha"), copy}, &out, kToolTimeout), 0) << out;
  EXPECT_EQ(FirstDifference(ReadFileBytes(copy), Image("alpha")), std::string::npos);

  Inject(fault);
  if (HasFatalFailure()) return;

  // And the host still serves new connections.
  const std::string second_copy = OutputPath("gamma.copy");
  out.clear();
  ASSERT_EQ(RunProgram("nbdcopy", {host_.NbdUri("gamma"), second_copy}, &out, kToolTimeout), 0)
      << out;
  EXPECT_EQ(FirstDifference(ReadFileBytes(second_copy), Image("gamma")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Host, NbdMalformedInputTest,
    ::testing::Values(MalformedCase{"UnknownClientFlags", Fault::kUnknownClientFlags},
                      MalformedCase{"BadOptionMagic", Fault::kBadOptionMagic},
                      MalformedCase{"TruncatedOption", Fault::kTruncatedOption},
                      MalformedCase{"ReadAcrossTheEnd", Fault::kReadAcrossTheEnd},
                      MalformedCase{"ReadBeyondTheEnd", Fault::kReadBeyondTheEnd},
                      MalformedCase{"ReadWhoseEndWraps", Fault::kReadWhoseEndWraps},
                      MalformedCase{"Write", Fault::kWrite}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
