// A running HttpServer on 127.0.0.1 with the test handlers and host routes
// (GET /host/status, and POST routes under /host/in/ that repeat their
// request), for the server tests.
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
    server_->AddRoute(http_verb::get, "/host/status", [](const host::HttpRouteRequest&) {
      host::HttpAnswer answer;
      answer.content_type = "application/json";
      answer.body = kStatusBody;
      return answer;
    });
    // Routes that say what they were given, under a prefix, a longer prefix
    // and an exact path inside both.
    for (const char* path : {"/host/in/", "/host/in/deep/", "/host/in/deep/exact"}) {
      const std::string name = path;
      auto route = [name](const host::HttpRouteRequest& request) {
        host::HttpAnswer answer;
        answer.content_type = "text/plain";
        answer.body = name + " verb=" + std::to_string(static_cast<int>(request.verb)) +
                      " target=" + std::string(request.target) +
                      " body=" + std::string(request.body);
        return answer;
      };
      if (name.back() == '/') {
        server_->AddPrefixRoute(http_verb::post, name, route);
      } else {
        server_->AddRoute(http_verb::post, name, route);
      }
    }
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
