// Host objects for the endpoint tests: an IHttpSession that records what a
// handler answers and keeps what SendRaw was given, and an IHttpReqPack with
// a request a test chooses. Each is used by one thread at a time (a test
// reads them after the call that used them has returned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/host.h"

namespace tarnwick::test {

class FakeRequest final : public IHttpReqPack {
 public:
  void Release() override { ++releases; }
  void GetSummary(const ByteSink& sink) override {
    for (const std::string& piece : summary) sink(piece.data(), piece.size());
  }
  void SetTarget(const char* text, std::size_t length) override {
    ++retargets;
    target.assign(text, length);
  }
  void SetHeader(const char* name, const char* value) override {
    for (auto& header : headers) {
      if (header.first == name) {
        header.second = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  }
  // In pieces, as a host may deliver it.
  void Serialize(const ByteSink& sink) override {
    const std::string line = method + " " + target + " HTTP/1.1\r\n";
    sink(line.data(), line.size());
    for (const auto& [name, value] : headers) {
      const std::string field = name + ": " + value + "\r\n";
      sink(field.data(), field.size());
    }
    sink("\r\n", 2);
    if (!body.empty()) sink(body.data(), body.size());
  }

  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "pc"}};
  std::string body;
  std::vector<std::string> summary = {"GET /"};
  int releases = 0;
  int retargets = 0;
};

class FakeSession final : public IHttpSession {
 public:
  bool Respond(uint32_t http_status, const char* content_type, const char* text,
               std::size_t length) override {
    ++responses;
    status = http_status;
    type = content_type != nullptr ? content_type : "";
    answer.assign(text, length);
    if (on_respond) on_respond();
    return respond_result;
  }
  const void* GetBody(std::size_t* length) override {
    *length = request_body.size();
    return request_body.data();
  }
  IHttpReqPack* GetRequest() override { return request; }
  // Keeps the caller's pointer, not a copy: the bytes must outlive the call.
  bool SendRaw(const void* bytes, std::size_t length, const SendCompletion& done) override {
    ++raw_sends;
    raw = static_cast<const char*>(bytes);
    raw_length = length;
    completion = done;
    return true;
  }

  std::string raw_text() const { return raw != nullptr ? std::string(raw, raw_length) : ""; }

  // What the handler reads.
  std::string request_body;
  FakeRequest* request = nullptr;
  bool respond_result = true;
  std::function<void()> on_respond;

  // What it answered.
  int responses = 0;
  uint32_t status = 0;
  std::string type;
  std::string answer;
  int raw_sends = 0;
  const char* raw = nullptr;
  std::size_t raw_length = 0;
  SendCompletion completion;
};

}  // namespace tarnwick::test
