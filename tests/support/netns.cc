#include "support/netns.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace tarnwick::test {

namespace {

// Where `ip netns add` keeps its names.
constexpr char kNetnsDir[] = "/run/netns";
constexpr char kSwitchName[] = "sw";
constexpr char kBridge[] = "br0";
constexpr std::chrono::seconds kIpTimeout(20);
// Killed processes are gone within milliseconds; the bound only stops a
// teardown from hanging on one that cannot die.
constexpr int kKillRounds = 200;
constexpr std::chrono::milliseconds kKillPause(10);

std::atomic<int> g_next_serial{0};
std::once_flag g_own_leftovers;

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Runs `ip` with `args`; its standard error joins its output, so that a
// failure can say what went wrong.
int RunIp(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> all = {"-c", "exec ip \"$@\" 2>&1", "ip"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("sh", all, output, kIpTimeout);
}

bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state follows the command name, which may itself hold ") ".
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// The process id in a name of ours ("twc1234-..."); 0 when it is not one.
pid_t OwnerOf(const std::string& name) {
  const std::string prefix = NetnsCafe::kPrefix;
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t at = prefix.size();
  pid_t pid = 0;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0) {
    pid = pid * 10 + (name[at] - '0');
    if (pid > 1 << 22) return 0;  // above any pid Linux hands out
    ++at;
  }
  if (at == prefix.size() || at >= name.size() || name[at] != '-') return 0;
  return pid;
}

std::vector<std::string> AllNamespaces() {
  std::vector<std::string> names;
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, code)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Kills everything that runs in `netns` and waits until it has gone; false
// when something still runs after the bound.
bool KillAllIn(const std::string& netns) {
  for (int round = 0; round < kKillRounds; ++round) {
    const std::vector<pid_t> pids = NetnsCafe::Pids(netns);
    if (pids.empty()) return true;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(kKillPause);
  }
  return NetnsCafe::Pids(netns).empty();
}

// Kills what runs in `netns` and removes it; false when it is still there.
bool Remove(const std::string& netns, std::string* why) {
  if (!KillAllIn(netns)) *why = "processes still run in " + netns;
  std::string output;
  const int status = RunIp({"netns", "del", netns}, &output);
  const bool gone = !std::filesystem::exists(std::string(kNetnsDir) + "/" + netns);
  if (!gone && why->empty()) {
    *why = "ip netns del " + netns + " (exit " + std::to_string(status) + "): " + output;
  }
  return gone;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > NetnsCafe::kMaxNameLength || name == kSwitchName) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

NetnsCafe::NetnsCafe(const std::vector<std::string>& host_names) {
  if (!Make(host_names) && error_.empty()) error_ = "the café could not be made";
}

NetnsCafe::~NetnsCafe() {
  // Hosts first: removing a host's namespace takes its link with it, and the
  // switch, removed last, takes the bridge.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    std::string why;
    if (!Remove(*it, &why)) std::fprintf(stderr, "NetnsCafe: %s\n", why.c_str());
  }
}

