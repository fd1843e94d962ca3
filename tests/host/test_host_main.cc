// tarnwick_test_host: a minimal host program for tests that start a plug-in
// in its own process. Copied into a PC directory, it loads the plug-in from
// its own directory, as the real host does, and reports on standard output:
//
//   directory <the directory it loaded from>
//   load 0x<status> <why>          when the library could not be started
//   TarnwickInit 0x<status>        when TarnwickInit was called
//   registered 0x<id> <value>      when a plug-in registered
//   http-handler <name>            one line per handler added
//   plugin-callback <name>         one line per callback registered
//   list-answer <length> <bytes>   what the list sink received
//   list 0x<status>                the result of the list request
//
// Options: --decline sets kInitFlagDecline; --host-value=N and --session=N
// set PluginInitParam::host_value and the session value (slot 18);
// --list=APP makes a list request for application APP (as a signed 32-bit
// number) through the registered plug-in once it has started, with the text
// of --list-text=TEXT; --wait-stdin keeps the process until its standard
// input ends (after "ready").
// Exit status: 0 started, 1 TarnwickInit failed, 2 not entered, 3 bad usage.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/plugin_host.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"
#include "host/plugin_library.h"
#include "platform/path.h"
#include "platform/system_info.h"

namespace {

using namespace tarnwick;

bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

std::string OwnDirectory() {
  std::string path = platform::ExecutablePath(4096);
  std::size_t cut = path.find_last_of(std::string("/") + platform::kPathSeparator);
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The plug-in's threads run until the process ends, and its object keeps
// pointers into this host; ending without running destructors under them is
// the only clean end.
[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

// The list sink prints what it receives and keeps the answer's status.
Status PrintListAnswer(const void* data, const StatusBlock* status) {
  std::printf("list-answer %" PRIu32 " ", status->length);
  std::fwrite(data, 1, status->length, stdout);
  std::printf("\n");
  return status->status;
}

void RequestList(IPlugin* plugin, uint32_t app, const std::string& text) {
  DiskDescriptor descriptor = {};
  descriptor.length = kDiskDescriptorMinLength;
  descriptor.app_id = app;
  ListSink sink(&PrintListAnswer);
  Status status = plugin->RequestList(sink, &descriptor, text.c_str());
  std::printf("list 0x%08" PRIX32 "\n", static_cast<uint32_t>(status));
}

void WaitForStdinEnd() {
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  PluginInitParam param = {};
  uint64_t session_value = 0;
  bool list = false;
  uint32_t list_app = 0;
  std::string list_text;
  bool wait_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    uint64_t value = 0;
    if (std::strcmp(arg, "--decline") == 0) {
      param.flags |= kInitFlagDecline;
    } else if (std::strncmp(arg, "--host-value=", 13) == 0 &&
               ParseNumber(arg + 13, 0xFFFF, &value)) {
      param.host_value = static_cast<uint16_t>(value);
    } else if (std::strncmp(arg, "--session=", 10) == 0 &&
               ParseNumber(arg + 10, UINT64_MAX, &value)) {
      session_value = value;
    } else if (std::strncmp(arg, "--list=", 7) == 0) {
      char* end = nullptr;
      long long app = std::strtoll(arg + 7, &end, 0);
      if (end == arg + 7 || *end != '\0' || app < INT32_MIN || app > UINT32_MAX) {
        std::fprintf(stderr, "bad --list\n");
        return 3;
      }
      list = true;
      list_app = static_cast<uint32_t>(app);
    } else if (std::strncmp(arg, "--list-text=", 12) == 0) {
      list_text = arg + 12;
    } else if (std::strcmp(arg, "--wait-stdin") == 0) {
      wait_stdin = true;
    } else {
      std::fprintf(stderr, "usage: %s [--decline] [--host-value=N] [--session=N] "
                 "[--list=APP] [--list-text=TEXT] [--wait-stdin]\n", argv[0]);
      return 3;
    }
  }

  // Never destroyed: the plug-in keeps its pointer for the life of the process.
  host::PluginHost* plugin_host = new host::PluginHost(session_value);
  host::PluginLibrary* library = new host::PluginLibrary();
  std::string directory = OwnDirectory();
  std::printf("directory %s\n", directory.c_str());

  Status status = library->Load(directory, plugin_host, param);
  if (!library->entered()) {
    std::printf("load 0x%08" PRIX32 " %s\n", static_cast<uint32_t>(status),
                library->message().c_str());
    Exit(2);
  }
  std::printf("TarnwickInit 0x%08" PRIX32 "\n", static_cast<uint32_t>(status));
  if (plugin_host->plugin() != nullptr) {
    std::printf("registered 0x%" PRIX32 " %" PRIu32 "\n", plugin_host->plugin_id(),
                plugin_host->registration_value());
  }
  for (const std::string& name : plugin_host->http_handlers().Names()) {
    std::printf("http-handler %s\n", name.c_str());
  }
  for (const std::string& name : plugin_host->plugin_callbacks().Names()) {
    std::printf("plugin-callback %s\n", name.c_str());
  }
  if (list && plugin_host->plugin() != nullptr) {
    RequestList(plugin_host->plugin(), list_app, list_text);
  }
  if (wait_stdin) WaitForStdinEnd();
  Exit(status == kStatusSuccess ? 0 : 1);
}
