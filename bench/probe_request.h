// A probe: one measurement of a plug-in object of its own, made in a child
// process of cache_bench, so that nothing of the benchmark's own (its image
// in memory, its other plug-in object and cache) is in the figures. The
// child reads a disk from the parent's tarnwick-server in order and checks
// every byte against the image file.
//
// The request travels as the child's command line, the result as one line
// of JSON on its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::bench {

// The first argument that makes cache_bench a probe.
inline constexpr char kProbeFlag[] = "--probe";

struct ProbeRequest {
  uint16_t port = 0;        // the server on 127.0.0.1
  std::string disk;         // the disk to read, of application 1
  std::string image_path;   // the file the server serves as that disk
  std::string read_ahead;   // the `pfa2` text; empty turns read-ahead off
  uint64_t cache_bytes = 0;
  uint32_t read_bytes = 0;  // each host read
  unsigned depth = 1;       // reads in flight
  // Wait for the aging thread to settle after the reads, and take the
  // memory figures after that.
  bool settle = false;
  std::string scratch;  // where the child's plug-in logs
};

struct ProbeResult {
  std::string fault;  // empty when every read delivered the image's bytes
  uint64_t bytes = 0;
  double seconds = 0;  // the reads alone
  // Of those, the time the reading thread spent inside the plug-in's Read,
  // and the longest single call.
  double seconds_in_read = 0;
  double longest_read_call = 0;
  uint64_t reads = 0;
  uint64_t completed_in_read = 0;  // reads completed before Read returned
  // VmHWM before the object started and at the end; VmRSS at the end.
  uint64_t peak_before = 0;
  uint64_t peak_after = 0;
  uint64_t resident_after = 0;
  uint32_t capacity_blocks = 0;
  uint64_t indexed_end = 0;  // blocks in the disk's index at the end
  int64_t held_end = 0;      // held buffers as the last read completed
  int64_t held_settled = 0;  // and once the count stopped changing
  bool settled = false;      // whether it stopped within the settle limit
  double settle_ms = 0;      // from the last read to the last change
};

// The arguments after the program name that carry `request`.
std::vector<std::string> ProbeArgs(const ProbeRequest& request);
// `request` from the arguments after kProbeFlag; false, with the reason, for
// a missing or malformed one.
bool ParseProbeArgs(const std::vector<std::string>& args, ProbeRequest* request,
                    std::string* error);

std::string ProbeResultJson(const ProbeResult& result);
bool ParseProbeResult(const std::string& json, ProbeResult* result, std::string* error);

}  // namespace tarnwick::bench