bool NetnsCafe::Make(const std::vector<std::string>& host_names) {
  if (host_names.empty() || host_names.size() > kMaxHosts) {
    error_ = "a café has 1 to " + std::to_string(kMaxHosts) + " hosts, not " +
             std::to_string(host_names.size());
    return false;
  }
  std::set<std::string> seen;
  for (const std::string& name : host_names) {
    if (!ValidName(name) || !seen.insert(name).second) {
      error_ = "bad or repeated host name '" + name + "'";
      return false;
    }
  }

  RemoveStale();
  const pid_t pid = getpid();
  // Names of this pid that exist before its first café were left by an
  // earlier process that had the same pid.
  std::call_once(g_own_leftovers, [pid] {
    for (const std::string& name : NamespacesOf(pid)) {
      std::string ignored;
      Remove(name, &ignored);
    }
  });

  const int serial = g_next_serial++;
  subnet_octet_ = 1 + static_cast<int>((static_cast<unsigned>(pid) + serial) % 254);
  const std::string base = kPrefix + std::to_string(pid) + "-" + std::to_string(serial) + "-";

  switch_netns_ = base + kSwitchName;
  if (!Ip({"netns", "add", switch_netns_})) return false;
  made_.push_back(switch_netns_);
  if (!Ip({"-n", switch_netns_, "link", "add", kBridge, "type", "bridge"}) ||
      !Ip({"-n", switch_netns_, "link", "set", kBridge, "up"})) {
    return false;
  }

  const std::string network = "10.77." + std::to_string(subnet_octet_) + ".";
  for (size_t i = 0; i < host_names.size(); ++i) {
    NetnsHost host{host_names[i], base + host_names[i], network + std::to_string(i + 1)};
    const std::string port = "p-" + host.name;
    if (!Ip({"netns", "add", host.netns})) return false;
    made_.push_back(host.netns);
    // The link is made in the switch with its far end straight in the host:
    // neither end ever exists in the test's own namespace.
    if (!Ip({"-n", host.netns, "link", "set", "lo", "up"}) ||
        !Ip({"-n", switch_netns_, "link", "add", port, "type", "veth", "peer", "name", kInterface,
             "netns", host.netns}) ||
        !Ip({"-n", switch_netns_, "link", "set", port, "master", kBridge, "up"}) ||
        !Ip({"-n", host.netns, "addr", "add", host.address + "/" + std::to_string(kPrefixLength),
             "dev", kInterface}) ||
        !Ip({"-n", host.netns, "link", "set", kInterface, "up"})) {
      return false;
    }
    hosts_.push_back(host);
  }
  return true;
}

bool NetnsCafe::Ip(const std::vector<std::string>& args) {
  std::string output;
  const int status = RunIp(args, &output);
  if (status == 0) return true;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  error_ = "ip " + Join(args) + " failed (exit " + std::to_string(status) + "): " + output;
  if (geteuid() != 0)
    error_ += " [network namespaces need root; this runs as uid " + std::to_string(geteuid()) + "]";
  return false;
}

size_t NetnsCafe::Find(const std::string& name) const {
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (hosts_[i].name == name) return i;
  }
  return hosts_.size();
}

std::string NetnsCafe::subnet() const {
  return "10.77." + std::to_string(subnet_octet_) + ".0/" + std::to_string(kPrefixLength);
}

std::vector<std::string> NetnsCafe::Launcher(size_t index) const {
  return {"ip", "netns", "exec", hosts_.at(index).netns};
}

std::vector<std::string> NetnsCafe::ArgsIn(size_t index, const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::vector<std::string> all = Launcher(index);
  all.erase(all.begin());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::unique_ptr<ChildProcess> NetnsCafe::Run(size_t index, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const ChildProcess::Options& options,
                                             std::string* error) const {
  return ChildProcess::Start(Launcher(index).front(), ArgsIn(index, program, args), options, error);
}

int NetnsCafe::RunToEnd(size_t index, const std::string& program,
                        const std::vector<std::string>& args, std::string* out,
                        std::chrono::milliseconds timeout) const {
  return RunProgram(Launcher(index).front(), ArgsIn(index, program, args), out, timeout);
}

std::vector<pid_t> NetnsCafe::Pids(const std::string& netns) {
  // What `ip netns pids` does: a process is in the namespace when its
  // /proc/PID/ns/net is the same file as the namespace's name. A zombie has
  // no namespace left and is not counted.
  std::vector<pid_t> pids;
  struct stat wanted {};
  if (stat((std::string(kNetnsDir) + "/" + netns).c_str(), &wanted) != 0) return pids;
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", code)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat own {};
    if (stat((entry.path() / "ns" / "net").c_str(), &own) != 0) continue;
    if (own.st_dev == wanted.st_dev && own.st_ino == wanted.st_ino) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

std::vector<std::string> NetnsCafe::NamespacesOf(pid_t pid) {
  std::vector<std::string> names;
  for (const std::string& name : AllNamespaces()) {
    if (OwnerOf(name) == pid) names.push_back(name);
  }
  return names;
}

std::vector<std::string> NetnsCafe::RemoveStale() {
  std::vector<std::string> removed;
  for (const std::string& name : AllNamespaces()) {
    const pid_t owner = OwnerOf(name);
    if (owner == 0 || ProcessRuns(owner)) continue;
    // Another test process may be removing the same one: only whether it is
    // gone counts.
    std::string ignored;
    if (Remove(name, &ignored)) removed.push_back(name);
  }
  return removed;
}

}  // namespace tarnwick::test
