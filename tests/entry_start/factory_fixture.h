// What the plug-in object tests share: a log writer of their own, channel
// options for tests (short pauses, no fixed UDP port), a host, and a
// started and registered plug-in object that the fixture tears down again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "channel/channel_options.h"
#include "entry/data_factory.h"
#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "log/logger.h"
#include "support/script_server.h"
#include "support/test_log.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::test {

inline constexpr std::chrono::seconds kFactoryWait(10);
inline constexpr uint64_t kTestSession = 4242;
inline constexpr uint64_t kOneGiB = uint64_t{1} << 30;

// Formats `format` (a GBK log text) as the writer would.
std::string Format(const char* format, ...);

class FactoryTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A plug-in object for `server`, started and registered with host_.
  entry::CDataFactory* StartFactory(const SocketAddress& server, uint32_t threads = 2,
                                    const peer::PeerOptions& peer = peer::PeerOptions());
  // Calls the plug-in callback the object registered.
  Status Call(PluginCallbackParam* param, host::CallbackBuffers* buffers) {
    return host_.CallPluginCallback(entry::kPluginName, param, buffers);
  }

  host::PluginHost host_{kTestSession};
  entry::CDataFactory* factory_ = nullptr;
};

// A started object whose data server is scripted, with its primary tunnel
// accepted, so that a test sees every request the object sends. The script
// speaks only the tunnel, so pushes are not checked (as against a server
// without block digests) and no other connection comes.
class ScriptedFactoryTest : public FactoryTest {
 protected:
  void SetUp() override;

  ScriptServer server_;
  std::unique_ptr<ScriptConnection> conn_;
};

}  // namespace tarnwick::test
