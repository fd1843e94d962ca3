/*
 * Runs a program with its input and output on pipes and puts a deadline on reading from it and
 * waiting for it. Output goes from the pipe through Fill into pending_, where ReadLine takes one
 * line at a time and ReadAll takes the rest. Wait reaps the child and keeps its status for later
 * calls; Stop sends signals and relies on Wait for the result. RunProgram combines these for a
 * single run.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarnwick::test {

namespace {

using Clock = std::chrono::steady_clock;

// A signal is reported as 128 plus its number, so SIGKILL (9) gives 137, the same value as a plain
// exit code of 137.
int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Setting the descriptor to -1 makes a second call harmless, as when the destructor follows
// CloseStdin.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const Options& options, std::string* error) {
  // Close-on-exec everywhere: a child started by another thread of the test
  // must not inherit these pipes and keep them open.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so they survive into the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message below uses rc and not errno.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end open, reading would never reach the end of the output.
  close(out[1]);
  if (rc != 0) {
    *error = "cannot start " + program + ": " + std::strerror(rc);
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

ChildProcess::~ChildProcess() {
  Stop();
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
}

bool ChildProcess::Fill(Clock::time_point deadline) {
  if (output_ended_) return true;
  for (;;) {
    // This is worked out again after each interruption, so signals cannot extend the deadline.
    // Once it has passed, poll still takes output that is already there.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
    } else {
      pending_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line->assign(pending_, 0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    // A last line without a newline is not returned here; it stays in pending_ for ReadAll.
    if (output_ended_ || !Fill(deadline)) return false;
  }
}

bool ChildProcess::ReadAll(std::string* out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!output_ended_) {
    if (!Fill(deadline)) return false;
  }
  out->append(pending_);
  pending_.clear();
  return true;
}

void ChildProcess::CloseStdin() { CloseFd(&stdin_fd_); }

bool ChildProcess::Wait(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int wait_status = 0;
    const pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      // After reaping, the system may give the pid to another process, so Stop checks this flag
      // before it sends a signal.
      reaped_ = true;
      status_ = ExitStatus(wait_status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      reaped_ = true;  // not our child any more; nothing left to wait for
      status_ = -1;
      break;
    }
    // The deadline is checked after waitpid, so a zero timeout still makes one attempt.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != nullptr) *status = status_;
  return true;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  int status = 0;
  if (reaped_) return status_;
  kill(pid_, SIGTERM);
  if (Wait(grace, &status)) return status;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10), &status);
  return status;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::chrono::milliseconds timeout) {
  std::string error;
  auto child = ChildProcess::Start(program, args, &error);
  if (!child) return -1;
  child->CloseStdin();
  const auto deadline = Clock::now() + timeout;
  // Output is drained before waiting, because a child blocked on a full pipe would never exit. On
  // an early return the destructor stops the child.
  if (!child->ReadAll(out, timeout)) return -1;
  int status = -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!child->Wait(std::max(left, std::chrono::milliseconds(0)), &status)) return -1;
  return status;
}

}  // namespace tarnwick::test
