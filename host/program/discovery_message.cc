#include "host/program/discovery_message.h"

#include <algorithm>

namespace tarnwick::host {

namespace {

void PutLittle32(uint32_t value, std::string* out, size_t at) {
  for (size_t i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string DiscoveryMessage(uint32_t group) {
  std::string message(kDiscoveryBytes, '\0');
  message.replace(0, 4, "disc");
  PutLittle32(group, &message, 24);
  return message;
}

std::string GroupHostRecord(uint32_t group) {
  std::string record(kHostRecordBytes, '\0');
  PutLittle32(group, &record, 20);
  return record;
}

bool IsPeerAnswer(std::string_view bytes, uint32_t sender, uint16_t port,
                  const DiscoveryScope& scope) {
  if (bytes != "disc" || port != scope.peer_port) return false;
  if ((sender & 0xFFFFFF00u) != scope.subnet || sender == scope.subnet) return false;
  return std::find(scope.own.begin(), scope.own.end(), sender) == scope.own.end();
}

}  // namespace tarnwick::host
