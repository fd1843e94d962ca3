#include "peer/vorezoroduvad_handler.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/data_provider.h"
#include "cache/reply_log.h"
#include "log/logger.h"
#include "log/messages.h"
#include "peer/http_answer.h"
#include "peer/push_body.h"
#include "peer/push_check.h"

namespace tarnwick::peer {

namespace {

// "/VorEzoRoduvad/": the host routed by it, so it is not compared.
constexpr size_t kPrefixLength = 15;
// In lower case, because NamesCommand folds only the target's letters.
constexpr std::string_view kGetNetbarAddr = "get_netbar_addr";
constexpr std::string_view kPostFileData = "post_file_data";
// The characters that may follow a command name: NUL, '/' and '?'.
constexpr uint64_t kTerminators = (uint64_t{1} << 0) | (uint64_t{1} << '/') | (uint64_t{1} << '?');

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesCommand(const char* target, size_t length, std::string_view name) {
  const size_t end = kPrefixLength + name.size();
  if (length < end) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (AsciiLower(target[kPrefixLength + i]) != name[i]) return false;
  }
  // Checked first because target[end] lies outside the given length here.
  if (length == end) return true;
  const auto next = static_cast<unsigned char>(target[end]);
  // Shifting a 64-bit value by 64 or more is undefined, and '?' (63) is the highest terminator.
  // For "/VorEzoRoduvad/post_file_data?x" end is 15 + 14 = 29 and target[29] is '?', so it
  // matches; with 's' (115) there it does not.
  return next < 64 && ((kTerminators >> next) & 1) != 0;
}

bool AnswerNetbarAddr(const VorEzoRoduvadContext& context, IHttpSession* session) {
  const std::string address = context.server.address().to_string();
  const unsigned short port = context.server.port();
  return RespondJson(
      session,
      FormatAnswer("{\"code\":\"0\",\"cmd\":\"get_netbar_addr\",\"server\":\"http://%s:%hu\"}",
                   address.c_str(), port));
}

bool AnswerFileData(const VorEzoRoduvadContext& context, IHttpSession* session) {
  size_t size = 0;
  const auto* body = static_cast<const uint8_t*>(session->GetBody(&size));
  if (body == nullptr) size = 0;

  PushBody push;
  const PushBodyCheck check =
      size == 0 ? PushBodyCheck::kTooSmall : ParsePushBody(body, size, &push);
  if (check == PushBodyCheck::kTooSmall) {
    return RespondJson(session, FormatAnswer("{\"code\":\"0x80070057\",\"cmd\":\"post_file_data\","
                                             "\"msg\":\"data too small, len:%zu\"}",
                                             size));
  }
  if (check == PushBodyCheck::kIncorrect) {
    return RespondJson(session, FormatAnswer("{\"code\":\"0x80070057\",\"cmd\":\"post_file_data\","
                                             "\"msg\":\"data is Incorrect, len:%zu\"}",
                                             size));
  }

  cache::CDataProvider* provider = nullptr;
  Status status = kStatusSuccess;
  PushVerdict verdict = PushVerdict::kUnverified;
  if (context.checks != nullptr) {
    const uint8_t* key = push.descriptor + offsetof(DiskDescriptor, disk_key);
    // Only when the server vouches does the host's opening matter; the
    // provider found is the one stored into.
    const Vouching vouching = context.checks->vouching();
    if (vouching == Vouching::kVouches) provider = context.disks.FindOpenedProvider(key);
    verdict = context.checks->Check(push, vouching, provider != nullptr);
    if (verdict == PushVerdict::kRefused || verdict == PushVerdict::kPending) {
      if (provider != nullptr) provider->Release();
      const bool refused = verdict == PushVerdict::kRefused;
      const Status code = refused ? kStatusBadDigest : kStatusPushPending;
      const bool answered = RespondJson(
          session,
          FormatAnswer("{\"code\":\"0x%X\",\"cmd\":\"post_file_data\",\"msg\":\"%s\"}",
                       static_cast<unsigned>(code), refused ? "bad digest" : "digest pending"));
      context.checks->NoteRefusal(key, push.offset, code);
      return answered;
    }
  }
  if (verdict == PushVerdict::kUnverified) {
    status = context.disks.OpenPushedProvider(
        reinterpret_cast<const DiskDescriptor*>(push.descriptor), &provider);
  }
  if (provider != nullptr) {
    status = provider->StoreBlock(static_cast<int64_t>(push.offset), push.data, push.length);
  }
  const bool answered =
      RespondJson(session, FormatAnswer("{\"code\":\"0x%X\",\"cmd\":\"post_file_data\"}",
                                        static_cast<unsigned>(status)));

  // After the answer: the peer need not wait for the log.
  const uint8_t* key = provider != nullptr ? provider->disk_key()
                                           : push.descriptor + offsetof(DiskDescriptor, disk_key);
  context.logger.Print(log::kLevelInfo, log::msg::kPeerDataReceived, static_cast<unsigned>(status),
                       static_cast<unsigned long long>(push.offset),
                       static_cast<size_t>(push.length), cache::DiskKeyHex(key).c_str());
  if (provider != nullptr) provider->Release();
  return answered;
}

}  // namespace

EndpointCommand MatchEndpointCommand(http_verb verb, const char* target, size_t length) {
  if (target == nullptr) return EndpointCommand::kNone;
  if (verb == http_verb::get && NamesCommand(target, length, kGetNetbarAddr)) {
    return EndpointCommand::kGetNetbarAddr;
  }
  if (verb == http_verb::post && NamesCommand(target, length, kPostFileData)) {
    return EndpointCommand::kPostFileData;
  }
  return EndpointCommand::kNone;
}

bool HandleVorEzoRoduvad(const VorEzoRoduvadContext& context, IHttpSession* session, http_verb verb,
                         const char* target, size_t length) {
  switch (MatchEndpointCommand(verb, target, length)) {
    case EndpointCommand::kGetNetbarAddr:
      return AnswerNetbarAddr(context, session);
    case EndpointCommand::kPostFileData:
      return AnswerFileData(context, session);
    case EndpointCommand::kNone:
      break;
  }
  return false;
}

}  // namespace tarnwick::peer
