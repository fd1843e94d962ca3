// The network-namespace café itself: hosts on one bridge with their own
// addresses and ports, nothing made in the test's own namespace, and nothing
// left behind, neither by a café that ends nor by a process that was killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "support/eventually.h"
#include "support/hex_text.h"
#include "support/netns.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::chrono::seconds kLineWait(10);
constexpr char kUdpPort[] = "48715";

// The interfaces of the namespace this test runs in.
std::set<std::string> OwnInterfaces() {
  std::string out;
  EXPECT_EQ(RunProgram("ip", {"-o", "link", "show"}, &out), 0);
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "7: name@peer: <...": the name stands between the first ": " and the
    // next ':' or '@'.
    const size_t start = line.find(": ");
    if (start == std::string::npos) continue;
    const size_t end = line.find_first_of(":@", start + 2);
    names.insert(line.substr(start + 2, end - start - 2));
  }
  return names;
}

// The names `ip netns list` shows for namespaces of process `pid`.
std::vector<std::string> ListedNamespacesOf(pid_t pid) {
  std::string out;
  EXPECT_EQ(RunProgram("ip", {"netns", "list"}, &out), 0);
  const std::string prefix = std::string(NetnsCafe::kPrefix) + std::to_string(pid) + "-";
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

// Whether `pid` is a live process (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::unique_ptr<ChildProcess> StartListener(const NetnsCafe& cafe, size_t host,
                                            std::string* first_line) {
  std::string error;
  auto child = cafe.Run(host, TARNWICK_UDP_PROBE, {"listen", kUdpPort, "1", "10000"}, {}, &error);
  EXPECT_TRUE(child) << error;
  if (child && !child->ReadLine(first_line, kLineWait)) *first_line = "(no line)";
  return child;
}

TEST(NetnsCafeTest, HostsSitOnOneSubnetAndTheTestsOwnNetworkIsUntouched) {
  const std::set<std::string> before = OwnInterfaces();
  NetnsCafe cafe({"pc1", "pc2", "pc3"});
  ASSERT_TRUE(cafe.ok()) << cafe.error();
  ASSERT_EQ(cafe.size(), 3u);

  const std::string network = cafe.subnet().substr(0, cafe.subnet().rfind(".0/24") + 1);
  ASSERT_EQ(cafe.subnet(), network + "0/24");
  std::set<std::string> addresses;
  for (size_t i = 0; i < cafe.size(); ++i) {
    const NetnsHost& host = cafe.host(i);
    EXPECT_EQ(cafe.Find(host.name), i);
    EXPECT_EQ(host.address.rfind(network, 0), 0u) << host.address;
    addresses.insert(host.address);
    // Seen from inside: loopback and the one link, both up, with the address
    // on the link.
    std::string out;
    ASSERT_EQ(cafe.RunToEnd(i, "ip", {"-o", "-4", "addr", "show", "up"}, &out), 0);
    EXPECT_THAT(out, HasSubstr("lo    inet 127.0.0.1/8"));
    EXPECT_THAT(out,
                HasSubstr(std::string(NetnsCafe::kInterface) + "    inet " + host.address + "/24"));
  }
  EXPECT_EQ(addresses.size(), 3u);
  EXPECT_EQ(cafe.Find("pc9"), cafe.size());
  // Every host's link is a port of the switch's bridge.
  std::string ports;
  ASSERT_EQ(
      RunProgram("ip", {"-n", cafe.switch_netns(), "-o", "link", "show", "master", "br0"}, &ports),
      0);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), '\n'), 3) << ports;
  EXPECT_EQ(OwnInterfaces(), before);
}

TEST(NetnsCafeTest, DatagramsCrossTheBridgeAndEveryHostHasItsOwnPorts) {
  NetnsCafe cafe({"pc1", "pc2", "pc3"});
  ASSERT_TRUE(cafe.ok()) << cafe.error();

  // Both bind the same port: each namespace has ports of its own.
  std::string line2, line3, again;
  auto listener2 = StartListener(cafe, 1, &line2);
  auto listener3 = StartListener(cafe, 2, &line3);
  ASSERT_EQ(line2, std::string("bound ") + kUdpPort);
  ASSERT_EQ(line3, std::string("bound ") + kUdpPort);
  // Inside one namespace the port is taken.
  auto second_in_pc2 = StartListener(cafe, 1, &again);
  EXPECT_THAT(again, HasSubstr("bind-failed"));

  const std::string to_pc2("disc\x01\x02\x03\x00\x00\x05", 10);
  const std::string to_pc3 = std::string("pull") + std::string(40, '\x7f');
  for (const auto& [host, bytes] : {std::pair{size_t{1}, to_pc2}, std::pair{size_t{2}, to_pc3}}) {
    std::string out;
    EXPECT_EQ(cafe.RunToEnd(0, TARNWICK_UDP_PROBE,
                            {"send", cafe.host(host).address, kUdpPort, Hex(bytes)}, &out),
              0);
  }
  // Each one got its own datagram, from pc1's address.
  const std::string from = "from " + cafe.host(0).address + ":";
  for (const auto& [listener, bytes] :
       {std::pair{listener2.get(), to_pc2}, std::pair{listener3.get(), to_pc3}}) {
    std::string line;
    ASSERT_TRUE(listener->ReadLine(&line, kLineWait));
    EXPECT_EQ(line.rfind(from, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.find(' ', from.size()) + 1), Hex(bytes));
    int status = -1;
    EXPECT_TRUE(listener->Wait(kLineWait, &status));
    EXPECT_EQ(status, 0);
  }
}

