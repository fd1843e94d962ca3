/*
 * Takes SIGINT and SIGTERM synchronously through sigwait: block them first, before starting other
 * threads, which inherit the mask, then wait until one arrives.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace tarnwick::platform {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

}  // namespace tarnwick::platform
