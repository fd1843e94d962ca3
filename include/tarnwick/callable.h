// Callable<R(Args...)>: the one callable type that crosses the binary
// interface.
//
// Host and plug-in may be built by different compilers, so no library type
// (std::function and the like) can cross: its layout is the library's. This
// type has one fixed layout of 64 bytes, alignment 8, on every compiler:
//
//   offset  0  invoke pointer   R (*)(void* storage, Args...); null when empty
//   offset  8  manage pointer   bool (*)(CallableOp, void* target, void* source)
//   offset 16  48 bytes of storage
//
// A functor of at most 48 bytes, alignment at most 8 and a move that cannot
// throw lives in the storage itself; any other functor lives on the heap and
// the storage holds a pointer to it. Whoever copies, moves, calls or destroys a
// callable does so only through the two pointers, so the code that runs (and
// the heap that a large functor lives on) is always that of the side that
// created the functor. Functors must be copyable.
//
// Contract:
// - A default-constructed callable, one made from nullptr or from a null
//   function pointer, and one that has been moved from are empty. Emptiness is
//   a null invoke pointer, so 64 zero bytes (a zero-filled record) are an
//   empty callable; a default-constructed one is all zero bytes.
// - Calling an empty callable does nothing and returns a value-initialised R
//   (false, null, 0).
// - A copy is independent of its source; both stay usable. When the heap copy
//   of a large functor cannot be allocated, the copy is empty (no exception).
// - Every functor object is destroyed exactly once.
// - Pass callables by reference (or pointer) across the interface, never by
//   value: compilers disagree on who destroys a by-value argument.
// - A callable is not safe for concurrent mutation; concurrent calls are safe
//   when the functor's own call is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tarnwick {

static_assert(sizeof(void*) == 8, "the binary interface is 64-bit only");

inline constexpr std::size_t kCallableSize = 64;
inline constexpr std::size_t kCallableStorageSize = 48;
inline constexpr std::size_t kCallableAlignment = 8;

// What a manage function is asked to do. `target` is the storage of the
// callable being built (unused for kDestroy), `source` the storage of the
// callable that holds the functor. kMove leaves nothing alive in `source`.
// Returns false only when a copy could not be made (nothing was built then).
enum class CallableOp : uint32_t { kCopy = 0, kMove = 1, kDestroy = 2 };

template <class Signature>
class Callable;

template <class R, class... Args>
class Callable<R(Args...)> {
 public:
  using Invoke = R (*)(void* storage, Args... args);
  using Manage = bool (*)(CallableOp op, void* target, void* source);

  Callable() noexcept = default;
  Callable(std::nullptr_t) noexcept {}  // NOLINT: implicit, as for std::function

  template <class F, class D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, Callable> && std::is_invocable_r_v<R, D&, Args...>,
                             int> = 0>
  Callable(F&& functor) noexcept {  // NOLINT: implicit, as for std::function
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (functor == nullptr) return;
    }
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(functor));
      invoke_ = &InlineOps<D>::Invoke;
      manage_ = &InlineOps<D>::Manage;
    } else {
      D* heap = new (std::nothrow) D(std::forward<F>(functor));
      if (heap == nullptr) return;
      ::new (static_cast<void*>(storage_)) D*(heap);
      invoke_ = &HeapOps<D>::Invoke;
      manage_ = &HeapOps<D>::Manage;
    }
  }

  Callable(const Callable& other) noexcept { CopyFrom(other); }
  Callable(Callable&& other) noexcept { MoveFrom(other); }

  Callable& operator=(const Callable& other) noexcept {
    if (this != &other) {
      Reset();
      CopyFrom(other);
    }
    return *this;
  }

  Callable& operator=(Callable&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
    }
    return *this;
  }

  Callable& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  ~Callable() {
    // Checked here because the class is complete only inside member bodies.
    static_assert(std::is_standard_layout_v<Callable>, "layout must be fixed");
    static_assert(sizeof(Callable) == kCallableSize, "callable is 64 bytes");
    static_assert(alignof(Callable) == kCallableAlignment, "callable is 8-aligned");
    static_assert(offsetof(Callable, invoke_) == 0, "invoke pointer at 0");
    static_assert(offsetof(Callable, manage_) == 8, "manage pointer at 8");
    static_assert(offsetof(Callable, storage_) == 16, "storage at 16");
    Reset();
  }

  explicit operator bool() const noexcept { return invoke_ != nullptr; }

  R operator()(Args... args) const {
    if (invoke_ == nullptr) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R();
      }
    }
    return invoke_(static_cast<void*>(storage_), std::forward<Args>(args)...);
  }

  // Destroys the functor (if any) and leaves the callable empty.
  void Reset() noexcept {
    if (manage_ != nullptr) manage_(CallableOp::kDestroy, nullptr, storage_);
    invoke_ = nullptr;
    manage_ = nullptr;
  }

 private:
  template <class D>
  static constexpr bool kFitsInline = sizeof(D) <= kCallableStorageSize &&
                                      alignof(D) <= kCallableAlignment &&
                                      std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static R Call(D& functor, Args&&... args) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(functor, std::forward<Args>(args)...);
    } else {
      return std::invoke(functor, std::forward<Args>(args)...);
    }
  }

  template <class D>
  struct InlineOps {
    static D* Get(void* storage) { return std::launder(static_cast<D*>(storage)); }
    static R Invoke(void* storage, Args... args) {
      return Call(*Get(storage), std::forward<Args>(args)...);
    }
    static bool Manage(CallableOp op, void* target, void* source) {
      D* functor = Get(source);
      switch (op) {
        case CallableOp::kCopy:
          ::new (target) D(*functor);
          return true;
        case CallableOp::kMove:
          ::new (target) D(std::move(*functor));
          functor->~D();
          return true;
        case CallableOp::kDestroy:
          functor->~D();
          return true;
      }
      return false;
    }
  };

  template <class D>
  struct HeapOps {
    static D* Get(void* storage) { return *std::launder(static_cast<D**>(storage)); }
    static R Invoke(void* storage, Args... args) {
      return Call(*Get(storage), std::forward<Args>(args)...);
    }
    static bool Manage(CallableOp op, void* target, void* source) {
      switch (op) {
        case CallableOp::kCopy: {
          D* copy = new (std::nothrow) D(*Get(source));
          if (copy == nullptr) return false;
          ::new (target) D*(copy);
          return true;
        }
        case CallableOp::kMove:
          ::new (target) D*(Get(source));
          return true;
        case CallableOp::kDestroy:
          delete Get(source);
          return true;
      }
      return false;
    }
  };

  void CopyFrom(const Callable& other) noexcept {
    if (other.manage_ == nullptr) return;
    if (!other.manage_(CallableOp::kCopy, storage_, other.storage_)) return;
    invoke_ = other.invoke_;
    manage_ = other.manage_;
  }

  void MoveFrom(Callable& other) noexcept {
    if (other.manage_ == nullptr) return;
    other.manage_(CallableOp::kMove, storage_, other.storage_);
    invoke_ = other.invoke_;
    manage_ = other.manage_;
    other.invoke_ = nullptr;
    other.manage_ = nullptr;
  }

  Invoke invoke_ = nullptr;
  Manage manage_ = nullptr;
  alignas(kCallableAlignment) mutable unsigned char storage_[kCallableStorageSize] = {};
};

}  // namespace tarnwick
