/*
 * Maps names to plugin functions with their contexts and calls them by name. One mutex guards the
 * table, but the functions themselves run outside it.
 */
#include "host/plugin_callback_registry.h"

namespace tarnwick::host {

Status PluginCallbackRegistry::Register(const char* name, PluginCallbackFn function,
                                        void* context) {
  if (name == nullptr || name[0] == '\0' || function == nullptr) return kStatusInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  // A name registered again gets the new function and context in place of the old ones, and still
  // reports success.
  entries_.insert_or_assign(std::string(name), Entry{function, context});
  return kStatusSuccess;
}

Status PluginCallbackRegistry::Withdraw(const char* name) {
  if (name == nullptr) return kStatusInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string_view(name));
  if (it == entries_.end()) return kStatusObjectNameNotFound;
  entries_.erase(it);
  return kStatusSuccess;
}

Status PluginCallbackRegistry::Call(const char* name, PluginCallbackParam* param,
                                    const Allocator* allocator) const {
  if (name == nullptr || param == nullptr || allocator == nullptr) return kStatusInvalidParameter;
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(std::string_view(name));
    if (it == entries_.end()) return kStatusObjectNameNotFound;
    // The entry is copied so that the function runs unlocked and may itself use the registry.
    // Withdraw can therefore return while a call is still running, so the context must stay valid
    // until that call ends.
    entry = it->second;
  }
  return entry.function(entry.context, param, allocator);
}

std::vector<std::string> PluginCallbackRegistry::Names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.first);
  return names;
}

}  // namespace tarnwick::host
