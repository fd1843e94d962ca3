// The callable type: empty state, where functors are stored, copies, moves,
// destruction (exactly once per functor object), and calls across
// translation units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "abi/callable_peer.h"
#include "gtest/gtest.h"
#include "tarnwick/callable.h"

namespace tarnwick {
namespace {

// Shared by a functor and its copies and moved versions through a pointer, so it must outlive the
// callables built on it.
struct Tally {
  int constructed = 0;
  int destroyed = 0;
  int live() const { return constructed - destroyed; }
};

// A functor that counts its calls and its lifetimes. `Payload` bytes make it
// as large as needed, `Align` as strictly aligned.
template <size_t Payload, size_t Align, bool NothrowMove>
struct alignas(Align) Counting {
  explicit Counting(Tally* t) : tally(t) { ++tally->constructed; }
  Counting(const Counting& other) : tally(other.tally), calls(other.calls) {
    ++tally->constructed;
  }
  Counting(Counting&& other) noexcept(NothrowMove) : tally(other.tally), calls(other.calls) {
    ++tally->constructed;
  }
  // With assignment deleted, a callable can replace its functor only by destroying the old one and
  // constructing a new one.
  Counting& operator=(const Counting&) = delete;
  ~Counting() { ++tally->destroyed; }

  // Not const, and the count is raised before it is added: with value 10 the first call returns 11
  // and the second 12.
  int operator()(int value) { return value + ++calls; }

