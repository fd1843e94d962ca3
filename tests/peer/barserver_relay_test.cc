// The barserver relay against a server of the test on 127.0.0.1: what the
// server receives, the answer handed to the host byte for byte (read after
// the relay has returned, through the pointer SendRaw was given), the error
// answers, the time limits (short ones) and the cap on relays in flight, and
// the completion's log line.
#include "peer/barserver_relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/messages.h"
#include "peer/endpoint_fakes.h"
#include "peer/json_text.h"
#include "platform/clock.h"
#include "platform/text_encoding.h"
#include "support/image_bytes.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kFailedPrefix[] = R"({"code":"0x80070001","msg":"web access is failed:)";

tcp::endpoint Loopback(uint16_t port) {
  return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    session_.request = &request_;
  }

  // The relay runs on a thread of its own, as on a host's handler thread.
  std::future<Status> Forward(const tcp::endpoint& to,
                              const peer::RelayLimits& limits = peer::RelayLimits()) {
    relay_ = std::make_unique<peer::BarserverRelay>(to, *TestLogger(), limits);
    return std::async(std::launch::async,
                      [this] { return peer::ForwardBarserver(*relay_, &session_, &request_); });
  }
  std::future<bool> Handle(const tcp::endpoint& to, const std::string& target) {
    request_.target = target;
    relay_ = std::make_unique<peer::BarserverRelay>(to, *TestLogger());
    return std::async(std::launch::async, [this, target] {
      return peer::HandleBarserver(*relay_, &session_, target.data(), target.size());
    });
  }

  // Accepts the relay's connection and reads its request head.
  std::unique_ptr<ScriptConnection> AcceptRequest(std::string* head) {
    auto conn = server_.Accept();
    EXPECT_NE(conn, nullptr);
    if (conn != nullptr) {
      EXPECT_TRUE(conn->ReadUpgrade(head));
    }
    return conn;
  }

  template <typename T>
  static T Finish(std::future<T>& result) {
    EXPECT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
    return result.get();
  }

  ScriptServer server_;
  FakeSession session_;
  FakeRequest request_;
  std::unique_ptr<peer::BarserverRelay> relay_;
};

