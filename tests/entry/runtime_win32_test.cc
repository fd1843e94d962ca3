// The run-time library settings on Windows: what an invalid parameter does
// once ConfigureRuntime has run, and the abort flags where the run time has
// them. Built only for Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "platform/runtime.h"

namespace tarnwick::platform {
namespace {

// How a fail-fast ends a process: with the code of the exception it raises,
// or, where RaiseFailFastException only terminates (Wine), with
// STATUS_FAIL_FAST_EXCEPTION.
bool EndedByFailFast(int exit_status) {
  return exit_status == static_cast<int>(0xC0000409) || exit_status == static_cast<int>(0xC0000602);
}

template <typename Function>
Function MsvcrtFunction(const char* name) {
  HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  if (runtime == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(runtime, name)));
}

TEST(RuntimeTest, InstallsTheInvalidParameterHandler) {
  _set_invalid_parameter_handler(nullptr);
  ConfigureRuntime();
  EXPECT_NE(_get_invalid_parameter_handler(), nullptr);
}

TEST(RuntimeDeathTest, HandlerEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ConfigureRuntime();
        _get_invalid_parameter_handler()(L"buffer != nullptr", L"f", L"file.c", 7, 0);
        // Not reached: the handler never returns.
        std::exit(0);
      },
      EndedByFailFast, "");
}

// What the DLL of the run time itself keeps, where it offers the calls
// (msvcrt.dll of current Windows versions; not Wine's).
TEST(RuntimeTest, RunTimeLibraryKeepsTheSettings) {
  using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  using GetHandler = _invalid_parameter_handler(__cdecl*)();
  auto set_abort = MsvcrtFunction<SetAbortBehavior>("_set_abort_behavior");
  auto get_handler = MsvcrtFunction<GetHandler>("_get_invalid_parameter_handler");
  if (set_abort == nullptr && get_handler == nullptr) {
    GTEST_SKIP() << "msvcrt.dll offers neither setting";
  }
  ConfigureRuntime();
  if (set_abort != nullptr) {
    unsigned int flags = set_abort(0, 0);  // a zero mask only reads them
    EXPECT_EQ(flags & _WRITE_ABORT_MSG, 0u);
    EXPECT_NE(flags & _CALL_REPORTFAULT, 0u);
  }
  if (get_handler != nullptr) {
    EXPECT_EQ(get_handler(), _get_invalid_parameter_handler());
  }
}

}  // namespace
}  // namespace tarnwick::platform
