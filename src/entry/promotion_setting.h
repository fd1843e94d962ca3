// The promotion setting: [PluginChannel] PromoteMs, how long a demand read
// lets a block that read-ahead is fetching come by itself before fetching it
// again (cache/promotion_delay.h).
//
// Empty or absent: the rule of promotion_delay.h. "off" (any case): never
// fetch such a block again. A decimal number of milliseconds, 0 to 60000:
// that fixed delay (0 fetches again at once). Anything else is the rule.
#pragma once

#include <string_view>

#include "cache/promotion_delay.h"

namespace tarnwick::entry {

cache::PromotionRule ParsePromotionSetting(std::string_view text);

}  // namespace tarnwick::entry
