// Hostile peers against one PC of a café: from a PC the test controls
// (hostile_probe), floods of pull messages, junk pushes for more keys and
// bytes than the cache holds, bodies of wrong lengths, oversized heads and
// bodies, and connections that send a byte a second. Through each the
// victim's host stays up with its resident memory within the cache's
// capacity and a margin, a PC beside it reads the victim's disk byte for
// byte, nothing is pushed to loopback or outside the café, and the host's
// descriptors come back to what they were.
//
// TARNWICK_HOSTILE_SECONDS lengthens the timed attacks; when
// TARNWICK_HOSTILE_REPORT names a file, the figures of every attack are
// written there as one JSON object.
#include <dirent.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/http/http_limits.h"
#include "host/nbd/nbd_limits.h"
#include "host/program/pull_message.h"
#include "netns/host_cafe.h"
#include "peer/peer_options.h"
#include "peer/pushed_providers.h"
#include "support/hex_text.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uint64_t kBlock = 131072;
constexpr uint64_t kMiB = 1 << 20;
// CacheSize=1: one GiB of blocks; the host may hold 5 % more and 64 MiB.
constexpr uint64_t kCapacity = uint64_t{1} << 30;
// The plug-in's 16 MiB digest budget is its own, beside the cache.
constexpr uint64_t kMemoryBound = kCapacity + kCapacity / 20 + 64 * kMiB + peer::kDigestBudgetBytes;
// Under AddressSanitizer the host's resident memory also holds the
// sanitizer's own: a shadow byte for every 8 bytes, redzones around the
// blocks and a quarantine of freed memory (kept small for the host, see
// SetUp). Only that is added to the bound.
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_HOSTILE_ASAN 1
#endif
#endif
#ifdef TARNWICK_HOSTILE_ASAN
constexpr uint64_t kQuarantineMiB = 32;
constexpr uint64_t kBound =
    kMemoryBound + kMemoryBound / 8 + kMemoryBound / 20 + kQuarantineMiB * kMiB;
#else
constexpr uint64_t kBound = kMemoryBound;
#endif
constexpr uint64_t kDiskBlocks = 128;  // 16 MiB
// Outside the café's subnet: the attacker's second address.
constexpr char kOutside[] = "198.51.100.7";
constexpr char kOutsideNet[] = "198.51.100.0/24";
constexpr char kPeerPort[] = "48715";
constexpr size_t kVictim = 1, kAttacker = 2, kReader = 3;

// How long the timed attacks last: TARNWICK_HOSTILE_SECONDS, else `fallback`.
std::chrono::seconds AttackSeconds(std::chrono::seconds fallback) {
  const char* text = std::getenv("TARNWICK_HOSTILE_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return seconds > 0 ? std::chrono::seconds(std::min(seconds, 600L)) : fallback;
}

// The figures of every attack, for TARNWICK_HOSTILE_REPORT.
std::mutex report_mutex;
json report = json::object();

class ReportWriter : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* path = std::getenv("TARNWICK_HOSTILE_REPORT");
    if (path == nullptr || *path == '\0') return;
    std::lock_guard<std::mutex> lock(report_mutex);
    std::ofstream(path) << report.dump(2) << "\n";
  }
};
const auto* const report_writer = ::testing::AddGlobalTestEnvironment(new ReportWriter);

uint64_t StatusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

size_t DescriptorCount(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The TCP connections that process `pid` holds open to `address`:`port`:
// its socket descriptors, found in its namespace's table of connections.
size_t ConnectionsTo(pid_t pid, uint32_t address, uint16_t port) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  DIR* dir = opendir((base + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    char target[64];
    const ssize_t n =
        readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 9 && std::string_view(target, 8) == "socket:[") {
      inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
    }
  }
  closedir(dir);
  // The table shows the address's bytes as one number of this machine's
  // (little-endian) order, the port as a number.
  char remote[16];
  std::snprintf(remote, sizeof(remote), "%08X:%04X", __builtin_bswap32(address), port);
  std::ifstream in(base + "/net/tcp");
  size_t count = 0;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, far, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> far >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    count += far == remote && inodes.count(inode) != 0;
  }
  return count;
}

