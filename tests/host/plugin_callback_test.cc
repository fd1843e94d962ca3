// Plug-in callbacks through IPluginHost slot 10 and the host's call of them
// with its allocator.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/callback_buffers.h"
#include "host/plugin_host.h"

namespace tarnwick::host {
namespace {

// What one callback call saw; the context of the registration points here.
struct Seen {
  int calls = 0;
  PluginCallbackParam* param = nullptr;
  // Two flags, because a null allocator pointer and a pointer to an empty allocator are different
  // cases. The defaults describe a callback that has not been called.
  bool allocator_given = false;
  bool allocator_empty = true;
};

// Writes the command number, as text, into a buffer of the host's allocator.
Status EchoCallback(void* context, PluginCallbackParam* param, const Allocator* allocator) {
  Seen* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->param = param;
  seen->allocator_given = allocator != nullptr;
  // A null pointer counts as empty too, and the order of the test keeps it from being
  // dereferenced.
  seen->allocator_empty = allocator == nullptr || !*allocator;
  // Returns before param is written, so the caller's output fields stay as they were.
  if (seen->allocator_empty) return kHresultInvalidArgument;
  std::string text = "command " + std::to_string(param->command);
  void* buffer = (*allocator)(text.size());
  if (buffer == nullptr) return kHresultOutOfMemory;
  // The text is copied without a terminating null: "command 259" takes 11 bytes, and readers have
  // to go by output_length.
  std::memcpy(buffer, text.data(), text.size());
  param->output = buffer;
  param->output_capacity = static_cast<uint32_t>(text.size());
  param->output_length = static_cast<uint32_t>(text.size());
  return kStatusSuccess;
}

// Differs from EchoCallback in its status and leaves param alone, so the status alone shows which
// of the two functions ran.
Status OtherCallback(void* context, PluginCallbackParam*, const Allocator*) {
  ++static_cast<Seen*>(context)->calls;
  return kHresultUnsupportedCommand;
}

// Each test gets a new host and a new record. Registrations go through plugin_side_, the interface
// a plug-in sees, and calls go through host_; both are the same object.
class PluginCallbackTest : public ::testing::Test {
 protected:
  PluginHost host_;
  IPluginHost* plugin_side_ = &host_;
  Seen seen_;
};

TEST_F(PluginCallbackTest, RegisteredCallbackIsCalledWithItsContextAndTheHostsAllocator) {
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  CallbackBuffers buffers;
  // The braces clear the record, so a non-null output after the call was put there by the
  // callback.
  PluginCallbackParam param = {};
  param.command = kCommandPluginInfo;
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, &buffers), kStatusSuccess);
  EXPECT_EQ(seen_.calls, 1);
  // The callback must get the caller's own record and not a copy, because it returns its output
  // through that record.
  EXPECT_EQ(seen_.param, &param);
  EXPECT_FALSE(seen_.allocator_empty);
  ASSERT_NE(param.output, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(param.output), param.output_length),
            "command 259");
  EXPECT_EQ(buffers.count(), 1u);  // the output is the host's buffer
}

// A call without buffers still passes an allocator pointer, but the allocator behind it is empty.
// The status EchoCallback returns for that case has to reach the caller unchanged.
TEST_F(PluginCallbackTest, WithoutBuffersTheAllocatorIsEmptyButPresent) {
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  PluginCallbackParam param = {};
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, nullptr), kHresultInvalidArgument);
  EXPECT_TRUE(seen_.allocator_given);
  EXPECT_TRUE(seen_.allocator_empty);
}

// Here the allocator can be called but gives null, so the status differs from that of an empty
// allocator. A refused request is not counted as a buffer.
TEST_F(PluginCallbackTest, RefusingBuffersGiveNull) {
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  CallbackBuffers buffers;
  buffers.RefuseAll();
  PluginCallbackParam param = {};
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, &buffers), kHresultOutOfMemory);
  EXPECT_EQ(param.output, nullptr);
  EXPECT_EQ(buffers.count(), 0u);
}