TEST_F(RelayTest, TheServerSeesTheRequestWithoutThePrefixAndTheClientItsAnswer) {
  request_.method = "POST";
  request_.body = "abc";
  request_.headers.emplace_back("Content-Length", "3");
  request_.headers.emplace_back("Connection", "keep-alive");
  auto handled = Handle(Loopback(server_.port()), "/barserver/api/x?y=1");

  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  EXPECT_THAT(head, StartsWith("POST /api/x?y=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: Close\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("keep-alive")));
  std::string body;
  ASSERT_TRUE(conn->ReadExactly(3, &body));
  EXPECT_EQ(body, "abc");

  const std::string answer =
      "HTTP/1.1 201 Created\r\nX-Odd:  spaced \r\nContent-Length: 7\r\n\r\nA\0B\r\n\r\n"s;
  ASSERT_EQ(answer.size(), 67u);
  ASSERT_TRUE(conn->Write(answer));
  conn->Close();
  EXPECT_TRUE(Finish(handled));
  EXPECT_EQ(session_.raw_sends, 1);
  EXPECT_EQ(session_.raw_text(), answer);
  EXPECT_EQ(session_.responses, 0);
  EXPECT_EQ(request_.releases, 1);
}

struct CutCase {
  const char* name;
  std::string target;
  std::string sent;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TargetCutTest : public RelayTest, public ::testing::WithParamInterface<CutCase> {};

// The handler always answers and releases; here the server is away.
TEST_P(TargetCutTest, CutsTenCharacters) {
  auto handled = Handle(Loopback(ClosedLoopbackPort()), GetParam().target);
  EXPECT_TRUE(Finish(handled));
  EXPECT_EQ(request_.target, GetParam().sent);
  EXPECT_EQ(request_.releases, 1);
  EXPECT_EQ(session_.responses, 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetCutTest,
                         ::testing::Values(CutCase{"Path", "/barserver/a/b?c", "/a/b?c"},
                                           CutCase{"Query", "/barserver?q=1", "?q=1"},
                                           CutCase{"NameAlone", "/barserver", ""},
                                           CutCase{"Shorter", "/bar", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, SeveralMebibytesArriveWhole) {
  auto relayed = Forward(Loopback(server_.port()));
  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 6291456\r\n\r\n" + ImageBytes(77, 6291456);
  ASSERT_TRUE(conn->Write(answer));
  conn->Close();
  EXPECT_EQ(Finish(relayed), kStatusSuccess);
  ASSERT_EQ(session_.raw_length, answer.size());
  EXPECT_TRUE(session_.raw_text() == answer);
}

// Within its limits the relay waits for the server to close.
TEST_F(RelayTest, AServerThatKeepsTheConnectionHoldsTheRelay) {
  auto relayed = Forward(Loopback(server_.port()));
  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  const std::string first = "HTTP/1.1 200 OK\r\n\r\npart one,";
  ASSERT_TRUE(conn->Write(first));
  EXPECT_EQ(relayed.wait_for(500ms), std::future_status::timeout);
  ASSERT_TRUE(conn->Write(" part two"));
  EXPECT_EQ(relayed.wait_for(300ms), std::future_status::timeout);
  conn->Close();
  EXPECT_EQ(Finish(relayed), kStatusSuccess);
  EXPECT_EQ(session_.raw_text(), first + " part two");
}

std::string FailureAnswer(const std::string& text) {
  return kFailedPrefix + peer::JsonEscape(platform::AnsiToUtf8(text)) + "\"}";
}

std::string Message(boost::system::error_code error) { return error.message(); }

TEST_F(RelayTest, ARefusedConnectionIsAnsweredWithTheConnectError) {
  auto relayed = Forward(Loopback(ClosedLoopbackPort()));
  EXPECT_EQ(Finish(relayed), kHresultUnexpected);
  EXPECT_EQ(session_.raw_sends, 0);
  EXPECT_EQ(session_.responses, 1);
  EXPECT_EQ(session_.status, 200u);
  EXPECT_EQ(session_.type, kJson);
  EXPECT_EQ(session_.answer,
            FailureAnswer("connect: " + Message(boost::asio::error::connection_refused)));
}

TEST_F(RelayTest, AServerThatClosesInTheHeadGivesTheReadUntilError) {
  auto relayed = Forward(Loopback(server_.port()));
  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Write("HTTP/1.1 200 OK\r\nContent-"));
  conn->Close();
  EXPECT_EQ(Finish(relayed), kHresultUnexpected);
  EXPECT_EQ(session_.raw_sends, 0);
  EXPECT_EQ(session_.answer, FailureAnswer("read_until: " + Message(boost::asio::error::eof)));
}

// A reset after the head fails the relay with the system's message alone.
TEST_F(RelayTest, AResetAfterTheHeadGivesTheMessageAlone) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, Loopback(0));
  auto relayed = Forward(acceptor.local_endpoint());
  tcp::socket socket(io);
  bool accepted = false;
  acceptor.async_accept(socket, [&](boost::system::error_code error) { accepted = !error; });
  io.run_for(kFactoryWait);
  ASSERT_TRUE(accepted);
  std::string head;
  bool read = false;
  boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n",
                                [&](boost::system::error_code error, size_t) { read = !error; });
  io.restart();
  io.run_for(kFactoryWait);
  ASSERT_TRUE(read);
  boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\nbody")));
  // Give the relay the head before the reset, which may drop unread bytes.
  std::this_thread::sleep_for(300ms);
  socket.set_option(boost::asio::socket_base::linger(true, 0));
  socket.close();
  EXPECT_EQ(Finish(relayed), kHresultUnexpected);
  EXPECT_EQ(session_.raw_sends, 0);
  EXPECT_EQ(session_.answer, FailureAnswer(Message(boost::asio::error::connection_reset)));
}

// Where a server leaves a relay waiting, and which limit ends it.
enum class Stall {
  kConnect,   // the connection is never accepted
  kWrite,     // accepted, but the request is never read
  kNoAnswer,  // the request is read, nothing comes back
  kHalfHead,  // the answer stops in its head
  kHalfBody,  // the head whole, then half the body
  kTrickle,   // a byte now and then, each before the idle limit
};

struct TimeoutCase {
  const char* name;
  Stall stall;
  peer::RelayLimits limits;
  std::chrono::milliseconds expected;  // the limit that ends the relay
  const char* step;                    // of the failure text; empty: the message alone
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class RelayTimeoutTest : public RelayTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Nothing has reached the client before the end, so every expiry gives the
// failure answer; what came of the answer is not passed on. The relay
// closes its connection and does not end before the limit.
TEST_P(RelayTimeoutTest, EndsWithTheFailureAnswerAtItsLimit) {
  const TimeoutCase& c = GetParam();
  // Connects to a server whose only queue place is taken hang unanswered.
  ScriptServer full(0, 0);
  ASSERT_TRUE(full.ok());
  boost::asio::io_context io;
  tcp::socket waiting(io);
  if (c.stall == Stall::kConnect) {
    boost::system::error_code error;
    waiting.connect(Loopback(full.port()), error);
    ASSERT_FALSE(error) << error.message();
  }
  if (c.stall == Stall::kWrite) request_.body = std::string(32u << 20, 'w');

  const auto started = std::chrono::steady_clock::now();
  auto relayed = Forward(Loopback(c.stall == Stall::kConnect ? full.port() : server_.port()),
                         c.limits);
  std::unique_ptr<ScriptConnection> conn;
  if (c.stall != Stall::kConnect) {
    conn = server_.Accept();
    ASSERT_NE(conn, nullptr);
    std::string head;
    if (c.stall != Stall::kWrite) {
      ASSERT_TRUE(conn->ReadUpgrade(&head));
    }
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  switch (c.stall) {
    case Stall::kHalfHead:
      ASSERT_TRUE(conn->Write(head.substr(0, 20)));
      break;
    case Stall::kHalfBody:
      ASSERT_TRUE(conn->Write(head + "12345"));
      break;
    case Stall::kTrickle:
      ASSERT_TRUE(conn->Write(head));
      // Bounded: the whole limit ends the relay long before this runs out.
      for (int i = 0; i < 2000 && relayed.wait_for(20ms) == std::future_status::timeout; ++i) {
        if (!conn->Write("x")) break;
      }
      break;
    default:
      break;
  }
  EXPECT_EQ(Finish(relayed), kHresultUnexpected);
  EXPECT_GE(std::chrono::steady_clock::now() - started, c.expected);
  const std::string timed_out = Message(boost::asio::error::timed_out);
  EXPECT_EQ(session_.answer, FailureAnswer(*c.step != '\0' ? c.step + ": "s + timed_out : timed_out));
  EXPECT_EQ(session_.responses, 1);
  EXPECT_EQ(session_.raw_sends, 0);
  if (conn != nullptr) {
    EXPECT_TRUE(conn->WaitClosed()) << "the relay kept its connection";
  }
}

using peer::RelayLimits;
constexpr auto kShort = 400ms;
constexpr auto kLong = 60s;

INSTANTIATE_TEST_SUITE_P(
    Stalls, RelayTimeoutTest,
    ::testing::Values(
        TimeoutCase{"Connect", Stall::kConnect, RelayLimits{kShort, kLong, kLong}, kShort,
                    "connect"},
        TimeoutCase{"Write", Stall::kWrite, RelayLimits{kLong, kShort, kLong}, kShort, "write"},
        TimeoutCase{"NoAnswer", Stall::kNoAnswer, RelayLimits{kLong, kShort, kLong}, kShort,
                    "read_until"},
        TimeoutCase{"HalfHead", Stall::kHalfHead, RelayLimits{kLong, kShort, kLong}, kShort,
                    "read_until"},
        TimeoutCase{"HalfBody", Stall::kHalfBody, RelayLimits{kLong, kShort, kLong}, kShort, ""},
        // Each byte comes well within the idle limit; the whole one ends it.
        TimeoutCase{"Trickle", Stall::kTrickle, RelayLimits{kLong, 3s, 1s}, 1s, ""},
        // The whole limit also cuts a step short.
        TimeoutCase{"WholeCutsTheConnect", Stall::kConnect, RelayLimits{kLong, kLong, kShort},
                    kShort, "connect"},
        TimeoutCase{"WholeCutsTheWait", Stall::kNoAnswer, RelayLimits{kLong, kLong, kShort},
                    kShort, "read_until"}),
    [](const auto& info) { return std::string(info.param.name); });

// One relay's call, with a session and request of its own.
struct RelayCall {
  FakeSession session;
  FakeRequest request;
  std::future<Status> result;

  void Start(peer::BarserverRelay& relay) {
    session.request = &request;
    result = std::async(std::launch::async,
                        [this, &relay] { return peer::ForwardBarserver(relay, &session, &request); });
  }
};

const std::string kBusyAnswer = FailureAnswer("relay: too many relays in flight");

// Over the cap a relay is answered at once, without a connection; every
// relay gives its place back as it ends, whether it failed or not.
TEST_F(RelayTest, RelaysOverTheCapAreAnsweredAtOnce) {
  peer::BarserverRelay relay(Loopback(server_.port()), *TestLogger(), peer::RelayLimits(), 2);
  RelayCall held[2];
  std::unique_ptr<ScriptConnection> conns[2];
  for (int i = 0; i < 2; ++i) {
    held[i].Start(relay);
    std::string head;
    conns[i] = AcceptRequest(&head);
    ASSERT_NE(conns[i], nullptr);
  }
  EXPECT_EQ(relay.in_flight(), 2u);

  RelayCall over;
  over.session.request = &over.request;
  EXPECT_EQ(peer::ForwardBarserver(relay, &over.session, &over.request), kHresultUnexpected);
  EXPECT_EQ(over.session.answer, kBusyAnswer);
  EXPECT_EQ(over.session.type, kJson);
  EXPECT_EQ(over.session.raw_sends, 0);
  EXPECT_EQ(server_.Accept(300ms), nullptr) << "a relay over the cap connected";

  // One ends with an answer, one with a failure: both places come back.
  ASSERT_TRUE(conns[0]->Write("HTTP/1.1 200 OK\r\n\r\nfirst"));
  conns[0]->Close();
  EXPECT_EQ(Finish(held[0].result), kStatusSuccess);
  EXPECT_EQ(relay.in_flight(), 1u);
  conns[1]->Close();
  EXPECT_EQ(Finish(held[1].result), kHresultUnexpected);
  EXPECT_EQ(relay.in_flight(), 0u);

  RelayCall again;
  again.Start(relay);
  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Write("HTTP/1.1 200 OK\r\n\r\nagain"));
  conn->Close();
  EXPECT_EQ(Finish(again.result), kStatusSuccess);
  EXPECT_EQ(again.session.raw_text(), "HTTP/1.1 200 OK\r\n\r\nagain");
}

// The host sends the bytes later and reports a failure: one line at level
// 5 with the label (each summary piece cut to 30 bytes); success logs
// nothing. The bytes stay valid as long as the completion.
TEST_F(RelayTest, TheCompletionOwnsTheAnswerAndLogsAFailedSend) {
  const std::string unique = "/api/" + std::to_string(platform::TickCount64()) + "/";
  request_.summary = {"GET ", unique + std::string(60, 'q'), "!"};
  auto relayed = Forward(Loopback(server_.port()));
  std::string head;
  auto conn = AcceptRequest(&head);
  ASSERT_NE(conn, nullptr);
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + ImageBytes(5, 5000);
  ASSERT_TRUE(conn->Write(answer));
  conn->Close();
  ASSERT_EQ(Finish(relayed), kStatusSuccess);

  SendCompletion completion = session_.completion;
  session_.completion = nullptr;  // the host's copy goes; this one keeps the bytes
  EXPECT_EQ(session_.raw_text(), answer);
  const std::string label = "GET " + (unique + std::string(60, 'q')).substr(0, 30) + "!";
  const std::string line = Format(log::msg::kForwardReplyFailed, 1, answer.size(), label.c_str(),
                                  10054, "reset by the client");
  EXPECT_FALSE(completion(0, "", answer.size()));
  EXPECT_EQ(TestLogText().find(label), std::string::npos);
  EXPECT_FALSE(completion(10054, "reset by the client", answer.size()));
  EXPECT_NE(TestLogText().find(line), std::string::npos) << line;
  completion = nullptr;
}

// The handler the started object registered relays to its configured
// server (whose first connection is the object's tunnel).
class ObjectRelayTest : public ScriptedFactoryTest {
 protected:
  void SetUp() override {
    ScriptedFactoryTest::SetUp();
    session_.request = &request_;
  }

  // Calls the host's copy of the handler for `target` on a thread of its
  // own, and accepts the relay's connection, whose request head goes to
  // *head.
  std::unique_ptr<ScriptConnection> Relay(const std::string& target, http_verb verb,
                                          std::string* head) {
    target_ = target;
    request_.target = target;
    handler_ = host_.http_handlers().Find(target_.data(), target_.size());
    EXPECT_TRUE(handler_);
    handled_ = std::async(std::launch::async, [this, verb] {
      return handler_(&session_, verb, target_.data(), target_.size());
    });
    auto conn = server_.Accept();
    if (conn != nullptr && !conn->ReadUpgrade(head)) return nullptr;
    return conn;
  }

  FakeRequest request_;
  FakeSession session_;
  std::string target_;
  HttpHandler handler_;
  std::future<bool> handled_;
};

TEST_F(ObjectRelayTest, TheRegisteredHandlerRelaysToTheConfiguredServer) {
  std::string head;
  auto conn = Relay("/barserver/api/echo?n=1", http_verb::delete_, &head);
  ASSERT_NE(conn, nullptr);
  EXPECT_THAT(head, StartsWith("GET /api/echo?n=1 HTTP/1.1\r\n"));
  ASSERT_TRUE(conn->Write("HTTP/1.1 200 OK\r\n\r\nfine"));
  conn->Close();
  ASSERT_EQ(handled_.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_TRUE(handled_.get());
  EXPECT_EQ(session_.raw_text(), "HTTP/1.1 200 OK\r\n\r\nfine");
  EXPECT_EQ(request_.releases, 1);
}

// A teardown while a relay is held open by its server ends at once; the
// relay finishes on its own copies when the server answers.
TEST_F(ObjectRelayTest, ATeardownDoesNotWaitForARelayUnderWay) {
  std::string head;
  auto conn = Relay("/barserver/api/slow", http_verb::get, &head);
  ASSERT_NE(conn, nullptr);

  entry::CDataFactory* factory = std::exchange(factory_, nullptr);
  auto destroyed = std::async(std::launch::async, [factory] { entry::CDataFactory::Destroy(factory); });
  EXPECT_EQ(destroyed.wait_for(kFactoryWait), std::future_status::ready)
      << "the teardown waited for the relay";
  EXPECT_EQ(handled_.wait_for(0ms), std::future_status::timeout);
  // The handler copy the host keeps no longer reaches the object.
  EXPECT_FALSE(handler_(&session_, http_verb::get, target_.data(), target_.size()));

  ASSERT_TRUE(conn->Write("HTTP/1.1 200 OK\r\n\r\nlate"));
  conn->Close();
  ASSERT_EQ(handled_.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_TRUE(handled_.get());
  EXPECT_EQ(session_.raw_text(), "HTTP/1.1 200 OK\r\n\r\nlate");
  destroyed.wait();
}

// Each kind of caller has a cap of its own: with the HTTP handler's cap
// held, another handler call gets the failure answer at once but command
// 258 still relays; with command 258's cap held as well, a further command
// 258 is refused, and a handler call relays again once one of its places
// is free.
TEST_F(ObjectRelayTest, TheHandlerAndCommand258EachHaveTheirOwnCap) {
  const std::string target = "/barserver/api/held";
  HttpHandler handler = host_.http_handlers().Find(target.data(), target.size());
  ASSERT_TRUE(handler);
  struct Held {
    FakeSession session;
    FakeRequest request;
    BarserverRelayInput input{};
    PluginCallbackParam param{};
    std::future<bool> handled;
    std::future<Status> called;
    std::unique_ptr<ScriptConnection> conn;
  };
  std::vector<std::unique_ptr<Held>> held;
  auto accepted = [this](Held* call) {
    call->conn = server_.Accept();
    if (call->conn == nullptr) return false;
    std::string head;
    // Read first: a close with the request unread would reset the connection.
    return call->conn->ReadUpgrade(&head);
  };
  auto start_handler = [&] {
    auto call = std::make_unique<Held>();
    call->session.request = &call->request;
    call->handled = std::async(std::launch::async, [&handler, &target, call = call.get()] {
      return handler(&call->session, http_verb::get, target.data(), target.size());
    });
    return call;
  };
  auto start_command = [&] {
    auto call = std::make_unique<Held>();
    call->input = BarserverRelayInput{&call->session, &call->request};
    call->param.command = kCommandBarserverRelay;
    call->param.input = &call->input;
    call->param.input_length = sizeof call->input;
    call->called = std::async(std::launch::async, [this, call = call.get()] {
      return Call(&call->param, nullptr);
    });
    return call;
  };
  const std::string busy = FailureAnswer("relay: too many relays in flight");

  for (std::size_t i = 0; i < peer::kRelaysInFlight; ++i) {
    held.push_back(start_handler());
    ASSERT_TRUE(accepted(held.back().get()));
  }
  FakeRequest over_request;
  FakeSession over_session;
  over_session.request = &over_request;
  EXPECT_TRUE(handler(&over_session, http_verb::get, target.data(), target.size()));
  EXPECT_EQ(over_session.answer, busy);
  EXPECT_EQ(over_request.releases, 1);

  std::vector<std::unique_ptr<Held>> commands;
  for (std::size_t i = 0; i < peer::kCallbackRelaysInFlight; ++i) {
    commands.push_back(start_command());
    ASSERT_TRUE(accepted(commands.back().get())) << "command 258 waited for the handler's cap";
  }
  auto over_command = start_command();
  ASSERT_EQ(over_command->called.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(over_command->called.get(), kHresultUnexpected);
  EXPECT_EQ(over_command->session.answer, busy);
  EXPECT_EQ(server_.Accept(300ms), nullptr) << "a relay over the cap connected";

  ASSERT_TRUE(held[0]->conn->Write("HTTP/1.1 200 OK\r\n\r\nfreed"));
  held[0]->conn->Close();
  ASSERT_EQ(held[0]->handled.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(held[0]->session.raw_text(), "HTTP/1.1 200 OK\r\n\r\nfreed");
  held[0] = start_handler();
  ASSERT_TRUE(accepted(held[0].get())) << "the handler waited for command 258's cap";

  for (auto& call : held) {
    call->conn->Close();
    EXPECT_EQ(call->handled.wait_for(kFactoryWait), std::future_status::ready);
  }
  ASSERT_TRUE(commands[0]->conn->Write("HTTP/1.1 204 No Content\r\n\r\n"));
  for (auto& call : commands) {
    call->conn->Close();
    ASSERT_EQ(call->called.wait_for(kFactoryWait), std::future_status::ready);
  }
  EXPECT_EQ(commands[0]->called.get(), kStatusSuccess);
  EXPECT_EQ(commands[0]->session.raw_text(), "HTTP/1.1 204 No Content\r\n\r\n");
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, EscapesWhatJsonRequires) {
  EXPECT_EQ(peer::JsonEscape(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscapeTest,
    ::testing::Values(EscapeCase{"Plain", "Connection refused", "Connection refused"},
                      EscapeCase{"Quote", "say \"no\"", "say \\\"no\\\""},
                      EscapeCase{"Backslash", "C:\\x", "C:\\\\x"},
                      EscapeCase{"Controls", std::string("a\r\n\t\0\x1f", 6),
                                 "a\\u000D\\u000A\\u0009\\u0000\\u001F"},
                      EscapeCase{"HighBytesPass", "\xe8\xbf\x9e\x7f", "\xe8\xbf\x9e\x7f"},
                      EscapeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ASCII is the same text in every code page.
TEST(AnsiToUtf8Test, KeepsAsciiText) {
  EXPECT_EQ(platform::AnsiToUtf8(""), "");
  EXPECT_EQ(platform::AnsiToUtf8("No connection could be made: 10061"),
            "No connection could be made: 10061");
}

}  // namespace
}  // namespace tarnwick::test
