// Virtual slots: every slot of every interface is called the way the other
// side of the interface calls it, through the raw virtual table (entry N, the
// object as first argument), and must reach the right operation with the
// right arguments and bring its result back. Reserved slots must run and do
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "tarnwick/tarnwick.h"

namespace tarnwick {
namespace {

// Brings arguments and results of different types to one form, so that a single vector can hold
// and compare them.
template <class T>
uint64_t ToU64(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  } else if constexpr (std::is_enum_v<T>) {
    // Enumerations go through their unsigned underlying type, so a negative enumerator is not
    // sign-extended.
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Needs its own branch, because make_unsigned does not accept bool.
    return value ? 1 : 0;
  } else {
    // Made unsigned at its own width first: an int32_t of -1 becomes 0xFFFFFFFF and not sixteen F
    // digits.
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
  }
}

// Entry `slot` of the virtual table of `object`, as a plain function that
// takes the object first: how code from another compiler calls it.
template <class Signature>
struct Slot;

// Splits a signature such as Status(void*) into result and parameters. It is written by hand in
// each case and the compiler cannot compare it with the interface, so it must match the virtual
// method exactly.
template <class R, class... P>
struct Slot<R(P...)> {
  using Fn = R (*)(void* self, P...);
  // The parameters come from the class and are not deduced, so a literal such as 7 is converted to
  // the declared type before it is passed.
  static uint64_t Call(void* object, size_t slot, P... args) {
    const void* const* vtable = nullptr;
    // The object begins with the pointer to its virtual table. Copying it out avoids reading the
    // object through an unrelated type.
    std::memcpy(&vtable, object, sizeof vtable);
    Fn fn = nullptr;
    // Entries are pointer-sized and counted from zero, so slot 7 lies 56 bytes into the table on a
    // 64-bit target.
    std::memcpy(&fn, &vtable[slot], sizeof fn);
    if constexpr (std::is_void_v<R>) {
      // A void operation reports 0, which is why such cases list 0 as their result.
      fn(object, args...);
      return 0;
    } else {
      return ToU64(fn(object, args...));
    }
  }
};

// What the recording implementations saw.
struct Recorder {
  template <class... T>
  void Record(const char* name, T... values) {
    // Counted apart from the stored arguments, which the next call replaces, so a second unwanted
    // call is still noticed.
    ++calls;
    method = name;
    // The values are kept in parameter order. Pointers are stored as numbers and not followed.
    args = {ToU64(values)...};
  }
  int calls = 0;
  std::string method;
  std::vector<uint64_t> args;
};

// Holds what to call and what the recorder must show afterwards. The calling function gets the
// slot as an argument, so the number is written once per case.
struct SlotCase {
  size_t slot;
  uint64_t (*call)(void* object, size_t slot);
  const char* method;  // empty for a reserved slot
  std::vector<uint64_t> args;
  uint64_t result;
};

// Names the slot when googletest prints a failing case, which would otherwise appear as raw bytes.
void PrintTo(const SlotCase& c, std::ostream* os) {
  *os << "slot " << c.slot << " " << (c.method[0] == '\0' ? "(reserved)" : c.method);
}

// Passes nothing but the object and ignores any result, which is enough for an operation that does
// nothing.
uint64_t CallReserved(void* object, size_t slot) { return Slot<void()>::Call(object, slot); }

// The used slots and, for every other slot below `slot_count`, a reserved one.
std::vector<SlotCase> WithReservedSlots(std::vector<SlotCase> used, size_t slot_count) {
  // Built in slot order whatever the order of the used list. The count must be one more than the
  // highest used slot, because a case at or above it would be dropped without a word.
  std::vector<SlotCase> all;
  for (size_t slot = 0; slot < slot_count; ++slot) {
    bool found = false;
    for (const SlotCase& c : used) {
      if (c.slot == slot) {
        all.push_back(c);
        found = true;
      }
    }
    // The empty method name marks the slot as reserved for the printer, the test name and the
    // check.
    if (!found) all.push_back(SlotCase{slot, &CallReserved, "", {}, 0});
  }
  return all;
}

std::string SlotCaseName(const testing::TestParamInfo<SlotCase>& info) {
  // Gives names such as Slot07_AddHttpHandler and Slot02_Reserved. The number keeps the reserved
  // ones apart, and the two digits keep them in order when sorted.
  char name[64];
  std::snprintf(name, sizeof name, "Slot%02zu_%s", info.param.slot,
                info.param.method[0] == '\0' ? "Reserved" : info.param.method);
  return name;
}

// The object and the recorder must belong to the same implementation, and the recorder must be
// unused, since the counts are compared with 0 and 1.
void ExpectSlotCase(void* object, const Recorder& recorder, const SlotCase& c) {
  uint64_t result = c.call(object, c.slot);
  if (c.method[0] == '\0') {
    // Reaching this line already shows that the entry could be called and returned. The recorder
    // must show that it led to no real operation.
    EXPECT_EQ(0, recorder.calls) << "a reserved slot reached " << recorder.method;
    return;
  }
  // Checked before the name and arguments, which describe just the last call.
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(c.method, recorder.method);
  EXPECT_EQ(c.args, recorder.args);
  EXPECT_EQ(c.result, result);
}

// Arguments with addresses and values that cannot be mistaken for each other.
const char kName[] = "VorEzoRoduvad";
const char kText[] = "text";
const char kBody[] = "{\"code\":\"0\"}";
const char kContentType[] = "application/json; charset=utf-8";
// The recorders keep addresses and lengths without reading the bytes, so a length in a case is
// chosen to be recognisable and need not fit the buffer.
const unsigned char kBytes[32] = {1, 2, 3};
const PluginRegistration kRegistration{kPluginId, kPluginRegistrationValue, nullptr};
const StatusBlock kStatusBlock{0, 4};
const ServerMessageRecord kMessage{kCommandServerMessage, {}, kBytes, {}, 4, 0};
const DiskDescriptor kDescriptor{44, {}, 0, 7, 0, 1 << 20, {}, 0};
const ReadParams kReadParams{48, {}, 4096, 7, 0, 8192, {}, kReadFlagNoReadAhead};
const SocketAddress kSender{{kAddressFamilyIPv4, {0xBE, 0x4B}, {127, 0, 0, 1}, {}}};
// This object and the next three exist for their addresses: each goes out as a pointer and must
// come back as the same number.
HostReadRequest g_read;
int g_context;
size_t g_length;
IDataProvider* g_provider_out;
// Made-up addresses with no memory behind them, so nothing may read through them.
void* const kOpaqueA = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000A0));
void* const kOpaqueB = reinterpret_cast<void*>(static_cast<uintptr_t>(0x2000B0));

