#include "host/http_handler_table.h"

#include <mutex>
#include <utility>

namespace tarnwick::host {

namespace {

// The characters that end a handler's name in a target.
bool EndsName(char c) { return c == '/' || c == '?'; }

}  // namespace

Status HttpHandlerTable::Add(const char* name, const HttpHandler& handler) {
  if (name == nullptr || name[0] == '\0' || !handler) return kStatusInvalidParameter;
  for (const char* p = name; *p != '\0'; ++p) {
    if (EndsName(*p)) return kStatusInvalidParameter;
  }
  HttpHandler copy(handler);
  // A copy fails only when the functor's heap copy cannot be allocated.
  if (!copy) return kStatusNoMemory;

  HttpHandler replaced;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = handlers_.find(std::string_view(name));
    if (it != handlers_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(copy);
    } else {
      handlers_.emplace(std::string(name), std::move(copy));
    }
  }
  // The old handler is destroyed here, outside the lock: its destruction
  // runs the plug-in's code.
  return kStatusSuccess;
}

HttpHandler HttpHandlerTable::Find(const char* target, std::size_t length) const {
  if (target == nullptr || length < 2 || target[0] != '/') return HttpHandler();
  std::size_t end = 1;
  while (end < length && !EndsName(target[end])) ++end;
  std::string_view name(target + 1, end - 1);

  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return HttpHandler();
  return it->second;
}

std::vector<std::string> HttpHandlerTable::Names() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

}  // namespace tarnwick::host
