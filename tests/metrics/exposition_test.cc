// The exposition writer: the exact text it writes, its escaping, and what it
// refuses.
#include "metrics/exposition.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::metrics {
namespace {

TEST(ExpositionWriter, WritesFamiliesWithHelpTypeAndSamples) {
  ExpositionWriter w;
  w.Counter("tarnwick_bytes_sent_total", "Bytes sent.");
  w.Value({{"origin", "demand"}, {"pc", "127.0.0.2"}}, uint64_t{18446744073709551615u});
  w.Value({}, 0);
  w.Gauge("tarnwick_tunnels_open", "Tunnels open now.");
  w.Value({}, int64_t{-3});
  w.Value({{"x", "y"}}, 0.25);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(),
            "# HELP tarnwick_bytes_sent_total Bytes sent.\n"
            "# TYPE tarnwick_bytes_sent_total counter\n"
            "tarnwick_bytes_sent_total{origin=\"demand\",pc=\"127.0.0.2\"} 18446744073709551615\n"
            "tarnwick_bytes_sent_total 0\n"
            "# HELP tarnwick_tunnels_open Tunnels open now.\n"
            "# TYPE tarnwick_tunnels_open gauge\n"
            "tarnwick_tunnels_open -3\n"
            "tarnwick_tunnels_open{x=\"y\"} 0.25\n");
}

