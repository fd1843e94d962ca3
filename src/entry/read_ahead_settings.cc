#include "entry/read_ahead_settings.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "log/log_level.h"
#include "log/messages.h"

namespace tarnwick::entry {

ReadAheadSettings g_readAheadSettings;

namespace {

// The numbers a text that supplies none of them stands for.
constexpr double kDefaultMultiple = 3;
constexpr double kDefaultMinSegmentMiB = 1048576;
constexpr double kDefaultMaxSegmentMiB = 3145728;

constexpr double kBlockBytes = 131072;

// Truncation toward zero into u32, defined for every double (a plain cast is
// undefined outside 0 to 2^32).
uint32_t TruncateToU32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

uint32_t MiBToBlocks(double mib) { return TruncateToU32(mib * 1024 * 1024 / kBlockBytes); }

// The "%lf,%lf,%lf" scan: fills `numbers` from the front and stops at the
// first number that does not convert or the first missing comma. strtod
// reads what %lf reads and, unlike scanf, is defined when a number overflows.
void ScanNumbers(const std::string& text, double (&numbers)[3]) {
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    double value = std::strtod(p, &end);
    if (end == p) return;
    numbers[i] = value;
    if (i == 2 || *end != ',') return;
    p = end + 1;
  }
}

}  // namespace

ReadAheadSettings ParseReadAheadSettings(std::string_view text) {
  if (text.empty()) return ReadAheadSettings{};
  double numbers[3] = {kDefaultMultiple, kDefaultMinSegmentMiB, kDefaultMaxSegmentMiB};
  ScanNumbers(std::string(text), numbers);

  ReadAheadSettings settings;
  settings.multiple = TruncateToU32(numbers[0]);
  settings.minSegment = MiBToBlocks(numbers[1]);
  settings.maxSegment = MiBToBlocks(numbers[2]);
  if (settings.maxSegment == 0) settings.multiple = 0;
  return settings;
}

void LogReadAheadSettings(const ReadAheadSettings& settings, log::Logger& logger) {
  logger.Print(log::kLevelInfo, log::msg::kInitReadAheadSettings, settings.multiple,
               settings.minSegment, settings.maxSegment);
}

}  // namespace tarnwick::entry
