// tarnwick-host: a host process for the plug-in, run from a PC directory
// (this executable, the plug-in library and Tarnwick.ini; the plug-in writes
// its log/ there).
//
// It loads the plug-in from its own directory and starts it, asks the data
// server (through the plug-in) for the disks of each application, and serves
// them: every disk as a read-only NBD export named by the disk's name, and
// the plug-in's HTTP handlers with the host's own routes beside them:
//
//   GET  /                     the status page: the last 10 minutes of
//                              /host/history drawn (status_page.h)
//   GET  /host/status          the disks with the blocks this host saw
//                              arrive, the endpoints and the plug-in's
//                              facts (host_status.h, block_tally.h)
//   GET  /metrics              the host's figures for Prometheus
//                              (host_metrics.h, disk_figures.h)
//   GET  /host/history         the last 10 minutes of them, a sample a
//                              second (host_history.h)
//   GET  /host/info            the plug-in callback "VorEzoRoduvad", driven
//   POST /host/record          as a host drives it (control_routes.h)
//   POST /host/netmsg/NAME
//   POST /host/pull?disk=NAME&peers=...
//                              pull messages to peers (pull_route.h)
//
// With --peers (a list or auto), an NBD read of blocks this host has not
// seen arrive asks the peers for them first and waits a little for their
// pushes (miss_puller.h); without it reads go straight to the plug-in.
//
// The exports read through TalliedProvider and the plug-in's "VorEzoRoduvad"
// handler is wrapped (push_tally.h), so that the status can count blocks.
// Pushes are taken only from loopback and this PC's own networks; a refused
// sender is named on standard error (push_sender_gate.h).
//
// With --group the plug-in gets a host record carrying the group at start.
// The peers this host may ask (peer_list.h) are those of --peers, or with
// --peers auto those that discovery finds on --peer-interface
// (peer_discovery.h), which names joins and leaves on standard error.
//
// Standard output lists the disks and then says where it listens:
//
//   disk NAME size=BYTES app=ID key=KEYHEX export=nbd://ADDR:PORT/NAME
//   nbd ADDR:PORT
//   http ADDR:PORT
//   ready
//
// SIGINT or SIGTERM, at any moment (also while starting), stops the
// plug-in's network side, closes the exports and ends the process with 0
// after printing `stopped`. Exit 1: the plug-in did not start; 2: bad usage;
// 3: the disks or the servers could not be set up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/http/http_server.h"
#include "host/nbd/nbd_server.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "host/program/block_tally.h"
#include "host/program/control_routes.h"
#include "host/program/discovery_message.h"
#include "host/program/disk_figures.h"
#include "host/program/figure_routes.h"
#include "host/program/host_disks.h"
#include "host/program/host_history.h"
#include "host/program/host_options.h"
#include "host/program/host_status.h"
#include "host/program/miss_puller.h"
#include "host/program/own_addresses.h"
#include "host/program/peer_discovery.h"
#include "host/program/peer_list.h"
#include "host/program/pull_route.h"
#include "host/program/push_sender_gate.h"
#include "host/program/push_tally.h"
#include "host/program/status_page.h"
#include "host/program/status_text.h"
#include "host/program/tallied_provider.h"
#include "host/program/vouching_watch.h"
#include "platform/interface_addresses.h"
#include "platform/path.h"
#include "platform/stop_signal.h"
#include "platform/system_info.h"
#include "tarnwick/plugin.h"
#include "tarnwick/registration.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::host;

