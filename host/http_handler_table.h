// HttpHandlerTable: the HTTP handlers the plug-in registers (IPluginHost
// slot 7), looked up by request target.
//
// The table keeps its own copy of every handler, made with the handler's own
// copy operation, so the caller's callable may die as soon as Add returns. A
// handler answers the targets that begin with a slash and its name, the name
// followed by '/', '?' or the end of the target: "VorEzoRoduvad" answers
// "/VorEzoRoduvad/x" and "/VorEzoRoduvad?x" but not "/VorEzoRoduvadX". Names
// are matched exactly, case included. A name may not be empty nor hold '/' or
// '?', which would make two names answer one target.
//
// Thread-safe: lookups run in parallel with each other and with Add. A lookup
// returns a copy of the handler, so the call runs outside the table's lock
// and survives the handler being replaced meanwhile.
#pragma once

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"

namespace tarnwick::host {

class HttpHandlerTable {
 public:
  HttpHandlerTable() = default;
  HttpHandlerTable(const HttpHandlerTable&) = delete;
  HttpHandlerTable& operator=(const HttpHandlerTable&) = delete;

  // Keeps a copy of `handler` under `name`; a handler of the same name is
  // replaced. kStatusInvalidParameter for a null or unusable name or an empty
  // handler, kStatusNoMemory when the copy cannot be made.
  Status Add(const char* name, const HttpHandler& handler);

  // A copy of the handler that answers the `length` characters at `target`
  // (not necessarily zero-terminated); an empty callable when none does.
  HttpHandler Find(const char* target, std::size_t length) const;

  // The registered names, in order.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, HttpHandler, std::less<>> handlers_;  // guarded by mutex_
};

}  // namespace tarnwick::host
