#include "host_program/endpoint_fixture.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host_program/nbd_wire.h"

namespace tarnwick::test {

void EndpointTest::SetUp() {
  HostProgramTest::SetUp();
  if (HasFatalFailure()) return;
  StartServer(ThreeDisks(), 0, ExtraServerArgs());
  if (HasFatalFailure()) return;
  // No pfa2: read-ahead stays off.
  const IniSections ini = {{"local", {{"netbar", "1"}}},
                           {"PluginChannel",
                            {{"SrvAddr", server_.address()},
                             {"ThreadNum", "8"},
                             {"CacheSize", std::to_string(kCacheGiB)}}}};
  ASSERT_TRUE(pc_.WriteIni(ini)) << pc_.error();
  std::vector<std::string> args = {"--host-value", std::to_string(kHostValue)};
  for (const std::string& arg : ExtraHostArgs()) args.push_back(arg);
  StartHost({1, 7}, args);
}

std::string EndpointTest::BodyFile(std::string_view bytes) {
  // The counter is shared by all tests of the process, so no body overwrites an earlier one.
  static std::atomic<int> serial{0};
  return dir_.WriteFile("body-" + std::to_string(serial++), bytes);
}

CurlAnswer EndpointTest::Call(const std::string& method, const std::string& target,
                              std::string_view body, bool at_server) {
  const std::string out = OutputPath("curl.out");
  // Removes the last call's answer, so that its bytes cannot be taken for this one's.
  std::remove(out.c_str());
  std::vector<std::string> args = {"-o", out, "-w", "%{http_code}\n%{content_type}", "-X", method};
  // An empty POST still sends a body, of length zero. Going through a file with --data-binary
  // keeps NULs and line ends, and a command-line argument could not hold a NUL.
  if (!body.empty() || method == "POST") {
    args.push_back("--data-binary");
    args.push_back("@" + BodyFile(body));
  }
  args.push_back(at_server ? server_.Url(target) : host_.HttpUrl(target));
  CurlAnswer answer;
  const std::string written = Curl(args);
  // The -w format prints the code and the type on two lines: "200", then "application/json". If
  // curl failed, the answer keeps its code 0.
  const size_t line = written.find('\n');
  if (written == "curl failed" || line == std::string::npos) return answer;
  answer.code = std::stoi(written.substr(0, line));
  answer.content_type = written.substr(line + 1);
  answer.body = ReadFileBytes(out);
  return answer;
}

std::string EndpointTest::RawAnswer(const std::string& url,
                                    const std::vector<std::string>& extra_args) {
  // With --raw curl leaves the transfer coding in place, so chunk sizes, if there are any, stay
  // visible in the text.
  std::vector<std::string> args = {"-i", "--raw"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(url);
  return Curl(args);
}

int64_t EndpointTest::ServerStat(const std::string& group, const std::string& name) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so ends as -1.
  const nlohmann::json stats =
      nlohmann::json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  if (!stats.is_object() || !stats.contains(group) || !stats[group].contains(name)) return -1;
  return stats[group][name].get<int64_t>();
}

bool EndpointTest::ReadExport(const std::string& name, uint64_t offset, uint32_t length,
                              std::string* bytes, std::string* error) {
  RawClient client;
  if (!client.Connect(host_.nbd_port(), kToolTimeout)) {
    *error = "no connection to the NBD server";
    return false;
  }
  uint64_t size = 0;
  uint16_t flags = 0;
  if (!nbd::OpenExport(&client, name, &size, &flags, error)) return false;
  constexpr uint64_t kCookie = 77;
  nbd::SimpleReply reply;
  if (!client.Send(nbd::Request(nbd::kCmdRead, kCookie, offset, length)) ||
      !nbd::ReadSimpleReply(&client, &reply)) {
    *error = "no reply to the read";
    return false;
  }
  // Checked before reading on, because a simple reply carries data only when its error is 0. The
  // cookie must be the one sent, which ties the reply to this request.
  if (reply.cookie != kCookie || reply.error != 0) {
    *error = "reply with cookie " + std::to_string(reply.cookie) + ", error " +
             std::to_string(reply.error);
    return false;
  }
  if (!client.Read(length, bytes)) {
    *error = "the data ended after " + std::to_string(bytes->size()) + " bytes";
    return false;
  }
  return true;
}

std::string PushBody(const HostDiskLine& disk, uint8_t d, uint64_t offset, uint32_t length_field,
                     std::string_view data) {
  // Starts as zeros, and put drops whatever falls past the end. With d = 20 the app id fits whole,
  // but only the low 4 bytes of the size do, at 16 to 19; with d = 0 there is no descriptor at
  // all.
  std::string descriptor(d, '\0');
  auto put = [&descriptor](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size && at + i < descriptor.size(); ++i) {
      // Lowest byte first: 0x1234 is stored as 34 12.
      descriptor[at + i] = static_cast<char>(value >> (8 * i));
    }
  };
  put(0, d, 1);
  put(8, disk.app, 4);
  put(16, disk.size, 8);
  const Key key = KeyFromHex(disk.key_hex);
  for (size_t i = 0; i < key.size() && 24 + i < descriptor.size(); ++i) {
    descriptor[24 + i] = static_cast<char>(key[i]);
  }
  std::string header(16, '\0');
  for (size_t i = 0; i < 8; ++i) header[i] = static_cast<char>(offset >> (8 * i));
  // Written as given and not compared with the size of the data, so a test can make the two
  // disagree.
  for (size_t i = 0; i < 4; ++i) header[12 + i] = static_cast<char>(length_field >> (8 * i));
  return descriptor + header + std::string(data);
}

}  // namespace tarnwick::test
