// The end of a test's child process (a death test's statement): its failures
// go to standard error, where the parent shows them, and the exit code says
// whether there were any.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::test {

// A child that cannot set up what it tests (a limit, a namespace) ends at
// once with this code, which fails the test in the parent.
[[noreturn]] inline void ExitSetUpFailed() { std::_Exit(3); }

[[noreturn]] inline void ExitWithTestResult() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const testing::TestResult* result = test != nullptr ? test->result() : nullptr;
  for (int i = 0; result != nullptr && i < result->total_part_count(); ++i) {
    const testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                   part.line_number(), part.message());
    }
  }
  std::fflush(stderr);
  std::exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace tarnwick::test
