// The host's HTTP server with curl as the client, in a child process on
// 127.0.0.1: answers and their status, type and body, request bodies up to
// and past the limit (with and without curl's 100-continue), keep-alive,
// raw answers and their completions, and a blocked handler beside others.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/http/http_limits.h"
#include "http/server_fixture.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Runs curl against the fixture's live server and compares what curl reports with the expected
// answer. Fetch has curl append this mark, the status and the content type to the body, then
// splits the output there; tests that need other output options build their own argument lists.
// Tests on blocked handlers share the fixture's probe_: they wait until the handler is known to be
// waiting, make their observation, and then release it. Completions are counted after the server
// has stopped, when no late one can be missed.
constexpr char kMark[] = "\n@@curl@@";

class CurlFixture : public ServerFixture {
 protected:
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }

  // Runs curl with `args`; its standard output in `*out`; its exit status.
  static int Curl(std::vector<std::string> args, std::string* out) {
    // curl's own 30 second limit is shorter than the 40 seconds given to the process, so a stalled
    // transfer ends with curl's exit status and message rather than with the child being cut off.
    args.insert(args.begin(), {"-sS", "--max-time", "30"});
    return RunProgram("curl", args, out, 40s);
  }

  struct Answer {
    unsigned status = 0;
    std::string type;
    std::string body;
  };

  // One request; the answer as curl saw it.
  static bool Fetch(std::vector<std::string> args, Answer* answer) {
    args.insert(args.end(), {"-w", std::string(kMark) + "%{http_code} %{content_type}"});
    std::string out;
    const int status = Curl(args, &out);
    EXPECT_EQ(status, 0) << out;
    // The last mark counts, so a body that happens to contain the same text is still split
    // correctly. For "Not Found\n" followed by the mark and "404 text/plain", the body is the
    // first 10 characters, the status 404 and the type what follows the space.
    const std::size_t mark = out.rfind(kMark);
    if (status != 0 || mark == std::string::npos) return false;
    answer->body = out.substr(0, mark);
    const std::string tail = out.substr(mark + sizeof(kMark) - 1);
    const std::size_t space = tail.find(' ');
    answer->status = static_cast<unsigned>(std::stoul(tail.substr(0, space)));
    answer->type = space == std::string::npos ? "" : tail.substr(space + 1);
    return true;
  }

  // The process id keeps test processes that run at the same time from using each other's files.
  static std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "http_curl_" + std::to_string(::getpid()) + "_" + name;
  }
};

struct AnswerCase {
  const char* label;
  std::vector<std::string> args;  // before the URL
  const char* target;
  unsigned status;
  const char* type;
  const char* body;  // nullptr: not checked
};

// Makes GoogleTest print the label of a failing case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.label; }

class CurlAnswerTest : public CurlFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CurlAnswerTest, CurlSeesTheAnswer) {
  const AnswerCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back(Url(c.target));
  Answer answer;
  ASSERT_TRUE(Fetch(args, &answer));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.type, c.type);
  if (c.body != nullptr) {
    EXPECT_EQ(answer.body, c.body);
  }
}

// The targets are routes of the shared fixture. /echo answers a GET with its verb number and full
// target, query included, but a POST with the posted bytes, status 201 and its own content type,
// so both directions can be checked.
INSTANTIATE_TEST_SUITE_P(
    Requests, CurlAnswerTest,
    ::testing::Values(
        AnswerCase{"UnknownTarget", {}, "/nothing/here", 404, "text/plain", "Not Found\n"},
        AnswerCase{
            "HandlerAnswers", {}, "/echo/x?y=1", 200, "text/plain", "verb=2 target=/echo/x?y=1"},
        AnswerCase{"PostBody",
                   {"--data-binary", "hello body"},
                   "/echo",
                   201,
                   "application/x-echo",
                   "hello body"},
        AnswerCase{"Declined", {}, "/decline", 404, "text/plain", nullptr},
        AnswerCase{"HandledWithoutAnswer", {}, "/silent", 500, "text/plain", nullptr},
        AnswerCase{"HostRoute", {}, "/host/status", 200, "application/json", kStatusBody}),
    [](const auto& info) { return std::string(info.param.label); });

struct LargeBodyCase {
  const char* label;
  std::size_t size;
  bool expect_continue;  // curl's default for large bodies
  unsigned status;
};

std::ostream& operator<<(std::ostream& os, const LargeBodyCase& c) { return os << c.label; }

class CurlBodyTest : public CurlFixture, public ::testing::WithParamInterface<LargeBodyCase> {};