// Names are compared whole and with case: neither the lowercase form nor the prefix "VorEzo" may
// reach the callback. The call count stays 0 throughout, also after the withdrawal.
TEST_F(PluginCallbackTest, WithdrawnOrUnknownNamesAreNotFound) {
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  PluginCallbackParam param = {};
  EXPECT_EQ(host_.CallPluginCallback("vorezoroduvad", &param, nullptr), kStatusObjectNameNotFound);
  EXPECT_EQ(host_.CallPluginCallback("VorEzo", &param, nullptr), kStatusObjectNameNotFound);
  EXPECT_EQ(seen_.calls, 0);

  EXPECT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackWithdraw),
            kStatusSuccess);
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, nullptr), kStatusObjectNameNotFound);
  EXPECT_EQ(seen_.calls, 0);
  EXPECT_TRUE(host_.plugin_callbacks().Names().empty());
  // A second withdrawal finds nothing to withdraw.
  EXPECT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackWithdraw),
            kStatusObjectNameNotFound);
}

// The context has to change together with the function. If the old one were kept, the new function
// would count its call in seen_ instead of in other.
TEST_F(PluginCallbackTest, RegisteringANameAgainReplacesFunctionAndContext) {
  Seen other;
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &EchoCallback, &seen_,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("VorEzoRoduvad", &OtherCallback, &other,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  PluginCallbackParam param = {};
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, nullptr), kHresultUnsupportedCommand);
  EXPECT_EQ(seen_.calls, 0);
  EXPECT_EQ(other.calls, 1);
}

// Each registration has one wrong argument: a null name, an empty name, a null function, and then
// an operation value of 2. None may leave an entry behind.
TEST_F(PluginCallbackTest, RefusesBadArguments) {
  EXPECT_EQ(plugin_side_->RegisterPluginCallback(nullptr, &EchoCallback, &seen_, 0),
            kStatusInvalidParameter);
  EXPECT_EQ(plugin_side_->RegisterPluginCallback("", &EchoCallback, &seen_, 0),
            kStatusInvalidParameter);
  EXPECT_EQ(plugin_side_->RegisterPluginCallback("x", nullptr, &seen_, 0), kStatusInvalidParameter);
  EXPECT_EQ(plugin_side_->RegisterPluginCallback("x", &EchoCallback, &seen_, 2),
            kStatusInvalidParameter);
  EXPECT_TRUE(host_.plugin_callbacks().Names().empty());
  PluginCallbackParam param = {};
  // A null name is a bad argument and not an unknown name, so the status differs from that of a
  // failed lookup.
  EXPECT_EQ(host_.CallPluginCallback(nullptr, &param, nullptr), kStatusInvalidParameter);
}

// A channel request in the waiting form allocates its output on an I/O
// thread while the call waits; the buffers are shared by all those threads.
Status ThreadedCallback(void* context, PluginCallbackParam* param, const Allocator* allocator) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  auto* pointers = static_cast<std::vector<void*>*>(context);
  // The vector gets its full size before the threads start and is not resized afterwards. Each
  // thread writes its own range of slots, so no lock is needed: thread 2 with i = 5 writes slot
  // 205.
  pointers->assign(kThreads * kPerThread, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0; i < kPerThread; ++i) {
        // The sizes run from 0 to 99, so each thread begins with a request for zero bytes.
        void* p = (*allocator)(static_cast<std::size_t>(i));
        if (p != nullptr) std::memset(p, t, i);
        (*pointers)[t * kPerThread + i] = p;
      }
    });
  }
  // The threads use the allocator and the vector through pointers, so they are joined before the
  // callback returns to the host.
  for (std::thread& t : threads) t.join();
  // This is the number of requests, 400, and not a length in bytes; output itself is not set.
  param->output_length = kThreads * kPerThread;
  return kStatusSuccess;
}

TEST_F(PluginCallbackTest, AllocatorServesThreadsOfThePlugin) {
  std::vector<void*> pointers;
  ASSERT_EQ(plugin_side_->RegisterPluginCallback("threads", &ThreadedCallback, &pointers,
                                                 kPluginCallbackRegister),
            kStatusSuccess);
  CallbackBuffers buffers;
  PluginCallbackParam param = {};
  ASSERT_EQ(host_.CallPluginCallback("threads", &param, &buffers), kStatusSuccess);
  // A set drops duplicates, so equal sizes mean that no pointer was handed out twice. The
  // comparison holds because buffers is still alive: freed memory could come back at the same
  // address.
  std::set<void*> distinct(pointers.begin(), pointers.end());
  EXPECT_EQ(distinct.count(nullptr), 0u);
  EXPECT_EQ(distinct.size(), pointers.size());  // even the zero-byte ones
  EXPECT_EQ(buffers.count(), pointers.size());
}

}  // namespace
}  // namespace tarnwick::host
