// What the tarnwick-server tests share: images with known content, a server
// process on 127.0.0.1 with its start-up lines parsed, and a raw tunnel
// client that writes request frames and reads reply frames with time-outs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/image_bytes.h"

namespace tarnwick::test {

inline constexpr std::chrono::seconds kWait(10);

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a new file in the directory; returns its path.
  std::string WriteFile(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

using Key = std::array<uint8_t, 20>;
Key KeyFromHex(std::string_view hex);

struct DiskLine {
  std::string name;
  std::string key_hex;
  Key key{};
  uint64_t size = 0;
  uint32_t app = 0;
};

// A running tarnwick-server; stopped by its destructor.
class ServerProcess {
 public:
  // Starts the server with "--listen 127.0.0.1:PORT" (0: any free port) and
  // `args`, and reads its start-up lines. Standard error goes to a file in
  // `dir`. A fixed port that is still taken (a previous server's socket
  // closing) gets further tries for a few seconds.
  bool Start(const TempDir& dir, const std::vector<std::string>& args, std::string* error,
             uint16_t port = 0);
  // For the starts that follow: listen on `address` instead of 127.0.0.1,
  // and start the server through `launcher`, a command that runs the program
  // named after it (such as {"ip", "netns", "exec", NAME}); empty: directly.
  void SetPlace(const std::string& address, const std::vector<std::string>& launcher);

  uint16_t port() const { return port_; }
  std::string address() const { return listen_address_ + ":" + std::to_string(port_); }
  const std::vector<DiskLine>& disks() const { return disks_; }
  // The disk of that name; an empty one (and, for FindDisk, null) when the
  // server has none.
  const DiskLine& disk(std::string_view name) const;
  const DiskLine* FindDisk(std::string_view name) const;
  ChildProcess& child() { return *child_; }
  std::string Stderr() const;
  std::string Url(std::string_view target) const;
  // Stops the server (SIGTERM) and checks that it ended cleanly: exit code 0
  // and no sanitizer report on standard error.
  void ExpectCleanStop();
  // Stops it (SIGTERM) and returns its exit status; -1 when none runs.
  int Stop();
  // Ends it at once (SIGKILL) and reaps it.
  void Kill();

 private:
  bool StartOnce(const std::vector<std::string>& args, std::string* error, uint16_t port);

  std::unique_ptr<ChildProcess> child_;
  std::string stderr_path_;
  std::string listen_address_ = "127.0.0.1";
  std::vector<std::string> launcher_;
  uint16_t port_ = 0;
  std::vector<DiskLine> disks_;
};

// The built server's path.
const char* ServerPath();

// Request frames, built the way the plug-in builds them. `origin` is the
// record's origin byte (0 demand, 1 demand of request class 254, 2 read-ahead).
std::string DataRequest(uint64_t id, const Key& key, uint64_t disk_size, uint64_t offset, uint32_t length,
                        uint8_t origin = 0);
// The parameter's low 32 bits are the application id.
std::string ListRequest(uint64_t id, uint64_t parameter);
std::string NamedRequest(uint64_t id, std::string_view name, std::string_view data);
// A frame with any header and payload.
std::string RawFrame(uint32_t fn, uint64_t id, std::string_view payload);
std::string UpgradeText(std::string_view seat, const uint64_t* cookie = nullptr);

struct Frame {
  uint32_t fn = 0;
  uint32_t length = 0;
  uint64_t id = 0;
  std::string body;
};

// A blocking TCP client with a receive time-out, so that no test hangs.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1, from `source` (another loopback address, to look
  // like another PC) when it is given.
  bool Connect(uint16_t port, std::chrono::milliseconds receive_timeout = kWait,
               const char* source = nullptr);
  bool Send(std::string_view bytes);
  // Exactly `n` bytes; false on time-out, error or the end of the stream
  // (`*out` then holds what did arrive).
  bool Read(size_t n, std::string* out);
  // A whole frame, header and body.
  bool ReadFrame(Frame* frame);
  // Waits for the server to close: true when the stream ends (or is reset)
  // within the time-out; bytes that still arrive go to `*rest`.
  bool WaitForClose(std::string* rest = nullptr);
  // Reads until the end of the stream, within the time-out.
  bool ReadToEnd(std::string* out);
  // Ends our sending side; the server sees the end of its input.
  void ShutdownSend();

 private:
  int fd_ = -1;
};

// Runs curl with `args`; returns its standard output, or "curl failed".
std::string Curl(const std::vector<std::string>& args);

// Sizes of ServerTest's disks, not multiples of the 131072-byte block;
// alpha spans more than one of the server's writes.
inline constexpr size_t kAlphaSize = 20 * 131072 + 12345;
inline constexpr size_t kBetaSize = 1000;

// A server with two disks: "alpha" (application 1) and "beta" (application 7).
class ServerTest : public ::testing::Test {
 protected:

  void TearDown() override;

  void StartServer(const std::vector<std::string>& extra_args = {});
  // Connects and sends the upgrade head (with a cookie line when given),
  // from `source` when it is given (see RawClient::Connect).
  void OpenTunnel(RawClient* client, const uint64_t* cookie = nullptr, std::string_view seat = "PC-01",
                  const char* source = nullptr);
  std::string Alpha(uint64_t offset, size_t length) const { return alpha_.substr(offset, length); }
  const Key& alpha_key() const { return server_.disk("alpha").key; }
  // Counts lines of the server's standard error that contain `text`.
  size_t StderrLines(std::string_view text) const;

  TempDir dir_;
  std::string alpha_;
  std::string beta_;
  ServerProcess server_;
};

}  // namespace tarnwick::test
