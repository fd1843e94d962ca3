/*
 * Keeps raw provider pointers ordered by their last push: Add and Touch put an entry at the back,
 * TakeOldest takes the front, and no reference is counted here.
 */
#include "peer/pushed_providers.h"

#include <algorithm>

namespace tarnwick::peer {

PushedProviders::PushedProviders() { order_.reserve(kMaxPushedProviders); }

bool PushedProviders::Contains(const cache::CDataProvider* provider) const {
  return std::find(order_.begin(), order_.end(), provider) != order_.end();
}

void PushedProviders::Add(cache::CDataProvider* provider) {
  // A full list drops the entry silently, so TakeOldest has to come first.
  if (full()) return;
  order_.push_back(provider);
}

void PushedProviders::Touch(const cache::CDataProvider* provider) {
  auto it = std::find(order_.begin(), order_.end(), provider);
  // Moves the entry last and closes the gap: touching B in A, B, C gives A, C, B.
  if (it != order_.end()) std::rotate(it, it + 1, order_.end());
}

bool PushedProviders::Remove(const cache::CDataProvider* provider) {
  auto it = std::find(order_.begin(), order_.end(), provider);
  if (it == order_.end()) return false;
  order_.erase(it);
  return true;
}

cache::CDataProvider* PushedProviders::TakeOldest() {
  if (order_.empty()) return nullptr;
  cache::CDataProvider* oldest = order_.front();
  order_.erase(order_.begin());
  return oldest;
}

}  // namespace tarnwick::peer
