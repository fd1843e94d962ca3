// Status values: 32-bit, 0 for success. Two families cross the interfaces:
// NT status values (0xC...) and HRESULTs (0x8...); a Windows error e becomes
// 0x80070000 plus the low 16 bits of e.
#pragma once

#include <cstdint>

namespace tarnwick {

using Status = int32_t;

namespace detail {
constexpr Status MakeStatus(uint32_t value) { return static_cast<Status>(value); }
}  // namespace detail

// Success and informational values.
inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusPending = 0x103;
// Success without data: a list answer of 255, an unsolicited message without body.
inline constexpr Status kStatusNoData = 255;

// NT status values.
inline constexpr Status kStatusInvalidParameter = detail::MakeStatus(0xC000000D);
inline constexpr Status kStatusEndOfFile = detail::MakeStatus(0xC0000011);
inline constexpr Status kStatusNoMemory = detail::MakeStatus(0xC0000017);
inline constexpr Status kStatusObjectNameNotFound = detail::MakeStatus(0xC0000034);
inline constexpr Status kStatusPluginDeclined = detail::MakeStatus(0xC0000059);
inline constexpr Status kStatusInsufficientResources = detail::MakeStatus(0xC000009A);
inline constexpr Status kStatusNotSupported = detail::MakeStatus(0xC00000BB);
inline constexpr Status kStatusConnectionUnusable = detail::MakeStatus(0xC00000D6);
inline constexpr Status kStatusCancelled = detail::MakeStatus(0xC0000120);
inline constexpr Status kStatusBlockWaitTimeout = detail::MakeStatus(0xC000013F);
inline constexpr Status kStatusBlockNotPending = detail::MakeStatus(0xC0000154);

// Statuses the channel client puts into reply contexts.
inline constexpr Status kStatusBodyReadFailed = detail::MakeStatus(0xC03A0016);
inline constexpr Status kStatusRequestExpired = detail::MakeStatus(0xC03A0017);
inline constexpr Status kStatusEmptyReply = detail::MakeStatus(0xC03A0018);

// HRESULTs.
inline constexpr Status kHresultWebAccessFailed = detail::MakeStatus(0x80070001);
inline constexpr Status kHresultPathNotFound = detail::MakeStatus(0x80070003);
inline constexpr Status kHresultOutOfMemory = detail::MakeStatus(0x80070008);
inline constexpr Status kHresultInvalidArgument = detail::MakeStatus(0x80070057);
inline constexpr Status kHresultInsufficientBuffer = detail::MakeStatus(0x8007007A);
inline constexpr Status kHresultUnexpected = detail::MakeStatus(0x8000FFFF);
inline constexpr Status kHresultUnsupportedCommand = detail::MakeStatus(0x800C000C);

constexpr bool IsFailure(Status status) { return status < 0; }

}  // namespace tarnwick