TEST_P(CurlBodyTest, LargeBodiesUpToTheLimitArriveWholeAndLargerAreRefused) {
  const LargeBodyCase& c = GetParam();
  const std::string in = TempPath(std::string(c.label) + ".in");
  const std::string out = TempPath(std::string(c.label) + ".out");
  std::string body(c.size, '\0');
  // i * 13 alone repeats every 256 bytes; the i / 1000 term breaks that up, so a lost or repeated
  // piece shows. Bytes 0 and 1024 would both be 0 without it, and are 0 and 1 with it.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 1000);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before curl opens it.
  std::ofstream(in, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));

  std::vector<std::string> args = {"--data-binary", "@" + in, "-o", out, "-w", "%{http_code}"};
  // A header given to curl with no value is removed, so the body is sent without waiting for a 100
  // answer.
  if (!c.expect_continue) args.insert(args.end(), {"-H", "Expect:"});
  args.push_back(Url("/echo"));
  std::string code;
  // An HTTP error such as 413 still gives exit status 0, because curl runs without its fail
  // option; the body goes to the file and only the code to standard output.
  ASSERT_EQ(Curl(args, &code), 0) << code;
  EXPECT_EQ(code, std::to_string(c.status));
  if (c.status == 201) {
    std::ifstream file(out, std::ios::binary);
    const std::string echoed((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(echoed.size(), body.size());
    // Compared as a plain truth value so that a mismatch does not print both bodies.
    EXPECT_TRUE(echoed == body);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CurlBodyTest,
    ::testing::Values(LargeBodyCase{"NearTheLimit", host::kHttpBodyLimit - 1000, true, 201},
                      LargeBodyCase{"AtTheLimitWithoutContinue", host::kHttpBodyLimit, false, 201},
                      LargeBodyCase{"AboveTheLimit", host::kHttpBodyLimit + 1, true, 413},
                      LargeBodyCase{"AboveTheLimitWithoutContinue", host::kHttpBodyLimit + 1, false,
                                    413}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CurlFixture, TwoRequestsShareOneConnection) {
  std::string out;
  ASSERT_EQ(Curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                  Url("/echo/1"), Url("/nothing")},
                 &out),
            0)
      << out;
  // num_connects is the number of new connections a transfer needed: 1 for the first, 0 for the
  // second, which reused it. The 404 in between did not cost the connection.
  EXPECT_EQ(out, "200 1\n404 0\n");
}

TEST_F(CurlFixture, RawAnswerArrivesUnchangedAndEndsTheConnection) {
  std::string out;
  // -i shows the head as it came; curl ends only when the server closes.
  ASSERT_EQ(Curl({"-i", Url("/raw")}, &out), 0) << out;
  EXPECT_EQ(out, std::string(kRawAnswer, sizeof(kRawAnswer) - 1));
  ExpectRawAnswerCompletedOnce();
}

TEST_F(CurlFixture, RawAnswerToAClientThatGaveUpCompletesOnce) {
  std::string out;
  // curl gives up after a second, while the handler still waits.
  EXPECT_EQ(RunProgram("curl", {"-s", "--max-time", "1", Url("/rawlate")}, &out, 20s), 28);
  // On a busy machine the handler may reach its wait only after curl gave up.
  EXPECT_TRUE(probe_.WaitForWaiting(1, 10s));
  probe_.Release();
  ASSERT_TRUE(probe_.WaitForCompletions(1, 10s));
  server_->Stop();
  EXPECT_EQ(probe_.completion().calls, 1);
}

TEST_F(CurlFixture, ABlockedHandlerDoesNotStallAnotherClient) {
  std::string error;
  auto slow = ChildProcess::Start("curl", {"-sS", "--max-time", "30", Url("/slow")}, &error);
  ASSERT_TRUE(slow) << error;
  slow->CloseStdin();
  // Without this wait the quick request could be answered before the slow one had reached its
  // handler, and the test would prove nothing.
  ASSERT_TRUE(probe_.WaitForWaiting(1, 10s));
  Answer answer;
  ASSERT_TRUE(Fetch({Url("/echo")}, &answer));
  EXPECT_EQ(answer.body, "verb=2 target=/echo");
  // The slow handler is still waiting after the other answer came, so that answer did not depend
  // on its release.
  EXPECT_EQ(probe_.waiting(), 1);
  probe_.Release();
  std::string out;
  ASSERT_TRUE(slow->ReadAll(&out, 20s));
  EXPECT_EQ(out, "slow done");
  int status = -1;
  ASSERT_TRUE(slow->Wait(10s, &status));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarnwick::test
