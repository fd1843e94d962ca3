#include "host/program/host_history.h"

#include <cstdio>
#include <utility>

#include "host/program/host_status.h"

namespace tarnwick::host {

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

void AppendFigures(const DiskSample& s, bool with_held, std::string* json) {
  *json += "\"nbd_reads\":" + std::to_string(s.nbd_reads) +
           ",\"nbd_read_bytes\":" + std::to_string(s.nbd_read_bytes) +
           ",\"reads_no_wait\":" + std::to_string(s.reads_no_wait) +
           ",\"reads_waited\":" + std::to_string(s.reads_waited) +
           ",\"peer_bytes\":" + std::to_string(s.peer_bytes);
  if (with_held) {
    *json += ",\"held_blocks\":" + std::to_string(s.held_blocks);
  } else {
    *json += ",\"pulls_sent\":" + std::to_string(s.pulls_sent);
  }
}

}  // namespace

HistorySample TakeSample(double t, const HostFigures& figures, const BlockTally* tally) {
  HistorySample sample;
  sample.t = t;
  sample.disks.resize(figures.size());
  for (size_t i = 0; i < figures.size(); ++i) {
    DiskSample& disk = sample.disks[i];
    const DiskCounts counts = figures.disk(i).Counts();
    disk.nbd_reads = counts.nbd_reads;
    disk.nbd_read_bytes = counts.nbd_read_bytes;
    disk.reads_no_wait = counts.reads_no_wait;
    disk.reads_waited = counts.reads_waited;
    if (tally != nullptr) {
      disk.peer_bytes = tally->PushedBytesOf(i);
      disk.pulls_sent = tally->PullsSentOf(i);
      disk.held_blocks = tally->CountsOf(i).held;
    }
  }
  return sample;
}

HostHistory::HostHistory(size_t span) : span_(span == 0 ? 1 : span) { ring_.reserve(span_); }

void HostHistory::Add(HistorySample sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_.size() < span_) {
    ring_.push_back(std::move(sample));
    return;
  }
  ring_[next_] = std::move(sample);
  next_ = (next_ + 1) % span_;
}

std::vector<HistorySample> HostHistory::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HistorySample> samples;
  samples.reserve(ring_.size());
  // Once full, the oldest is where the next one goes.
  for (size_t i = 0; i < ring_.size(); ++i) samples.push_back(ring_[(next_ + i) % ring_.size()]);
  return samples;
}

HistorySampler::HistorySampler(HostHistory* history, Take take, std::chrono::milliseconds interval)
    : history_(history), take_(std::move(take)), interval_(interval) {}

HistorySampler::~HistorySampler() { Stop(); }

void HistorySampler::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void HistorySampler::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void HistorySampler::Run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    history_->Add(take_());
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    // After a long stall (a suspended machine), the schedule starts anew
    // instead of catching up with a burst of samples.
    if (next < now) next = now + interval_;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
  }
}

std::string HostHistoryJson(double now_s, std::optional<uint64_t> capacity_blocks,
                            const std::vector<HistoryDisk>& disks,
                            const std::vector<HistorySample>& samples) {
  std::string json =
      "{\"interval_s\":" + std::to_string(std::chrono::seconds(kHistoryInterval).count()) +
      ",\"span_s\":" + std::to_string(kHistorySpan * kHistoryInterval.count()) +
      ",\"now_s\":" + Seconds(now_s) + ",\"capacity_blocks\":" +
      (capacity_blocks ? std::to_string(*capacity_blocks) : std::string("null")) + ",\"disks\":[";
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i != 0) json += ",";
    json += "{\"name\":" + JsonString(disks[i].name) +
            ",\"export\":" + JsonString(disks[i].export_uri) +
            ",\"size\":" + std::to_string(disks[i].size) + "}";
  }
  json += "],\"samples\":[";
  // About 120 bytes a disk and 150 a sample.
  json.reserve(json.size() + samples.size() * (150 + 120 * disks.size()));
  for (size_t k = 0; k < samples.size(); ++k) {
    const HistorySample& sample = samples[k];
    DiskSample total;
    for (const DiskSample& d : sample.disks) {
      total.nbd_reads += d.nbd_reads;
      total.nbd_read_bytes += d.nbd_read_bytes;
      total.reads_no_wait += d.reads_no_wait;
      total.reads_waited += d.reads_waited;
      total.peer_bytes += d.peer_bytes;
      total.pulls_sent += d.pulls_sent;
    }
    if (k != 0) json += ",";
    json += "{\"t\":" + Seconds(sample.t) + ",";
    AppendFigures(total, false, &json);
    json += ",\"disks\":[";
    for (size_t i = 0; i < sample.disks.size(); ++i) {
      if (i != 0) json += ",";
      json += "{";
      AppendFigures(sample.disks[i], true, &json);
      json += "}";
    }
    json += "]}";
  }
  json += "]}";
  return json;
}

}  // namespace tarnwick::host
