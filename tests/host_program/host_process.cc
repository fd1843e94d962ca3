/*
 * Launches the host as a child process, reads its output line by line until it says ready, and
 * keeps the disks and ports found on the way. Start() tries each line against the known forms in
 * turn and stops at the first that fits. The lookups and URI builders answer from that stored
 * state, so they are meaningful only after a successful Start(). Terminate() ends the process but
 * leaves the stored state in place.
 */
#include "host_program/host_process.h"

#include <signal.h>

#include <cstdio>

namespace tarnwick::test {

namespace {

using Clock = std::chrono::steady_clock;

// "ADDRESS:PORT" after `prefix`; 0 when the line is not one.
uint16_t PortAfter(const std::string& line, const std::string& prefix,
                   const std::string& address) {
  const std::string expected = prefix + address + ":";
  if (line.rfind(expected, 0) != 0) return 0;
  const std::string digits = line.substr(expected.size());
  // At most five digits keeps stoul() from overflowing; 99999 still gets through here and becomes
  // 0 in the range check below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long port = std::stoul(digits);
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

bool ParseDisk(const std::string& line, HostDiskLine* disk) {
  char name[256];
  char key[64];
  char uri[512];
  unsigned long long size = 0;
  unsigned app = 0;
  int end = 0;
  // Each width is one less than its buffer, leaving room for the terminator. %n does not count as
  // a conversion, hence 5, and comparing its value with the line's length rejects text after the
  // URI.
  if (std::sscanf(line.c_str(), "disk %255s size=%llu app=%u key=%63s export=%511s%n", name,
                  &size, &app, key, uri, &end) != 5 ||
      static_cast<size_t>(end) != line.size()) {
    return false;
  }
  disk->name = name;
  disk->size = size;
  disk->app = app;
  disk->key_hex = key;
  disk->export_uri = uri;
  return true;
}

}  // namespace

bool HostProcess::Start(const std::string& program, const std::vector<std::string>& args,
                        const Options& options, std::string* error) {
  ChildProcess::Options child_options;
  child_options.stderr_path = options.stderr_path;
  child_ = ChildProcess::Start(program, args, child_options, error);
  if (!child_) return false;
  // A second Start() must not see the disks or ports of the run before.
  disks_.clear();
  nbd_port_ = http_port_ = 0;
  address_ = options.address;
  std::string seen;
  const auto deadline = Clock::now() + options.ready_timeout;
  std::string line;
  // Each read gets only the time left, so the whole start shares one timeout however many lines
  // arrive.
  while (child_->ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - Clock::now()))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    seen += line + "\n";
    HostDiskLine disk;
    if (line == "ready") {
      if (nbd_port_ != 0 && http_port_ != 0) return true;
      *error = "ready before the nbd and http lines:\n" + seen;
      return false;
    } else if (ParseDisk(line, &disk)) {
      disks_.push_back(disk);
    } else if (const uint16_t nbd = PortAfter(line, "nbd ", address_); nbd != 0) {
      nbd_port_ = nbd;
    } else if (const uint16_t http = PortAfter(line, "http ", address_); http != 0) {
      http_port_ = http;
    } else if (!options.tolerate_other_lines) {
      *error = "unexpected line '" + line + "' after:\n" + seen;
      return false;
    }
    if (Clock::now() >= deadline) break;
  }
  *error = "no ready line; the output so far:\n" + seen;
  return false;
}

bool HostProcess::Terminate(std::chrono::milliseconds timeout, int* status,
                            std::string* rest_of_output) {
  rest_of_output->clear();
  if (!child_) return false;
  kill(child_->pid(), SIGTERM);
  const bool ended = child_->Wait(timeout, status);
  std::string rest;
  // The pipe is at its end once the host has gone; a short wait is plenty.
  child_->ReadAll(&rest, std::chrono::seconds(2));
  *rest_of_output = rest;
  return ended;
}

// The pointer leads into disks_, so the next Start() invalidates it; null when no disk has the
// name.
const HostDiskLine* HostProcess::disk(const std::string& name) const {
  for (const HostDiskLine& disk : disks_) {
    if (disk.name == name) return &disk;
  }
  return nullptr;
}

// The name goes in as it is, without escaping, which suits plain names such as "alpha".
std::string HostProcess::NbdUri(const std::string& name) const {
  return "nbd://" + address_ + ":" + std::to_string(nbd_port_) + "/" + name;
}

std::string HostProcess::HttpUrl(const std::string& target) const {
  return "http://" + address_ + ":" + std::to_string(http_port_) + target;
}

}  // namespace tarnwick::test
