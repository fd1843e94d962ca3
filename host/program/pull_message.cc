#include "host/program/pull_message.h"

#include <algorithm>

namespace tarnwick::host {

namespace {

void PutLittle(std::string* out, uint64_t value, size_t bytes) {
  // Shifting gives the low byte first whatever the machine's own order: 131072 in eight bytes is
  // 00 00 02 and five zeros.
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::string PullMessage(const PullOrder& order, const int64_t* offsets, size_t count) {
  std::string message;
  message.reserve(kPullHeaderBytes + 8 * count + order.ring.size());
  message.append("pull");
  PutLittle(&message, 0, 2);
  PutLittle(&message, order.push_port, 2);
  PutLittle(&message, order.requester, 4);
  message.append(reinterpret_cast<const char*>(order.key.data()), order.key.size());
  message.push_back(static_cast<char>(count));
  message.push_back(static_cast<char>(order.ring.size()));
  message.push_back(static_cast<char>(order.start));  // origin index
  message.push_back(static_cast<char>(order.start));  // hop index
  for (size_t i = 0; i < count; ++i) PutLittle(&message, static_cast<uint64_t>(offsets[i]), 8);
  message.append(reinterpret_cast<const char*>(order.ring.data()), order.ring.size());
  return message;
}

bool ForEachPullMessage(const PullOrder& order, uint64_t first, uint64_t blocks,
                        const PullMessageSink& each) {
  int64_t offsets[kPullMaxOffsets];
  for (uint64_t done = 0; done < blocks;) {
    // 600 blocks go out as 255, 255 and 90. The minimum is taken in 64 bits, before the narrowing
    // to size_t.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(blocks - done, kPullMaxOffsets));
    const uint64_t start = first + done * kBlockBytes;
    for (size_t i = 0; i < take; ++i) offsets[i] = static_cast<int64_t>(start + i * kBlockBytes);
    if (!each(PullMessage(order, offsets, take), start, take)) return false;
    done += take;
  }
  return true;
}

std::vector<std::string> PullMessages(const PullOrder& order, uint64_t first, uint64_t blocks) {
  std::vector<std::string> messages;
  ForEachPullMessage(order, first, blocks, [&messages](const std::string& message, uint64_t, size_t) {
    messages.push_back(message);
    return true;
  });
  return messages;
}

}  // namespace tarnwick::host
