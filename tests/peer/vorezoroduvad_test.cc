// The "VorEzoRoduvad" handler: which targets it takes, the get_netbar_addr
// answer, and post_file_data into a started plug-in object's cache, whose
// blocks a host read then gets without asking the data server.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include "cache/reply_log.h"
#include "channel/socket_endpoint.h"
#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/read_waiter.h"
#include "log/messages.h"
#include "peer/endpoint_fakes.h"
#include "peer/host_read.h"
#include "peer/push_bodies.h"
#include "peer/vorezoroduvad_handler.h"
#include "support/image_bytes.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using peer::EndpointCommand;

// Compared whole with the type the session recorded, so the charset part must match too.
constexpr char kJson[] = "application/json; charset=utf-8";

// Pushes that reach the map are not expected here.
class NoDisks final : public peer::PushedDiskSource {
 public:
  // Counts the call and hands back no provider with a failure status. DispatchTest requires the
  // count to stay 0, which shows that its refused bodies are turned away before a disk is asked
  // for.
  Status OpenPushedProvider(const DiskDescriptor*, cache::CDataProvider** provider) override {
    ++calls;
    *provider = nullptr;
    return kStatusInsufficientResources;
  }
  int calls = 0;
};

// One request and the command it must map to. `target` is a std::string because the GetNul case
// carries a zero byte inside it, which a C string would end at.
struct DispatchCase {
  const char* name;
  http_verb verb;
  std::string target;
  EndpointCommand expected;
};

// gtest finds this by argument-dependent lookup and prints the name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// A taken command is answered (an empty POST body is too small); anything
// else is left alone.
TEST_P(DispatchTest, TakesExactlyTheCommandsNamed) {
  const DispatchCase& c = GetParam();
  // The matcher is checked alone first and then through the handler, so a failure tells which of
  // the two disagrees with the table.
  EXPECT_EQ(peer::MatchEndpointCommand(c.verb, c.target.data(), c.target.size()), c.expected);

  // The expected get_netbar_addr answer below repeats this address and port.
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("10.0.0.5"), 7000);
  NoDisks disks;
  const peer::VorEzoRoduvadContext context{server, disks, *TestLogger()};
  FakeSession session;
  const bool taken =
      peer::HandleVorEzoRoduvad(context, &session, c.verb, c.target.data(), c.target.size());
  // A taken command returns Respond's own result, so this relies on a FakeSession with default
  // settings reporting its answer as sent.
  EXPECT_EQ(taken, c.expected != EndpointCommand::kNone);
  EXPECT_EQ(disks.calls, 0);
  switch (c.expected) {
    case EndpointCommand::kNone:
      EXPECT_EQ(session.responses, 0);
      break;
    case EndpointCommand::kGetNetbarAddr:
      EXPECT_EQ(session.answer,
                R"({"code":"0","cmd":"get_netbar_addr","server":"http://10.0.0.5:7000"})");
      break;
    // The session's body is left empty, so the POST ends at the size check with len:0.
    case EndpointCommand::kPostFileData:
      EXPECT_EQ(session.answer,
                R"({"code":"0x80070057","cmd":"post_file_data","msg":"data too small, len:0"})");
      break;
  }
}

// kGet has 30 characters and kPost 29, so the substr(0, 29) and substr(0, 28) of the cases below
// each drop just the last letter.
const std::string kGet = "/VorEzoRoduvad/get_netbar_addr";
const std::string kPost = "/VorEzoRoduvad/post_file_data";

