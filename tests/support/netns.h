// NetnsCafe: several PCs on one machine for one test, each in a network
// namespace of its own, joined by a Linux bridge.
//
// The café makes a switch namespace that holds the bridge, and one namespace
// per host with loopback up and one link, "eth0", whose other end is a port
// of the bridge. Every host has an address of one /24 subnet, 10.77.X.0/24
// with X taken from the process id. Nothing is made in the namespace the test
// itself runs in: the machine's own network is never touched, and traffic
// between the hosts never leaves the café (so two cafés never clash, even on
// the same subnet).
//
// Namespaces are named kPrefix + the process id + a serial of the café in
// the process + a name: "twc1234-0-sw" for the switch, "twc1234-0-pc1" for
// the host "pc1". Making a café first removes every namespace of this prefix
// whose process no longer runs (a run that was killed), with what still runs
// in it. The destructor kills whatever still runs in the café's namespaces
// and removes them, so a failed assertion leaves nothing behind.
//
// Needs root and iproute2's `ip`. When the café cannot be made, ok() is false
// and error() says why; tests assert ok(): a café that cannot be made is a
// failure, never a reason to skip.
//
// Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnwick::test {

struct NetnsHost {
  std::string name;     // as the test gave it, "pc1"
  std::string netns;    // the namespace's name
  std::string address;  // dotted IPv4, inside the café's subnet
};

class NetnsCafe {
 public:
  static constexpr char kPrefix[] = "twc";
  static constexpr char kInterface[] = "eth0";
  static constexpr char kNetmask[] = "255.255.255.0";
  static constexpr int kPrefixLength = 24;
  // Host names: lower-case letters and digits, at most this long (the
  // bridge's port for host NAME is "p-NAME", and interface names are short).
  static constexpr size_t kMaxNameLength = 10;
  static constexpr size_t kMaxHosts = 250;

  // Makes the café with one host per name, in that order; host i gets the
  // address 10.77.X.(i + 1). See ok().
  explicit NetnsCafe(const std::vector<std::string>& host_names);
  // Kills what still runs in the café's namespaces and removes them.
  ~NetnsCafe();
  NetnsCafe(const NetnsCafe&) = delete;
  NetnsCafe& operator=(const NetnsCafe&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  size_t size() const { return hosts_.size(); }
  const NetnsHost& host(size_t index) const { return hosts_.at(index); }
  // The index of the host of that name; size() when there is none.
  size_t Find(const std::string& name) const;
  const std::string& switch_netns() const { return switch_netns_; }
  // "10.77.X.0/24".
  std::string subnet() const;

  // The command that runs a program inside host `index`'s namespace: put
  // the program and its arguments after it.
  std::vector<std::string> Launcher(size_t index) const;
  // Starts `program` with `args` inside host `index`'s namespace; null, with
  // the reason in `*error`, when it cannot be started.
  std::unique_ptr<ChildProcess> Run(size_t index, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const ChildProcess::Options& options, std::string* error) const;
  // Runs `program` to its end inside host `index`'s namespace, as RunProgram
  // does: its exit status, its standard output in `*out`; -1 when it cannot
  // be started or does not end within `timeout`.
  int RunToEnd(size_t index, const std::string& program, const std::vector<std::string>& args,
               std::string* out,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The processes that run in namespace `netns` (zombies are not counted).
  static std::vector<pid_t> Pids(const std::string& netns);
  // Every namespace of kPrefix that process `pid` made, sorted.
  static std::vector<std::string> NamespacesOf(pid_t pid);
  // Removes the namespaces of kPrefix whose process no longer runs, killing
  // what still runs in them; returns their names. The constructor calls it.
  static std::vector<std::string> RemoveStale();

 private:
  bool Make(const std::vector<std::string>& host_names);
  // The launcher's arguments (without its program) followed by `program`
  // and `args`.
  std::vector<std::string> ArgsIn(size_t index, const std::string& program,
                                  const std::vector<std::string>& args) const;
  // Runs `ip` with `args`; false, with error_ set, when it fails.
  bool Ip(const std::vector<std::string>& args);

  std::string error_;
  std::string switch_netns_;
  std::vector<NetnsHost> hosts_;
  int subnet_octet_ = 0;
  // The namespaces this café made, to remove in the destructor.
  std::vector<std::string> made_;
};

}  // namespace tarnwick::test