// The plug-in's threads run until the process ends and keep pointers into
// this host: the process ends without running destructors under them.
[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string OwnDirectory() {
  const std::string path = platform::ExecutablePath(4096);
  const size_t cut = path.find_last_of(std::string("/") + platform::kPathSeparator);
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// What the stop signal's thread takes down, as far as it exists.
struct Running {
  std::atomic<IPlugin*> plugin{nullptr};
  std::mutex servers_mutex;
  bool stopping = false;     // guarded by servers_mutex
  NbdServer* nbd = nullptr;  // guarded by servers_mutex
  HttpServer* http = nullptr;  // guarded by servers_mutex
  VouchingWatch* vouching = nullptr;  // guarded by servers_mutex
};

Running g_running;

// Waits for SIGINT or SIGTERM on a thread of its own, so that a stop also
// ends a start that waits for the data server.
void StopOnSignal() {
  std::thread([] {
    platform::WaitForStopSignal();
    if (IPlugin* plugin = g_running.plugin.load()) plugin->Notify(kNotifyStopNetwork);
    {
      std::lock_guard<std::mutex> lock(g_running.servers_mutex);
      g_running.stopping = true;
      if (g_running.nbd != nullptr) g_running.nbd->Stop();
      if (g_running.http != nullptr) g_running.http->Stop();
      // A question in flight is bounded by the relay's limits; the exit
      // does not wait for one that is still under way.
      if (g_running.vouching != nullptr) g_running.vouching->Stop(std::chrono::seconds(1));
      std::printf("stopped\n");
    }
    Exit(0);
  }).detach();
}

// Starts a server unless a stop has begun; then the caller waits for it.
template <typename Server>
bool StartServer(Server* server, Server** slot, const boost::asio::ip::tcp::endpoint& endpoint,
                 std::string* error) {
  std::lock_guard<std::mutex> lock(g_running.servers_mutex);
  if (g_running.stopping) return true;
  if (!server->Start(endpoint, error)) return false;
  *slot = server;
  return true;
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool ToEndpoint(const HostEndpoint& endpoint, boost::asio::ip::tcp::endpoint* out,
                std::string* error) {
  boost::system::error_code code;
  const auto address = boost::asio::ip::make_address(endpoint.address, code);
  if (code) {
    *error = "not an IP address: '" + endpoint.address + "'";
    return false;
  }
  *out = boost::asio::ip::tcp::endpoint(address, endpoint.port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started_at = std::chrono::steady_clock::now();
  HostOptions options;
  std::string error;
  if (!ParseHostOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "tarnwick-host: %s\n%s", error.c_str(), kHostUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kHostUsage, stdout);
    return 0;
  }
  boost::asio::ip::tcp::endpoint nbd_endpoint, http_endpoint;
  if (!ToEndpoint(options.nbd, &nbd_endpoint, &error) ||
      !ToEndpoint(options.http, &http_endpoint, &error)) {
    std::fprintf(stderr, "tarnwick-host: %s\n", error.c_str());
    return 2;
  }

  // Before any thread: every thread inherits the blocked stop signals.
  platform::BlockStopSignals();
  StopOnSignal();

  static PluginHost plugin_host;
  static PluginLibrary library;
  PluginInitParam param{};
  param.host_value = options.host_value;
  const Status started = library.Load(OwnDirectory(), &plugin_host, param);
  if (started != kStatusSuccess) {
    std::fprintf(stderr, "tarnwick-host: the plug-in did not start: %s%s%s\n",
                 DescribeStatus(started).c_str(), library.message().empty() ? "" : ": ",
                 library.message().c_str());
    Exit(1);
  }
  IPlugin* plugin = plugin_host.plugin();
  if (plugin == nullptr) {
    std::fprintf(stderr, "tarnwick-host: the plug-in started but did not register\n");
    Exit(1);
  }
  g_running.plugin.store(plugin);
  if (options.group) {
    const Status handed = HandHostRecord(plugin_host, GroupHostRecord(*options.group));
    if (handed != kStatusSuccess) {
      std::fprintf(stderr, "tarnwick-host: the plug-in refused the host record of group %u: %s\n",
                   *options.group, DescribeStatus(handed).c_str());
    }
  }

  static std::vector<HostDisk> disks;
  for (uint32_t app : options.apps) {
    std::vector<HostDisk> listed;
    const Status status = ListDisks(plugin, app, &listed);
    // A stop cancels what waits for the data server.
    if (status == kStatusCancelled) WaitForTheEnd();
    if (status < 0) {
      std::fprintf(stderr, "tarnwick-host: no disk list for application %u: %s\n", app,
                   DescribeStatus(status).c_str());
      Exit(3);
    }
    std::set<std::string> names;
    for (const HostDisk& disk : disks) names.insert(disk.name);
    for (HostDisk& disk : listed) {
      // An export name must name one disk.
      if (!names.insert(disk.name).second) {
        std::fprintf(stderr, "tarnwick-host: disk %s of application %u: the name is taken\n",
                     disk.name.c_str(), app);
        continue;
      }
      disks.push_back(std::move(disk));
    }
  }
  const Status opened = OpenDisks(plugin, &disks);
  if (opened < 0) {
    std::fprintf(stderr, "tarnwick-host: a disk cannot be opened: %s\n",
                 DescribeStatus(opened).c_str());
    Exit(3);
  }

  static BlockTally tally(disks);
  static HostFigures figures(disks.size());
  // The peers to ask for what the reads miss, by hand or found by discovery
  // (started below); never this PC itself, whose plug-in would be asked for
  // what it lacks.
  static PeerList peer_list;
  const bool pulls_on_misses = !options.peers.empty() || options.peers_auto;
  if (!options.peers.empty()) peer_list.Set(WithoutOwnAddresses(options.peers));
  static DemandTimes demand_times;
  MissPullSettings pull_settings;
  pull_settings.peer_port = options.peer_udp_port;
  static MissPuller puller(disks, &tally, &peer_list, &demand_times, pull_settings);
  static std::vector<std::unique_ptr<TalliedProvider>> tallied;
  std::vector<NbdExport> exports;
  for (size_t i = 0; i < disks.size(); ++i) {
    const HostDisk& disk = disks[i];
    tallied.push_back(std::make_unique<TalliedProvider>(disk.provider, &plugin_host, &tally, i,
                                                        &figures.disk(i), &demand_times));
    // Without peers no read waits for anything: no gate, as before.
    exports.push_back(NbdExport{disk.name, disk.size, tallied.back().get(), disk.descriptor,
                                pulls_on_misses ? puller.gate(i) : nullptr, &figures.disk(i)});
  }
  // The configured capacity does not change while the plug-in runs.
  const PluginFacts facts = AskPluginFacts(plugin_host);
  const std::optional<uint64_t> capacity_bytes =
      facts.has_info ? std::optional<uint64_t>(facts.info.cache_bytes) : std::nullopt;
  static HostHistory history;
  static HistorySampler sampler(&history, [started_at] {
    const std::chrono::duration<double> up = std::chrono::steady_clock::now() - started_at;
    return TakeSample(up.count(), figures, &tally);
  });
  sampler.Start();
  // The plug-in registered its handlers while it started; no request can
  // reach them before the HTTP server starts below.
  if (!TallyPeerPushes(plugin_host.http_handlers(), &tally, &puller)) {
    std::fprintf(stderr, "tarnwick-host: the plug-in has no %s handler: pushes are not counted\n",
                 kPeerHandlerName);
  }
  static NbdServer nbd(std::move(exports));
  if (!StartServer(&nbd, &g_running.nbd, nbd_endpoint, &error)) {
    std::fprintf(stderr, "tarnwick-host: NBD server on %s:%u: %s\n", options.nbd.address.c_str(),
                 options.nbd.port, error.c_str());
    Exit(3);
  }
  options.nbd.port = nbd.port();

  // Pushes only from where a peer of this café can be (push_sender_gate.h).
  static PushSenderGate push_gate;
  HttpServerOptions http_options;
  http_options.gate = [](const boost::asio::ip::address& sender, boost::beast::http::verb verb,
                         std::string_view target) {
    return push_gate.Admits(sender, verb, target);
  };
  static HttpServer http(plugin_host.http_handlers(), http_options);
  // Whether the data server vouches, asked through the plug-in's relay on a
  // thread of its own, so that the status never waits for the server.
  VouchingWatch::Timing vouching_timing;
  vouching_timing.again = std::chrono::seconds(options.vouching_every_s);
  vouching_timing.after_unknown = std::min(vouching_timing.after_unknown, vouching_timing.again);
  static VouchingWatch vouching([] { return AskThroughRelay(plugin_host); }, vouching_timing);
  {
    std::lock_guard<std::mutex> lock(g_running.servers_mutex);
    if (!g_running.stopping && options.vouching_every_s != 0) {
      vouching.Start();
      g_running.vouching = &vouching;
    }
  }
  const uint32_t group = options.group.value_or(0);
  // Copies: the routes run on the server's threads while main goes on. The
  // HTTP port is known only once the server listens, so it is asked then.
  const HostEndpoint nbd_shown = options.nbd;
  const std::string http_address = options.http.address;
  http.AddRoute(http_verb::get, "/", [](const HttpRouteRequest&) { return AnswerStatusPage(); });
  http.AddRoute(
      http_verb::get, "/host/status", [nbd_shown, http_address, group](const HttpRouteRequest&) {
        HttpAnswer answer;
        answer.content_type = "application/json";
        const ServerVouches vouches = vouching.Current();
        const PeerView peers{group, *peer_list.Snapshot()};
        answer.body = HostStatusJson(disks, nbd_shown, HostEndpoint{http_address, http.port()},
                                     AskPluginFacts(plugin_host), &tally, &vouches, &peers,
                                     &figures);
        return answer;
      });
  AddFigureRoutes(&http, FigureSources{&disks, nbd_shown, &figures, &tally, &history,
                                       options.vouching_every_s != 0 ? &vouching : nullptr,
                                       [] { return nbd.open_connections(); }, capacity_bytes,
                                       started_at});
  const uint16_t peer_udp_port = options.peer_udp_port;
  http.AddRoute(http_verb::post, "/host/pull", [peer_udp_port](const HttpRouteRequest& request) {
    PullSettings settings;
    settings.push_port = http.port();
    settings.peer_port = peer_udp_port;
    return AnswerPull(disks, settings, request, &tally);
  });
  http.AddRoute(http_verb::get, "/host/info",
                [](const HttpRouteRequest&) { return AnswerInfo(plugin_host); });
  http.AddRoute(http_verb::post, "/host/record", [](const HttpRouteRequest& request) {
    return AnswerHostRecord(plugin_host, request);
  });
  http.AddPrefixRoute(http_verb::post, kNetMsgPrefix, [](const HttpRouteRequest& request) {
    return AnswerNetMsg(plugin_host, request);
  });
  if (!StartServer(&http, &g_running.http, http_endpoint, &error)) {
    std::fprintf(stderr, "tarnwick-host: HTTP server on %s:%u: %s\n",
                 options.http.address.c_str(), options.http.port, error.c_str());
    Exit(3);
  }
  options.http.port = http.port();
  // Pushes come to the HTTP server: pulls may name it from now on.
  puller.SetPushPort(options.http.port);

  if (options.peers_auto) {
    PeerDiscovery::Settings settings;
    settings.interface = options.peer_interface;
    settings.group = group;
    settings.peer_port = options.peer_udp_port;
    settings.every = std::chrono::milliseconds(options.discovery_every_ms);
    // Runs until the process ends.
    static PeerDiscovery discovery(std::move(settings), &peer_list);
    discovery.Start();
  }

  {
    // Under the lock the stop takes too: `stopped` is always the last line.
    std::lock_guard<std::mutex> lock(g_running.servers_mutex);
    if (!g_running.stopping) {
      for (const HostDisk& disk : disks) {
        std::printf("disk %s size=%llu app=%u key=%s export=%s\n", disk.name.c_str(),
                    static_cast<unsigned long long>(disk.size), disk.app, disk.key_hex().c_str(),
                    ExportUri(options.nbd, disk.name).c_str());
      }
      std::printf("nbd %s:%u\nhttp %s:%u\nready\n", options.nbd.address.c_str(),
                  options.nbd.port, options.http.address.c_str(), options.http.port);
      std::fflush(stdout);
    }
  }

  WaitForTheEnd();
}
