// A program started by a test, with its standard output read line by line.
//
// The child's standard output is a pipe that `ReadLine` reads with a
// time-out, so a test can wait for a line such as "listening ..." without
// hanging when it never comes. Its standard input is a pipe too (closed
// with `CloseStdin`), and its standard error goes to a file or stays the
// test's own. The destructor stops a child that still runs: SIGTERM, then
// SIGKILL if it has not ended within a second.
//
// Linux only for now.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::test {

class ChildProcess {
 public:
  struct Options {
    // Where standard error goes; empty keeps the test's own.
    std::string stderr_path;
  };

  // Starts `program` (looked up on PATH when it has no slash) with `args`
  // (not counting the program itself). Null, with the reason in `*error`,
  // when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const Options& options, std::string* error);
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::string* error) {
    return Start(program, args, Options(), error);
  }

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its newline. False when none
  // arrives within `timeout` or the output has ended (see `output_ended`).
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Everything the child writes to standard output until it closes it, or
  // until `timeout`; false on time-out. Lines already read are not repeated.
  bool ReadAll(std::string* out, std::chrono::milliseconds timeout);
  bool output_ended() const { return output_ended_; }

  void CloseStdin();

  // Waits for the child to end. True when it did within `timeout`; then
  // `*status` is its exit code, or 128 + the signal that ended it.
  bool Wait(std::chrono::milliseconds timeout, int* status);

  // SIGTERM, then SIGKILL after `grace`; returns the status as `Wait` does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd);
  // Reads what is available within `timeout` into pending_; false on time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::string pending_;  // output read but not yet handed out
  bool output_ended_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `program` to its end and returns its exit status (as ChildProcess's
// Wait gives it), its standard output in `*out`; -1 when it cannot be
// started or does not end within `timeout` (it is killed then).
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tarnwick::test
