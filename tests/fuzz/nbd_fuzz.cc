// What an NBD client sends, from its handshake flags on, to tarnwick-host's
// NBD server over loopback: the option haggling, then requests. Two
// read-only exports ("disk", 1 MiB, and "odd", of a size no block divides)
// answer their reads from memory, some at once and some later. Whatever the
// bytes, the server must close the connection once they have ended (every
// stream ends with the client's half-close) and keep serving the next one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_logger.h"
#include "fuzz/stream_exchange.h"
#include "nbd/nbd_test_disks.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "nbd_fuzz: %s\n", what);
  std::abort();
}

test::NbdTestDisks& Disks() {
  static test::NbdTestDisks* disks = [] {
    fuzz::SilenceProcessLog();
    auto* made = new test::NbdTestDisks({{"disk", 1 << 20}, {"odd", (1 << 20) + 4097}},
                                        test::CompletionMode::kMixed);
    std::string error;
    if (!made->Start(4, &error)) Fail(error.c_str());
    return made;
  }();
  return *disks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test::NbdTestDisks& disks = Disks();
  std::string answer;
  switch (fuzz::ExchangeStream(disks.port(), data, size, 10000, &answer, 8)) {
    case fuzz::ExchangeEnd::kNoConnect:
      Fail("the server takes no connection");
    case fuzz::ExchangeEnd::kTimedOut:
      Fail("the connection stayed open after the client's stream ended");
    case fuzz::ExchangeEnd::kClosed:
      break;
  }
  // Every connection starts with the greeting.
  if (answer.compare(0, 8, "NBDMAGIC") != 0) Fail("no greeting");
  if (disks.provider(0).bad_records() + disks.provider(1).bad_records() != 0) {
    Fail("a read reached a provider with wrong records");
  }
  return 0;
}
