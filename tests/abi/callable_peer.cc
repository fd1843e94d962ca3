/*
 * Builds a multiplying callable from either a small lambda or a functor of more than 60 bytes, and
 * calls a local copy of a given callable.
 */
#include "abi/callable_peer.h"

namespace tarnwick::test {

namespace {

struct LargeScaler {
  int factor;
  unsigned char padding[60];
  int operator()(int value) const { return value * factor + padding[0]; }
};

}  // namespace

IntFunction MakeScaler(int factor, bool large) {
  if (large) return LargeScaler{factor, {}};
  return [factor](int value) { return value * factor; };
}

int CallThroughCopy(const IntFunction& function, int argument) {
  IntFunction copy(function);
  return copy(argument);
}

}  // namespace tarnwick::test
