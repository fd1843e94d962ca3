/*
 * Turns a probe's request and result into text and back: the request into "--name=value"
 * arguments, the result into one JSON object. The writer and the parser of each pair must use the
 * same names, because a parser refuses input in which a field it expects is missing.
 * ParseProbeArgs leaves the request alone until every check has passed, while ParseProbeResult
 * fills the result field by field.
 */
#include "bench/probe_request.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tarnwick::bench {

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull would skip leading white space and accept a sign, turning "-1" into a huge value, so
  // the first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not reset it on success. The returned maximum alone
  // proves nothing, since UINT64_MAX is a legal cache size.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // Three separate refusals: a number too large for the type, trailing text as in "12x", and a
  // value above the field's own limit, such as 65536 for the port.
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace

std::vector<std::string> ProbeArgs(const ProbeRequest& request) {
  // Each element is one whole argument, so values with spaces need no quoting as long as the list
  // is passed on element by element.
  return {"--port=" + std::to_string(request.port),
          "--disk=" + request.disk,
          "--image=" + request.image_path,
          "--read-ahead=" + request.read_ahead,
          "--cache-bytes=" + std::to_string(request.cache_bytes),
          "--read-bytes=" + std::to_string(request.read_bytes),
          "--depth=" + std::to_string(request.depth),
          "--settle=" + std::string(request.settle ? "1" : "0"),
          "--scratch=" + request.scratch};
}

bool ParseProbeArgs(const std::vector<std::string>& args, ProbeRequest* request,
                    std::string* error) {
  std::map<std::string, std::string> values;
  for (const std::string& arg : args) {
    // Only the first '=' separates, so a value may contain more of them: "--image=/a=b" gives
    // "/a=b".
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) {
      *error = "probe: unexpected argument '" + arg + "'";
      return false;
    }
    // In "--depth=4" the '=' is at index 7, so the name is the 5 characters from index 2. A
    // repeated name keeps its last value, and an unknown one is stored but not used.
    values[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
  }
  const char* names[] = {"port",       "disk",  "image", "read-ahead", "cache-bytes",
                         "read-bytes", "depth", "settle", "scratch"};
  // Presence is checked apart from content because an empty text is accepted for the disk, the
  // paths and the read-ahead. Without this loop, values[...] below would quietly create an empty
  // entry for a missing name.
  for (const char* name : names) {
    if (values.count(name) == 0) {
      *error = std::string("probe: --") + name + " is missing";
      return false;
    }
  }
  uint64_t port = 0, cache_bytes = 0, read_bytes = 0, depth = 0, settle = 0;
  // These limits make the narrowing casts below lossless. Zero is refused for the port, the read
  // size and the depth, but allowed for the cache size.
  if (!ParseUnsigned(values["port"], 65535, &port) || port == 0 ||
      !ParseUnsigned(values["cache-bytes"], UINT64_MAX, &cache_bytes) ||
      !ParseUnsigned(values["read-bytes"], UINT32_MAX, &read_bytes) || read_bytes == 0 ||
      !ParseUnsigned(values["depth"], 64, &depth) || depth == 0 ||
      !ParseUnsigned(values["settle"], 1, &settle)) {
    *error = "probe: a number is out of range or malformed";
    return false;
  }
  request->port = static_cast<uint16_t>(port);
  request->disk = values["disk"];
  request->image_path = values["image"];
  request->read_ahead = values["read-ahead"];
  request->cache_bytes = cache_bytes;
  request->read_bytes = static_cast<uint32_t>(read_bytes);
  request->depth = static_cast<unsigned>(depth);
  request->settle = settle != 0;
  request->scratch = values["scratch"];
  return true;
}

std::string ProbeResultJson(const ProbeResult& result) {
  const nlohmann::json json = {{"fault", result.fault},
                               {"bytes", result.bytes},
                               {"seconds", result.seconds},
                               {"seconds_in_read", result.seconds_in_read},
                               {"longest_read_call", result.longest_read_call},
                               {"reads", result.reads},
                               {"completed_in_read", result.completed_in_read},
                               {"peak_before", result.peak_before},
                               {"peak_after", result.peak_after},
                               {"resident_after", result.resident_after},
                               {"capacity_blocks", result.capacity_blocks},
                               {"indexed_end", result.indexed_end},
                               {"held_end", result.held_end},
                               {"held_settled", result.held_settled},
                               {"settled", result.settled},
                               {"settle_ms", result.settle_ms}};
  // Without an indent argument dump() writes a single line and escapes line breaks inside `fault`.
  // The parent relies on that, as it takes the result from one line of output.
  return json.dump();
}

bool ParseProbeResult(const std::string& text, ProbeResult* result, std::string* error) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is refused below.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    *error = "the probe's result is not a JSON object";
    return false;
  }
  // json::value would throw on a wrong type; the checks keep it from that.
  const auto get = [&](const char* name, auto* value) {
    const auto field = json.find(name);
    using Value = std::remove_pointer_t<decltype(value)>;
    bool fits = false;
    if (field != json.end()) {
      // The type of the target picks the check at compile time. A floating-point field takes any
      // JSON number, an integer field refuses 1.5, and bool needs its own branch because JSON's
      // true is not a number.
      if constexpr (std::is_same_v<Value, std::string>) {
        fits = field->is_string();
      } else if constexpr (std::is_same_v<Value, bool>) {
        fits = field->is_boolean();
      } else if constexpr (std::is_floating_point_v<Value>) {
        fits = field->is_number();
      } else {
        fits = field->is_number_integer();
      }
    }
    if (fits) *value = field->template get<Value>();
    return fits;
  };
  // The chain stops at the first field that is absent or of the wrong type. Those before it have
  // been written by then, so after false the result may be partly filled.
  if (!get("fault", &result->fault) || !get("bytes", &result->bytes) ||
      !get("seconds", &result->seconds) || !get("seconds_in_read", &result->seconds_in_read) ||
      !get("longest_read_call", &result->longest_read_call) || !get("reads", &result->reads) ||
      !get("completed_in_read", &result->completed_in_read) ||
      !get("peak_before", &result->peak_before) ||
      !get("peak_after", &result->peak_after) ||
      !get("resident_after", &result->resident_after) ||
      !get("capacity_blocks", &result->capacity_blocks) ||
      !get("indexed_end", &result->indexed_end) || !get("held_end", &result->held_end) || !get("held_settled", &result->held_settled) ||
      !get("settled", &result->settled) || !get("settle_ms", &result->settle_ms)) {
    *error = "the probe's result lacks a field: " + text;
    return false;
  }
  return true;
}

}  // namespace tarnwick::bench