TEST(NetnsCafeTest, TheEndKillsWhatRunsAndRemovesEveryNamespace) {
  std::unique_ptr<ChildProcess> sleeper;
  {
    NetnsCafe cafe({"pc1", "pc2"});
    ASSERT_TRUE(cafe.ok()) << cafe.error();
    EXPECT_THAT(ListedNamespacesOf(getpid()), SizeIs(3));
    ChildProcess::Options options;
    options.stderr_path = "/dev/null";
    std::string error;
    sleeper = cafe.Run(1, "sleep", {"60"}, options, &error);
    ASSERT_TRUE(sleeper) << error;
    ASSERT_TRUE(Eventually([&] { return NetnsCafe::Pids(cafe.host(1).netns).size() == 1; }));
  }
  EXPECT_THAT(ListedNamespacesOf(getpid()), IsEmpty());
  int status = -1;
  ASSERT_TRUE(sleeper->Wait(kLineWait, &status));
  EXPECT_EQ(status, 128 + SIGKILL);
}

// A forked copy of this test process that makes a café of one host, starts
// a program there and waits, until it is killed (as ctest kills a test that
// hangs). The destructor kills it on any early return.
class Victim {
 public:
  // The pid of the program it started in its café; 0 when it could not.
  pid_t Start() {
    int report[2];
    int hold[2];
    if (pipe(report) != 0) return 0;
    if (pipe(hold) != 0) {
      close(report[0]);
      close(report[1]);
      return 0;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(hold[1]);
      NetnsCafe cafe({"pc1"});
      pid_t program = 0;
      std::string error;
      if (cafe.ok()) {
        // Not the test's standard error: an orphan that holds it would keep
        // whoever reads the test's output waiting.
        ChildProcess::Options options;
        options.stderr_path = "/dev/null";
        auto child = cafe.Run(0, "sleep", {"60"}, options, &error);
        if (child) program = child.release()->pid();
      }
      if (write(report[1], &program, sizeof(program)) != sizeof(program)) _exit(2);
      char ignored;
      while (read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      _exit(1);
    }
    close(report[1]);
    close(hold[0]);
    hold_ = hold[1];
    pid_t program = 0;
    pollfd p{report[0], POLLIN, 0};
    if (pid_ < 0 || poll(&p, 1, 20000) != 1 ||
        read(report[0], &program, sizeof(program)) != static_cast<ssize_t>(sizeof(program))) {
      program = 0;
    }
    close(report[0]);
    return program;
  }

  // SIGKILL; true when it ended by that signal.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  pid_t pid() const { return pid_; }

  ~Victim() {
    Kill();
    if (hold_ >= 0) close(hold_);
  }

 private:
  pid_t pid_ = 0;
  int hold_ = -1;
};

TEST(NetnsCafeTest, ANewCafeRemovesWhatAKilledProcessLeft) {
  Victim victim;
  const pid_t program = victim.Start();
  ASSERT_GT(program, 0);
  const pid_t victim_pid = victim.pid();
  const std::vector<std::string> left = NetnsCafe::NamespacesOf(victim_pid);
  ASSERT_THAT(left, SizeIs(2));
  const std::string& pc1 = left[0];
  ASSERT_THAT(pc1, ::testing::EndsWith("-pc1"));
  ASSERT_TRUE(Eventually([&] { return NetnsCafe::Pids(pc1).size() == 1; })) << pc1;

  // While it runs, another café leaves its namespaces alone.
  {
    NetnsCafe other({"pc1"});
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_THAT(ListedNamespacesOf(victim_pid), SizeIs(2));
  }

  ASSERT_TRUE(victim.Kill());
  // Its program lives on in the café's namespace...
  EXPECT_TRUE(Alive(program));

  // ...until the next café of any test process clears up.
  NetnsCafe next({"pc1"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_THAT(ListedNamespacesOf(victim_pid), IsEmpty());
  EXPECT_TRUE(Eventually([&] { return !Alive(program); }));
}

class NetnsCafeBadHostsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NetnsCafeBadHostsTest, AreRefusedWithAReasonAndMakeNothing) {
  NetnsCafe cafe(GetParam());
  EXPECT_FALSE(cafe.ok());
  EXPECT_FALSE(cafe.error().empty());
  EXPECT_THAT(NetnsCafe::NamespacesOf(getpid()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, NetnsCafeBadHostsTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"pc1", "pc1"},
                      std::vector<std::string>{"PC1"}, std::vector<std::string>{"sw"},
                      std::vector<std::string>{"pc-1"}, std::vector<std::string>{""},
                      std::vector<std::string>{"averylongpc"}));

}  // namespace
}  // namespace tarnwick::test
