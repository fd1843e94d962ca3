#include "support/process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnwick::test {

namespace {

// Counts the entries of a /proc folder, returning the largest number found
// in *largest when asked.
int CountEntries(const char* path, int* largest) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ++count;
    if (largest != nullptr) {
      const int value = std::atoi(entry->d_name);
      if (value > *largest) *largest = value;
    }
  }
  closedir(dir);
  return count;
}

}  // namespace

int ProcessThreads() { return CountEntries("/proc/self/task", nullptr); }

int ThreadBaseline() {
  std::thread([] {}).join();
  return ProcessThreads();
}

std::unique_ptr<ThreadAllowance> ThreadAllowance::Allow(int more) {
  if (geteuid() != 0) return nullptr;
  rlimit old = {};
  if (getrlimit(RLIMIT_NPROC, &old) != 0) return nullptr;
  // A user id no other process has, so that only this process's threads
  // count; the saved id stays root, to come back.
  const uid_t user = 3000000 + static_cast<uid_t>(getpid());
  if (setresuid(user, user, 0) != 0) return nullptr;
  std::unique_ptr<ThreadAllowance> allowance(new ThreadAllowance(old));
  const rlim_t limit = static_cast<rlim_t>(ProcessThreads() + more);
  const rlimit lowered = {limit, old.rlim_max < limit ? old.rlim_max : limit};
  if (setrlimit(RLIMIT_NPROC, &lowered) != 0) return nullptr;
  return allowance;
}

ThreadAllowance::~ThreadAllowance() {
  if (setresuid(0, 0, 0) != 0) std::abort();
  setrlimit(RLIMIT_NPROC, &old_);
}

std::unique_ptr<DescriptorFill> DescriptorFill::Fill() {
  rlimit old = {};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return nullptr;
  const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source < 0) return nullptr;
  std::unique_ptr<DescriptorFill> fill(new DescriptorFill(old));
  fill->taken_.push_back(source);
  int largest = 0;
  if (CountEntries("/proc/self/fd", &largest) < 0) return nullptr;
  // The folder's own descriptor is among those counted, and free again.
  const rlimit lowered = {static_cast<rlim_t>(largest) + 1, old.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  for (int i = 0; i <= largest; ++i) {
    const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    fill->taken_.push_back(fd);
  }
  const int extra = fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (extra >= 0) {
    close(extra);
    return nullptr;
  }
  return errno == EMFILE ? std::move(fill) : nullptr;
}

DescriptorFill::~DescriptorFill() {
  for (int fd : taken_) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_);
}

}  // namespace tarnwick::test
