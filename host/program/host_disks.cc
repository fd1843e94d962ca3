/*
 * Gets the disk list from the plug-in as text, parses it line by line into HostDisk records and
 * then opens a provider for each. Parsing also fills the descriptor that OpenDisks later hands to
 * the plug-in, so ListDisks or ParseCatalogue comes first. A bad line costs only that disk,
 * whereas a failing plug-in call ends the operation with its status.
 */
#include "host/program/host_disks.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "tarnwick/callbacks.h"

namespace tarnwick::host {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseLine(const std::string& line, HostDisk* disk) {
  std::istringstream fields(line);
  std::string name, key_hex, size_text, app_text, extra;
  // Exactly four fields: a fifth makes the line invalid, so a name cannot contain spaces.
  if (!(fields >> name >> key_hex >> size_text >> app_text) || (fields >> extra)) return false;
  if (key_hex.size() != 2 * kDiskKeySize) return false;
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    const int high = HexValue(key_hex[2 * i]);
    const int low = HexValue(key_hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "4F" gives 4 << 4 | 15 = 0x4F.
    disk->key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // These checks keep std::stoull from throwing: digits only, and at most 19 of them, whose
  // largest value, 9999999999999999999, is below 2^64. Ten digits can still exceed the limit for
  // app, which is tested after conversion.
  if (size_text.find_first_not_of("0123456789") != std::string::npos ||
      app_text.find_first_not_of("0123456789") != std::string::npos || size_text.size() > 19 ||
      app_text.size() > 10) {
    return false;
  }
  disk->name = name;
  disk->size = std::stoull(size_text);
  const unsigned long long app = std::stoull(app_text);
  if (app > 0x7FFFFFFF) return false;
  disk->app = static_cast<uint32_t>(app);
  disk->descriptor = DiskDescriptor{};
  disk->descriptor.length = kReadParamsLength;
  disk->descriptor.app_id = disk->app;
  disk->descriptor.disk_size = disk->size;
  std::memcpy(disk->descriptor.disk_key, disk->key.data(), kDiskKeySize);
  return true;
}

}  // namespace

std::string HostDisk::key_hex() const {
  std::string hex;
  // Two digits and the closing NUL.
  char digits[3];
  for (uint8_t byte : key) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

std::vector<HostDisk> ParseCatalogue(std::string_view text, size_t* skipped) {
  std::vector<HostDisk> disks;
  *skipped = 0;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines, including the lone '\r' left by a CRLF ending, are not counted as skipped.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    HostDisk disk;
    if (ParseLine(line, &disk)) {
      disks.push_back(std::move(disk));
    } else {
      ++*skipped;
    }
  }
  return disks;
}

Status ListDisks(IPlugin* plugin, uint32_t app, std::vector<HostDisk>* disks) {
  std::string answer;
  const ListSink sink([&answer](const void* data, const StatusBlock* status) {
    // Copies the bytes into a local of ListDisks, so the sink must not be called after that
    // function returns. A second call would replace the first answer.
    answer.assign(static_cast<const char*>(data), status->length);
    return Status{kStatusSuccess};
  });
  DiskDescriptor query{};
  query.length = kDiskDescriptorMinLength;
  query.app_id = app;
  const Status status = plugin->RequestList(sink, &query, nullptr);
  // An application without disks is a success that leaves the list as it was.
  if (status == kStatusNoData) return kStatusSuccess;
  if (status < 0) return status;
  size_t skipped = 0;
  // Appends, so calls for several applications can gather their disks in one list.
  for (HostDisk& disk : ParseCatalogue(answer, &skipped)) disks->push_back(std::move(disk));
  if (skipped != 0) std::fprintf(stderr, "tarnwick-host: %zu catalogue lines not understood\n", skipped);
  return kStatusSuccess;
}

Status OpenDisks(IPlugin* plugin, std::vector<HostDisk>* disks) {
  for (HostDisk& disk : *disks) {
    const Status status = plugin->OpenProvider(&disk.descriptor, nullptr, &disk.provider);
    // Stops at the first failure; disks opened before it keep their providers.
    if (status < 0) return status;
  }
  return kStatusSuccess;
}

}  // namespace tarnwick::host