// Passed for its address and not called by these tests.
Status TestPluginCallback(void*, PluginCallbackParam*, const Allocator*) { return 0; }

// A function-local static gives one object with a fixed address. The case can then pass it by
// reference and name the same address as the expected argument; a fresh callable on each call
// would not match. The accessors below work the same way.
const HttpHandler& Handler() {
  static const HttpHandler handler = [](IHttpSession*, http_verb, const char*, size_t) {
    return true;
  };
  return handler;
}
const Allocator& TheAllocator() {
  static const Allocator allocator = [](size_t) -> void* { return nullptr; };
  return allocator;
}
const SendCompletion& TheSendCompletion() {
  static const SendCompletion completion = [](int32_t, const char*, size_t) { return false; };
  return completion;
}
const ByteSink& TheSink() {
  static const ByteSink sink = [](const char*, size_t) {};
  return sink;
}
const ListSink& TheListSink() {
  static const ListSink sink = [](const void*, const StatusBlock*) -> Status { return 0; };
  return sink;
}

// The implementation is a fixture member, so each case starts with a new object and an empty
// recorder.
template <class Impl, class Interface>
class SlotTest : public testing::TestWithParam<SlotCase> {
 protected:
  // The conversion picks the interface's own sub-object, whose first word is the table under test.
  // For a second base class this address differs from that of the whole object.
  void* object() { return static_cast<Interface*>(&impl_); }
  Impl impl_;
};

// ---------------------------------------------------------------- IPluginHost

