/*
 * Runs a data server as a child process and learns its port and disks from the lines it prints at
 * start-up. Start picks a file for standard error and calls StartOnce until the server listens or
 * another try is pointless. The port and the disk list outlive Kill and Stop, so a test can pass
 * port() to the next Start and get the same address back.
 */
#include "host_program/data_server_process.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwick::test {

namespace {

// Together with the pause this bounds the waiting between tries: 20 times 250 ms is 5 seconds.
constexpr int kBindAttempts = 20;
constexpr std::chrono::milliseconds kBindRetryPause(250);

bool ParseDiskLine(const std::string& line, DiskLine* disk) {
  char name[256];
  char key[64];
  unsigned long long size = 0;
  unsigned app = 0;
  // Each width is one less than its buffer, leaving room for the NUL. All four fields must match
  // before the disk is touched, and a name ends at white space.
  if (std::sscanf(line.c_str(), "disk %255s key=%63s size=%llu app=%u", name, key, &size,
                  &app) != 4) {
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

bool DataServerProcess::Start(const TempDir& dir, uint16_t port,
                              const std::vector<std::string>& args, std::string* error) {
  // Gives each Start its own file, so a restart in the same folder does not reuse the earlier
  // server's path. The tries within one Start share it.
  static std::atomic<int> serial{0};
  stderr_path_ = (dir.path() / ("data-server-" + std::to_string(serial++) + ".err")).string();
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (StartOnce(port, args, error)) return true;
    // Only a fixed port that is not free yet is worth another try.
    if (port == 0 || !child_ || !child_->output_ended()) return false;
    std::this_thread::sleep_for(kBindRetryPause);
  }
  return false;
}

bool DataServerProcess::StartOnce(uint16_t port, const std::vector<std::string>& args,
                                  std::string* error) {
  // Drops what an earlier try or server listed; otherwise its disks would appear twice.
  disks_.clear();
  std::vector<std::string> all = {"--listen", "127.0.0.1:" + std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.stderr_path = stderr_path_;
  child_ = ChildProcess::Start(ServerPath(), all, options, error);
  if (!child_) return false;
  std::string line;
  // Disk lines are expected before the listening line, which ends the reading.
  while (child_->ReadLine(&line, kWait)) {
    if (line.rfind("listening 127.0.0.1:", 0) == 0) {
      // The text after the last colon is the port. With port 0 this line is the only source of the
      // number the system chose.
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

void DataServerProcess::Kill() {
  if (!child_) return;
  kill(child_->pid(), SIGKILL);
  child_->Wait(kWait, nullptr);
}

int DataServerProcess::Stop() {
  if (!child_) return -1;
  return child_->Stop(std::chrono::seconds(30));
}

// The pointer leads into disks_, so it is good only until the next Start, which clears the list.
// An unknown name gives null.
const DiskLine* DataServerProcess::disk(const std::string& name) const {
  for (const DiskLine& disk : disks_) {
    if (disk.name == name) return &disk;
  }
  return nullptr;
}

// Reads the file afresh on each call, so a running server's output so far is included. A file that
// cannot be opened gives an empty string.
std::string DataServerProcess::Stderr() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DataServerProcess::Url(const std::string& target) const {
  return "http://" + address() + target;
}

}  // namespace tarnwick::test
