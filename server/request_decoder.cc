#include "server/request_decoder.h"

#include "channel/byte_order.h"
#include "channel/request_payload.h"
#include "channel/server_message.h"
#include "server/disk_catalogue.h"
#include "server/server_stats.h"
#include "tarnwick/status.h"

namespace tarnwick::server {

namespace {

using channel::kRequestParameterSize;

void Empty(Status answer, PendingReply* reply) {
  reply->kind = PendingReply::Kind::kEmpty;
  reply->fn = static_cast<uint32_t>(answer);
}

// `*named` is the disk the request names, when it has a known key.
const char* DecodeData(const channel::FrameHeader& header, const uint8_t* payload,
                       const DiskCatalogue& catalogue, PendingReply* reply, const Disk** named) {
  if (header.length <= kRequestParameterSize) return "data request without read parameters";
  const uint8_t* block = payload + kRequestParameterSize;
  const uint32_t block_length = block[0];
  if (block_length > header.length - kRequestParameterSize) {
    return "read parameters longer than the payload";
  }
  if (block_length < kMinReadParameters) return "read parameters too short for a disk key";
  const uint32_t length = channel::LoadLittle32(block + 4);
  const uint64_t offset = channel::LoadLittle64(block + 16);
  const Disk* disk = catalogue.Find(block + 24);
  if (disk == nullptr) {
    Empty(kStatusObjectNameNotFound, reply);
    return nullptr;
  }
  *named = disk;
  if (length == 0 || offset > disk->size() || length > disk->size() - offset) {
    Empty(kStatusEndOfFile, reply);
    return nullptr;
  }
  reply->kind = PendingReply::Kind::kData;
  reply->fn = header.fn;
  reply->disk = disk;
  reply->offset = offset;
  reply->length = length;
  return nullptr;
}

const char* DecodeList(const channel::FrameHeader& header, const uint8_t* payload,
                       const DiskCatalogue& catalogue, PendingReply* reply) {
  if (header.length < kRequestParameterSize) return "list request without request parameter";
  const std::string_view text = catalogue.ListText(channel::LoadLittle32(payload));
  if (text.empty()) {
    Empty(kStatusNoData, reply);
    return nullptr;
  }
  reply->kind = PendingReply::Kind::kBody;
  reply->fn = header.fn;
  // Only a view is stored, so the catalogue's text must stay in place until the reply is written.
  reply->shared = text;
  return nullptr;
}

const char* DecodeNamed(const channel::FrameHeader& header, const uint8_t* payload,
                        PendingReply* reply) {
  channel::NamedMessageView message;
  if (header.length < kRequestParameterSize ||
      !channel::ParseNamedBody(payload + kRequestParameterSize,
                               header.length - kRequestParameterSize, &message)) {
    return "malformed named message";
  }
  if (message.name != "echo") {
    Empty(kStatusNotSupported, reply);
    return nullptr;
  }
  if (message.data_length == 0) {
    // An empty reply's fn is the answer of a named message: 0 is success.
    Empty(kStatusSuccess, reply);
    return nullptr;
  }
  reply->kind = PendingReply::Kind::kBody;
  reply->fn = header.fn;
  // Copied, unlike the list text, because the data came in with the request's payload and the
  // reply may be written after that buffer is reused.
  reply->owned.assign(reinterpret_cast<const char*>(message.data), message.data_length);
  return nullptr;
}

}  // namespace

const char* DecodeRequest(const channel::FrameHeader& header, const uint8_t* payload,
                          const DiskCatalogue& catalogue, ServerStats& stats, size_t pc,
                          PendingReply* reply) {
  // Id 0 marks unsolicited messages; a reply carrying it would be one.
  if (header.id == 0) return "request with id 0";
  reply->id = header.id;
  switch (channel::SplitFunctionWord(header.fn).mf) {
    case channel::kTypeData: {
      const Disk* named = nullptr;
      const char* reason = DecodeData(header, payload, catalogue, reply, &named);
      const size_t disk_index = named != nullptr ? named->index() : 0;
      stats.CountDataRequest(pc, channel::SplitFunctionWord(header.fn).sub_type,
                             named != nullptr ? &disk_index : nullptr);
      return reason;
    }
    case channel::kTypeList:
      stats.CountRequest(ServerStats::Request::kList);
      return DecodeList(header, payload, catalogue, reply);
    case channel::kTypeMessage:
      stats.CountRequest(ServerStats::Request::kNamed);
      return DecodeNamed(header, payload, reply);
    default:
      return "unknown request type";
  }
}

}  // namespace tarnwick::server
