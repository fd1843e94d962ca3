#include "host/program/host_status.h"

#include <cstdio>

#include "host/program/dotted_address.h"

namespace tarnwick::host {

namespace {

std::string AnswersJson(const PushAnswerCounts& counts) {
  return "{\"taken\":" + std::to_string(counts.taken) +
         ",\"0x80096010\":" + std::to_string(counts.bad_digest) +
         ",\"0x8000000A\":" + std::to_string(counts.pending) + "}";
}

std::string Endpoint(const HostEndpoint& endpoint) {
  // Only an IPv6 address holds a colon. It gets its brackets back, because ParseEndpoint took them
  // off and the port could not be told apart without them.
  const bool v6 = endpoint.address.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
  // character test below. They pass through unchanged, which keeps UTF-8 text whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ExportUri(const HostEndpoint& nbd, const std::string& name) {
  // The name is the URI's path: everything but the unreserved characters is
  // percent-encoded, so that clients decode it to the name itself.
  std::string path;
  for (unsigned char c : name) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      path += static_cast<char>(c);
    } else {
      // Exactly three characters and the terminating zero: a slash becomes %2F and so cannot split
      // the path.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      path += escaped;
    }
  }
  return "nbd://" + Endpoint(nbd) + "/" + path;
}

std::string HostStatusJson(const std::vector<HostDisk>& disks, const HostEndpoint& nbd,
                           const HostEndpoint& http, const PluginFacts& plugin) {
  return HostStatusJson(disks, nbd, http, plugin, nullptr);
}

std::string HostStatusJson(const std::vector<HostDisk>& disks, const HostEndpoint& nbd,
                           const HostEndpoint& http, const PluginFacts& plugin,
                           const BlockTally* tally, const ServerVouches* vouches,
                           const PeerView* peers, const HostFigures* figures) {
  std::string json = "{\"disks\":[";
  for (size_t i = 0; i < disks.size(); ++i) {
    const HostDisk& disk = disks[i];
    if (i != 0) json += ",";
    json += "{\"name\":" + JsonString(disk.name) + ",\"key\":" + JsonString(disk.key_hex()) +
            ",\"size\":" + std::to_string(disk.size) + ",\"app\":" + std::to_string(disk.app) +
            ",\"export\":" + JsonString(ExportUri(nbd, disk.name));
    if (tally != nullptr && i < tally->size()) {
      const BlockCounts counts = tally->CountsOf(i);
      json += ",\"blocks\":{\"read\":" + std::to_string(counts.read) +
              ",\"pushed\":" + std::to_string(counts.pushed) +
              ",\"held\":" + std::to_string(counts.held) + "}";
      json += ",\"pushes\":" + AnswersJson(tally->AnswersOf(i));
      const HeldReadCounts held = tally->HeldOf(i);
      json += ",\"pulls\":{\"sent\":" + std::to_string(tally->PullsSentOf(i)) +
              ",\"held\":" + std::to_string(held.held) +
              ",\"held_ms\":" + std::to_string(held.held_us / 1000) +
              ",\"held_max_ms\":" + std::to_string(held.max_us / 1000) +
              ",\"timed_out\":" + std::to_string(held.timed_out) + "}";
      if (figures != nullptr && i < figures->size()) {
        json += ",\"bytes\":{\"nbd_read\":" +
                std::to_string(figures->disk(i).Counts().nbd_read_bytes) +
                ",\"pushed\":" + std::to_string(tally->PushedBytesOf(i)) + ",\"pushed_by\":{";
        bool first = true;
        for (const auto& [sender, bytes] : tally->PushedBytesBySenderOf(i)) {
          json += std::string(first ? "" : ",") +
                  JsonString(sender == 0 ? std::string("other") : DottedV4(sender)) + ":" +
                  std::to_string(bytes);
          first = false;
        }
        json += "}}";
      }
    }
    json += "}";
  }
  json += "]";
  if (tally != nullptr) {
    json += ",\"other_pushes\":" + std::to_string(tally->other_pushes());
    json += ",\"other_push_answers\":" + AnswersJson(tally->other_answers());
  }
  json += ",\"nbd\":" + JsonString(Endpoint(nbd)) + ",\"http\":" + JsonString(Endpoint(http));
  if (vouches != nullptr) {
    json += ",\"server_vouches\":" + JsonString(ServerVouchesText(*vouches));
  }
  if (peers != nullptr) {
    json += ",\"group\":" + std::to_string(peers->group) + ",\"peers\":[";
    for (size_t i = 0; i < peers->peers.size(); ++i) {
      const uint32_t peer = peers->peers[i];
      if (i != 0) json += ",";
      json += "\"" + DottedV4(peer) + "\"";
    }
    json += "]";
  }
  json += ",\"plugin\":{" + PluginFactsJsonMembers(plugin) + "}}";
  return json;
}

}  // namespace tarnwick::host
