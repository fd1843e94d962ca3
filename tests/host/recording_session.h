// RecordingSession: an IHttpSession that records what a handler answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/host.h"

namespace tarnwick::test {

// Stores the answer a handler gives through Respond for a test to inspect. A later answer
// overwrites status, type and body, while responses goes on counting, so a handler that answers
// twice shows.
class RecordingSession final : public IHttpSession {
 public:
  bool Respond(uint32_t http_status, const char* content_type, const char* body,
               std::size_t length) override {
    ++responses;
    status = http_status;
    type = content_type != nullptr ? content_type : "";
    this->body.assign(body, length);
    return true;
  }
  const void* GetBody(std::size_t* length) override {
    *length = 0;
    // A handler under test sees a request without a body.
    return nullptr;
  }
  IHttpReqPack* GetRequest() override { return nullptr; }
  bool SendRaw(const void*, std::size_t, const SendCompletion&) override { return false; }

  int responses = 0;
  uint32_t status = 0;
  std::string type;
  std::string body;
};

}  // namespace tarnwick::test
