#include "metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarnwick::metrics {

namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return NameChar(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !NameStart(name[0]) || name.substr(0, 2) == "__") return false;
  return std::all_of(name.begin(), name.end(), NameChar);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The length of the valid UTF-8 sequence at the front of `text`, or 0.
size_t Utf8Sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000)) return 0;
  if (point >= 0xD800 && point <= 0xDFFF) return 0;
  if (point > 0x10FFFF) return 0;
  return length;
}

std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = Utf8Sequence(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      const char c = text[0];
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' && quote) {
        out += "\\\"";
      } else {
        out += c;
      }
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string FormatInteger(uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

std::string FormatInteger(int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char digits[40];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }
std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

void ExpositionWriter::Counter(std::string_view name, std::string_view help) {
  Begin(name, Kind::kCounter, help);
}
void ExpositionWriter::Gauge(std::string_view name, std::string_view help) {
  Begin(name, Kind::kGauge, help);
}
void ExpositionWriter::Histogram(std::string_view name, std::string_view help) {
  Begin(name, Kind::kHistogram, help);
}

void ExpositionWriter::Begin(std::string_view name, Kind kind, std::string_view help) {
  kind_ = Kind::kNone;
  family_.clear();
  const bool named = ValidMetricName(name) && (kind != Kind::kCounter || EndsWith(name, "_total"));
  if (!named || std::find(begun_.begin(), begun_.end(), name) != begun_.end()) {
    Fail();
    return;
  }
  begun_.emplace_back(name);
  family_ = name;
  kind_ = kind;
  const char* type = kind == Kind::kCounter ? "counter" : kind == Kind::kGauge ? "gauge" : "histogram";
  text_ += "# HELP ";
  text_ += family_;
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += family_;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

bool ExpositionWriter::SeriesName(std::string_view suffix, const Label* labels, size_t count,
                                  std::string_view le) {
  for (size_t i = 0; i < count; ++i) {
    if (!ValidLabelName(labels[i].name)) return false;
    if (!le.empty() && labels[i].name == "le") return false;
    for (size_t j = 0; j < i; ++j) {
      if (labels[j].name == labels[i].name) return false;
    }
  }
  std::string line = family_;
  line += suffix;
  if (count != 0 || !le.empty()) {
    line += '{';
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) line += ',';
      line += labels[i].name;
      line += "=\"";
      line += EscapeLabelValue(labels[i].value);
      line += '"';
    }
    if (!le.empty()) {
      if (count != 0) line += ',';
      line += "le=\"";
      line += le;
      line += '"';
    }
    line += '}';
  }
  line += ' ';
  text_ += line;
  return true;
}

void ExpositionWriter::Sample(const Label* labels, size_t count, std::string value) {
  if (kind_ != Kind::kCounter && kind_ != Kind::kGauge) {
    Fail();
    return;
  }
  if (!SeriesName({}, labels, count, {})) {
    Fail();
    return;
  }
  text_ += value;
  text_ += '\n';
}

void ExpositionWriter::Buckets(const Label* labels, size_t count, const HistogramSnapshot& histogram) {
  if (kind_ != Kind::kHistogram || histogram.counts.size() != histogram.upper_bounds.size() + 1) {
    Fail();
    return;
  }
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= histogram.upper_bounds.size(); ++i) {
    cumulative += histogram.counts[i];
    const std::string le =
        i < histogram.upper_bounds.size() ? FormatDouble(histogram.upper_bounds[i]) : "+Inf";
    if (!SeriesName("_bucket", labels, count, le)) {
      Fail();
      return;
    }
    text_ += FormatInteger(cumulative);
    text_ += '\n';
  }
  SeriesName("_sum", labels, count, {});
  text_ += FormatDouble(histogram.sum);
  text_ += '\n';
  SeriesName("_count", labels, count, {});
  text_ += FormatInteger(cumulative);
  text_ += '\n';
}


void ExpositionWriter::Series(std::initializer_list<Label> labels, const HistogramSnapshot& histogram) {
  Buckets(std::data(labels), labels.size(), histogram);
}
void ExpositionWriter::Series(const std::vector<Label>& labels, const HistogramSnapshot& histogram) {
  Buckets(labels.data(), labels.size(), histogram);
}

}  // namespace tarnwick::metrics
