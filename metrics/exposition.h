// A writer of the Prometheus text exposition format (version 0.0.4), for the
// /metrics answers of tarnwick-server and tarnwick-host.
//
// A metric family is begun with Counter, Gauge or Histogram, which write its
// HELP and TYPE lines; its samples follow with Value (counters, gauges) or
// Series (histograms) before the next family begins. Each family name is
// begun once per answer.
//
//   ExpositionWriter w;
//   w.Counter("tarnwick_bytes_sent_total", "Bytes sent.");
//   w.Value({{"origin", "demand"}}, 4096);
//   w.Histogram("tarnwick_read_seconds", "Read latency.");
//   w.Series({{"disk", "a"}}, latency.Take());
//   reply(kExpositionContentType, w.text());
//
// Contract:
// - Names: a family name matches [a-zA-Z_:][a-zA-Z0-9_:]*, a label name
//   [a-zA-Z_][a-zA-Z0-9_]* and does not begin with "__"; a counter's name
//   ends in "_total" (the sample carries the same name); a histogram's
//   labels do not include "le", which its buckets use. A name that breaks a
//   rule, a sample without a family of its kind before it, a family begun
//   twice or a label name given twice in one sample is a programming error:
//   nothing is written for it (the text stays parseable) and ok() turns
//   false for good. Samples of a refused family are dropped too.
// - Label values and HELP texts may hold any bytes: a label value has its
//   backslash, double quote and line feed escaped (\\ \" \n), a HELP text its
//   backslash and line feed; bytes that are not valid UTF-8 become U+FFFD, so
//   that outside input (a disk name, say) can never break the answer.
// - Values: integers exactly in decimal; doubles in their shortest form that
//   reads back to the same value, "+Inf", "-Inf" and "NaN" as the format has
//   them. No time stamps.
// - Histogram series: one "_bucket" line per upper bound with the count of
//   observations at most that bound (cumulative), then le="+Inf" with the
//   total, then "_sum" and "_count"; the total is the sum of the bucket counts,
//   so +Inf and _count always agree.
//
// Not thread-safe: one writer per answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "metrics/histogram.h"

namespace tarnwick::metrics {

// The content type of an answer in this format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

// The text of a number as the format writes it: integers in decimal, doubles
// in their shortest round-trip form, +Inf, -Inf, NaN.
std::string FormatDouble(double value);
std::string FormatInteger(uint64_t value);
std::string FormatInteger(int64_t value);

// The escaped forms of a label value and of a HELP text, as the contract says.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);

struct Label {
  std::string_view name;
  std::string_view value;
};

class ExpositionWriter {
 public:
  ExpositionWriter() = default;
  ExpositionWriter(const ExpositionWriter&) = delete;
  ExpositionWriter& operator=(const ExpositionWriter&) = delete;

  // Family headers. `help` is one line of plain text.
  void Counter(std::string_view name, std::string_view help);
  void Gauge(std::string_view name, std::string_view help);
  void Histogram(std::string_view name, std::string_view help);

  // A sample of the current counter or gauge: any integer type (written
  // exactly) or floating type.
  template <typename T>
    requires std::is_arithmetic_v<T>
  void Value(std::initializer_list<Label> labels, T value) {
    Sample(labels.begin(), labels.size(), FormatNumber(value));
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  void Value(const std::vector<Label>& labels, T value) {
    Sample(labels.data(), labels.size(), FormatNumber(value));
  }

  // A series of the current histogram.
  void Series(std::initializer_list<Label> labels, const HistogramSnapshot& histogram);
  void Series(const std::vector<Label>& labels, const HistogramSnapshot& histogram);

  // False once a programming error has been met (see the contract above).
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  enum class Kind { kNone, kCounter, kGauge, kHistogram };

  void Begin(std::string_view name, Kind kind, std::string_view help);
  template <typename T>
  static std::string FormatNumber(T value) {
    if constexpr (std::is_floating_point_v<T>) {
      return FormatDouble(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
      return FormatInteger(static_cast<int64_t>(value));
    } else {
      return FormatInteger(static_cast<uint64_t>(value));
    }
  }
  void Sample(const Label* labels, size_t count, std::string value);
  void Buckets(const Label* labels, size_t count, const HistogramSnapshot& histogram);
  // Writes name{labels[,le="..."]} and a blank; false (nothing written) on a bad label.
  bool SeriesName(std::string_view suffix, const Label* labels, size_t count,
                  std::string_view le);
  void Fail() { ok_ = false; }

  std::string text_;
  std::string family_;  // the current family's name
  Kind kind_ = Kind::kNone;
  std::vector<std::string> begun_;  // every family begun so far
  bool ok_ = true;
};

}  // namespace tarnwick::metrics
