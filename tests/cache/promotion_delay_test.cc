// The promotion delay's rule, and the setting that replaces it.
#include <gtest/gtest.h>

#include <string>

#include "cache/promotion_delay.h"
#include "entry/promotion_setting.h"

namespace tarnwick::test {
namespace {

TEST(PromotionDelayTest, FollowsTheDemandRepliesBetweenFloorAndCeiling) {
  cache::PromotionRule rule;
  rule.factor_percent = 200;
  rule.floor_us = 3000;
  rule.ceiling_us = 500000;
  cache::PromotionDelay delay(rule);
  EXPECT_EQ(delay.Delay(), 3000) << "no reply timed yet: the floor";
  delay.Record(10000);
  EXPECT_EQ(delay.smoothed_us(), 10000) << "the first reply sets the average";
  EXPECT_EQ(delay.Delay(), 20000);
  delay.Record(18000);
  EXPECT_EQ(delay.smoothed_us(), 11000) << "later ones move it by an eighth";
  for (int i = 0; i < 200; ++i) delay.Record(100);
  EXPECT_EQ(delay.Delay(), 3000) << "quick replies: back to the floor";
  for (int i = 0; i < 200; ++i) delay.Record(10 * 1000 * 1000);
  EXPECT_EQ(delay.Delay(), 500000) << "slow ones: held at the ceiling";
}

TEST(PromotionDelayTest, AFixedDelayReplacesTheRule) {
  cache::PromotionRule rule;
  rule.fixed_us = 0;
  cache::PromotionDelay delay(rule);
  delay.Record(50000);
  EXPECT_EQ(delay.Delay(), 0);
}

struct SettingCase {
  const char* text;
  bool enabled;
  int64_t fixed_us;
};

TEST(PromotionSettingTest, ReadsOffANumberOrTheRule) {
  const SettingCase cases[] = {
      {"", true, -1},       {"off", false, -1},    {" OFF ", false, -1}, {"0", true, 0},
      {"25", true, 25000},  {"60000", true, 60000000}, {"60001", true, -1},
      {"-5", true, -1},     {"2.5", true, -1},     {"soon", true, -1},
  };
  for (const SettingCase& c : cases) {
    const cache::PromotionRule rule = entry::ParsePromotionSetting(c.text);
    EXPECT_EQ(rule.enabled, c.enabled) << '"' << c.text << '"';
    EXPECT_EQ(rule.fixed_us, c.fixed_us) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tarnwick::test
