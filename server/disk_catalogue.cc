/*
 * Opens the disk images, measures them and indexes them by key and by application. Open does this
 * for each option in turn, filling the disk list, the key map and the ready-made list texts
 * together; Find and ListText then only look things up. Each Disk owns its descriptor, and Read
 * uses it without touching the file position.
 */
#include "server/disk_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::server {

Disk::Disk(size_t index, std::string name, const DiskKey& key, uint64_t size, uint32_t app, int fd)
    : index_(index),
      name_(std::move(name)),
      key_(key),
      key_hex_(KeyHex(key)),
      size_(size),
      app_(app),
      fd_(fd) {}

Disk::~Disk() { close(fd_); }

bool Disk::Read(uint64_t offset, uint8_t* out, size_t length) const {
  // pread may deliver less than asked, so the loop moves on by what came: 4096 wanted and 1000
  // read leaves 3096 at offset + 1000. A return of 0 means the end of the image and counts as
  // failure; an interrupted call is repeated.
  while (length != 0) {
    const ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

size_t DiskCatalogue::KeyHash::operator()(const DiskKey& key) const {
  // A SHA-1 is uniform already; its first bytes make a fine hash.
  size_t hash;
  std::memcpy(&hash, key.data(), sizeof(hash));
  return hash;
}

namespace {

// Opens `path` for reading and finds its size; -1 with `*error` set.
int OpenImage(const std::string& path, uint64_t* size, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open image " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot stat image " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
  }
  if (S_ISBLK(st.st_mode)) {
    // For a block device st_size does not give the capacity, so the end position does. Moving the
    // file position does not matter, since Read passes its own offsets.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) {
      *size = static_cast<uint64_t>(end);
      return fd;
    }
    *error = "cannot find the size of image " + path + ": " + std::strerror(errno);
  } else {
    *error = "image " + path + " is not a regular file or block device";
  }
  close(fd);
  return -1;
}

}  // namespace

// Stops at the first failure; disks added before it stay in the catalogue.
bool DiskCatalogue::Open(const std::vector<DiskOption>& disk_options, std::string* error) {
  for (const DiskOption& option : disk_options) {
    DiskKey key;
    if (!KeyForName(option.name, &key)) {
      *error = "cannot compute the key of disk " + option.name;
      return false;
    }
    if (by_key_.count(key) != 0) {
      *error = "disk " + option.name + " is named twice";
      return false;
    }
    uint64_t size = 0;
    const int fd = OpenImage(option.path, &size, error);
    if (fd < 0) return false;
    // The size before the push becomes the index, so the first disk gets 0. Disks live behind
    // unique_ptr, so the addresses held in by_key_ survive growth of the vector.
    disks_.push_back(std::make_unique<Disk>(disks_.size(), option.name, key, size, option.app, fd));
    const Disk& disk = *disks_.back();
    by_key_.emplace(key, &disk);
    list_text_[disk.app()] += disk.name() + " " + disk.key_hex() + " " + std::to_string(disk.size()) +
                              " " + std::to_string(disk.app()) + "\n";
  }
  return true;
}

const Disk* DiskCatalogue::Find(const uint8_t* key) const {
  DiskKey wanted;
  // The caller must supply 20 readable bytes; no length is passed to check against.
  std::memcpy(wanted.data(), key, wanted.size());
  const auto it = by_key_.find(wanted);
  return it == by_key_.end() ? nullptr : it->second;
}

// The view points into the stored string, so it must not outlive the catalogue.
std::string_view DiskCatalogue::ListText(uint32_t app) const {
  const auto it = list_text_.find(app);
  return it == list_text_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace tarnwick::server
