// ReadGate: lets the host hold an NBD read before it reaches the provider,
// while the read's blocks are on their way from elsewhere (peers), and say
// whether the provider should read ahead after it.
//
// The NBD server asks the export's gate once per NBD read, on the read's
// thread, before any provider call. Admit answers at once:
//   kRunNow              the read runs now, as without a gate;
//   kRunNowNoReadAhead   the read runs now and asks the provider for no
//                        read-ahead (what follows is on its way already);
//   kHeld                the gate keeps `held` and calls its Release exactly
//                        once later, from another thread (never from inside
//                        Admit); the read runs then.
// A gate must release every read it holds within a bounded time: stopping
// the server waits for held reads as for any other. Thread-safe.
#pragma once

#include <cstdint>

namespace tarnwick::host::nbd {

class HeldRead {
 public:
  // The read may run; `read_ahead` false asks the provider for none.
  virtual void Release(bool read_ahead) = 0;

 protected:
  ~HeldRead() = default;
};

enum class GateDecision { kRunNow, kRunNowNoReadAhead, kHeld };

class ReadGate {
 public:
  virtual GateDecision Admit(uint64_t offset, uint32_t length, HeldRead* held) = 0;

 protected:
  ~ReadGate() = default;
};

}  // namespace tarnwick::host::nbd