struct EscapeCase {
  std::string raw;
  std::string label;  // as a label value
  std::string help;   // as a HELP text
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, LabelValueAndHelp) {
  EXPECT_EQ(EscapeLabelValue(GetParam().raw), GetParam().label);
  EXPECT_EQ(EscapeHelp(GetParam().raw), GetParam().help);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escaping,
    ::testing::Values(EscapeCase{"plain", "plain", "plain"},
                      EscapeCase{"a\\b", "a\\\\b", "a\\\\b"},
                      EscapeCase{"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
                      EscapeCase{"two\nlines", "two\\nlines", "two\\nlines"},
                      EscapeCase{"\\n", "\\\\n", "\\\\n"},
                      EscapeCase{"tab\tand cr\r", "tab\tand cr\r", "tab\tand cr\r"},
                      // Valid UTF-8 stays as it is.
                      EscapeCase{"\xE7\xA3\x81\xE7\x9B\x98", "\xE7\xA3\x81\xE7\x9B\x98",
                                 "\xE7\xA3\x81\xE7\x9B\x98"},
                      // A GBK name, a lone continuation byte, a cut sequence,
                      // an overlong slash and a surrogate each become U+FFFD.
                      EscapeCase{"\xB4\xC5", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
                      EscapeCase{"\xE7\xA3", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{std::string("nul\0byte", 8), std::string("nul\0byte", 8),
                                 std::string("nul\0byte", 8)}));

TEST(ExpositionWriter, EscapesLabelValuesAndHelpInTheText) {
  ExpositionWriter w;
  w.Counter("t_total", "Back\\slash and\nnew line \"quoted\".");
  w.Value({{"disk", "a\"b\\c\nd"}}, 1);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(),
            "# HELP t_total Back\\\\slash and\\nnew line \"quoted\".\n"
            "# TYPE t_total counter\n"
            "t_total{disk=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(ExpositionWriter, FormatsNumbers) {
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(1.0), "1");
  EXPECT_EQ(FormatDouble(-2.5), "-2.5");
  EXPECT_EQ(FormatDouble(1e300), "1e+300");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
  EXPECT_EQ(std::stod(FormatDouble(0.1 + 0.2)), 0.1 + 0.2);
  EXPECT_EQ(FormatInteger(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
}

TEST(ExpositionWriter, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Histogram h({0.001, 0.01, 0.1});
  for (const double v : {0.0005, 0.001, 0.002, 0.05, 0.05, 3.0}) h.Observe(v);
  ExpositionWriter w;
  w.Histogram("tarnwick_read_seconds", "Read latency.");
  w.Series({{"disk", "d"}}, h.Take());
  EXPECT_TRUE(w.ok());
  const std::string sum = FormatDouble(0.0005 + 0.001 + 0.002 + 0.05 + 0.05 + 3.0);
  EXPECT_EQ(w.text(),
            "# HELP tarnwick_read_seconds Read latency.\n"
            "# TYPE tarnwick_read_seconds histogram\n"
            "tarnwick_read_seconds_bucket{disk=\"d\",le=\"0.001\"} 2\n"
            "tarnwick_read_seconds_bucket{disk=\"d\",le=\"0.01\"} 3\n"
            "tarnwick_read_seconds_bucket{disk=\"d\",le=\"0.1\"} 5\n"
            "tarnwick_read_seconds_bucket{disk=\"d\",le=\"+Inf\"} 6\n"
            "tarnwick_read_seconds_sum{disk=\"d\"} " + sum + "\n"
            "tarnwick_read_seconds_count{disk=\"d\"} 6\n");
}

TEST(ExpositionWriter, EmptyHistogramWithoutLabelsHasOnlyInf) {
  ExpositionWriter w;
  w.Histogram("h_seconds", "H.");
  w.Series({}, Histogram({}).Take());
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(),
            "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"+Inf\"} 0\nh_seconds_sum 0\nh_seconds_count 0\n");
}

// Each misuse writes nothing for itself and marks the writer failed; what
// was written before stays.
TEST(ExpositionWriter, RefusesMisuseWithoutBreakingTheText) {
  const std::string good = "# HELP ok_total Ok.\n# TYPE ok_total counter\nok_total 1\n";
  const struct {
    const char* what;
    void (*misuse)(ExpositionWriter&);
  } cases[] = {
      {"counter without _total", [](ExpositionWriter& w) { w.Counter("bytes", "B."); }},
      {"bad family name", [](ExpositionWriter& w) { w.Gauge("9lives", "G."); }},
      {"name with a dash", [](ExpositionWriter& w) { w.Gauge("a-b", "G."); }},
      {"family begun twice", [](ExpositionWriter& w) { w.Counter("ok_total", "Again."); }},
      {"bad label name", [](ExpositionWriter& w) { w.Value({{"a b", "x"}}, 1); }},
      {"reserved label name", [](ExpositionWriter& w) { w.Value({{"__name__", "x"}}, 1); }},
      {"label given twice", [](ExpositionWriter& w) { w.Value({{"a", "x"}, {"a", "y"}}, 1); }},
      {"series on a counter", [](ExpositionWriter& w) { w.Series({}, Histogram({1}).Take()); }},
      {"value on a histogram",
       [](ExpositionWriter& w) {
         w.Histogram("h_seconds", "H.");
         w.Value({}, 1);
       }},
      {"le on a histogram",
       [](ExpositionWriter& w) {
         w.Histogram("h_seconds", "H.");
         w.Series({{"le", "1"}}, Histogram({1}).Take());
       }},
      {"sample of a refused family",
       [](ExpositionWriter& w) {
         w.Counter("refused", "R.");
         w.Value({}, 1);
       }},
  };
  for (const auto& c : cases) {
    ExpositionWriter w;
    w.Counter("ok_total", "Ok.");
    w.Value({}, 1);
    c.misuse(w);
    EXPECT_FALSE(w.ok()) << c.what;
    // A histogram family that was begun has its header lines, nothing more.
    std::string text = w.text();
    const std::string header = "# HELP h_seconds H.\n# TYPE h_seconds histogram\n";
    if (text.size() > good.size() && text.substr(good.size()) == header) text.resize(good.size());
    EXPECT_EQ(text, good) << c.what;
  }
}

TEST(ExpositionWriter, ValueBeforeAnyFamilyIsRefused) {
  ExpositionWriter w;
  w.Value({}, 1);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.text(), "");
}

}  // namespace
}  // namespace tarnwick::metrics
