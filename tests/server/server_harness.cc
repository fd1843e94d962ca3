#include "server/server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "channel/request_payload.h"

namespace tarnwick::test {

namespace {

// Twenty tries with a pause of 250 ms give a fixed port about 5 seconds to come free, plus the
// time the starts take.
constexpr int kBindAttempts = 20;
constexpr std::chrono::milliseconds kBindRetryPause(250);

// The widths 255 and 63 leave room for the terminating zero in each buffer. %s stops at white
// space, so for a name with a blank the literal "key=" fails to match and the line is refused.
bool ParseDiskLine(const std::string& line, DiskLine* disk) {
  char name[256];
  char key[64];
  unsigned long long size = 0;
  unsigned app = 0;
  if (std::sscanf(line.c_str(), "disk %255s key=%63s size=%llu app=%u", name, key, &size, &app) != 4) {
    return false;
  }
  disk->name = name;
  disk->key_hex = key;
  disk->key = KeyFromHex(key);
  disk->size = size;
  disk->app = app;
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-server-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the mutable string. On failure path_ stays empty,
  // which the destructor checks.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, std::string_view bytes) const {
  const std::string file = (path_ / name).string();
  // trunc replaces an earlier file of that name. The stream is closed on return, so the bytes are
  // written out before the caller hands the path to a server.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

Key KeyFromHex(std::string_view hex) {
  Key key{};
  // Takes whole pairs only and stops at 20 bytes: "A9993" gives A9 and 99, drops the lone 3 and
  // leaves the rest zero. A pair such as "zz" makes std::stoul throw.
  for (size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

const char* ServerPath() { return TARNWICK_SERVER_PATH; }

bool ServerProcess::Start(const TempDir& dir, const std::vector<std::string>& args,
                          std::string* error, uint16_t port) {
  // Counts across all instances, so two servers that share a directory write to different files.
  // The tries of one Start share a file.
  static std::atomic<int> serial{0};
  stderr_path_ = (dir.path() / ("server-" + std::to_string(serial++) + ".err")).string();
  // Another round needs a fixed port and a child whose output ended before a listening line. A
  // failed launch, an unexpected line or a silent child that still runs ends the start at once.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (StartOnce(args, error, port)) return true;
    // Only a fixed port that is not free yet is worth another try.
    if (port == 0 || !child_ || !child_->output_ended()) return false;
    std::this_thread::sleep_for(kBindRetryPause);
  }
  return false;
}

bool ServerProcess::StartOnce(const std::vector<std::string>& args, std::string* error,
                              uint16_t port) {
  // A new try or a restart would otherwise add its disks to those of the previous one.
  disks_.clear();
  std::vector<std::string> all = {"--listen", listen_address_ + ":" + std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  std::string program = ServerPath();
  // The server path goes in front of its options first, then the rest of the launcher in front of
  // that. With {"ip", "netns", "exec", "ns1"} the program is ip and its arguments are netns exec
  // ns1 SERVER --listen and so on.
  if (!launcher_.empty()) {
    all.insert(all.begin(), program);
    all.insert(all.begin(), launcher_.begin() + 1, launcher_.end());
    program = launcher_.front();
  }
  ChildProcess::Options options;
  options.stderr_path = stderr_path_;
  // The new child starts before the assignment destroys the old one, so stop a running server
  // before starting again on its port.
  child_ = ChildProcess::Start(program, all, options, error);
  if (!child_) return false;
  std::string line;
  // kWait applies to each line, not to the start as a whole.
  while (child_->ReadLine(&line, kWait)) {
    if (line.rfind("listening " + listen_address_ + ":", 0) == 0) {
      port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      return true;
    }
    DiskLine disk;
    if (!ParseDiskLine(line, &disk)) {
      *error = "unexpected start-up line: " + line;
      return false;
    }
    disks_.push_back(disk);
  }
  *error = "no listening line; stderr: " + Stderr();
  return false;
}

// Url and address() use the new address at once, so call this before Start and not while a server
// runs.
void ServerProcess::SetPlace(const std::string& address,
                             const std::vector<std::string>& launcher) {
  listen_address_ = address;
  launcher_ = launcher;
}

int ServerProcess::Stop() {
  // child_ stays set after the process has ended, so -1 means that there was no child to stop at
  // all.
  if (!child_) return -1;
  return child_->Stop(std::chrono::seconds(30));
}

void ServerProcess::Kill() {
  if (!child_) return;
  kill(child_->pid(), SIGKILL);
  // Collects the killed process, so that it is gone before a test starts the next server.
  child_->Wait(kWait, nullptr);
}

// The pointer leads into disks_ and is invalid after the next Start.
const DiskLine* ServerProcess::FindDisk(std::string_view name) const {
  for (const DiskLine& disk : disks_) {
    if (disk.name == name) return &disk;
  }
  return nullptr;
}

const DiskLine& ServerProcess::disk(std::string_view name) const {
  // Static, so that the returned reference stays valid; an unknown name shows up as size 0 in a
  // failed check rather than as a crash.
  static const DiskLine kNone;
  const DiskLine* found = FindDisk(name);
  return found != nullptr ? *found : kNone;
}

std::string ServerProcess::Stderr() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ServerProcess::Url(std::string_view target) const {
  return "http://" + listen_address_ + ":" + std::to_string(port_) + std::string(target);
}

// TearDown also comes here after tests that have already ended the server, so ChildProcess::Stop
// must return 0 for such a child as well.
void ServerProcess::ExpectCleanStop() {
  if (!child_) return;
  // Generous: a sanitizer build on a loaded machine takes seconds to exit.
  EXPECT_EQ(child_->Stop(std::chrono::seconds(30)), 0) << "stderr:\n" << Stderr();
  // Read after the stop, because leak reports are written when the process exits.
  EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
}

std::string RawFrame(uint32_t fn, uint64_t id, std::string_view payload) {
  std::string frame(channel::kFrameHeaderSize, '\0');
  channel::EncodeFrameHeader({fn, static_cast<uint32_t>(payload.size()), id},
                             reinterpret_cast<uint8_t*>(frame.data()));
  frame += payload;
  return frame;
}

std::string DataRequest(uint64_t id, const Key& key, uint64_t disk_size, uint64_t offset, uint32_t length,
                        uint8_t origin) {
  // The read parameters as the cache sends them: 48 bytes, the app id in the
  // file identity, no flags.
  uint8_t block[48] = {};
  block[0] = sizeof(block);
  channel::StoreLittle32(block + 4, length);
  channel::StoreLittle32(block + 8, 1);
  channel::StoreLittle64(block + 16, offset);
  std::copy(key.begin(), key.end(), block + 24);
  uint8_t payload[64];
  uint32_t payload_length = 0;
  channel::WriteDataPayload(disk_size, block, payload, sizeof(payload), &payload_length);
  const uint8_t record[4] = {channel::kTypeData, origin, 0, 0};
  return RawFrame(channel::RotatedFunctionWord(record), id,
                  std::string_view(reinterpret_cast<const char*>(payload), payload_length));
}

std::string ListRequest(uint64_t id, uint64_t parameter) {
  uint8_t payload[8];
  uint32_t payload_length = 0;
  channel::WriteGeneralPayload(parameter, nullptr, {}, payload, sizeof(payload), &payload_length);
  return RawFrame(channel::GeneralFunctionWord(channel::kTypeList, false), id,
                  std::string_view(reinterpret_cast<const char*>(payload), payload_length));
}

std::string NamedRequest(uint64_t id, std::string_view name, std::string_view data) {
  // Sized exactly beforehand, so the whole string is sent; the other builders use a fixed buffer
  // and cut it to payload_length.
  std::string payload(channel::NamedPayloadLength(name.size(), data.size()), '\0');
  uint32_t payload_length = 0;
  channel::WriteNamedPayload(name, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                             reinterpret_cast<uint8_t*>(payload.data()), payload.size(), &payload_length);
  // A plug-in message of kind 0x10 in the rotated form.
  const uint8_t record[4] = {channel::kTypeMessage, 0x10, 0, 0};
  return RawFrame(channel::RotatedFunctionWord(record), id, payload);
}

// The cookie is a pointer so that 0 can be sent as a value; null leaves the line out.
std::string UpgradeText(std::string_view seat, const uint64_t* cookie) {
  std::string text = "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: " +
                     std::string(seat) + "\r\n";
  if (cookie != nullptr) text += "cookie: " + std::to_string(*cookie) + "\r\n";
  return text + "\r\n";
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Connect(uint16_t port, std::chrono::milliseconds receive_timeout, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  timeval tv{};
  tv.tv_sec = receive_timeout.count() / 1000;
  tv.tv_usec = (receive_timeout.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
      return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the whole
    // test program.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Read(size_t n, std::string* out) {
  out->clear();
  char chunk[65536];
  while (out->size() < n) {
    // Never asks for more than is missing, so the start of the next frame stays in the socket.
    // With n = 0 nothing is received and the result is true.
    const size_t want = std::min(sizeof(chunk), n - out->size());
    const ssize_t got = recv(fd_, chunk, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool RawClient::ReadFrame(Frame* frame) {
  std::string header;
  if (!Read(channel::kFrameHeaderSize, &header)) return false;
  const channel::FrameHeader decoded =
      channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(header.data()));
  frame->fn = decoded.fn;
  frame->length = decoded.length;
  frame->id = decoded.id;
  // The header fields are already set if the body falls short, so a test can still look at them.
  return Read(decoded.length, &frame->body);
}

bool RawClient::WaitForClose(std::string* rest) {
  std::string ignored;
  return ReadToEnd(rest != nullptr ? rest : &ignored);
}

bool RawClient::ReadToEnd(std::string* out) {
  out->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return true;
    // A reset counts as closed, since a server that closes with unread input may cause one. A
    // time-out gives another errno and so false.
    if (got < 0) return errno == ECONNRESET;
    out->append(chunk, static_cast<size_t>(got));
  }
}

void RawClient::ShutdownSend() { shutdown(fd_, SHUT_WR); }

std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-s", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  std::string out;
  // curl also exits with 0 for an HTTP error status unless told otherwise, so the body of such a
  // reply is returned as usual.
  if (RunProgram("curl", all, &out) != 0) return "curl failed";
  return out;
}

}  // namespace tarnwick::test

namespace tarnwick::test {

void ServerTest::StartServer(const std::vector<std::string>& extra_args) {
  alpha_ = ImageBytes(1, kAlphaSize);
  beta_ = ImageBytes(2, kBetaSize);
  std::vector<std::string> args = {
      "--disk", "alpha=" + dir_.WriteFile("alpha.img", alpha_),
      "--disk", "beta=" + dir_.WriteFile("beta.img", beta_) + ":7",
      "--threads", "4"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string error;
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks
  // HasFatalFailure.
  ASSERT_TRUE(server_.Start(dir_, args, &error)) << error;
  ASSERT_EQ(server_.disks().size(), 2u);
}

void ServerTest::TearDown() { server_.ExpectCleanStop(); }

void ServerTest::OpenTunnel(RawClient* client, const uint64_t* cookie, std::string_view seat,
                            const char* source) {
  ASSERT_TRUE(client->Connect(server_.port(), kWait, source));
  ASSERT_TRUE(client->Send(UpgradeText(seat, cookie)));
}

size_t ServerTest::StderrLines(std::string_view text) const {
  std::istringstream lines(server_.Stderr());
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counts a line once, however often it contains the text.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace tarnwick::test
