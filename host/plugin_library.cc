/*
 * Builds the library's path, opens it, looks up the entry point and calls it, with each step
 * returning early on failure. A missing entry point closes the library again, so Load can be
 * retried; once the entry point is reached, further Loads are refused.
 */
#include "host/plugin_library.h"

#include "platform/error.h"
#include "platform/path.h"

namespace tarnwick::host {

// Named by the build after the plug-in target's own file.
const char kPluginFileName[] = TARNWICK_PLUGIN_FILE_NAME;

Status PluginLibrary::Load(const std::string& directory, IPluginHost* host,
                           const PluginInitParam& param) {
  if (directory.empty() || host == nullptr || entered_ || library_.is_open()) {
    return kStatusInvalidParameter;
  }
  path_ = directory;
  // Windows accepts both separators; a directory given with either keeps it.
  char last = path_.back();
  // "plugins" gains a separator, "plugins/" does not. back() needs the non-empty directory checked
  // above.
  if (last != platform::kPathSeparator && last != '/') path_ += platform::kPathSeparator;
  path_ += kPluginFileName;
  message_.clear();

  platform::SystemError error = library_.Open(path_, &message_);
  if (error != platform::kErrorSuccess) return platform::StatusFromSystemError(error);

  error = platform::kErrorSuccess;
  void* symbol = library_.Find(kEntryPointName, &error);
  if (symbol == nullptr) {
    message_ = std::string("no ") + kEntryPointName + " in " + path_;
    library_.Close();
    return platform::StatusFromSystemError(error);
  }
  TarnwickInitFn init = reinterpret_cast<TarnwickInitFn>(symbol);
  // Keep and entered_ come before the call so that they hold whatever init returns.
  library_.Keep();
  entered_ = true;
  return init(host, &param);
}

}  // namespace tarnwick::host