// After the command's name only the end of the target, '/', '?' or a zero byte is accepted, and
// letter case is ignored. For the modulo 64 cases: 'o' is 111 = 64 + 47, and 47 is '/'; 0x7f is
// 127 = 64 + 63, and 63 is '?'; 0xef and 0xaf also leave 47. The zero byte needs
// std::string("\0tail", 5) with its length, as the literal alone would convert to an empty string.
INSTANTIATE_TEST_SUITE_P(
    Targets, DispatchTest,
    ::testing::Values(
        DispatchCase{"GetExact", http_verb::get, kGet, EndpointCommand::kGetNetbarAddr},
        DispatchCase{"GetQuery", http_verb::get, kGet + "?x=1", EndpointCommand::kGetNetbarAddr},
        DispatchCase{"GetUpperSlash", http_verb::get, "/VorEzoRoduvad/GET_NETBAR_ADDR/",
                     EndpointCommand::kGetNetbarAddr},
        DispatchCase{"GetNul", http_verb::get, kGet + std::string("\0tail", 5),
                     EndpointCommand::kGetNetbarAddr},
        DispatchCase{"PrefixNotCompared", http_verb::get, "/xxxxxxxxxxxxx/get_netbar_addr",
                     EndpointCommand::kGetNetbarAddr},
        DispatchCase{"GetLonger", http_verb::get, kGet + "x", EndpointCommand::kNone},
        DispatchCase{"GetShorter", http_verb::get, kGet.substr(0, 29), EndpointCommand::kNone},
        // Bytes of 64 and more fail, also those that are '/' or '?' modulo 64.
        DispatchCase{"GetThenAt", http_verb::get, kGet + "@", EndpointCommand::kNone},
        DispatchCase{"GetThenO", http_verb::get, kGet + "o", EndpointCommand::kNone},
        DispatchCase{"GetThenDel", http_verb::get, kGet + "\x7f", EndpointCommand::kNone},
        DispatchCase{"GetThenHigh", http_verb::get, kGet + "\xef", EndpointCommand::kNone},
        DispatchCase{"GetThenBang", http_verb::get, kGet + "!", EndpointCommand::kNone},
        DispatchCase{"PostToGet", http_verb::post, kGet, EndpointCommand::kNone},
        DispatchCase{"HeadToGet", http_verb::head, kGet, EndpointCommand::kNone},
        DispatchCase{"PostExact", http_verb::post, kPost, EndpointCommand::kPostFileData},
        DispatchCase{"PostMixedCaseQuery", http_verb::post, "/VorEzoRoduvad/POST_File_Data?a",
                     EndpointCommand::kPostFileData},
        DispatchCase{"PostSlash", http_verb::post, kPost + "/", EndpointCommand::kPostFileData},
        DispatchCase{"PostLonger", http_verb::post, kPost + "x", EndpointCommand::kNone},
        DispatchCase{"PostShorter", http_verb::post, kPost.substr(0, 28), EndpointCommand::kNone},
        DispatchCase{"PostThenHighSlash", http_verb::post, kPost + "\xaf", EndpointCommand::kNone},
        DispatchCase{"GetToPost", http_verb::get, kPost, EndpointCommand::kNone},
        DispatchCase{"PutToPost", http_verb::put, kPost, EndpointCommand::kNone},
        DispatchCase{"Empty", http_verb::get, "", EndpointCommand::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// A taken command's result is what Respond returned.
TEST(VorEzoRoduvadResultTest, IsRespondsResult) {
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("10.0.0.5"), 7000);
  NoDisks disks;
  const peer::VorEzoRoduvadContext context{server, disks, *TestLogger()};
  // Both commands run with both outcomes. A false result from a taken command looks just like that
  // of a target left alone; only the response count tells them apart.
  for (const bool sent : {true, false}) {
    FakeSession get;
    get.respond_result = sent;
    EXPECT_EQ(peer::HandleVorEzoRoduvad(context, &get, http_verb::get, kGet.data(), kGet.size()),
              sent);
    FakeSession post;
    post.respond_result = sent;
    // 48 bytes are still too small to be a push, so this POST is answered without needing a disk
    // from `disks`.
    post.request_body = std::string(48, '\0');
    EXPECT_EQ(
        peer::HandleVorEzoRoduvad(context, &post, http_verb::post, kPost.data(), kPost.size()),
        sent);
    // One response from each session: a failed send is not tried a second time.
    EXPECT_EQ(get.responses + post.responses, 2);
  }
}

// The handler the started object registered, as the host's server calls it.
bool CallHandler(host::PluginHost& host, FakeSession* session, http_verb verb,
                 const std::string& target) {
  // The target is used twice: to find the registered handler, and again by the handler itself,
  // which works out the command from it.
  HttpHandler handler = host.http_handlers().Find(target.data(), target.size());
  EXPECT_TRUE(handler) << target;
  return handler(session, verb, target.data(), target.size());
}

// `server` is the complete text expected in the answer's "server" field, with scheme and port.
struct AddressCase {
  const char* name;
  const char* address;
  uint16_t port;
  const char* server;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

// FactoryTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NetbarAddrTest : public FactoryTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(NetbarAddrTest, AnswersTheConfiguredServer) {
  const AddressCase& c = GetParam();
  // The address given at start is the one the answer must repeat, so each case starts its own
  // object.
  ASSERT_NE(
      StartFactory(channel::MakeSocketAddress(boost::asio::ip::make_address(c.address), c.port)),
      nullptr);
  FakeSession session;
  EXPECT_TRUE(CallHandler(host_, &session, http_verb::get, kGet));
  EXPECT_EQ(session.responses, 1);
  EXPECT_EQ(session.status, 200u);
  EXPECT_EQ(session.type, kJson);
  EXPECT_EQ(session.answer,
            std::string(R"({"code":"0","cmd":"get_netbar_addr","server":")") + c.server + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NetbarAddrTest,
    ::testing::Values(AddressCase{"IPv4", "127.0.0.5", 7000, "http://127.0.0.5:7000"},
                      AddressCase{"IPv6", "::1", 48001, "http://::1:48001"},
                      AddressCase{"IPv6Long", "fd00:1::20", 65535, "http://fd00:1::20:65535"}),
    [](const auto& info) { return std::string(info.param.name); });

// A started object whose data server is scripted, so a test sees every
// request the cache sends.
class PushTest : public ScriptedFactoryTest {
 protected:
  // Posts `body` through the registered handler; the answer's body.
  std::string Post(const std::string& body, FakeSession* session = nullptr) {
    // A caller that sets on_respond or looks at the session afterwards passes its own. It should
    // be a fresh one, because exactly one response is expected on it after the call.
    FakeSession own;
    if (session == nullptr) session = &own;
    session->request_body = body;
    EXPECT_TRUE(CallHandler(host_, session, http_verb::post, kPost));
    EXPECT_EQ(session->responses, 1);
    EXPECT_EQ(session->status, 200u);
    EXPECT_EQ(session->type, kJson);
    return session->answer;
  }
};

// A body that must be refused and the exact JSON it gets. The refusal shows only in the JSON code:
// Post still requires HTTP status 200.
struct BodyCase {
  const char* name;
  std::string body;
  const char* answer;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class RefusedBodyTest : public PushTest, public ::testing::WithParamInterface<BodyCase> {};

// Nothing is stored: no provider comes into being.
TEST_P(RefusedBodyTest, IsAnsweredAndNothingStored) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(Post(c.body), c.answer);
  // The count is 0 only if the body is refused before a provider is created for the disk its
  // descriptor names.
  EXPECT_EQ(factory_->provider_count(), 0u);
}

// A descriptor of `length` bytes, always for the same disk key, so the cases differ only in sizes
// and in the length field.
std::string Desc(uint8_t length) { return DescriptorBytes(length, KeyOf(1)); }
const std::string kData100 = ImageBytes(3, 100);

// A body is the descriptor, 16 bytes of offset and length fields, then the data: 44 + 16 + 100 =
// 160, and 43 + 16 + 100 = 159. A body that ends at or before the end of its header is "too small"
// (48, 44 + 5 = 49, 44 + 16 = 60). Larger ones are "Incorrect" when the length field differs from
// the data present (101 or 99 against 100), the descriptor is shorter than 44, or the data exceeds
// one block of 131072 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusedBodyTest,
    ::testing::Values(
        BodyCase{"FortyEightBytes", std::string(48, '\0'),
                 R"({"code":"0x80070057","cmd":"post_file_data","msg":"data too small, len:48"})"},
        BodyCase{"NotPastItsHeader", Desc(44) + std::string(5, '\0'),
                 R"({"code":"0x80070057","cmd":"post_file_data","msg":"data too small, len:49"})"},
        BodyCase{"LengthFieldZero", PushBody(Desc(44), 0, 0, ""),
                 R"({"code":"0x80070057","cmd":"post_file_data","msg":"data too small, len:60"})"},
        BodyCase{
            "LengthFieldOneMore", PushBody(Desc(44), 0, 101, kData100),
            R"({"code":"0x80070057","cmd":"post_file_data","msg":"data is Incorrect, len:160"})"},
        BodyCase{
            "LengthFieldOneLess", PushBody(Desc(44), 0, 99, kData100),
            R"({"code":"0x80070057","cmd":"post_file_data","msg":"data is Incorrect, len:160"})"},
        BodyCase{
            "DescriptorOf43", PushBody(Desc(43), 0, 100, kData100),
            R"({"code":"0x80070057","cmd":"post_file_data","msg":"data is Incorrect, len:159"})"},
        BodyCase{
            "MoreThanABlock", PushBody(Desc(44), 0, 131073, ImageBytes(4, 131073)),
            R"({"code":"0x80070057","cmd":"post_file_data","msg":"data is Incorrect, len:131133"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Reads `length` bytes at `offset` of the disk `key` as the host does.
std::string HostRead(entry::CDataFactory* factory, host::PluginHost& host, const std::string& key,
                     uint64_t offset, uint32_t length) {
  return tarnwick::test::HostRead(factory, host, HostDescriptor(key), offset, length);
}

// A whole block after a 44-byte descriptor (131132 bytes) is stored; the
// answer goes before the log line; a read finds the block without asking
// the server; the same push again is refused.
TEST_F(PushTest, AWholeBlockIsStoredAndReadFromTheCache) {
  const std::string key = KeyOf(0x51);
  // Block 23 starts at 23 * 131072 = 3014656. The 64-bit factor keeps the product from being
  // computed in int.
  const uint64_t offset = uint64_t{23} * 131072;
  const std::string data = ImageBytes(0x51, 131072);
  const std::string body = PushOf(key, offset, data);
  // 44 bytes of descriptor + 16 of offset and length + 131072 of data.
  ASSERT_EQ(body.size(), 131132u);

  // Built from the same message format as the expected log entry, with the argument types spelled
  // out so that they fit its placeholders.
  const std::string line = Format(
      log::msg::kPeerDataReceived, 0u, static_cast<unsigned long long>(offset), size_t{131072},
      cache::DiskKeyHex(reinterpret_cast<const uint8_t*>(key.data())).c_str());
  // Counted, not searched: a test run again in this process logs the line again.
  const size_t before = Occurrences(TestLogText(), line);
  FakeSession session;
  // Starts at a value that fails the check below, so a callback that never runs cannot pass
  // unnoticed.
  size_t at_answer = before + 1;
  session.on_respond = [&] { at_answer = Occurrences(TestLogText(), line); };
  EXPECT_EQ(Post(body, &session), R"({"code":"0x0","cmd":"post_file_data"})");
  EXPECT_EQ(at_answer, before);
  EXPECT_EQ(Occurrences(TestLogText(), line), before + 1) << line;
  EXPECT_EQ(factory_->provider_count(), 1u);

  // The whole block first, then 5 bytes from position 1000 within it, so that a partial read is
  // served from the pushed copy too.
  EXPECT_EQ(HostRead(factory_, host_, key, offset, 131072), data);
  EXPECT_EQ(HostRead(factory_, host_, key, offset + 1000, 5), data.substr(1000, 5));
  // Correct data alone would not prove a cache hit; the silence of the scripted connection after
  // both reads does.
  EXPECT_TRUE(conn_->Quiet(300ms)) << "the cache asked the server for a pushed block";

  // The read after the refused duplicate shows that the refusal left the stored block in place.
  EXPECT_EQ(Post(body), R"({"code":"0xC0000154","cmd":"post_file_data"})");
  EXPECT_EQ(HostRead(factory_, host_, key, offset, 131072), data);
}

// The descriptor is the body's first d bytes, however long; the block lands
// under exactly the offset given.
TEST_F(PushTest, ALongDescriptorAndAShortBlockAreStored) {
  const std::string key = KeyOf(0x52);
  const std::string data = ImageBytes(0x52, 777);
  const uint64_t offset = uint64_t{5} * 131072;
  // 255 is the longest descriptor a one-byte length can give. The body is 255 + 16 + 777 = 1048
  // bytes, and the offset 5 * 131072 = 655360 is the start of a block that the 777 bytes fill only
  // in part.
  EXPECT_EQ(Post(PushBody(DescriptorBytes(255, key), offset, 777, data)),
            R"({"code":"0x0","cmd":"post_file_data"})");
  EXPECT_EQ(HostRead(factory_, host_, key, offset, 777), data);
  EXPECT_TRUE(conn_->Quiet(300ms));
}

}  // namespace
}  // namespace tarnwick::test
