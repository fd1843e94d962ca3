// A /metrics answer checked by a parser of the Prometheus text format
// (tests/support/check_metrics.py, run with the system's /usr/bin/python3,
// whose prometheus_client module Debian's python3-prometheus-client gives).
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/server_harness.h"

namespace tarnwick::test {

// Success when `text` parses and holds everything `expectations` asks (see
// the script for its members); otherwise what is wrong, line by line. The
// files go into `dir`.
::testing::AssertionResult MetricsHold(const TempDir& dir, const std::string& text,
                                       const nlohmann::json& expectations);

// One expected sample, as the script takes it.
nlohmann::json Sample(const std::string& name, const nlohmann::json& labels, double value);

}  // namespace tarnwick::test
