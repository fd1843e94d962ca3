#include "server/metrics_check.h"

#include <atomic>
#include <vector>

#include "support/child_process.h"

namespace tarnwick::test {

::testing::AssertionResult MetricsHold(const TempDir& dir, const std::string& text,
                                       const nlohmann::json& expectations) {
  static std::atomic<int> serial{0};
  const std::string n = std::to_string(serial.fetch_add(1));
  const std::string expect_path = dir.WriteFile("metrics-expect-" + n + ".json", expectations.dump());
  const std::string text_path = dir.WriteFile("metrics-" + n + ".txt", text);
  std::string out;
  const int status =
      RunProgram("/usr/bin/python3", {TARNWICK_CHECK_METRICS_SCRIPT, expect_path, text_path}, &out);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the metrics checker exited with " << status << ":\n"
                                       << out << "\nin the answer:\n"
                                       << text;
}

nlohmann::json Sample(const std::string& name, const nlohmann::json& labels, double value) {
  return {{"name", name}, {"labels", labels.is_null() ? nlohmann::json::object() : labels}, {"value", value}};
}

}  // namespace tarnwick::test
