#include "server/options.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "channel/request_payload.h"

namespace tarnwick::server {

namespace {

// True only if the whole text is a number that fits T. For a 16-bit value "65535" passes, while
// "65536", "80x", "+80" and " 80" fail. A failed call may still have changed *value: "80x" leaves
// 80 there.
template <typename T>
bool ParseDecimal(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Bytes above 0x7F are refused whether char is signed or not: they are either negative, so below
// the blank, or greater than '~'.
bool IsDiskName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The list answer separates fields by blanks, and JSON wants valid text.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool ParseListen(std::string_view text, boost::asio::ip::tcp::endpoint* endpoint, std::string* error) {
  // The last colon separates the port, since an IPv6 host contains colons too: "[::1]:8080" and
  // "::1:8080" both give host "::1" and port 8080.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "--listen expects ADDR:PORT, got '" + std::string(text) + "'";
    return false;
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint16_t port = 0;
  if (!ParseDecimal(text.substr(colon + 1), &port)) {
    *error = "--listen: bad port in '" + std::string(text) + "'";
    return false;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) {
    *error = "--listen: bad address '" + std::string(host) + "' (a numeric address is needed)";
    return false;
  }
  *endpoint = boost::asio::ip::tcp::endpoint(address, port);
  return true;
}

bool ParseDisk(std::string_view text, DiskOption* option, std::string* error) {
  // Splits at the first '=', so the path may contain more of them but the name cannot.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    *error = "--disk expects NAME=PATH[:APPID], got '" + std::string(text) + "'";
    return false;
  }
  option->name = std::string(text.substr(0, equals));
  if (!IsDiskName(option->name)) {
    *error = "--disk: bad name '" + option->name + "' (printable ASCII without blanks is needed)";
    return false;
  }
  std::string_view rest = text.substr(equals + 1);
  option->app = 1;
  // A path may hold colons itself, so only an all-digit tail after the last one counts as an
  // application id. "a=/img/x:7" gives path "/img/x" and id 7; "a=/img:old/x" keeps its whole path
  // and id 1. A path that really ends in a colon and digits needs an explicit id behind it.
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view suffix = rest.substr(colon + 1);
    const bool digits = !suffix.empty() && suffix.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      // The suffix is known to be digits only, so the one way to fail is a value beyond 32 bits,
      // such as 4294967296.
      if (!ParseDecimal(suffix, &option->app)) {
        *error = "--disk: application id out of range in '" + std::string(text) + "'";
        return false;
      }
      rest = rest.substr(0, colon);
    }
  }
  // Checked after the id is cut off, so that "a=:7" is refused as well as "a=".
  if (rest.empty()) {
    *error = "--disk: no image path in '" + std::string(text) + "'";
    return false;
  }
  option->path = std::string(rest);
  return true;
}

// Splits at the first '=', so the data may contain '=' while the name cannot. Empty data is
// accepted, and so is an empty name.
bool ParsePush(std::string_view text, PushMessage* push, std::string* error) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    *error = "--push expects NAME=DATA, got '" + std::string(text) + "'";
    return false;
  }
  push->name = std::string(text.substr(0, equals));
  push->data = std::string(text.substr(equals + 1));
  // BuildPushFrames skips a message it cannot encode without reporting it, so an overlong name has
  // to be refused here, where the user can be told.
  if (push->name.size() > channel::kMaxNameLength) {
    *error = "--push: the name is longer than 250 bytes";
    return false;
  }
  return true;
}

}  // namespace

int ParseOptions(int argc, char** argv, ServerOptions* options) {
  CLI::App app{"tarnwick-server: serves disk images over the tunnel protocol and the cafe's HTTP API"};
  std::string listen;
  std::vector<std::string> disks;
  std::vector<std::string> pushes;
  FaultSettings& faults = options->faults;
  app.add_option("--listen", listen, "ADDR:PORT to listen on; port 0 takes any free port")->required();
  app.add_option("--disk", disks, "a disk: NAME=PATH[:APPID], APPID 1 when left out")->required();
  app.add_option("--threads", options->threads, "I/O threads (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("--quit-on-stdin-eof", options->quit_on_stdin_eof,
               "exit when standard input reaches its end");
  app.add_option("--ready-file", options->ready_file,
                 "write ADDR:PORT to this file once listening");
  app.add_flag("--demand-first", options->demand_first,
               "write demand replies before read-ahead ones (by the request's origin)");
  app.add_option("--delay-ms", faults.delay_ms, "delay every reply by N ms")
      ->check(CLI::Range(0u, 3600000u));
  app.add_option("--drop-after", faults.drop_after, "close a connection after N replies on it")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--unknown-id-at", faults.unknown_id_at,
                 "the N-th reply of the server carries an id nobody sent")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--cut-body-at", faults.cut_body_at,
                 "the N-th data reply sends half its body, then the connection closes")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--push", pushes, "an unsolicited message NAME=DATA for every tunnel connection");
  app.add_option("--push-every-ms", faults.push_every_ms, "send the --push messages every N ms")
      ->check(CLI::Range(1u, 3600000u));
  app.add_flag("--http-hang", faults.http_hang,
               "take HTTP API requests and never answer them, keeping the connection open");
  app.add_flag("--http-stall", faults.http_stall,
               "send the first half of every HTTP API answer, then nothing, keeping the "
               "connection open");

  bool no_digests = false;
  auto* no_digests_flag = app.add_flag("--no-digests", no_digests,
                                       "no GET /api/digests, and the images are not hashed");
  app.add_option("--digest-threads", options->digest_settings.threads,
                 "threads that hash the images (default: one per core, at most 4)")
      ->check(CLI::Range(1u, 64u))
      ->excludes(no_digests_flag);
  app.add_option("--digest-delay-ms", options->digest_settings.delay_ms,
                 "hold every chunk of 64 blocks N ms before it is hashed")
      ->check(CLI::Range(0u, 3600000u))
      ->excludes(no_digests_flag);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      std::cout << app.help();
      return 0;
    }
    std::fprintf(stderr, "tarnwick-server: %s\n", e.what());
    return 2;
  }

  options->digests = !no_digests;
  std::string error;
  bool ok = ParseListen(listen, &options->listen, &error);
  for (const std::string& text : disks) {
    if (!ok) break;
    DiskOption option;
    ok = ParseDisk(text, &option, &error);
    options->disks.push_back(std::move(option));
  }
  for (const std::string& text : pushes) {
    if (!ok) break;
    PushMessage push;
    ok = ParsePush(text, &push, &error);
    faults.pushes.push_back(std::move(push));
  }
  if (ok && faults.pushes.empty() != (faults.push_every_ms == 0)) {
    error = "--push and --push-every-ms go together";
    ok = false;
  }
  if (ok && faults.http_hang && faults.http_stall) {
    error = "--http-hang and --http-stall exclude each other";
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "tarnwick-server: %s\n", error.c_str());
    return 2;
  }
  return -1;
}

}  // namespace tarnwick::server
