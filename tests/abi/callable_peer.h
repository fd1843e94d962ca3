// Callables made and copied in a translation unit of their own, so that the
// callable test crosses from one instantiation of the functor code to another.
#pragma once

#include "tarnwick/callable.h"

namespace tarnwick::test {

using IntFunction = Callable<int(int)>;

// A callable that multiplies by `factor`; `large` puts its functor on the heap.
IntFunction MakeScaler(int factor, bool large);

// Copies `function` here and calls the copy with `argument`.
int CallThroughCopy(const IntFunction& function, int argument);

}  // namespace tarnwick::test