// Samples a process's descriptors, and optionally its connections to one
// address and port, every 20 ms while it lives; its peak resident memory is
// the kernel's own (VmHWM).
class Sampler {
 public:
  explicit Sampler(pid_t pid, uint32_t address = 0, uint16_t port = 0)
      : pid_(pid), address_(address), port_(port), thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t peak_descriptors() const { return peak_fds_; }
  size_t peak_connections() const { return peak_connections_; }
  uint64_t peak_bytes() const { return StatusKilobytes(pid_, "VmHWM") * 1024; }

 private:
  void Run() {
    while (!stop_) {
      peak_fds_ = std::max(peak_fds_.load(), DescriptorCount(pid_));
      if (port_ != 0) {
        peak_connections_ =
            std::max(peak_connections_.load(), ConnectionsTo(pid_, address_, port_));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const pid_t pid_;
  const uint32_t address_;
  const uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_fds_{0};
  std::atomic<size_t> peak_connections_{0};
  std::thread thread_;
};

uint32_t AddressNumber(const std::string& dotted) {
  uint32_t number = 0;
  std::istringstream in(dotted);
  for (std::string part; std::getline(in, part, '.');) number = number << 8 | std::stoul(part);
  return number;
}

uint8_t LastPart(const std::string& address) {
  return static_cast<uint8_t>(std::stoul(address.substr(address.rfind('.') + 1)));
}

// "key value key value ..." as printed by hostile_probe, as numbers.
std::map<std::string, uint64_t> Fields(const std::string& line) {
  std::map<std::string, uint64_t> fields;
  std::istringstream in(line);
  for (std::string key, value; in >> key >> value;) {
    fields[key] = value == "yes" ? 1 : value == "no" ? 0 : std::strtoull(value.c_str(), nullptr, 10);
  }
  return fields;
}

class HostilePeerTest : public HostCafeTest {
 protected:
  // The victim with the disk, the attacker and a reader beside them (no
  // hosts of their own).
  void SetUp() override {
#ifdef TARNWICK_HOSTILE_ASAN
    // Read by the host when it starts; of two settings the later wins.
    const std::string quarantine = "quarantine_size_mb=" + std::to_string(kQuarantineMiB);
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    if (options.find(quarantine) == std::string::npos) {
      options += (options.empty() ? "" : ":") + quarantine;
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
#endif
    MakeCafe(3);
    ASSERT_FALSE(HasFatalFailure());
    StartServer({{"alpha", kDiskBlocks * kBlock, 1, 131}});
    ASSERT_FALSE(HasFatalFailure());
    PreparePc(kVictim);
    ASSERT_FALSE(HasFatalFailure());
    StartHost(kVictim, {1});
    ASSERT_FALSE(HasFatalFailure());
    pid_ = pc(kVictim).process.child().pid();
    ASSERT_GT(StatusKilobytes(pid_, "VmRSS"), 0u) << "no /proc/PID/status for the host";
    // The victim holds the disk, so that pulls find blocks to push.
    ExpectWholeRead();
  }

  std::string Probe(size_t number, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = kToolTimeout) {
    return RunIn(pc(number).host, TARNWICK_HOSTILE_PROBE, args, timeout);
  }
  std::unique_ptr<ChildProcess> Start(size_t number, const std::vector<std::string>& args) {
    std::string error;
    auto child = cafe().Run(pc(number).host, TARNWICK_HOSTILE_PROBE, args, {}, &error);
    EXPECT_TRUE(child) << error;
    return child;
  }
  // The last line of a tool that ends within `limit`.
  std::string LastLine(ChildProcess* child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line, last;
    while (child->ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()))) {
      last = line;
    }
    int status = -1;
    EXPECT_TRUE(child->Wait(kToolTimeout, &status));
    EXPECT_EQ(status, 0) << last;
    return last;
  }

  // The reader PC copies the victim's whole disk through its NBD export;
  // counted when it is the image exactly.
  void ExpectWholeRead() {
    const std::string out = OutputPath("read" + std::to_string(reads_tried_++) + ".copy");
    RunIn(pc(kReader).host, "nbdcopy", {pc(kVictim).process.NbdUri("alpha"), out});
    const std::string copy = ReadFileBytes(out);
    std::remove(out.c_str());
    EXPECT_EQ(copy.size(), Image("alpha").size());
    if (copy.size() == Image("alpha").size() &&
        FirstDifference(copy, Image("alpha")) == std::string::npos) {
      ++reads_verified_;
    } else {
      ADD_FAILURE() << "the reader's copy differs from the image";
    }
  }
  void ExpectStatusAnswered() {
    const std::string body = RunIn(pc(kReader).host, "curl",
                                   {"-sS", "--fail", "--max-time", "20",
                                    pc(kVictim).process.HttpUrl("/host/status")});
    const bool answered = json::parse(body, nullptr, false).is_object();
    EXPECT_TRUE(answered) << body;
    statuses_verified_ += answered;
  }

  size_t Descriptors() const { return DescriptorCount(pid_); }
  // Waits, bounded, until the host's descriptors are down to `count`.
  size_t WaitForDescriptors(size_t count, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t now = Descriptors();
    while (now > count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      now = Descriptors();
    }
    return now;
  }

  // Checks the bound and enters the attack's figures in the report.
  void Record(const std::string& attack, json sent, const Sampler& sampler, size_t before,
              size_t after) {
    const uint64_t peak = sampler.peak_bytes();
    EXPECT_LE(peak, kBound) << attack << ": peak resident " << peak / kMiB << " MiB";
    EXPECT_LE(after, before) << attack << ": descriptors did not come back";
    EXPECT_FALSE(pc(kVictim).process.child().Wait(0ms, nullptr)) << "the host ended";
    json entry = {{"sent", std::move(sent)},
                  {"peak_resident_mib", static_cast<double>(peak) / kMiB},
                  {"bound_mib", kBound / kMiB},
                  {"descriptors_before", before},
                  {"peak_descriptors", sampler.peak_descriptors()},
                  {"final_descriptors", after},
                  {"whole_reads_verified", reads_verified_.load()},
                  {"status_requests_verified", statuses_verified_.load()}};
    std::printf("[hostile] %s: %s\n", attack.c_str(), entry.dump().c_str());
    std::lock_guard<std::mutex> lock(report_mutex);
    report[attack] = std::move(entry);
  }

  pid_t pid_ = 0;
  // Also counted by a reader thread beside the attack.
  std::atomic<int> reads_tried_{0};
  std::atomic<int> reads_verified_{0};
  std::atomic<int> statuses_verified_{0};
};

// Pulls naming a requester in the café (the attacker), one outside it and
// loopback, in turn. The attacker's second address lies outside and the
// victim has a route to it; sinks on it, on the attacker's café address and
// on the victim's loopback take the push port. Only the café's requester is
// answered and pushed to, with at most kMaxOpenPushes pushes open.
TEST_F(HostilePeerTest, PullFloodsPushOnlyInsideTheCafeAndBoundedly) {
  const size_t attacker = pc(kAttacker).host;
  RunIn(attacker, "ip", {"addr", "add", std::string(kOutside) + "/24", "dev", "eth0"});
  RunIn(pc(kVictim).host, "ip", {"route", "add", kOutsideNet, "dev", "eth0"});
  ASSERT_FALSE(HasFailure());

  const auto seconds = AttackSeconds(3s);
  const std::string sink_ms = std::to_string((seconds + 3s).count() * 1000);
  const std::string port = std::to_string(kHttpPort);
  std::vector<std::unique_ptr<ChildProcess>> sinks;
  for (const auto& [number, address] :
       std::vector<std::pair<size_t, std::string>>{{kAttacker, PcAddress(kAttacker)},
                                                   {kAttacker, kOutside},
                                                   {kVictim, "127.0.0.1"}}) {
    sinks.push_back(Start(number, {"sink", address, port, sink_ms}));
    ASSERT_TRUE(sinks.back());
    std::string line;
    ASSERT_TRUE(sinks.back()->ReadLine(&line, kToolTimeout));
    ASSERT_EQ(line, "bound " + port);
  }

  host::PullOrder order;
  order.push_port = kHttpPort;
  const Key key = server_.disk("alpha").key;
  std::copy(key.begin(), key.end(), order.key.begin());
  std::vector<int64_t> offsets;
  for (uint64_t block = 0; block < kDiskBlocks; ++block) offsets.push_back(block * kBlock);
  std::string lines;
  for (const std::string& requester : {PcAddress(kAttacker), std::string(kOutside),
                                       std::string("127.0.0.1")}) {
    order.requester = AddressNumber(requester);
    // The victim first; then a place behind it that nobody holds.
    order.ring = {LastPart(PcAddress(kVictim)), LastPart(requester)};
    lines += Hex(host::PullMessage(order, offsets.data(), offsets.size())) + "\n";
  }
  const std::string file = dir_.WriteFile("pulls.hex", lines);

  const size_t before = Descriptors();
  Sampler sampler(pid_, AddressNumber(PcAddress(kAttacker)), kHttpPort);
  const uint64_t count = 1000 * static_cast<uint64_t>(seconds.count());
  std::thread reader([this] { ExpectWholeRead(); });
  const auto flood = Fields(Probe(kAttacker, {"flood", PcAddress(kVictim), kPeerPort,
                                              std::to_string(count),
                                              std::to_string(seconds.count() * 1000), file},
                                  seconds + kToolTimeout));
  reader.join();
  ExpectStatusAnswered();
  std::vector<std::map<std::string, uint64_t>> seen;
  for (auto& sink : sinks) seen.push_back(Fields(LastLine(sink.get(), seconds + kToolTimeout)));
  EXPECT_EQ(flood.at("sent"), count);
  const uint64_t inside = (count + 2) / 3;
  EXPECT_GT(flood.at("replies"), 0u);
  EXPECT_LE(flood.at("replies"), inside) << "pulls for requesters outside were answered";
  EXPECT_GT(seen[0].at("accepted"), 0u) << "the café's requester got no push";
  EXPECT_LE(sampler.peak_connections(), peer::kMaxOpenPushes);
  // The sink sees a push end only when the push's last bytes and its close
  // have come; before the pushes' answer limit nothing ends, and it counts
  // exactly.
  if (seconds + 3s < std::chrono::milliseconds(peer::PeerOptions().answer_limit_ms)) {
    EXPECT_LE(seen[0].at("max-open"), peer::kMaxOpenPushes);
  }
  EXPECT_EQ(seen[1].at("accepted"), 0u) << "a push went outside the café";
  EXPECT_EQ(seen[2].at("accepted"), 0u) << "a push went to the victim's loopback";
  ExpectWholeRead();
  sampler.Stop();
  const size_t after = WaitForDescriptors(before);
  Record("pull_flood",
         {{"datagrams", flood.at("sent")},
          {"bytes", flood.at("bytes")},
          {"replies", flood.at("replies")},
          {"pushes_accepted_inside", seen[0].at("accepted")},
          {"pushes_open_at_most", sampler.peak_connections()},
          {"pushes_open_at_most_at_the_requester", seen[0].at("max-open")},
          {"pushes_outside", seen[1].at("accepted") + seen[2].at("accepted")}},
         sampler, before, after);
}

// More junk blocks than the cache holds, for more keys than the plug-in keeps
// providers for, over several connections, while the reader reads. Each key
// gets a run of blocks, so that the providers kept hold more than the cache
// if they were taken; the server vouches for its blocks, so none is.
TEST_F(HostilePeerTest, JunkPushesForManyKeysStayWithinTheCache) {
  const uint64_t keys = peer::kMaxPushedProviders + 2;
  const uint64_t run = kCapacity / kBlock / peer::kMaxPushedProviders + 8;
  const uint64_t bytes = keys * run * (kBlock + 64);
  ASSERT_GT(bytes, kCapacity);
  const size_t before = Descriptors();
  Sampler sampler(pid_);
  std::thread reader([this] {
    ExpectWholeRead();
    ExpectStatusAnswered();
  });
  const auto push =
      Fields(Probe(kAttacker, {"push", PcAddress(kVictim), std::to_string(kHttpPort),
                               std::to_string(keys), std::to_string(run), std::to_string(bytes),
                               "16"},
                   240s));
  reader.join();
  EXPECT_GE(push.at("bytes"), bytes);
  EXPECT_EQ(push.at("answered"), push.at("posts"));
  EXPECT_EQ(push.at("ok"), 0u) << "a junk block was taken";
  ExpectWholeRead();
  ExpectStatusAnswered();
  sampler.Stop();
  const size_t after = WaitForDescriptors(before);
  Record("junk_pushes",
         {{"posts", push.at("posts")},
          {"bytes", push.at("bytes")},
          {"taken", push.at("ok")},
          {"keys", keys},
          {"blocks_per_key", run},
          {"connections", 16}},
         sampler, before, after);
}

struct RawCase {
  const char* what;
  std::string head;       // up to and with the empty line
  std::string body;       // what follows it in the file
  uint64_t extra;         // filler bytes after that
  bool shut;              // end sending, else keep the connection open
  int status;             // the answer expected; 0: none
  const char* text;       // the answer holds this
};

std::string PostHead(uint64_t content_length, const std::string& more = "") {
  return "POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\nHost: victim\r\n" + more +
         "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// A push body of `data` bytes whose length field says `length`.
std::string PushBody(uint32_t data, uint32_t length, uint8_t d = 48) {
  std::string body(d, '\0');
  body[0] = static_cast<char>(d);
  body[8] = 1;
  body[16 + 4] = 1;
  for (size_t i = 24; i < 44 && i < d; ++i) body[i] = '\x3c';
  body += std::string(8, '\0') + std::string(4, '\0');
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(length >> (8 * i)));
  return body + std::string(data, '\x77');
}

// Bodies whose lengths disagree, lengths the connection does not keep to,
// and heads and bodies beyond any sane size: each is answered (or closed)
// and none is buffered whole.
TEST_F(HostilePeerTest, BodiesOfWrongLengthsAndOversizedRequestsAreRefused) {
  const uint64_t gigabytes = uint64_t{8} << 30;
  const std::string big_header = "X-Junk: " + std::string(4 * kMiB, 'a') + "\r\n";
  const std::string inner_long = PushBody(1000, 131072);
  const std::string inner_short = PushBody(1000, 10);
  const std::string short_descriptor = std::string(1, '\xff') + std::string(100, '\0');
  const std::string whole = PushBody(131072, 131072);
  const std::vector<RawCase> cases = {
      {"inner_length_beyond_the_body", PostHead(inner_long.size()), inner_long, 0, true, 200,
       "data_is_Incorrect"},
      {"inner_length_short_of_the_body", PostHead(inner_short.size()), inner_short, 0, true, 200,
       "data_is_Incorrect"},
      {"descriptor_longer_than_the_body", PostHead(short_descriptor.size()), short_descriptor, 0,
       true, 200, "data_too_small"},
      {"content_length_shorter_than_sent", PostHead(500), whole, 0, false, 200, "post_file_data"},
      {"content_length_longer_than_sent", PostHead(whole.size() + 4096), whole, 0, false, 0, ""},
      {"body_cut_off", PostHead(whole.size()), whole.substr(0, whole.size() / 2), 0, true, 0, ""},
      {"oversized_head", PostHead(10, big_header), "", 0, false, 431, ""},
      {"content_length_of_gigabytes", PostHead(gigabytes), "", 64 * kMiB, false, 413, ""},
      {"chunked_body_beyond_the_limit",
       "POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\nHost: victim\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "4000000\r\n", 64 * kMiB, false, 413, ""},
  };
  const size_t before = Descriptors();
  Sampler sampler(pid_);
  json sent = json::object();
  uint64_t all_bytes = 0;
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.WriteFile(std::string(c.what) + ".http", c.head + c.body);
    const std::string line = Probe(kAttacker, {"send", PcAddress(kVictim), std::to_string(kHttpPort),
                                               file, std::to_string(c.extra), "3000",
                                               c.shut ? "shut" : "hold"});
    const auto fields = Fields(line);
    EXPECT_EQ(fields.at("status"), static_cast<uint64_t>(c.status)) << line;
    EXPECT_THAT(line, HasSubstr(c.text));
    // What the host took of the oversized ones before it closed.
    if (c.status == 413 || c.status == 431) {
      EXPECT_EQ(fields.at("closed"), 1u) << line;
      EXPECT_LT(fields.at("sent"), c.head.size() + c.body.size() + c.extra) << line;
    }
    sent[c.what] = fields.at("sent");
    all_bytes += fields.at("sent");
    std::remove(file.c_str());
  }
  ExpectWholeRead();
  ExpectStatusAnswered();
  sampler.Stop();
  const size_t after = WaitForDescriptors(before);
  Record("malformed_bodies", {{"connections", cases.size()}, {"bytes", all_bytes}, {"each", sent}},
         sampler, before, after);
}

// A few hundred connections each to the HTTP and the NBD port that send a
// byte a second, while the reader reads the disk and asks for the status.
// The NBD handshakes end at the handshake limit; the HTTP heads at the idle
// limit (beyond the default attack), or when the attacker goes.
TEST_F(HostilePeerTest, SlowConnectionsHoldNeitherServer) {
  constexpr int kConnections = 200;
  const auto seconds = AttackSeconds(
      std::chrono::duration_cast<std::chrono::seconds>(host::nbd::kHandshakeLimit) + 3s);
  const std::string ms = std::to_string(std::chrono::milliseconds(seconds).count());
  const std::string http_bytes = Hex("GET /host/status HTTP/1.1\r\nHost: victim\r\nX-Slow: ");
  std::string nbd_bytes = Hex(std::string("\0\0\0\3", 4)) + "49484156454f5054" "00000001";
  const size_t before = Descriptors();
  Sampler sampler(pid_);
  auto http = Start(kAttacker, {"slow", PcAddress(kVictim), std::to_string(kHttpPort),
                                std::to_string(kConnections), ms, http_bytes});
  auto nbd = Start(kAttacker, {"slow", PcAddress(kVictim), std::to_string(kNbdPort),
                               std::to_string(kConnections), ms, nbd_bytes});
  ASSERT_TRUE(http && nbd);
  std::string line;
  ASSERT_TRUE(http->ReadLine(&line, kToolTimeout));
  EXPECT_EQ(line, "connected " + std::to_string(kConnections));
  ASSERT_TRUE(nbd->ReadLine(&line, kToolTimeout));
  EXPECT_EQ(line, "connected " + std::to_string(kConnections));
  // Bounded in count; each read takes well under the attack.
  const auto end = std::chrono::steady_clock::now() + seconds - 2s;
  for (int round = 0; round < 500 && std::chrono::steady_clock::now() < end; ++round) {
    ExpectWholeRead();
    ExpectStatusAnswered();
  }
  const auto on_http = Fields(LastLine(http.get(), seconds + kToolTimeout));
  const auto on_nbd = Fields(LastLine(nbd.get(), seconds + kToolTimeout));
  EXPECT_EQ(on_nbd.at("closed"), on_nbd.at("opened")) << "NBD handshakes outlived the limit";
  if (seconds > host::kHttpIdleLimit + 2s) {
    EXPECT_EQ(on_http.at("closed"), on_http.at("opened"));
  }
  ExpectWholeRead();
  sampler.Stop();
  const size_t after = WaitForDescriptors(before);
  Record("slow_connections",
         {{"http_connections", on_http.at("opened")},
          {"http_closed_by_host", on_http.at("closed")},
          {"nbd_connections", on_nbd.at("opened")},
          {"nbd_closed_by_host", on_nbd.at("closed")},
          {"seconds", seconds.count()}},
         sampler, before, after);
}

}  // namespace
}  // namespace tarnwick::test
