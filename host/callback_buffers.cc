/*
 * Hands out malloc blocks and keeps them in a linked list until the owner is destroyed, when all
 * are freed. Allocate writes a header in front of each buffer and pushes it on the list; SizeOf
 * walks the list to find that header again. One mutex guards the list, the count and the refusal
 * flag, but is not held during malloc.
 */
#include "host/callback_buffers.h"

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace tarnwick::host {

namespace {

// Buffers are chained through a header in front of their bytes; the header
// keeps the bytes at malloc's alignment.
struct Node {
  Node* next;
  std::size_t size;
  std::max_align_t align;
};

// The `align` member only marks where aligned bytes may begin and is never stored. With 8-byte
// pointers and sizes and 16-byte alignment the header takes 16 bytes.
constexpr std::size_t kHeaderSize = offsetof(Node, align);

}  // namespace

CallbackBuffers::~CallbackBuffers() {
  Node* node = static_cast<Node*>(head_);
  while (node != nullptr) {
    Node* next = node->next;
    std::free(node);
    node = next;
  }
}

void* CallbackBuffers::Allocate(std::size_t bytes) {
  // Keeps the sum passed to malloc from wrapping round to a small block.
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderSize - 1) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_) return nullptr;
  }
  void* memory = std::malloc(kHeaderSize + (bytes == 0 ? 1 : bytes));
  if (memory == nullptr) return nullptr;
  Node* node = static_cast<Node*>(memory);
  node->size = bytes;
  std::lock_guard<std::mutex> lock(mutex_);
  node->next = static_cast<Node*>(head_);
  head_ = node;
  ++count_;
  return static_cast<unsigned char*>(memory) + kHeaderSize;
}

Allocator CallbackBuffers::MakeAllocator() {
  return Allocator([this](std::size_t bytes) { return Allocate(bytes); });
}

void CallbackBuffers::RefuseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = true;
}

std::size_t CallbackBuffers::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::size_t CallbackBuffers::SizeOf(const void* buffer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Node* node = static_cast<const Node*>(head_); node != nullptr; node = node->next) {
    // Compares addresses only, so a foreign pointer is never dereferenced.
    if (reinterpret_cast<const unsigned char*>(node) + kHeaderSize == buffer) return node->size;
  }
  // A buffer asked for with zero bytes also gives 0.
  return 0;
}

}  // namespace tarnwick::host
