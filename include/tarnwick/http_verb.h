// http_verb: the host's enumeration of HTTP request methods, as an HTTP
// handler receives it. The values follow Boost.Beast's `verb` in order and
// number (unknown 0, delete 1, get 2, head 3, post 4, ...), so a host built on
// Beast converts with a plain cast; the enumerator names are Beast's too.
#pragma once

#include <cstdint>

namespace tarnwick {

enum class http_verb : int32_t {
  unknown = 0,
  delete_,
  get,
  head,
  post,
  put,
  connect,
  options,
  trace,
  copy,
  lock,
  mkcol,
  move,
  propfind,
  proppatch,
  search,
  unlock,
  bind,
  rebind,
  unbind,
  acl,
  report,
  mkactivity,
  checkout,
  merge,
  msearch,
  notify,
  subscribe,
  unsubscribe,
  patch,
  purge,
  mkcalendar,
  link,
  unlink,
};

static_assert(static_cast<int32_t>(http_verb::get) == 2, "GET is 2");
static_assert(static_cast<int32_t>(http_verb::post) == 4, "POST is 4");
static_assert(static_cast<int32_t>(http_verb::unlink) == 33, "Beast's order");

}  // namespace tarnwick
