// A host's GET /metrics checked by the Prometheus client's own parser:
// metrics_check.py (beside this file) run with Debian's /usr/bin/python3.
// The test target defines TARNWICK_METRICS_CHECK as the script's path.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "server/server_harness.h"
#include "support/child_process.h"

namespace tarnwick::test {

// One expectation: the series `name` with exactly `labels`, whose value
// passes `test` ("eq", "ge" or "le") against `value`.
inline nlohmann::json MetricSample(const std::string& name, nlohmann::json labels, const char* test,
                                   nlohmann::json value) {
  nlohmann::json sample = {{"name", name}, {"labels", std::move(labels)}};
  sample[test] = std::move(value);
  return sample;
}

// Success when the answer at `url` parses and holds every one of `samples`;
// otherwise what the script found wrong. The expectations file goes into `dir`.
inline ::testing::AssertionResult HostMetricsHold(const TempDir& dir, const std::string& url,
                                                  const nlohmann::json& samples) {
  const std::string expectations =
      dir.WriteFile("metrics_expected.json", nlohmann::json{{"samples", samples}}.dump());
  std::string out;
  const int status =
      RunProgram("/usr/bin/python3", {TARNWICK_METRICS_CHECK, url, expectations}, &out);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "metrics_check.py ended with " << status
                                       << " (its findings are on standard error)" << out;
}

}  // namespace tarnwick::test
