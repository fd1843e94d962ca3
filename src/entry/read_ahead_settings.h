// The read-ahead settings: how far the read path reads ahead of the host.
//
// g_readAheadSettings is written once by the entry point, before the plug-in
// object starts any thread, and only read afterwards; starting a thread
// orders the write before every read, so readers take no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/logger.h"

namespace tarnwick::entry {

struct ReadAheadSettings {
  uint32_t multiple = 0;    // read-ahead length per block read; 0 turns read-ahead off
  uint32_t minSegment = 0;  // shortest read-ahead, in 128 KiB blocks
  uint32_t maxSegment = 0;  // longest read-ahead, in 128 KiB blocks; 0 forces multiple to 0
};

extern ReadAheadSettings g_readAheadSettings;

// The settings of the `pfa2` text "multiple,MiB,MiB". An empty text gives
// all zeros. Otherwise up to three numbers are scanned as "%lf,%lf,%lf"
// does (each may follow white space; a comma must follow a number directly
// for the next to be read); the numbers not supplied keep 3, 1048576 and
// 3145728. `multiple` is the first truncated toward zero; `minSegment` and
// `maxSegment` are the others times 1024 * 1024 / 131072, truncated. A
// `maxSegment` of 0 sets `multiple` to 0. Results are clamped to u32: NaN and
// negative values give 0, values of 2^32 or more (and infinities) give
// 0xFFFFFFFF. A number too large for a double reads as infinity.
ReadAheadSettings ParseReadAheadSettings(std::string_view text);

// Writes the level-2 line that reports the settings.
void LogReadAheadSettings(const ReadAheadSettings& settings, log::Logger& logger = log::g_logger);

}  // namespace tarnwick::entry
