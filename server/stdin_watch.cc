#include "server/stdin_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarnwick::server {

void StartStdinWatch() {
  std::thread([] {
    char discard[256];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, discard, sizeof(discard));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;  // end of input, or an input that cannot be read
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

}  // namespace tarnwick::server
