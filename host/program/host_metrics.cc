#include "host/program/host_metrics.h"

#include "host/program/host_status.h"
#include "metrics/exposition.h"

namespace tarnwick::host {

namespace {

using metrics::ExpositionWriter;

// One sample per disk of `value(i)`, for the families that have nothing
// else in their labels.
template <typename Value>
void PerDisk(ExpositionWriter& w, const std::vector<HostDisk>& disks, Value value) {
  for (size_t i = 0; i < disks.size(); ++i) w.Value({{"disk", disks[i].name}}, value(i));
}

void NbdFamilies(ExpositionWriter& w, const std::vector<HostDisk>& disks,
                 const HostFigures& figures) {
  std::vector<DiskCounts> counts;
  for (size_t i = 0; i < disks.size(); ++i) counts.push_back(figures.disk(i).Counts());
  w.Counter("tarnwick_host_nbd_reads_total",
            "NBD reads this host handed to the plug-in, counted when answered.");
  PerDisk(w, disks, [&](size_t i) { return counts[i].nbd_reads; });
  w.Counter("tarnwick_host_nbd_read_bytes_total", "Bytes of NBD reads answered with data.");
  PerDisk(w, disks, [&](size_t i) { return counts[i].nbd_read_bytes; });
  w.Counter("tarnwick_host_nbd_read_errors_total", "NBD reads answered with an error.");
  PerDisk(w, disks, [&](size_t i) { return counts[i].nbd_read_errors; });
  w.Histogram("tarnwick_host_nbd_read_seconds",
              "Time from an NBD read's arrival to its reply being ready.");
  for (size_t i = 0; i < disks.size(); ++i) {
    w.Series({{"disk", disks[i].name}}, figures.disk(i).Latency());
  }
  w.Counter("tarnwick_host_plugin_reads_total",
            "Plug-in reads of one block each, by whether the host saw them wait: \"none\" when "
            "answered within the call at once, \"waited\" otherwise.");
  for (size_t i = 0; i < disks.size(); ++i) {
    w.Value({{"disk", disks[i].name}, {"wait", "none"}}, counts[i].reads_no_wait);
    w.Value({{"disk", disks[i].name}, {"wait", "waited"}}, counts[i].reads_waited);
  }
}

void Answers(ExpositionWriter& w, std::vector<metrics::Label> labels,
             const PushAnswerCounts& counts) {
  labels.push_back({"answer", "stored"});
  w.Value(labels, counts.taken);
  labels.back().value = "0x80096010";
  w.Value(labels, counts.bad_digest);
  labels.back().value = "0x8000000A";
  w.Value(labels, counts.pending);
}

void TallyFamilies(ExpositionWriter& w, const std::vector<HostDisk>& disks,
                   const BlockTally& tally) {
  w.Counter("tarnwick_host_peer_pushed_bytes_total",
            "Bytes of the pushes from peers that the plug-in stored for the disk.");
  PerDisk(w, disks, [&](size_t i) { return tally.PushedBytesOf(i); });
  w.Counter("tarnwick_host_push_answers_total",
            "The plug-in's answers to pushes from peers: stored, or the refusal's code.");
  for (size_t i = 0; i < disks.size(); ++i) {
    Answers(w, {{"disk", disks[i].name}}, tally.AnswersOf(i));
  }
  w.Counter("tarnwick_host_other_push_answers_total",
            "The plug-in's answers to pushes for disks this host does not serve.");
  Answers(w, {}, tally.other_answers());
  w.Counter("tarnwick_host_pulls_sent_total", "Pull messages sent to peers for the disk's blocks.");
  PerDisk(w, disks, [&](size_t i) { return tally.PullsSentOf(i); });
  w.Gauge("tarnwick_host_blocks_seen",
          "Distinct blocks of the disk this host saw arrive in the plug-in's cache, by its own "
          "reads, by pushes, or either; evictions are not seen.");
  for (size_t i = 0; i < disks.size(); ++i) {
    const BlockCounts blocks = tally.CountsOf(i);
    w.Value({{"disk", disks[i].name}, {"via", "read"}}, blocks.read);
    w.Value({{"disk", disks[i].name}, {"via", "push"}}, blocks.pushed);
    w.Value({{"disk", disks[i].name}, {"via", "any"}}, blocks.held);
  }
}

void ProcessFamilies(ExpositionWriter& w, const platform::ProcessUsage& process) {
  if (process.resident_bytes) {
    w.Gauge("tarnwick_host_process_resident_memory_bytes", "Resident memory of the host process.");
    w.Value({}, *process.resident_bytes);
  }
  if (process.threads) {
    w.Gauge("tarnwick_host_process_threads", "Threads of the host process.");
    w.Value({}, *process.threads);
  }
  if (process.descriptors) {
    w.Gauge("tarnwick_host_process_open_descriptors",
            "Open file descriptors (handles on Windows) of the host process.");
    w.Value({}, *process.descriptors);
  }
}

}  // namespace

std::string HostMetricsText(const HostMetricsInput& input) {
  const std::vector<HostDisk>& disks = *input.disks;
  ExpositionWriter w;
  if (input.figures != nullptr && input.figures->size() == disks.size()) {
    NbdFamilies(w, disks, *input.figures);
  }
  if (input.tally != nullptr && input.tally->size() == disks.size()) {
    TallyFamilies(w, disks, *input.tally);
  }
  w.Gauge("tarnwick_host_disk_size_bytes", "Size of the disk.");
  PerDisk(w, disks, [&](size_t i) { return disks[i].size; });
  w.Gauge("tarnwick_host_disk_info", "A disk this host serves: its NBD export and key.");
  for (const HostDisk& disk : disks) {
    const std::string uri = ExportUri(input.nbd, disk.name);
    const std::string key = disk.key_hex();
    w.Value({{"disk", disk.name}, {"export", uri}, {"key", key}}, 1);
  }
  if (input.vouches) {
    w.Gauge("tarnwick_host_server_vouches",
            "1 for the host's last word on whether the data server vouches for its blocks.");
    for (ServerVouches state : {ServerVouches::kYes, ServerVouches::kNo, ServerVouches::kUnknown}) {
      w.Value({{"state", ServerVouchesText(state)}}, *input.vouches == state ? 1 : 0);
    }
  }
  if (input.nbd_connections) {
    w.Gauge("tarnwick_host_nbd_connections", "NBD client connections open.");
    w.Value({}, static_cast<uint64_t>(*input.nbd_connections));
  }
  if (input.capacity_bytes) {
    w.Gauge("tarnwick_host_cache_capacity_bytes",
            "The plug-in's configured cache capacity, as it reports it.");
    w.Value({}, *input.capacity_bytes);
  }
  w.Gauge("tarnwick_host_uptime_seconds", "Seconds since the host started.");
  w.Value({}, input.uptime_s);
  ProcessFamilies(w, input.process);
  return w.Take();
}

}  // namespace tarnwick::host
