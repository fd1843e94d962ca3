#include "peer/server_answers.h"

#include <string>

namespace tarnwick::peer {

namespace {

// A cursor over JSON text; every step is bounded by the text's end.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    SkipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }

  // A string; escapes are kept as they stand (keys and hex digits never
  // need them, so a member name with one simply matches nothing).
  bool String(std::string_view* out) {
    if (!Take('"')) return false;
    const size_t begin = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        *out = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      at_ += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // A JSON number's text, or true/false/null.
  bool Scalar(std::string_view* out) {
    SkipSpace();
    const size_t begin = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' ||
                        c == '.' || c == 'E';
      if (!part) break;
      ++at_;
    }
    *out = text_.substr(begin, at_ - begin);
    return at_ > begin;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseKey(std::string_view text, std::array<uint8_t, kDiskKeySize>* key) {
  if (text.size() != 2 * kDiskKeySize) return false;
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*key)[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

bool ParseSize(std::string_view text, uint64_t* size) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *size = value;
  return true;
}

bool ParseDisk(JsonCursor& json, ServedDisk* disk) {
  if (!json.Take('{')) return false;
  bool have_key = false;
  bool have_size = false;
  if (!json.Take('}')) {
    do {
      std::string_view name;
      if (!json.String(&name) || !json.Take(':')) return false;
      std::string_view value;
      if (json.Peek('"')) {
        if (!json.String(&value)) return false;
        if (name == "key") {
          if (have_key || !ParseKey(value, &disk->key)) return false;
          have_key = true;
        }
      } else {
        if (!json.Scalar(&value)) return false;
        if (name == "size") {
          if (have_size || !ParseSize(value, &disk->size)) return false;
          have_size = true;
        }
      }
      if (name == "key" && !have_key) return false;
      if (name == "size" && !have_size) return false;
    } while (json.Take(','));
    if (!json.Take('}')) return false;
  }
  return have_key && have_size;
}

}  // namespace

bool ParseDiskList(std::string_view body, std::vector<ServedDisk>* out) {
  out->clear();
  std::vector<ServedDisk> disks;
  JsonCursor json(body);
  if (!json.Take('[')) return false;
  if (!json.Take(']')) {
    do {
      ServedDisk disk{};
      if (!ParseDisk(json, &disk)) return false;
      disks.push_back(disk);
    } while (json.Take(','));
    if (!json.Take(']')) return false;
  }
  if (!json.AtEnd()) return false;
  out->swap(disks);
  return true;
}

bool DigestAnswerOk(unsigned status, std::string_view body, uint32_t count) {
  return status == 200 && body.size() == uint64_t{count} * kDigestSize;
}

std::string_view::size_type FormatKeyHex(const uint8_t* key, char out[2 * kDiskKeySize]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 15];
  }
  return 2 * kDiskKeySize;
}

}  // namespace tarnwick::peer
