// The disks the server serves: name, key, size, application id and the open
// image of each.
//
// Built once at start and read-only afterwards, so every connection thread
// uses it without a lock. Images are read with pread, which shares no file
// position between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/disk_key.h"

namespace tarnwick::server {

// One --disk option: NAME=PATH[:APPID].
struct DiskOption {
  std::string name;
  std::string path;
  uint32_t app = 1;
};

class Disk {
 public:
  Disk(size_t index, std::string name, const DiskKey& key, uint64_t size, uint32_t app, int fd);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  size_t index() const { return index_; }  // position on the command line
  const std::string& name() const { return name_; }
  const DiskKey& key() const { return key_; }
  const std::string& key_hex() const { return key_hex_; }
  uint64_t size() const { return size_; }
  uint32_t app() const { return app_; }

  // Reads exactly `length` bytes at `offset` into `out`. False on an I/O
  // error or when the image has become shorter since the start.
  bool Read(uint64_t offset, uint8_t* out, size_t length) const;

 private:
  const size_t index_;
  const std::string name_;
  const DiskKey key_;
  const std::string key_hex_;
  const uint64_t size_;
  const uint32_t app_;
  const int fd_;
};

class DiskCatalogue {
 public:
  DiskCatalogue() = default;
  DiskCatalogue(const DiskCatalogue&) = delete;
  DiskCatalogue& operator=(const DiskCatalogue&) = delete;

  // Opens every image (a regular file or a block device). False, with a
  // message for the user in `*error`, for an unreadable image or two disks
  // of the same name.
  bool Open(const std::vector<DiskOption>& disk_options, std::string* error);

  const std::vector<std::unique_ptr<Disk>>& disks() const { return disks_; }

  // The disk with this 20-byte key, or null.
  const Disk* Find(const uint8_t* key) const;

  // The list answer for an application: one line a disk,
  // "NAME KEYHEX SIZE APPID\n"; empty when the application has no disk.
  std::string_view ListText(uint32_t app) const;

 private:
  struct KeyHash {
    size_t operator()(const DiskKey& key) const;
  };

  std::vector<std::unique_ptr<Disk>> disks_;
  std::unordered_map<DiskKey, const Disk*, KeyHash> by_key_;
  std::unordered_map<uint32_t, std::string> list_text_;
};

}  // namespace tarnwick::server
