#include "host/program/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/program/dotted_address.h"

namespace tarnwick::host {

const char kHostUsage[] =
    "usage: tarnwick-host [--http ADDR:PORT] [--nbd ADDR:PORT] [--app ID]...\n"
    "                     [--host-value N] [--peer-udp-port PORT]\n"
    "                     [--vouching-every SECONDS] [--group N]\n"
    "                     [--peers auto|A.B.C.D,...] [--peer-interface IFACE]\n"
    "                     [--discovery-every-ms MS]\n"
    "Run from a PC directory: the plug-in library and Tarnwick.ini lie beside the\n"
    "executable. Serves the disks of each application (default 1) as NBD exports\n"
    "(default 127.0.0.1:10809) and the plug-in's HTTP handlers (default\n"
    "127.0.0.1:8715). --host-value N (0 to 65535, default 0) is given to the\n"
    "plug-in at start. --peer-udp-port PORT (default 48715) is where POST\n"
    "/host/pull sends its messages. --vouching-every SECONDS (default 30; 0:\n"
    "never) is how often the data server is asked whether it vouches for its\n"
    "blocks. --group N (0 to 4294967295) is the discovery value handed to the\n"
    "plug-in at start in its host record. --peers auto finds the PCs of the\n"
    "group by broadcasts on --peer-interface IFACE (required with auto) every\n"
    "--discovery-every-ms MS (default 3000); --peers A.B.C.D,... names them by\n"
    "hand. SIGINT or SIGTERM stops it.\n"
    "\n"
    "The host's own routes on its HTTP server (JSON answers):\n"
    "  GET  /host/status         the disks, the endpoints and the plug-in's facts\n"
    "  GET  /host/info           plug-in information and server address\n"
    "                            (callback commands 259 and 257)\n"
    "  POST /host/record         the body is the host record (command 260)\n"
    "  POST /host/netmsg/NAME    a named request to the data server with the\n"
    "                            body as its data (command 35); waits for the\n"
    "                            answer; with ?async=1 the plug-in logs it\n"
    "  POST /host/pull?disk=NAME&peers=A.B.C.D,...[&offset=BYTES][&count=BLOCKS]\n"
    "                            asks the peers (the ring, first one first)\n"
    "                            to push this PC the disk's blocks\n";

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull alone would skip leading blanks, accept a sign and stop at the first other character:
  // "-1" would wrap to a huge number and "80x" would read as 80. Digits only rules these out.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // A successful strtoull leaves errno as it was, so an old error would look like an overflow here
  // without the reset.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

// Dotted IPv4 addresses separated by commas, appended to `*peers`.
bool ParsePeerList(const std::string& text, std::vector<uint32_t>* peers, std::string* error) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (part == "auto") {
      *error = "--peers auto cannot be combined with a list";
      return false;
    }
    uint32_t address = 0;
    if (!ParseDottedV4(part, &address)) {
      *error = "--peers expects auto or dotted IPv4 addresses, got '" + part + "'";
      return false;
    }
    // A pull's ring names at most this many peers.
    if (peers->size() == kMaxHandPeers) {
      *error = "--peers names more than " + std::to_string(kMaxHandPeers) + " peers";
      return false;
    }
    peers->push_back(address);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

bool ParseEndpoint(const std::string& text, HostEndpoint* endpoint) {
  // The last colon splits the text, since an IPv6 address has colons of its own: "[::1]:8715"
  // gives "[::1]" and "8715".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string address = text.substr(0, colon);
  if (address.front() == '[') {
    // "[]" has two characters and is refused as an empty address.
    if (address.back() != ']' || address.size() < 3) return false;
    address = address.substr(1, address.size() - 2);
  }
  uint64_t port = 0;
  if (!ParseUnsigned(text.substr(colon + 1), 65535, &port)) return false;
  // Written only after both parts have passed, so a malformed text leaves the endpoint as it was.
  // The address itself is not checked here; main does that when it converts it.
  endpoint->address = address;
  endpoint->port = static_cast<uint16_t>(port);
  return true;
}

bool ParseHostOptions(int argc, const char* const* argv, HostOptions* options, std::string* error) {
  bool default_apps = true;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      options->help = true;
      continue;
    }
    if (option != "--http" && option != "--nbd" && option != "--app" && option != "--host-value" &&
        option != "--peer-udp-port" && option != "--vouching-every" && option != "--group" &&
        option != "--peers" && option != "--peer-interface" && option != "--discovery-every-ms") {
      *error = "unknown option '" + option + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *error = option + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (option == "--app") {
      uint64_t app = 0;
      if (!ParseUnsigned(value, 0x7FFFFFFF, &app)) {
        *error = "--app expects an application id, got '" + value + "'";
        return false;
      }
      if (default_apps) options->apps.clear();
      default_apps = false;
      options->apps.push_back(static_cast<uint32_t>(app));
      continue;
    }
    if (option == "--host-value") {
      uint64_t host_value = 0;
      if (!ParseUnsigned(value, 0xFFFF, &host_value)) {
        *error = "--host-value expects a number from 0 to 65535, got '" + value + "'";
        return false;
      }
      options->host_value = static_cast<uint16_t>(host_value);
      continue;
    }
    if (option == "--peer-udp-port") {
      uint64_t port = 0;
      if (!ParseUnsigned(value, 0xFFFF, &port) || port == 0) {
        *error = "--peer-udp-port expects a port from 1 to 65535, got '" + value + "'";
        return false;
      }
      options->peer_udp_port = static_cast<uint16_t>(port);
      continue;
    }
    if (option == "--vouching-every") {
      uint64_t seconds = 0;
      if (!ParseUnsigned(value, 86400, &seconds)) {
        *error = "--vouching-every expects seconds from 0 to 86400, got '" + value + "'";
        return false;
      }
      options->vouching_every_s = static_cast<uint32_t>(seconds);
      continue;
    }
    if (option == "--group") {
      uint64_t group = 0;
      if (!ParseUnsigned(value, 0xFFFFFFFF, &group)) {
        *error = "--group expects a number from 0 to 4294967295, got '" + value + "'";
        return false;
      }
      options->group = static_cast<uint32_t>(group);
      continue;
    }
    if (option == "--peers") {
      if (value == "auto") {
        options->peers_auto = true;
      } else if (!ParsePeerList(value, &options->peers, error)) {
        return false;
      }
      if (options->peers_auto && !options->peers.empty()) {
        *error = "--peers auto cannot be combined with a list";
        return false;
      }
      continue;
    }
    if (option == "--peer-interface") {
      if (value.empty()) {
        *error = "--peer-interface expects an interface name";
        return false;
      }
      options->peer_interface = value;
      continue;
    }
    if (option == "--discovery-every-ms") {
      uint64_t ms = 0;
      if (!ParseUnsigned(value, 600000, &ms) || ms < 50) {
        *error = "--discovery-every-ms expects milliseconds from 50 to 600000, got '" + value + "'";
        return false;
      }
      options->discovery_every_ms = static_cast<uint32_t>(ms);
      continue;
    }
    HostEndpoint* endpoint = option == "--http" ? &options->http : &options->nbd;
    if (!ParseEndpoint(value, endpoint)) {
      *error = option + " expects ADDR:PORT, got '" + value + "'";
      return false;
    }
  }
  if (options->peers_auto && options->peer_interface.empty()) {
    *error = "--peers auto needs --peer-interface IFACE";
    return false;
  }
  if (!options->peers_auto && !options->peer_interface.empty()) {
    *error = "--peer-interface is only used with --peers auto";
    return false;
  }
  return true;
}

}  // namespace tarnwick::host
