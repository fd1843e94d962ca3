// Faults the server injects on request, for tests of the plug-in's recovery.
//
// `FaultSettings` is what the command line asked for. `FaultPlan` decides,
// reply by reply, where a fault lands; its counters are shared by every
// connection, so "the N-th reply" means the N-th reply of the whole server
// in the order replies are written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::server {

// An unsolicited message: a name of at most 250 bytes (may be empty) and data.
struct PushMessage {
  std::string name;
  std::string data;
};

struct FaultSettings {
  uint32_t delay_ms = 0;        // every reply waits this long after its request arrived
  uint64_t drop_after = 0;      // close a connection after this many replies on it
  uint64_t unknown_id_at = 0;   // this reply of the server carries an id nobody sent
  uint64_t cut_body_at = 0;     // this data reply sends half its body, then the connection closes
  std::vector<PushMessage> pushes;
  uint32_t push_every_ms = 0;   // sent to every tunnel connection this often
  // The HTTP API, for tests of a relay in front of it. Both keep the
  // connection open until the client closes it.
  bool http_hang = false;       // requests are read and never answered
  bool http_stall = false;      // an answer stops after half its bytes (head and body)
};
// A count of 0 means the fault is off.

class FaultPlan {
 public:
  explicit FaultPlan(const FaultSettings& settings) : settings_(settings) {}
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  const FaultSettings& settings() const { return settings_; }

  // Called once for every reply as it is written; true when this reply must
  // carry an id that was never sent.
  bool TakeReply() { return Hit(replies_, settings_.unknown_id_at); }
  // Called once for every data reply with a body; true when this one is cut.
  bool TakeDataReply() { return Hit(data_replies_, settings_.cut_body_at); }

 private:
  static bool Hit(std::atomic<uint64_t>& counter, uint64_t at) {
    if (at == 0) return false;
    return counter.fetch_add(1, std::memory_order_relaxed) + 1 == at;
  }

  const FaultSettings settings_;
  std::atomic<uint64_t> replies_{0};
  std::atomic<uint64_t> data_replies_{0};
};

}  // namespace tarnwick::server
