// PushedProviders: the providers that pushes created for disks the host has
// not opened, in the order they were last pushed to.
//
// A peer can push blocks for any disk key, and each new key creates a
// provider; the plug-in object keeps at most kMaxPushedProviders of them.
// Before a push creates one more it takes the least recently pushed out
// (TakeOldest) and unregisters it, so the providers the host opened itself
// are never touched: they are not in this list. A provider leaves the list
// when the host opens its disk, or when it leaves the provider map.
//
// Not thread-safe: the plug-in object uses it under its provider map lock.
// Room for every entry is taken at construction; no call allocates.
#pragma once

#include <cstddef>
#include <vector>

namespace tarnwick::cache {
class CDataProvider;
}

namespace tarnwick::peer {

inline constexpr size_t kMaxPushedProviders = 64;

class PushedProviders {
 public:
  PushedProviders();
  PushedProviders(const PushedProviders&) = delete;
  PushedProviders& operator=(const PushedProviders&) = delete;

  bool Contains(const cache::CDataProvider* provider) const;
  bool full() const { return order_.size() >= kMaxPushedProviders; }
  size_t size() const { return order_.size(); }

  // Enters a provider that a push created, as the most recent. Not when full.
  void Add(cache::CDataProvider* provider);
  // A push reached `provider`: it becomes the most recent, if listed.
  void Touch(const cache::CDataProvider* provider);
  // Takes `provider` out; false when it was not listed.
  bool Remove(const cache::CDataProvider* provider);
  // Takes the least recently pushed out and returns it; null when empty.
  cache::CDataProvider* TakeOldest();
  void Clear() { order_.clear(); }

 private:
  // Oldest first; at most kMaxPushedProviders, so a linear search is cheap.
  std::vector<cache::CDataProvider*> order_;
};

}  // namespace tarnwick::peer
