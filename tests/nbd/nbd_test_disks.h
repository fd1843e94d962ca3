// The disks the NBD tests serve: each an ImageProvider over ImageBytes, the
// server's export of it, and one server over all of them on 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/nbd/nbd_server.h"
#include "host/plugin_host.h"
#include "nbd/image_provider.h"

namespace tarnwick::test {

struct TestDiskSpec {
  std::string name;
  uint64_t size;
};

class NbdTestDisks {
 public:
  NbdTestDisks(const std::vector<TestDiskSpec>& specs, CompletionMode mode);
  // Lets every held or blocked read finish, stops the server, then the providers.
  ~NbdTestDisks();

  // Before Start: disk `i`'s export asks `gate` before every read.
  void SetGate(size_t i, host::nbd::ReadGate* gate) { exports_.at(i).gate = gate; }
  // Starts the server on 127.0.0.1, any port; false with the reason in `*error`.
  bool Start(unsigned read_threads, std::string* error);
  // Releases held and blocked reads so that a stop can finish.
  void ReleaseAll();

  host::NbdServer& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  ImageProvider& provider(size_t i) { return *providers_[i]; }
  const std::string& image(size_t i) const { return providers_[i]->image(); }
  const std::vector<host::NbdExport>& exports() const { return exports_; }
  host::PluginHost& host() { return host_; }

 private:
  host::PluginHost host_;
  std::vector<std::unique_ptr<ImageProvider>> providers_;
  std::vector<host::NbdExport> exports_;
  std::unique_ptr<host::NbdServer> server_;
};

DiskDescriptor TestDescriptor(uint64_t size, uint8_t key_seed);

}  // namespace tarnwick::test
