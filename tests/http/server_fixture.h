// A running HttpServer on 127.0.0.1 with the test handlers and one host
// route (GET /host/status), for the server tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "host/http/http_server.h"
#include "host/http_handler_table.h"
#include "http/test_handlers.h"

namespace tarnwick::test {

inline constexpr char kStatusBody[] = "{\"host\":\"up\"}";

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(host::HttpServerOptions()); }

  void TearDown() override {
    probe_.Release();
    if (server_) server_->Stop();
    if (IHttpReqPack* pack = probe_.TakePack()) pack->Release();
  }

  void StartServer(const host::HttpServerOptions& options) {
    if (server_) server_->Stop();
    server_ = std::make_unique<host::HttpServer>(table_, options);
    server_->AddRoute(http_verb::get, "/host/status", [] {
      host::HttpAnswer answer;
      answer.content_type = "application/json";
      answer.body = kStatusBody;
      return answer;
    });
    std::string error;
    ASSERT_TRUE(server_->Start(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), &error))
        << error;
    ASSERT_NE(server_->port(), 0);
  }

  uint16_t port() const { return server_->port(); }

  // The raw answer's completion came once, with success and every byte.
  void ExpectRawAnswerCompletedOnce() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(probe_.WaitForCompletions(1, 10s));
    server_->Stop();
    const Probe::Completion completion = probe_.completion();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.code, 0) << completion.message;
    EXPECT_EQ(completion.bytes, sizeof(kRawAnswer) - 1);
  }

  host::HttpHandlerTable table_;
  Probe probe_;
  std::unique_ptr<host::HttpServer> server_;
  bool registered_ = [this] {
    RegisterTestHandlers(table_, &probe_);
    return true;
  }();
};

}  // namespace tarnwick::test
