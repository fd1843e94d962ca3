// machine_limits: the physical limits of this machine that the benchmark
// figures are set beside, as JSON.
//
//   machine_limits [--memcpy-passes=N] [--memcpy-bytes=B]
//                  [--tcp-passes=N] [--tcp-bytes=B] [--json=FILE]
//
// memcpy         one core copying a buffer of B bytes (default 256 MiB)
//                into another in 128 KiB copies, N passes (default 5)
// loopback_tcp   one plain TCP stream on 127.0.0.1 carrying B bytes
//                (default 2 GiB), N passes (default 3); see tcp_stream.h
//
// A count of 0 leaves that figure out. Each figure is written with every
// pass's rate and their median, in bytes per second. The JSON goes to FILE,
// or to standard output. Exit status 1 when a measurement failed (its
// error is written instead of its rates), 2 for a wrong option.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/memcpy_rate.h"
#include "bench/tcp_stream.h"

namespace tarnwick::bench {

namespace {

constexpr uint32_t kCopyBytes = 131072;
// A stream that stalls ends its pass after this.
constexpr std::chrono::seconds kStreamLimit(60);

struct Options {
  int memcpy_passes = 5;
  uint64_t memcpy_bytes = uint64_t{256} << 20;
  int tcp_passes = 3;
  uint64_t tcp_bytes = uint64_t{2} << 30;
  std::string json;
};

bool TakeNumber(const char* arg, const char* name, uint64_t* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  char* end = nullptr;
  *value = std::strtoull(arg + length + 1, &end, 10);
  return end != arg + length + 1 && *end == '\0';
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Rates(const std::vector<double>& rates) {
  std::ostringstream out;
  out.precision(17);
  out << "\"bytes_per_second\":[";
  for (size_t i = 0; i < rates.size(); ++i) out << (i ? "," : "") << rates[i];
  out << "],\"median_bytes_per_second\":" << Median(rates);
  return out.str();
}

// The error text as a JSON string; it holds no quote or backslash of its own
// but is escaped all the same.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return quoted + "\"";
}

int Main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    uint64_t number = 0;
    if (TakeNumber(argv[i], "--memcpy-passes", &number)) {
      options.memcpy_passes = static_cast<int>(std::min<uint64_t>(number, 1000));
    } else if (TakeNumber(argv[i], "--memcpy-bytes", &number)) {
      options.memcpy_bytes = number;
    } else if (TakeNumber(argv[i], "--tcp-passes", &number)) {
      options.tcp_passes = static_cast<int>(std::min<uint64_t>(number, 1000));
    } else if (TakeNumber(argv[i], "--tcp-bytes", &number)) {
      options.tcp_bytes = number;
    } else if (std::strncmp(argv[i], "--json=", 7) == 0) {
      options.json = argv[i] + 7;
    } else {
      std::fprintf(stderr, "machine_limits: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }

  bool failed = false;
  std::vector<std::string> parts;
  if (options.memcpy_passes > 0) {
    const MemcpyResult result =
        MeasureMemcpy(options.memcpy_bytes, kCopyBytes, options.memcpy_passes);
    std::string part = "\"memcpy\":{\"buffer_bytes\":" + std::to_string(result.buffer_bytes) +
                       ",\"copy_bytes\":" + std::to_string(result.copy_bytes) + ",";
    if (!result.error.empty()) {
      failed = true;
      part += "\"error\":" + Quoted(result.error);
    } else {
      std::vector<double> rates;
      for (double seconds : result.pass_seconds)
        rates.push_back(static_cast<double>(result.buffer_bytes) / seconds);
      part += Rates(rates);
    }
    parts.push_back(part + "}");
  }
  if (options.tcp_passes > 0) {
    std::string part = "\"loopback_tcp\":{\"bytes\":" + std::to_string(options.tcp_bytes) + ",";
    std::vector<double> rates;
    std::string error;
    for (int pass = 0; pass < options.tcp_passes && error.empty(); ++pass) {
      const StreamResult result = MeasureLoopbackStream(options.tcp_bytes, kStreamLimit);
      if (!result.error.empty()) {
        error = result.error;
      } else {
        rates.push_back(static_cast<double>(result.bytes) / result.seconds);
      }
    }
    if (!error.empty()) {
      failed = true;
      part += "\"error\":" + Quoted(error);
    } else {
      part += Rates(rates);
    }
    parts.push_back(part + "}");
  }

  std::string json = "{";
  for (size_t i = 0; i < parts.size(); ++i) json += (i ? "," : "") + parts[i];
  json += "}\n";
  if (options.json.empty()) {
    std::cout << json;
  } else {
    std::ofstream out(options.json, std::ios::trunc);
    out << json;
    if (!out) {
      std::fprintf(stderr, "machine_limits: cannot write %s\n", options.json.c_str());
      return 1;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace

}  // namespace tarnwick::bench

int main(int argc, char** argv) { return tarnwick::bench::Main(argc, argv); }
