// A thread's priority as the system holds it after each change: on Windows
// the thread's own priority, on Linux its nice value relative to the
// process's (raising it above the process needs the privilege to).
#include <gtest/gtest.h>

#include "platform/thread.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tarnwick::platform {
namespace {

// `applied` is in the unit Applied() returns: a Windows priority, or a nice value relative to the
// process's.
struct PriorityCase {
  const char* name;
  ThreadPriority priority;
  int applied;
  bool needs_privilege;
};

#ifdef _WIN32
int Applied() { return GetThreadPriority(GetCurrentThread()); }
// No Windows case sets needs_privilege, so this answer skips nothing.
bool Privileged() { return true; }
const PriorityCase kCases[] = {
    {"Lowest", ThreadPriority::kLowest, THREAD_PRIORITY_LOWEST, false},
    {"Normal", ThreadPriority::kNormal, THREAD_PRIORITY_NORMAL, false},
    {"TimeCritical", ThreadPriority::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL, false},
};
#else
// Linux keeps a nice value per thread, and getpriority() accepts a thread id. With the main thread
// at 5 and this one at 15 the result is 10, so the cases hold whatever nice value the test was
// started with.
int Applied() {
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  return getpriority(PRIO_PROCESS, thread) - getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
}
bool Privileged() { return geteuid() == 0; }
const PriorityCase kCases[] = {
    {"Lowest", ThreadPriority::kLowest, 10, false},
    {"Normal", ThreadPriority::kNormal, 0, false},
    {"TimeCritical", ThreadPriority::kTimeCritical, -10, true},
};
#endif

class ThreadPriorityTest : public testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriorityTest, IsAppliedToTheCallingThreadOnly) {
  const PriorityCase& c = GetParam();
  if (c.needs_privilege && !Privileged()) GTEST_SKIP() << "needs the privilege to raise priority";
  // Read before the worker starts, so the last check can show that its change did not spill over
  // to this thread.
  const int mine = Applied();
  int applied = 0;
  Thread thread;
  ASSERT_EQ(thread.Start([&] {
              SetCurrentThreadPriority(c.priority);
              applied = Applied();
            }),
            kErrorSuccess);
  // `applied` is a plain int; joining first makes the worker's write visible here.
  thread.Join();
  EXPECT_EQ(applied, c.applied);
  EXPECT_EQ(Applied(), mine);
}

INSTANTIATE_TEST_SUITE_P(Priorities, ThreadPriorityTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PriorityCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tarnwick::platform
