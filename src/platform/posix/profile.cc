// INI files on Linux, read the way Wine's GetPrivateProfileIntA and
// GetPrivateProfileStringA read them (profile_test.cc holds the cases):
//  - lines end at CR or LF; blanks (and ^Z) around lines, names and values go;
//  - "[name]" opens a section named by the text up to the last ']', trimmed;
//    a line with '[' but no ']' is a key line;
//  - "name=value" is a key, a line without '=' a key without value (which
//    reads as missing); comment lines are keys nobody asks for;
//  - only the first section of a name is searched, and in it the first key;
//  - a value (or default) quoted with matching ' or " loses its quotes, and
//    the integer reader parses at most 29 characters of it, like
//    RtlUnicodeStringToInteger: optional sign, 0x/0o/0b prefixes, wrapping.
// The file is read again on every call; the plug-in reads a handful of keys
// once at start.
#include "platform/profile.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

namespace {

// The integer reader's buffer (GetPrivateProfileIntW reads into 30 WCHARs).
constexpr size_t kIntBufferCapacity = 30;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x1a;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const char* path) {
  FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) content.append(chunk, n);
  std::fclose(file);
  return content;
}

// The value of `key` in the first section named `section`, or nothing when
// the section, the key or its '=' is missing.
std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  section = Trim(section);
  key = Trim(key);
  // Keys before the first section header belong to a section without name.
  bool in_section = section.empty();
  bool seen_section = in_section;
  while (!content.empty()) {
    size_t end = content.find_first_of("\r\n");
    std::string_view line = Trim(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.empty()) continue;

    if (line.front() == '[') {
      size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        // Only the first section of a name counts.
        if (seen_section) return std::nullopt;
        in_section = EqualsIgnoreCase(Trim(line.substr(1, close - 1)), section);
        seen_section = in_section;
        continue;
      }
    }
    if (!in_section) continue;

    size_t equals = line.find('=');
    std::string_view name = Trim(line.substr(0, equals));
    if (name.empty() || !EqualsIgnoreCase(name, key)) continue;
    if (equals == std::string_view::npos) return std::nullopt;
    return std::string(Trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

// What the reader copies into a buffer of `capacity` characters: matching
// quotes around the value go, but only when the closing one would have fit.
std::string CopyEntry(std::string_view value, size_t capacity) {
  if (capacity == 0) return std::string();
  bool quoted = false;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    quoted = true;
    value.remove_prefix(1);
  }
  std::string copy(value.substr(0, capacity - 1));
  if (quoted && capacity >= value.size() && !copy.empty()) copy.pop_back();
  return copy;
}

std::string ReadString(const char* section, const char* key, const char* default_value,
                       size_t capacity, const char* path) {
  std::string_view fallback = default_value != nullptr ? default_value : "";
  // Trailing blanks of the default go, but never its first character.
  while (fallback.size() > 1 && fallback.back() == ' ') fallback.remove_suffix(1);

  std::optional<std::string> value;
  if (std::optional<std::string> content = ReadWholeFile(path)) {
    value = FindValue(*content, section != nullptr ? section : "", key != nullptr ? key : "");
  }
  return CopyEntry(value ? std::string_view(*value) : fallback, capacity);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

uint32_t ParseInteger(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  uint32_t total = 0;
  for (char c : text) {
    int digit = DigitValue(c);
    if (digit < 0 || digit >= base) break;
    total = total * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  return negative ? 0u - total : total;
}

}  // namespace

uint32_t ReadProfileInt(const char* section, const char* key, int32_t default_value,
                        const char* path) {
  std::string text = ReadString(section, key, "", kIntBufferCapacity, path);
  if (text.empty()) return static_cast<uint32_t>(default_value);
  return ParseInteger(text);
}

std::string ReadProfileString(const char* section, const char* key, const char* default_value,
                              size_t capacity, const char* path) {
  return ReadString(section, key, default_value, capacity, path);
}

}  // namespace tarnwick::platform