class RecordingHost final : public IPluginHost {
 public:
  Status Register(const PluginRegistration* registration, uint32_t reserved) override {
    recorder.Record("Register", registration, reserved);
    // The results of this class are 0x100 plus the slot number, except for SessionValue, so a
    // wrong result points to the slot that was really reached.
    return 0x100;
  }
  Status Complete(HostReadRequest* request, const StatusBlock* status, const void* data) override {
    recorder.Record("Complete", request, status, data);
    return 0x101;
  }
  Status AddHttpHandler(const char* name, const HttpHandler& handler, uint32_t reserved) override {
    // A reference crosses the call as an address, so the handler's address is what gets recorded.
    recorder.Record("AddHttpHandler", name, &handler, reserved);
    return 0x107;
  }
  Status DeliverServerMessage(uint32_t reserved, const void* bytes, uint32_t length) override {
    recorder.Record("DeliverServerMessage", reserved, bytes, length);
    return 0x109;
  }
  Status RegisterPluginCallback(const char* name, PluginCallbackFn function, void* context,
                                uint32_t flag) override {
    recorder.Record("RegisterPluginCallback", name, function, context, flag);
    return 0x10A;
  }
  Status DeliverNamedMessage(const char* name, const ServerMessageRecord* message,
                             const ServerMessageCallback* callback) override {
    recorder.Record("DeliverNamedMessage", name, message, callback);
    return 0x10B;
  }
  uint64_t SessionValue() override {
    recorder.Record("SessionValue");
    // Uses all 64 bits, so a result cut to 32 bits would not match.
    return 0xFEDCBA9876543210ull;
  }
  Recorder recorder;
};

using HostSlotTest = SlotTest<RecordingHost, IPluginHost>;

