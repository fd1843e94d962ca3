// The run-time library settings on Windows.
//
// The settings belong to the C run-time library the module's code calls.
// With the universal run time (_UCRT) both calls are linked directly. The
// mingw build links msvcrt.dll instead, whose import library has no
// _set_abort_behavior and whose _set_invalid_parameter_handler only keeps the
// pointer inside the module (msvcrt.dll never learns of it); so both are also
// looked up in msvcrt.dll itself and called where it has them.
#include "platform/runtime.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace tarnwick::platform {

namespace {

#if defined(__has_builtin)
#if __has_builtin(__fastfail)
#define TW_HAVE_FASTFAIL 1
#endif
#endif

constexpr unsigned int kAbortFlags = _CALL_REPORTFAULT;
constexpr unsigned int kAbortMask = _WRITE_ABORT_MSG | _CALL_REPORTFAULT;

// Ends the process at once, as __fastfail(code) does: no handler, no
// unwinding, no atexit work.
[[noreturn]] void FailFast(unsigned int code) {
#if defined(TW_HAVE_FASTFAIL)
  __fastfail(code);
#else
  // The record __fastfail raises.
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN);
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = code;
  RaiseFailFastException(&record, nullptr, FAIL_FAST_GENERATE_EXCEPTION_ADDRESS);
  // Neither returns; should a system's RaiseFailFastException return anyway,
  // end the process as it would have.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
  __builtin_trap();
#endif
}

void __cdecl OnInvalidParameter(const wchar_t* expression, const wchar_t* /*function*/,
                                const wchar_t* /*file*/, unsigned int /*line*/,
                                uintptr_t /*reserved*/) {
  // Release run times pass no expression text.
  if (expression != nullptr) OutputDebugStringW(expression);
  FailFast(FAST_FAIL_INVALID_ARG);
}

#if !defined(_UCRT)
template <typename Function>
Function RuntimeFunction(const char* name) {
  HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  if (runtime == nullptr) return nullptr;
  // Through a pointer to a function without parameters, the one cast between
  // function pointer types that the compilers accept silently.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(runtime, name)));
}
#endif

}  // namespace

void ConfigureRuntime() {
#if defined(_UCRT)
  _set_abort_behavior(kAbortFlags, kAbortMask);
  _set_invalid_parameter_handler(&OnInvalidParameter);
#else
  using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  using SetInvalidParameterHandler =
      _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
  if (auto set_abort = RuntimeFunction<SetAbortBehavior>("_set_abort_behavior")) {
    set_abort(kAbortFlags, kAbortMask);
  }
  if (auto set_handler =
          RuntimeFunction<SetInvalidParameterHandler>("_set_invalid_parameter_handler")) {
    set_handler(&OnInvalidParameter);
  }
  // The module's own copy: what _get_invalid_parameter_handler reports.
  _set_invalid_parameter_handler(&OnInvalidParameter);
#endif
}

void FailFastCorruptList() { FailFast(FAST_FAIL_CORRUPT_LIST_ENTRY); }

}  // namespace tarnwick::platform
