#include "entry/promotion_setting.h"

#include <cctype>
#include <cstdint>

namespace tarnwick::entry {

cache::PromotionRule ParsePromotionSetting(std::string_view text) {
  cache::PromotionRule rule;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'o' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'f' &&
      std::tolower(static_cast<unsigned char>(text[2])) == 'f') {
    rule.enabled = false;
    return rule;
  }
  if (text.empty() || text.size() > 5) return rule;
  int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return rule;
    ms = ms * 10 + (c - '0');
  }
  if (ms > 60000) return rule;
  rule.fixed_us = ms * 1000;
  return rule;
}

}  // namespace tarnwick::entry