// The checks are common to all interfaces; the fixture type decides which table the object pointer
// leads to.
TEST_P(HostSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// Seven slots are used, the highest is 18, and the count of 19 turns the other twelve into
// reserved cases.
INSTANTIATE_TEST_SUITE_P(
    IPluginHost, HostSlotTest,
    testing::ValuesIn(WithReservedSlots(
        {
            {0,
             +[](void* o, size_t s) {
               // The 7 is an arbitrary value that must arrive as the second argument.
               return Slot<Status(const PluginRegistration*, uint32_t)>::Call(o, s, &kRegistration,
                                                                               7);
             },
             "Register", {ToU64(&kRegistration), 7}, 0x100},
            {1,
             +[](void* o, size_t s) {
               return Slot<Status(HostReadRequest*, const StatusBlock*, const void*)>::Call(
                   o, s, &g_read, &kStatusBlock, kBytes);
             },
             "Complete", {ToU64(&g_read), ToU64(&kStatusBlock), ToU64(kBytes)}, 0x101},
            {7,
             +[](void* o, size_t s) {
               // The reference in the signature is passed as a pointer, so the expected argument
               // is the address of the handler.
               return Slot<Status(const char*, const HttpHandler&, uint32_t)>::Call(o, s, kName,
                                                                                    Handler(), 9);
             },
             "AddHttpHandler", {ToU64(kName), ToU64(&Handler()), 9}, 0x107},
            {9,
             +[](void* o, size_t s) {
               return Slot<Status(uint32_t, const void*, uint32_t)>::Call(o, s, 5, kBytes, 22);
             },
             "DeliverServerMessage", {5, ToU64(kBytes), 22}, 0x109},
            {10,
             +[](void* o, size_t s) {
               // The expected list has a literal 1 for the flag, which fixes the value of
               // kPluginCallbackWithdraw too.
               return Slot<Status(const char*, PluginCallbackFn, void*, uint32_t)>::Call(
                   o, s, kName, &TestPluginCallback, &g_context, kPluginCallbackWithdraw);
             },
             "RegisterPluginCallback",
             {ToU64(kName), ToU64(&TestPluginCallback), ToU64(&g_context), 1}, 0x10A},
            {11,
             +[](void* o, size_t s) {
               return Slot<Status(const char*, const ServerMessageRecord*,
                                  const ServerMessageCallback*)>::Call(o, s, kName, &kMessage,
                                                                       &TheAllocator());
             },
             "DeliverNamedMessage", {ToU64(kName), ToU64(&kMessage), ToU64(&TheAllocator())},
             0x10B},
            {18, +[](void* o, size_t s) { return Slot<uint64_t()>::Call(o, s); }, "SessionValue",
             {}, 0xFEDCBA9876543210ull},
        },
        19)),
    SlotCaseName);

// --------------------------------------------------------------- IHttpSession

class RecordingSession final : public IHttpSession {
 public:
  bool Respond(uint32_t http_status, const char* content_type, const char* body,
               size_t length) override {
    recorder.Record("Respond", http_status, content_type, body, length);
    // The result depends on an argument, so a true result also shows that the status reached the
    // operation.
    return http_status == 200;
  }
  const void* GetBody(size_t* length) override {
    recorder.Record("GetBody", length);
    return kBytes;
  }
  IHttpReqPack* GetRequest() override {
    recorder.Record("GetRequest");
    // A stand-alone address cast to the interface type. It may be returned and compared, but a
    // call through it would crash.
    return static_cast<IHttpReqPack*>(kOpaqueA);
  }
  bool SendRaw(const void* bytes, size_t length, const SendCompletion& completion) override {
    recorder.Record("SendRaw", bytes, length, &completion);
    // Tied to the length sent by the case, so true comes back only if 33 arrived intact.
    return length == 33;
  }
  Recorder recorder;
};

using SessionSlotTest = SlotTest<RecordingSession, IHttpSession>;

TEST_P(SessionSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// Slots 4, 5, 15 and 16 are used; the other thirteen below 17 must do nothing.
INSTANTIATE_TEST_SUITE_P(
    IHttpSession, SessionSlotTest,
    testing::ValuesIn(WithReservedSlots(
        {
            {4,
             +[](void* o, size_t s) {
               // The length leaves out the terminating zero of the body, as sizeof counts it.
               return Slot<bool(uint32_t, const char*, const char*, size_t)>::Call(
                   o, s, 200, kContentType, kBody, sizeof kBody - 1);
             },
             "Respond", {200, ToU64(kContentType), ToU64(kBody), sizeof kBody - 1}, 1},
            {5, +[](void* o, size_t s) { return Slot<const void*(size_t*)>::Call(o, s, &g_length); },
             "GetBody", {ToU64(&g_length)}, ToU64(kBytes)},
            {15, +[](void* o, size_t s) { return Slot<IHttpReqPack*()>::Call(o, s); },
             "GetRequest", {}, ToU64(kOpaqueA)},
            {16,
             +[](void* o, size_t s) {
               // The completion is passed by reference and recorded by address; it is not run
               // here.
               return Slot<bool(const void*, size_t, const SendCompletion&)>::Call(
                   o, s, kBytes, 33, TheSendCompletion());
             },
             "SendRaw", {ToU64(kBytes), 33, ToU64(&TheSendCompletion())}, 1},
        },
        17)),
    SlotCaseName);

// --------------------------------------------------------------- IHttpReqPack

class RecordingRequest final : public IHttpReqPack {
 public:
  void Release() override { recorder.Record("Release"); }
  // Has the same signature and gets the same sink as Serialize, so the recorded name is what tells
  // slot 7 from slot 14.
  void GetSummary(const ByteSink& sink) override { recorder.Record("GetSummary", &sink); }
  void SetTarget(const char* target, size_t length) override {
    recorder.Record("SetTarget", target, length);
  }
  void SetHeader(const char* name, const char* value) override {
    recorder.Record("SetHeader", name, value);
  }
  void Serialize(const ByteSink& sink) override { recorder.Record("Serialize", &sink); }
  Recorder recorder;
};

using RequestSlotTest = SlotTest<RecordingRequest, IHttpReqPack>;

TEST_P(RequestSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// All operations here return nothing, so the check rests on the recorded name and arguments.
INSTANTIATE_TEST_SUITE_P(
    IHttpReqPack, RequestSlotTest,
    testing::ValuesIn(WithReservedSlots(
        {
            {1, +[](void* o, size_t s) { return Slot<void()>::Call(o, s); }, "Release", {}, 0},
            {7,
             +[](void* o, size_t s) { return Slot<void(const ByteSink&)>::Call(o, s, TheSink()); },
             "GetSummary", {ToU64(&TheSink())}, 0},
            {10,
             +[](void* o, size_t s) {
               // The length is 3 although the text has four characters, so a length worked out
               // from the string would be noticed.
               return Slot<void(const char*, size_t)>::Call(o, s, kText, 3);
             },
             "SetTarget", {ToU64(kText), 3}, 0},
            {12,
             +[](void* o, size_t s) {
               return Slot<void(const char*, const char*)>::Call(o, s, kName, kText);
             },
             "SetHeader", {ToU64(kName), ToU64(kText)}, 0},
            {14,
             +[](void* o, size_t s) { return Slot<void(const ByteSink&)>::Call(o, s, TheSink()); },
             "Serialize", {ToU64(&TheSink())}, 0},
        },
        15)),
    SlotCaseName);

// ------------------------------------------------------ IPlugin and IFactory

// Both interfaces on one object, IPlugin first, as the plug-in object has them.
class RecordingPlugin final : public IPlugin, public IFactory {
 public:
  void Notify(uint32_t code) override { recorder.Record("Notify", code); }
  Status OpenProvider(const DiskDescriptor* descriptor, void* unused,
                      IDataProvider** provider) override {
    recorder.Record("OpenProvider", descriptor, unused, provider);
    // The numbers of this class are 0x200 plus the slot, which keeps them apart from the host's
    // results.
    return 0x201;
  }
  Status RequestList(const ListSink& sink, const DiskDescriptor* descriptor,
                     const char* text) override {
    recorder.Record("RequestList", &sink, descriptor, text);
    return 0x202;
  }
  void OnReply(void* reply_context, void* connection) override {
    recorder.Record("OnReply", reply_context, connection);
  }
  void* AllocBlockBuffer() override {
    recorder.Record("AllocBlockBuffer");
    return kOpaqueB;
  }
  void FreeBlockBuffer(void* buffer) override { recorder.Record("FreeBlockBuffer", buffer); }
  void OnDatagram(const SocketAddress* sender, const void* bytes, size_t length) override {
    recorder.Record("OnDatagram", sender, bytes, length);
  }
  // Shared by both interfaces, so a call through one table that ended up in the other interface's
  // operation would show by name.
  Recorder recorder;
};

TEST(PluginObjectTest, IPluginIsAtTheStartOfTheObject) {
  // The registration hands the host the IPlugin pointer as the object itself.
  RecordingPlugin plugin;
  // Converting to the first base must leave the address unchanged. Reordering the two bases would
  // break this.
  EXPECT_EQ(static_cast<void*>(&plugin), static_cast<void*>(static_cast<IPlugin*>(&plugin)));
}

using PluginSlotTest = SlotTest<RecordingPlugin, IPlugin>;

TEST_P(PluginSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// The table has no gaps, so the cases are listed as they are and no reserved ones are added.
INSTANTIATE_TEST_SUITE_P(
    IPlugin, PluginSlotTest,
    testing::ValuesIn(std::vector<SlotCase>{
        {0, +[](void* o, size_t s) { return Slot<void(uint32_t)>::Call(o, s, 0x55); }, "Notify",
         {0x55}, 0},
        {1,
         +[](void* o, size_t s) {
           // The address of the output pointer is what is tested; the recording operation writes
           // nothing to it.
           return Slot<Status(const DiskDescriptor*, void*, IDataProvider**)>::Call(
               o, s, &kDescriptor, kOpaqueA, &g_provider_out);
         },
         "OpenProvider", {ToU64(&kDescriptor), ToU64(kOpaqueA), ToU64(&g_provider_out)}, 0x201},
        {2,
         +[](void* o, size_t s) {
           return Slot<Status(const ListSink&, const DiskDescriptor*, const char*)>::Call(
               o, s, TheListSink(), &kDescriptor, kText);
         },
         "RequestList", {ToU64(&TheListSink()), ToU64(&kDescriptor), ToU64(kText)}, 0x202},
    }),
    SlotCaseName);

// Called through the IFactory sub-object: its table reaches the object
// through the compiler's pointer adjustment.
using FactorySlotTest = SlotTest<RecordingPlugin, IFactory>;

// The object pointer is that of the second base. A call that skipped the adjustment would use a
// wrong address for the recorder, and the counts below would not match.
TEST_P(FactorySlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// Numbering starts again at 0, because each interface has a table of its own.
INSTANTIATE_TEST_SUITE_P(
    IFactory, FactorySlotTest,
    testing::ValuesIn(std::vector<SlotCase>{
        {0,
         +[](void* o, size_t s) { return Slot<void(void*, void*)>::Call(o, s, kOpaqueA, kOpaqueB); },
         "OnReply", {ToU64(kOpaqueA), ToU64(kOpaqueB)}, 0},
        {1, +[](void* o, size_t s) { return Slot<void*()>::Call(o, s); }, "AllocBlockBuffer", {},
         ToU64(kOpaqueB)},
        {2, +[](void* o, size_t s) { return Slot<void(void*)>::Call(o, s, kOpaqueA); },
         "FreeBlockBuffer", {ToU64(kOpaqueA)}, 0},
        {3,
         +[](void* o, size_t s) {
           // The 28 is recorded as a number and says nothing about the contents of the buffer.
           return Slot<void(const SocketAddress*, const void*, size_t)>::Call(o, s, &kSender,
                                                                             kBytes, 28);
         },
         "OnDatagram", {ToU64(&kSender), ToU64(kBytes), 28}, 0},
    }),
    SlotCaseName);

// ------------------------------------------------- MyPointMgr and IDataProvider

// Both interfaces on one object, MyPointMgr first, as a data provider has them.
class RecordingProvider final : public MyPointMgr, public IDataProvider {
 public:
  int32_t AddRef() override {
    recorder.Record("AddRef");
    return 0x301;
  }
  int32_t Release() override {
    recorder.Record("Release");
    // A negative result tests the width: the case expects 0xFFFFFFFF, the 32-bit pattern without
    // sign extension.
    return -1;
  }
  void Close(uint32_t flag) override { recorder.Record("Close", flag); }
  Status Read(HostReadRequest* request, const ReadParams* params) override {
    recorder.Record("Read", request, params);
    // Returned by name but expected as 0x103 in the table, so the constant's value is checked as
    // well.
    return kStatusPending;
  }
  Recorder recorder;
};

using PointMgrSlotTest = SlotTest<RecordingProvider, MyPointMgr>;

TEST_P(PointMgrSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

// Both operations have the same signature and no arguments, so the name and the result are all
// that separates slot 0 from slot 1.
INSTANTIATE_TEST_SUITE_P(
    MyPointMgr, PointMgrSlotTest,
    testing::ValuesIn(std::vector<SlotCase>{
        {0, +[](void* o, size_t s) { return Slot<int32_t()>::Call(o, s); }, "AddRef", {}, 0x301},
        {1, +[](void* o, size_t s) { return Slot<int32_t()>::Call(o, s); }, "Release", {},
         0xFFFFFFFFu},
    }),
    SlotCaseName);

using DataProviderSlotTest = SlotTest<RecordingProvider, IDataProvider>;

// Goes through the second base again, so Close and Read must find the recorder after the pointer
// adjustment.
TEST_P(DataProviderSlotTest, SlotReachesItsOperation) {
  ExpectSlotCase(object(), impl_.recorder, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    IDataProvider, DataProviderSlotTest,
    testing::ValuesIn(std::vector<SlotCase>{
        {0, +[](void* o, size_t s) { return Slot<void(uint32_t)>::Call(o, s, 1); }, "Close", {1},
         0},
        {1,
         +[](void* o, size_t s) {
           // Both records are passed by address, and the recording operation leaves them unread.
           return Slot<Status(HostReadRequest*, const ReadParams*)>::Call(o, s, &g_read,
                                                                          &kReadParams);
         },
         "Read", {ToU64(&g_read), ToU64(&kReadParams)}, 0x103},
    }),
    SlotCaseName);

}  // namespace
}  // namespace tarnwick
