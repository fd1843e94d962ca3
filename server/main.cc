// tarnwick-server: the cafe's data server (see options.h for its command line).
//
// Prints one line per disk, "disk NAME key=KEYHEX size=BYTES app=APPID", then
// "listening ADDR:PORT", and flushes them, so that a script can wait for
// them. The block digests are computed after that, with their progress on
// standard error only. Exits with 0 on SIGTERM or SIGINT (or the end of
// standard input with --quit-on-stdin-eof), with 2 for bad options, an
// unreadable image or an address that cannot be bound.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/block_digests.h"
#include "server/disk_catalogue.h"
#include "server/fault_knobs.h"
#include "server/io_context_pool.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/push_broadcaster.h"
#include "server/server_context.h"
#include "server/server_stats.h"
#include "server/stdin_watch.h"
#include "server/tunnel_registry.h"

namespace tarnwick::server {
namespace {

// Written whole under another name and then renamed, so a reader never sees
// half of it.
bool WriteReadyFile(const std::string& path, const std::string& endpoint, std::string* error) {
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  bool ok = file != nullptr && std::fprintf(file, "%s\n", endpoint.c_str()) > 0;
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (ok && std::rename(partial.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) *error = "cannot write the ready file " + path;
  return ok;
}

int Run(int argc, char** argv) {
  // A peer or parent that goes away must not kill the server with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  if (const int exit_code = ParseOptions(argc, argv, &options); exit_code >= 0) return exit_code;

  std::string error;
  DiskCatalogue catalogue;
  if (!catalogue.Open(options.disks, &error)) {
    std::fprintf(stderr, "tarnwick-server: %s\n", error.c_str());
    return 2;
  }
  const std::string push_frames = BuildPushFrames(options.faults.pushes);
  ServerStats stats(catalogue.disks().size());
  FaultPlan faults(options.faults);
  TunnelRegistry tunnels;
  // Lives longer than the I/O context, whose handlers read it.
  std::unique_ptr<BlockDigests> digests;
  if (options.digests) digests = std::make_unique<BlockDigests>(catalogue, options.digest_settings);
  ServerContext context{catalogue, stats, faults, tunnels, digests.get(), options.demand_first};

  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // One context per I/O thread; every connection stays on one of them.
  IoContextPool contexts(threads);

  // Handled from before the start-up lines on: a script that reads them may
  // stop the server at once. The stop signals are blocked in every thread
  // (they inherit this mask) and taken by one thread with sigwait, so no
  // signal is ever delivered to a thread that cannot act on it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([&contexts, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    contexts.Stop();
  }).detach();

  auto listener = std::make_shared<Listener>(contexts, context);
  if (!listener->Open(options.listen, &error)) {
    std::fprintf(stderr, "tarnwick-server: %s\n", error.c_str());
    return 2;
  }

  for (const auto& disk : catalogue.disks()) {
    std::printf("disk %s key=%s size=%llu app=%u\n", disk->name().c_str(), disk->key_hex().c_str(),
                static_cast<unsigned long long>(disk->size()), disk->app());
  }
  const std::string endpoint = FormatEndpoint(listener->local_endpoint());
  std::printf("listening %s\n", endpoint.c_str());
  std::fflush(stdout);
  if (!options.ready_file.empty() && !WriteReadyFile(options.ready_file, endpoint, &error)) {
    std::fprintf(stderr, "tarnwick-server: %s\n", error.c_str());
    return 2;
  }
  if (options.quit_on_stdin_eof) StartStdinWatch();


  listener->Start();
  if (digests) digests->Start();
  PushBroadcaster broadcaster(contexts.first(), tunnels, push_frames,
                              std::chrono::milliseconds(options.faults.push_every_ms));
  if (!push_frames.empty()) broadcaster.Start();

  contexts.Run();
  return 0;
}

}  // namespace
}  // namespace tarnwick::server

int main(int argc, char** argv) { return tarnwick::server::Run(argc, argv); }