  Tally* tally;  // first: the layout test finds it at the start of the functor
  int calls = 0;
  unsigned char payload[Payload] = {};
};

using SmallFunctor = Counting<8, 8, true>;
using FullFunctor = Counting<48 - 16, 8, true>;  // exactly fills the storage
using LargeFunctor = Counting<64, 8, true>;
using OverAlignedFunctor = Counting<1, 16, true>;
using ThrowingMoveFunctor = Counting<8, 8, false>;

// The pointer takes 8 bytes, the count 4 and the payload 32, which makes 44; alignment to 8 rounds
// that up to 48.
static_assert(sizeof(FullFunctor) == 48);

// Pairs a functor type with the place expected for it. Too large, too strictly aligned or throwing
// on move each sends a functor to the heap.
template <class F, bool Inline>
struct Kind {
  using Functor = F;
  static constexpr bool kInline = Inline;
};

using Kinds = testing::Types<Kind<SmallFunctor, true>, Kind<FullFunctor, true>,
                             Kind<LargeFunctor, false>, Kind<OverAlignedFunctor, false>,
                             Kind<ThrowingMoveFunctor, false>>;

using IntFunction = Callable<int(int)>;

template <class K>
class CallableKindTest : public testing::Test {
 protected:
  using Functor = typename K::Functor;
  // The temporary functor is counted too, but it is destroyed by the end of the statement, so the
  // tally shows one live object afterwards.
  IntFunction Make() { return IntFunction(Functor(&tally_)); }
  Tally tally_;
};

TYPED_TEST_SUITE(CallableKindTest, Kinds);

TYPED_TEST(CallableKindTest, StoresTheFunctorInlineOrOnTheHeap) {
  IntFunction function = this->Make();
  // The bytes are read as two pointers at 0 and 8, followed by the functor storage at 16.
  unsigned char bytes[sizeof function];
  std::memcpy(bytes, static_cast<const void*>(&function), sizeof bytes);
  void* invoke = nullptr;
  void* manage = nullptr;
  std::memcpy(&invoke, bytes, 8);
  std::memcpy(&manage, bytes + 8, 8);
  EXPECT_NE(nullptr, invoke);
  EXPECT_NE(nullptr, manage);

  // The functor begins with its tally pointer: either right in the storage,
  // or at the heap address that the storage holds.
  Tally* stored = nullptr;
  // An ordinary branch, so both sides compile for each functor kind and the flag picks one at run
  // time.
  if (TypeParam::kInline) {
    std::memcpy(&stored, bytes + 16, sizeof stored);
  } else {
    const unsigned char* heap = nullptr;
    std::memcpy(&heap, bytes + 16, sizeof heap);
    ASSERT_NE(nullptr, heap);
    std::memcpy(&stored, heap, sizeof stored);
  }
  EXPECT_EQ(&this->tally_, stored);
  EXPECT_EQ(1, this->tally_.live());
}

TYPED_TEST(CallableKindTest, CallsKeepTheFunctorsState) {
  IntFunction function = this->Make();
  EXPECT_EQ(11, function(10));
  EXPECT_EQ(12, function(10));
  // Calling through a const reference still advances the functor's own count, here from 2 to 3.
  const IntFunction& constant = function;
  EXPECT_EQ(13, constant(10));
}

TYPED_TEST(CallableKindTest, CopyKeepsBothUsableAndIndependent) {
  IntFunction original = this->Make();
  EXPECT_EQ(1, original(0));
  // The copy takes over a count of 1. Each side then counts by itself: the copy goes on to 3, and
  // the original still returns 3 and not 4.
  IntFunction copy(original);
  EXPECT_EQ(2, this->tally_.live());
  EXPECT_EQ(2, original(0));
  EXPECT_EQ(2, copy(0));
  EXPECT_EQ(3, copy(0));
  EXPECT_EQ(3, original(0));
}

TYPED_TEST(CallableKindTest, MoveLeavesTheSourceEmpty) {
  IntFunction source = this->Make();
  EXPECT_EQ(1, source(0));
  IntFunction target(std::move(source));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  // An empty callable returns zero whatever its argument; a functor left behind would have
  // returned 5 plus its count.
  EXPECT_EQ(0, source(5));
  ASSERT_TRUE(target);
  EXPECT_EQ(2, target(0));
  // One live functor means that the move left no second object in the source, whichever storage is
  // used.
  EXPECT_EQ(1, this->tally_.live());

  IntFunction assigned;
  assigned = std::move(target);
  EXPECT_FALSE(target);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(3, assigned(0));
  EXPECT_EQ(1, this->tally_.live());
}

TYPED_TEST(CallableKindTest, EveryFunctorObjectIsDestroyedExactlyOnce) {
  {
    IntFunction a = this->Make();
    IntFunction b(a);
    IntFunction c;
    // Assigning into an empty callable adds a functor, so a, b and c now hold one each.
    c = b;
    EXPECT_EQ(3, this->tally_.live());
    // The functor changes owner from c to d, and the number of live ones stays at three.
    IntFunction d(std::move(c));
    EXPECT_EQ(3, this->tally_.live());
    b = std::move(d);  // b's own functor goes
    EXPECT_EQ(2, this->tally_.live());
    a = nullptr;
    EXPECT_EQ(1, this->tally_.live());
    b.Reset();
    EXPECT_EQ(0, this->tally_.live());
    // These two are left holding functors, so that leaving the scope tests the destructor as well
    // as Reset and assignment.
    IntFunction e = this->Make();
    IntFunction f(e);
    EXPECT_EQ(2, this->tally_.live());
  }
  EXPECT_EQ(0, this->tally_.live());
  EXPECT_EQ(this->tally_.constructed, this->tally_.destroyed);
}

TYPED_TEST(CallableKindTest, AssignmentReplacesTheOldFunctor) {
  Tally other;
  IntFunction a = this->Make();
  IntFunction b = IntFunction(typename TypeParam::Functor(&other));
  a = b;
  EXPECT_EQ(0, this->tally_.live());
  // One functor in b and its copy in a. Both return 1 next, which shows that neither shares its
  // count with the other.
  EXPECT_EQ(2, other.live());
  EXPECT_EQ(1, a(0));
  EXPECT_EQ(1, b(0));
}

TYPED_TEST(CallableKindTest, SelfAssignmentKeepsTheFunctor) {
  IntFunction a = this->Make();
  IntFunction& alias = a;
  // Destroying the old functor before copying from the source would lose it here. The results 1
  // and 2 show that the same state survives both assignments.
  a = alias;
  EXPECT_EQ(1, a(0));
  a = std::move(alias);
  EXPECT_EQ(2, a(0));
  EXPECT_EQ(1, this->tally_.live());
}

int Twice(int value) { return 2 * value; }

TEST(CallableTest, EmptyCallablesReturnValueInitialisedResults) {
  Callable<bool(int)> predicate;
  Callable<void*(size_t)> allocator(nullptr);
  int (*no_function)(int) = nullptr;
  // A null function pointer must give an empty callable, not a full one that would jump to address
  // zero.
  IntFunction from_null_pointer(no_function);
  Callable<void()> action;

  EXPECT_FALSE(predicate);
  EXPECT_FALSE(allocator);
  EXPECT_FALSE(from_null_pointer);
  EXPECT_FALSE(action);
  EXPECT_FALSE(predicate(1));
  EXPECT_EQ(nullptr, allocator(100));
  EXPECT_EQ(0, from_null_pointer(1));
  // There is no result to compare; the test is that calling an empty void callable returns.
  action();

  IntFunction copy(from_null_pointer);
  IntFunction moved(std::move(copy));
  EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(moved);
}

// Records that hold a callable can be zeroed as a whole because of this: all-zero bytes are an
// empty callable.
TEST(CallableTest, DefaultConstructedIsAllZeroBytes) {
  IntFunction function;
  unsigned char bytes[sizeof function];
  std::memcpy(bytes, static_cast<const void*>(&function), sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) EXPECT_EQ(0, bytes[i]) << "byte " << i;
}

TEST(CallableTest, HoldsPlainFunctions) {
  IntFunction function(&Twice);
  ASSERT_TRUE(function);
  EXPECT_EQ(14, function(7));
  IntFunction copy = function;
  EXPECT_EQ(8, copy(4));
}

TEST(CallableTest, ForwardsMoveOnlyAndReferenceArguments) {
  // The pointer cannot be copied, so the call compiles only if the argument is moved all the way
  // to the lambda.
  Callable<int(std::unique_ptr<int>)> take = [](std::unique_ptr<int> p) { return *p; };
  EXPECT_EQ(42, take(std::make_unique<int>(42)));

  // The write must reach the caller's variable, so no copy of the argument may be made on the way.
  Callable<void(int&)> set = [](int& target) { target = 9; };
  int value = 0;
  set(value);
  EXPECT_EQ(9, value);
}

TEST(CallableTest, ConvertsResults) {
  // A functor whose result converts to the callable's result type.
  Callable<int64_t(int)> widen = [](int value) -> int32_t { return value - 1; };
  // 0 - 1 is -1 in 32 bits and must keep its sign when widened to 64; zero extension would give
  // 4294967295.
  EXPECT_EQ(-1, widen(0));
  Callable<void(int)> discard = [](int value) { return value; };
  discard(1);
}

// Made in one translation unit, copied and called in another, both ways.
TEST(CallableTest, CrossesTranslationUnits) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "heap" : "inline");
    test::IntFunction made_there = test::MakeScaler(3, large);
    test::IntFunction copied_here(made_there);
    // 3 * 5 is 15 for both forms, since the large functor adds a padding byte that is zero.
    EXPECT_EQ(15, copied_here(5));
    EXPECT_EQ(21, test::CallThroughCopy(made_there, 7));
  }

  Tally tally;
  {
    IntFunction made_here = LargeFunctor(&tally);
    // The copy counts from 0 to 1 and returns 10 + 1. The original's count stays at 0, so its own
    // first call below returns 11 as well.
    EXPECT_EQ(11, test::CallThroughCopy(made_here, 10));
    // The copy there started from this state and was destroyed there.
    EXPECT_EQ(11, made_here(10));
    EXPECT_EQ(1, tally.live());
  }
  EXPECT_EQ(0, tally.live());
}

}  // namespace
}  // namespace tarnwick
