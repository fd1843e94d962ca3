// Limits on what the calling process may still create, for tests of the
// paths where the system refuses a thread or a descriptor (Linux only).
//
// Both change the whole process: use them in a child process of the test
// (a death test), never beside other tests in the same process.
#pragma once

#include <sys/resource.h>

#include <memory>
#include <vector>

namespace tarnwick::test {

// While it lives, the process can start only `more` further threads. It runs
// the process under a user id of its own (the system's process limit counts
// each thread of a user), so it needs root; Allow returns null otherwise.
// The destructor gives root and the old limit back.
class ThreadAllowance {
 public:
  static std::unique_ptr<ThreadAllowance> Allow(int more);
  ~ThreadAllowance();
  ThreadAllowance(const ThreadAllowance&) = delete;
  ThreadAllowance& operator=(const ThreadAllowance&) = delete;

 private:
  explicit ThreadAllowance(const rlimit& old) : old_(old) {}
  const rlimit old_;
};

// While it lives, every descriptor number the process may use is taken, so
// that opening a file or a socket fails with EMFILE. The destructor frees
// them and restores the limit.
class DescriptorFill {
 public:
  static std::unique_ptr<DescriptorFill> Fill();
  ~DescriptorFill();
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

 private:
  explicit DescriptorFill(const rlimit& old) : old_(old) {}
  const rlimit old_;
  std::vector<int> taken_;
};

// The threads of this process, counted in /proc/self/task.
int ProcessThreads();

// The thread count a test comes back to: counted once a thread has come and
// gone, since a runtime may start one of its own with the first (the thread
// sanitizer does).
int ThreadBaseline();

}  // namespace tarnwick::test
