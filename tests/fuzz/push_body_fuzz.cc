// post_file_data bodies through the "VorEzoRoduvad" handler of a started
// plug-in object, as a peer's push delivers them. A body that is not valid
// must be refused with its reason; a valid one is stored (or refused by the
// store) and answered. Each body gets exactly one answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_plugin.h"
#include "peer/push_body.h"
#include "tarnwick/http_verb.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& answer) {
  std::fprintf(stderr, "push_body_fuzz: %s: %s\n", what, answer.c_str());
  std::abort();
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  fuzz::FuzzPlugin& plugin = fuzz::FuzzPlugin::Get();
  fuzz::RecordingSession session(data, size);
  if (!plugin.CallHandler(&session, http_verb::post, "/VorEzoRoduvad/post_file_data")) {
    Fail("post_file_data not taken", session.answer);
  }
  if (session.responses != 1 || session.status != 200) Fail("not one 200 answer", session.answer);
  peer::PushBody body;
  switch (peer::ParsePushBody(data, size, &body)) {
    case peer::PushBodyCheck::kTooSmall:
      if (!Contains(session.answer, "data too small")) Fail("short body not refused", session.answer);
      break;
    case peer::PushBodyCheck::kIncorrect:
      if (!Contains(session.answer, "data is Incorrect")) {
        Fail("incorrect body not refused", session.answer);
      }
      break;
    case peer::PushBodyCheck::kValid:
      if (Contains(session.answer, "data ")) Fail("valid body refused", session.answer);
      break;
  }
  return 0;
}
