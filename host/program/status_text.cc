/*
 * Turns a status into its hexadecimal number, followed by a phrase in brackets when kMeanings
 * lists the value.
 */
#include "host/program/status_text.h"

#include <cstdio>

namespace tarnwick::host {

namespace {

struct Meaning {
  Status status;
  const char* text;
};

// Searched from the top, so the first entry for a value wins. The last two values are cast because
// they do not fit a signed 32-bit integer, and brace initialisation refuses a narrowing constant.
constexpr Meaning kMeanings[] = {
    {kStatusSuccess, "success"},
    {kStatusInvalidParameter, "a setting is invalid (see the plug-in's log)"},
    {kStatusEndOfFile, "past the end of the disk"},
    {kStatusNoMemory, "out of memory"},
    {kStatusObjectNameNotFound, "not found"},
    {kStatusPluginDeclined,
     "the plug-in declined to start (Tarnwick.ini: [local] netbar must be set)"},
    {kStatusInsufficientResources, "out of resources"},
    {kStatusNotSupported, "not supported"},
    {kStatusConnectionUnusable, "the data server cannot be reached"},
    {kStatusCancelled, "cancelled"},
    {kStatusBlockWaitTimeout, "timed out waiting for a block"},
    {kStatusBodyReadFailed, "the data server's answer was cut off"},
    {kStatusRequestExpired, "the data server did not answer in time"},
    {kStatusEmptyReply, "the data server's answer was empty"},
    {kHresultOutOfMemory, "out of memory"},
    {kHresultInvalidArgument, "invalid argument"},
    {kHresultUnexpected, "unexpected failure"},
    {kHresultUnsupportedCommand, "unsupported command"},
    {static_cast<Status>(0x8007007E), "the plug-in library was not found beside the host"},
    {static_cast<Status>(0x8007007F), "the plug-in library has no TarnwickInit"},
};

}  // namespace

std::string DescribeStatus(Status status) {
  char number[16];
  // The number takes 10 characters and a terminator, which fits the 16 bytes. For 0x8007007E the
  // result is "0x8007007E (the plug-in library was not found beside the host)".
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  for (const Meaning& meaning : kMeanings) {
    if (meaning.status == status) return std::string(number) + " (" + meaning.text + ")";
  }
  return number;
}

}  // namespace tarnwick::host
