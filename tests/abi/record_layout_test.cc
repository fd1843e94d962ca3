// Record layouts, byte by byte: each case writes one field of a zeroed record
// and reads the record's raw bytes, so a layout change names the field that
// moved. (Sizes and offsets are static_asserts in the headers as well.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "tarnwick/tarnwick.h"

namespace tarnwick {
namespace {

using Bytes = std::vector<uint8_t>;

// The little-endian bytes of `value`, `width` of them.
Bytes Le(uint64_t value, size_t width) {
  // The width may be at most 8, because a shift by 64 bits or more is undefined.
  Bytes bytes(width);
  // Byte i is taken by shifting and not by copying memory, so the result does not depend on the
  // host: Le(0xA1B2, 2) gives B2 A1.
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Consecutive values make a shifted or reordered array visible. Sequence(0x80, 16) runs from 0x80
// to 0x8F; a sum above 0xFF would wrap to zero.
Bytes Sequence(uint8_t first, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Eight different nonzero bytes, so a truncated, swapped or shifted field cannot look right. In
// memory it reads 88 77 66 55 44 33 22 11.
constexpr uint64_t kMarker = 0x1122334455667788ull;
// Stored in pointer fields for its bits alone; nothing may read through it. It needs 64-bit
// pointers to keep all eight bytes.
void* const kPointerMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(kMarker));

// The object representation of a value-initialised T after `set` has run.
template <class T, class Set>
Bytes RecordBytes(Set set) {
  // Fields that the case does not set must be zero at this point, since the test expects zero in
  // each byte outside the field.
  T record{};
  set(record);
  Bytes bytes(sizeof record);
  // Copying the object representation reads the raw bytes without breaking the aliasing rules.
  std::memcpy(bytes.data(), static_cast<const void*>(&record), sizeof record);
  return bytes;
}

// One row of the table. The builder is a plain function pointer, so the record is made when the
// test runs and not when the table is set up.
struct FieldCase {
  const char* name;
  size_t offset;
  // Its size is also the field's width in the comparison, so it must cover the whole field, zero
  // bytes included.
  Bytes expected;      // the field's bytes at `offset`; every other byte is zero
  Bytes (*build)();
};

// googletest finds this function by argument-dependent lookup and prints the field's name in place
// of the raw bytes of the case.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class RecordLayoutTest : public testing::TestWithParam<FieldCase> {};

// Compares the whole record and not just the field, so a write that lands elsewhere fails twice:
// at the byte it hit and at the byte it missed.
TEST_P(RecordLayoutTest, FieldLandsAtItsOffset) {
  const FieldCase& c = GetParam();
  Bytes bytes = c.build();
  // The loop stops at the end of the record, so expected bytes beyond it would go uncompared
  // without this check.
  ASSERT_LE(c.offset + c.expected.size(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t want = 0;
    // For StatusBlock length, 0x20000 at offset 4, bytes 4 to 7 must be 00 00 02 00 and the rest
    // zero.
    if (i >= c.offset && i < c.offset + c.expected.size()) want = c.expected[i - c.offset];
    EXPECT_EQ(want, bytes[i]) << "byte " << i;
  }
}

// Records whose every byte is a field: no padding can hide a moved field.
static_assert(std::has_unique_object_representations_v<PluginInitParam>);
// The zero check depends on this as well: padding bytes have no defined value, so a record with
// gaps could fail at random. A record added to the table below belongs in this list too.
static_assert(std::has_unique_object_representations_v<PluginRegistration>);
static_assert(std::has_unique_object_representations_v<DiskDescriptor>);
static_assert(std::has_unique_object_representations_v<ReadParams>);
static_assert(std::has_unique_object_representations_v<StatusBlock>);
static_assert(std::has_unique_object_representations_v<HostReadRequest>);
static_assert(std::has_unique_object_representations_v<ListRequest>);
static_assert(std::has_unique_object_representations_v<BlockFetch>);
static_assert(std::has_unique_object_representations_v<ChannelWaitRequest>);
static_assert(std::has_unique_object_representations_v<PluginCallbackParam>);
static_assert(std::has_unique_object_representations_v<ServerMessageRecord>);
static_assert(std::has_unique_object_representations_v<PluginInfo>);
static_assert(std::has_unique_object_representations_v<HostRecord>);
static_assert(std::has_unique_object_representations_v<SocketAddressV4>);
static_assert(std::has_unique_object_representations_v<SocketAddressV6>);

// The callables crossing the interface all share the one 64-byte layout.
static_assert(sizeof(HttpHandler) == 64 && alignof(HttpHandler) == 8);
// Records place further fields after a callable by a fixed offset, so another size for one of
// these types would move them.
static_assert(sizeof(Allocator) == 64 && alignof(Allocator) == 8);
static_assert(sizeof(ChannelCompletion) == 64 && alignof(ChannelCompletion) == 8);
static_assert(sizeof(SendCompletion) == 64 && alignof(SendCompletion) == 8);
static_assert(sizeof(ByteSink) == 64 && alignof(ByteSink) == 8);
static_assert(sizeof(ListSink) == 64 && alignof(ListSink) == 8);
// A record that owns a callable is not trivially copyable and cannot pass the checks above.
// Standard layout is what can be asserted for it, and it keeps the members in declared order.
static_assert(std::is_standard_layout_v<ChannelRequest>);
static_assert(std::is_standard_layout_v<ChannelCallbackRequest>);

// The statements come last as variable arguments, so commas inside them do no harm. The unary plus
// turns the captureless lambda into the function pointer that the case stores. The name is made of
// the two identifiers, as in StatusBlock_length, and the field part is a label that need not match
// the member written.
#define FIELD(Record, field, offset, expected, ...)                                    \
  FieldCase {                                                                          \
    #Record "_" #field, offset, expected,                                              \
        +[] { return RecordBytes<Record>([](Record& r) { __VA_ARGS__; }); }            \
  }

// Where a literal is expected and a named constant is stored, the row fixes the constant's value
// as well: kRequestTypeData must be 3. Where both sides use the same constant, as with kPluginId,
// the row checks only position and width. Neighbouring rows also fix the limits of a field: the 20
// bytes of disk_key in ReadParams fill 24 to 43, and flags starts at 44.
const FieldCase kFieldCases[] = {
    FIELD(PluginInitParam, flags, 4, Le(0xA5, 1), r.flags = 0xA5),
    FIELD(PluginInitParam, host_value, 8, Le(0xA1B2, 2), r.host_value = 0xA1B2),

    FIELD(PluginRegistration, id, 0, Le(kPluginId, 4), r.id = kPluginId),
    FIELD(PluginRegistration, value, 4, Le(kPluginRegistrationValue, 4),
          r.value = kPluginRegistrationValue),
    FIELD(PluginRegistration, plugin, 8, Le(kMarker, 8),
          r.plugin = static_cast<IPlugin*>(kPointerMarker)),

    FIELD(DiskDescriptor, length, 0, Le(44, 1), r.length = 44),
    FIELD(DiskDescriptor, app_id, 8, Le(0x11223344, 4), r.app_id = 0x11223344),
    FIELD(DiskDescriptor, file_id, 12, Le(0x55667788, 4), r.file_id = 0x55667788),
    FIELD(DiskDescriptor, disk_size, 16, Le(kMarker, 8), r.disk_size = kMarker),
    FIELD(DiskDescriptor, disk_key, 24, Sequence(1, 20),
          for (size_t i = 0; i < kDiskKeySize; ++i) r.disk_key[i] = static_cast<uint8_t>(1 + i)),

    FIELD(ReadParams, length, 0, Le(48, 1), r.length = 48),
    FIELD(ReadParams, read_length, 4, Le(0x20000, 4), r.read_length = 0x20000),
    FIELD(ReadParams, app_id, 8, Le(0x11223344, 4), r.app_id = 0x11223344),
    FIELD(ReadParams, file_id, 12, Le(0x55667788, 4), r.file_id = 0x55667788),
    FIELD(ReadParams, offset, 16, Le(kMarker, 8), r.offset = kMarker),
    FIELD(ReadParams, disk_key, 24, Sequence(0x40, 20),
          for (size_t i = 0; i < kDiskKeySize; ++i) r.disk_key[i] = static_cast<uint8_t>(0x40 + i)),
    FIELD(ReadParams, flags, 44, Le(kReadFlagNoReadAhead, 4), r.flags = kReadFlagNoReadAhead),

    FIELD(StatusBlock, status, 0, Le(0xC000009A, 4), r.status = kStatusInsufficientResources),
    FIELD(StatusBlock, length, 4, Le(0x20000, 4), r.length = 0x20000),

    FIELD(HostReadRequest, type, 0, Le(3, 1), r.header.type = kRequestTypeData),
    FIELD(HostReadRequest, origin, 1, Le(0x5A, 1), r.header.kind = 0x5A),
    FIELD(HostReadRequest, flags, 2, Le(kRequestFlagNoData, 2), r.header.flags = kRequestFlagNoData),
    FIELD(HostReadRequest, size, 4, Le(96, 4), r.header.size = 96),
    FIELD(HostReadRequest, disk_size, 24, Le(kMarker, 8), r.disk_size = kMarker),
    FIELD(HostReadRequest, request_class, 32, Le(254, 8), r.request_class = kRequestClass254),
    FIELD(HostReadRequest, read_length, 76, Le(0x11223344, 4), r.read_length = 0x11223344),
    FIELD(HostReadRequest, read_offset, 88, Le(kMarker, 8), r.read_offset = kMarker),

    FIELD(BlockFetch, origin, 1, Le(kFetchOriginReadAhead, 1),
          r.header.kind = kFetchOriginReadAhead),
    FIELD(BlockFetch, limit, 24, Le(kMarker, 8), r.limit = kMarker),
    FIELD(BlockFetch, batch, 40, Le(kMarker, 8), r.batch = kPointerMarker),
    FIELD(BlockFetch, block, 48, Le(kMarker, 8), r.block = kPointerMarker),

    FIELD(ListRequest, type, 0, Le(12, 1), r.header.type = kRequestTypeList),
    FIELD(ListRequest, flags, 2, Le(0x8, 2), r.header.flags = kRequestFlagDone),
    FIELD(ListRequest, size, 4, Le(72, 4), r.header.size = sizeof(ListRequest)),
    FIELD(ListRequest, sink, 8, Le(kMarker, 8), r.sink = static_cast<const ListSink*>(kPointerMarker)),
    FIELD(ListRequest, app_id, 24, Le(0x11223344, 4), r.app_id = 0x11223344),
    FIELD(ListRequest, result, 28, Le(0xC000000D, 4), r.result = kStatusInvalidParameter),

    FIELD(ChannelWaitRequest, type, 0, Le(0x80, 1), r.header.type = kRequestTypePluginMessage),
    FIELD(ChannelWaitRequest, kind, 1, Le(0x10, 1), r.header.kind = kMessageKindChannel),
    FIELD(ChannelWaitRequest, size, 4, Le(32, 4), r.header.size = sizeof(ChannelWaitRequest)),
    FIELD(ChannelWaitRequest, allocator, 8, Le(kMarker, 8),
          r.allocator = static_cast<const Allocator*>(kPointerMarker)),
    FIELD(ChannelWaitRequest, result, 16, Le(0xC000009A, 4), r.result = kStatusInsufficientResources),
    FIELD(ChannelWaitRequest, param, 24, Le(kMarker, 8),
          r.param = static_cast<PluginCallbackParam*>(kPointerMarker)),

    FIELD(PluginCallbackParam, command, 0, Le(35, 2), r.command = kCommandChannelRequest),
    FIELD(PluginCallbackParam, flags, 3, Le(1, 1), r.flags = kCallbackFlagNoWait),
    FIELD(PluginCallbackParam, output_length, 4, Le(0x11223344, 4), r.output_length = 0x11223344),
    FIELD(PluginCallbackParam, input, 8, Le(kMarker, 8), r.input = kPointerMarker),
    FIELD(PluginCallbackParam, output, 16, Le(kMarker, 8), r.output = kPointerMarker),
    FIELD(PluginCallbackParam, input_length, 24, Le(88, 4), r.input_length = 88),
    FIELD(PluginCallbackParam, output_capacity, 28, Le(0x55667788, 4),
          r.output_capacity = 0x55667788),

    FIELD(ServerMessageRecord, command, 0, Le(37, 2), r.command = kCommandServerMessage),
    FIELD(ServerMessageRecord, data, 8, Le(kMarker, 8), r.data = kPointerMarker),
    FIELD(ServerMessageRecord, length, 24, Le(0x11223344, 4), r.length = 0x11223344),

    FIELD(PluginInfo, cache_bytes, 0, Le(1ull << 30, 8), r.cache_bytes = 1ull << 30),
    FIELD(PluginInfo, host_value, 8, Le(0xA1B2, 2), r.host_value = 0xA1B2),
    FIELD(PluginInfo, ports, 10, Bytes({0x4B, 0xBE, 0xD8, 0xBD, 0xDB, 0xBD}),
          for (int i = 0; i < 3; ++i) r.ports[i] = kPluginInfoPorts[i]),
    FIELD(PluginInfo, server_address, 16, Sequence(0x80, 16),
          for (int i = 0; i < 16; ++i) r.server_address[i] = static_cast<uint8_t>(0x80 + i)),

    FIELD(HostRecord, discovery_value, 20, Le(0x11223344, 4), r.discovery_value = 0x11223344),

    FIELD(SocketAddressV4, family, 0, Le(2, 2), r.family = kAddressFamilyIPv4),
    FIELD(SocketAddressV4, port, 2, Bytes({0x1B, 0x58}), r.port[0] = 0x1B; r.port[1] = 0x58),
    FIELD(SocketAddressV4, address, 4, Bytes({10, 0, 0, 5}),
          r.address[0] = 10; r.address[3] = 5),
    FIELD(SocketAddressV6, family, 0, Le(23, 2), r.family = kAddressFamilyIPv6),
    FIELD(SocketAddressV6, flow_info, 4, Le(0x11223344, 4), r.flow_info = 0x11223344),
    FIELD(SocketAddressV6, address, 8, Sequence(0xF0, 16),
          for (int i = 0; i < 16; ++i) r.address[i] = static_cast<uint8_t>(0xF0 + i)),
    FIELD(SocketAddressV6, scope_id, 24, Le(0x55667788, 4), r.scope_id = 0x55667788),
};

#undef FIELD

// The table is copied into the suite during static initialisation, so it must be defined above
// this point in the same source.
INSTANTIATE_TEST_SUITE_P(Records, RecordLayoutTest, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           // Record and field are joined by an underscore, so the name is valid as
                           // it stands. Two rows for the same pair would give a duplicate name,
                           // which googletest rejects.
                           return std::string(info.param.name);
                         });

// The records that hold a callable: the callable's 64 bytes come first (or at
// 16), and a zeroed callable is empty.
TEST(CallableRecordLayoutTest, ChannelRequestFieldsFollowTheCallable) {
  // Two separate arrays, so the two pointer fields have different addresses and an exchange of
  // name and data would be noticed.
  static const char kName[] = "name";
  static const char kData[] = "data";
  // The completion is left empty on purpose: the first 64 bytes can then be compared with zero.
  ChannelRequest request{};
  request.name = kName;
  request.data = kData;
  request.data_length = 0x11223344;

  unsigned char bytes[sizeof request];
  // A bytewise copy for inspection; it must not be used as a ChannelRequest, because it would
  // share whatever its callable holds.
  std::memcpy(bytes, static_cast<const void*>(&request), sizeof bytes);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(0, bytes[i]) << "byte " << i;
  const void* name = nullptr;
  const void* data = nullptr;
  uint32_t length = 0;
  // The two pointers fill bytes 64 to 71 and 72 to 79, directly after the callable, and the 32-bit
  // length follows at 80.
  std::memcpy(&name, bytes + 64, 8);
  std::memcpy(&data, bytes + 72, 8);
  std::memcpy(&length, bytes + 80, 4);
  EXPECT_EQ(kName, name);
  EXPECT_EQ(kData, data);
  EXPECT_EQ(0x11223344u, length);
  // Ties the zero bytes to their meaning: a host that clears the record has passed no completion.
  EXPECT_FALSE(request.completion);
}

TEST(CallableRecordLayoutTest, CallbackRequestPointsAtTheCallableItHolds) {
  int calls = 0;
  // The record owns the callable and also carries a pointer to it, so code that knows only the
  // pointer can find it.
  ChannelCallbackRequest request{};
  request.header.type = kRequestTypePluginMessage;
  request.header.kind = kMessageKindChannel;
  request.header.flags = kRequestFlagCallbackForm;
  request.header.size = sizeof request;
  // Counts through a reference, so the variable must outlive the request.
  request.held = [&calls](Status, const void*, uint32_t) { ++calls; };
  // Points into the record itself. A bytewise copy would still point at the callable of the
  // original, so the record has to stay where it is while the pointer is in use.
  request.completion = &request.held;

  unsigned char bytes[sizeof request];
  std::memcpy(bytes, static_cast<const void*>(&request), sizeof bytes);
  // Type 0x80, kind 0x10, then the flags as 01 00 and the size as 80 in four bytes. The size is 16
  // bytes of header and pointer plus 64 of callable.
  EXPECT_EQ(Bytes({0x80, 0x10, 0x01, 0x00, 80, 0, 0, 0}), Bytes(bytes, bytes + 8));
  const void* completion = nullptr;
  std::memcpy(&completion, bytes + 8, 8);
  EXPECT_EQ(static_cast<const void*>(&request.held), completion);
  // Checks the offset in the live object, since the pointer was taken from it and not from the
  // copied bytes.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&request) + 16,
            static_cast<const unsigned char*>(completion));
  (*request.completion)(0, nullptr, 0);
  // One call through the pointer must run the held lambda once.
  EXPECT_EQ(1, calls);
}

// Three records keep different fields at offset 24, and one reader serves them all through the
// common header.
TEST(RequestParameterTest, ReadsBytes24To31OfAnyRecord) {
  ListRequest list{};
  list.app_id = 0x11223344;
  // app_id fills just bytes 24 to 27. The result field at 28 is still zero, so the 64-bit value
  // equals the id; a nonzero result would appear in the upper half.
  EXPECT_EQ(0x11223344u, ReadRequestParameter(&list.header));

  HostReadRequest read{};
  read.disk_size = kMarker;
  // Here one field takes all eight bytes, so a reader that fetched only 32 bits would return
  // 0x55667788 and fail.
  EXPECT_EQ(kMarker, ReadRequestParameter(&read.header));

  BlockFetch fetch{};
  fetch.limit = 0x40000;
  // A small value in a 64-bit field must come back without stray upper bits.
  EXPECT_EQ(0x40000u, ReadRequestParameter(&fetch.header));
}

}  // namespace
}  // namespace tarnwick
