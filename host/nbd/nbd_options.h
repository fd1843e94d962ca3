// Option haggling: the answer to one option a client sends before the
// transmission phase, worked out from the exports alone (no socket here).
//
// Known options are NBD_OPT_EXPORT_NAME, NBD_OPT_ABORT, NBD_OPT_LIST,
// NBD_OPT_INFO and NBD_OPT_GO; every other option is answered with
// NBD_REP_ERR_UNSUP, after which the client may go on. Exports are read-only
// and shared by every connection, so their transmission flags are
// HAS_FLAGS | READ_ONLY | CAN_MULTI_CONN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/nbd/nbd_export.h"

namespace tarnwick::host::nbd {

struct OptionOutcome {
  enum class Next {
    kContinue,  // send `reply`, then read the next option
    kTransmit,  // send `reply`, then serve `chosen`
    kClose,     // send `reply` (may be empty), then close the connection
  };
  Next next = Next::kContinue;
  std::string reply;
  const NbdExport* chosen = nullptr;
};

// The export called `name`, or null.
const NbdExport* FindExport(const std::vector<NbdExport>& exports, std::string_view name);

uint16_t TransmissionFlags();

// Answers `option` with `data`. `no_zeroes`: the client asked that the
// answer to NBD_OPT_EXPORT_NAME leave out its 124 zero bytes.
OptionOutcome AnswerOption(const std::vector<NbdExport>& exports, uint32_t option,
                           std::string_view data, bool no_zeroes);

}  // namespace tarnwick::host::nbd
