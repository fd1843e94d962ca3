// The fixture of the channel client tests that run against a ScriptServer:
// a client on loopback, the fake plug-in object, and helpers to accept the
// client's tunnel connections.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/fake_factory.h"
#include "channel/tcp_client.h"
#include "support/script_server.h"

namespace tarnwick::test {

// `format` (a log text) formatted as the writer formats it.
inline std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

class ChannelClientTest : public testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->Stop();
  }

  // Starts a client of `threads` threads for `server` (the script server
  // by default).
  channel::tcp_client& StartClient(uint32_t threads, uint64_t session = 77,
                                   channel::ChannelOptions options = TestOptions()) {
    return StartClientFor(server_.address(), threads, session, options);
  }
  channel::tcp_client& StartClientFor(const SocketAddress& address, uint32_t threads,
                                      uint64_t session = 77,
                                      channel::ChannelOptions options = TestOptions()) {
    client_ = std::make_unique<channel::tcp_client>(&factory_, address, session, threads, options);
    factory_.Attach(client_.get());
    EXPECT_EQ(client_->Start(), kStatusSuccess);
    return *client_;
  }

  // Accepts one tunnel connection and reads its upgrade head.
  std::unique_ptr<ScriptConnection> AcceptTunnel(std::string* head = nullptr) {
    auto conn = server_.Accept();
    if (!conn) return nullptr;
    std::string text;
    if (!conn->ReadUpgrade(&text)) return nullptr;
    if (head != nullptr) *head = text;
    return conn;
  }

  // Accepts the two tunnels of a client with two connections, the primary
  // (which sends the cookie line and takes the even ids) into conns[0].
  void AcceptTwoTunnels(std::unique_ptr<ScriptConnection> (&conns)[2]) {
    for (auto& conn : conns) {
      std::string head;
      conn = AcceptTunnel(&head);
      ASSERT_TRUE(conn);
      if (head.find("cookie:") != std::string::npos && &conn != &conns[0]) std::swap(conns[0], conn);
    }
  }

  // The upgrade head every connection sends, without the cookie line.
  std::string PlainHead() const { return client_->upgrade_text(); }
  std::string CookieHead(uint64_t session) const {
    std::string head = PlainHead();
    head.resize(head.size() - 2);
    return head + "cookie: " + std::to_string(session) + "\r\n\r\n";
  }

  // Keeps a record until the client has gone: it must outlive its OnReply.
  TestRecord& Keep(const TestRecord& record) {
    records_.push_back(std::make_unique<TestRecord>(record));
    return *records_.back();
  }

  // A list request (type 12, size 72) with the application id as parameter.
  TestRecord& ListRecord(uint32_t app = 1) {
    records_.push_back(std::make_unique<TestRecord>(MakeRecord(kRequestTypeList, 0, 0, 72, app)));
    return *records_.back();
  }
  Status SubmitList(uint32_t app = 1) {
    return client_->Submit(&ListRecord(app).header, nullptr, nullptr);
  }
  // A data request for a block (size word 0) or a host read (size word 96).
  Status SubmitData(uint32_t size_word, uint32_t length = channel::kBlockBufferSize,
                    uint64_t offset = 0) {
    records_.push_back(std::make_unique<TestRecord>(
        MakeRecord(kRequestTypeData, kFetchOriginDemand, 0, size_word, uint64_t{1} << 30)));
    const ReadBlock block = MakeReadBlock(length, offset, nullptr);
    return client_->Submit(&records_.back()->header, block.bytes, nullptr);
  }
  TestRecord& NamedRecord() {
    records_.push_back(std::make_unique<TestRecord>(
        MakeRecord(kRequestTypePluginMessage, kMessageKindChannel, 0, 32, 0)));
    return *records_.back();
  }

  FakeFactory factory_;
  ScriptServer server_;
  std::vector<std::unique_ptr<TestRecord>> records_;
  std::unique_ptr<channel::tcp_client> client_;
};

}  // namespace tarnwick::test
