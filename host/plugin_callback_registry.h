// PluginCallbackRegistry: the plug-in callbacks registered through
// IPluginHost slot 10, each a function and its context under a name, and the
// host's calls of them.
//
// Registering a name that is registered already replaces its function and
// context. Names match exactly, case included. Thread-safe; a call runs
// outside the registry's lock (a callback may block for a long time, and may
// register or withdraw callbacks itself), so a call that is running when its
// callback is withdrawn runs to its end.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/callback_records.h"
#include "tarnwick/status.h"

namespace tarnwick::host {

class PluginCallbackRegistry {
 public:
  PluginCallbackRegistry() = default;
  PluginCallbackRegistry(const PluginCallbackRegistry&) = delete;
  PluginCallbackRegistry& operator=(const PluginCallbackRegistry&) = delete;

  // kStatusInvalidParameter for a null or empty name or a null function.
  Status Register(const char* name, PluginCallbackFn function, void* context);

  // kStatusObjectNameNotFound when nothing is registered under `name`.
  Status Withdraw(const char* name);

  // Calls the callback registered under `name` with its context, `param` and
  // `allocator` (never null; it may be empty) and returns its status.
  // kStatusObjectNameNotFound, without any call, when there is none;
  // kStatusInvalidParameter for a null name, param or allocator.
  Status Call(const char* name, PluginCallbackParam* param, const Allocator* allocator) const;

  // The registered names, in order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    PluginCallbackFn function;
    void* context;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace tarnwick::host
