// LruLink: the links of the intrusive circular doubly linked LRU list of
// cached blocks. The list's head is an LruLink of its own; an empty list's
// head points at itself both ways. The newest block is the head's `next`.
#pragma once

namespace tarnwick::cache {

struct LruLink {
  LruLink* prev = this;
  LruLink* next = this;

  bool empty() const { return next == this; }
};

}  // namespace tarnwick::cache
