// PluginLibrary: loads the plug-in library from a directory and starts it
// through its one export.
//
// Load opens kPluginFileName ("libtarnwick.so", on Windows "Tarnwick.dll") in
// the given directory, finds TarnwickInit by its plain name and calls it with
// the host and the start-up record. Once TarnwickInit has been called the
// library stays loaded until the process ends, whatever it returned: the
// plug-in object lives for the process, and even a failed start may have left
// callables (HTTP handlers, callbacks) with the host whose code is in the
// library. A library that was never entered is unloaded again.
#pragma once

#include <string>

#include "platform/library.h"
#include "tarnwick/entry_point.h"
#include "tarnwick/host.h"
#include "tarnwick/registration.h"
#include "tarnwick/status.h"

namespace tarnwick::host {

// The plug-in library's file name on this platform.
extern const char kPluginFileName[];

class PluginLibrary {
 public:
  PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Returns TarnwickInit's status. Before the call: kStatusInvalidParameter
  // for an empty directory, a null host, or when an earlier Load entered a
  // plug-in already (one that failed to load may be retried); the system error as
  // a 0x8007xxxx status when the library cannot be loaded (0x8007007E, module
  // not found, for a missing file); 0x8007007F (procedure not found) when it
  // has no TarnwickInit. message() then says why.
  Status Load(const std::string& directory, IPluginHost* host, const PluginInitParam& param);

  // Whether TarnwickInit was called.
  bool entered() const { return entered_; }
  // The path Load opened.
  const std::string& path() const { return path_; }
  // Why loading failed; empty otherwise.
  const std::string& message() const { return message_; }

 private:
  platform::Library library_;
  bool entered_ = false;
  std::string path_;
  std::string message_;
};

}  // namespace tarnwick::host
