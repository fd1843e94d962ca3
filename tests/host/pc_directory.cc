/*
 * Creates a uniquely named folder in the system's temporary directory, fills it with copied files
 * and an ini file, and deletes it with the object. The constructor leaves either path_ or error_
 * set, so ok() has to be checked first: the other methods build their paths on path_. File-system
 * errors arrive as error codes or stream state and are kept as text in error_.
 */
#include "host/pc_directory.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "host/plugin_library.h"
#include "platform/path.h"
#include "platform/system_info.h"
#include "platform/thread.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 100;

// The process id separates programs running at the same time, the counter separates calls within
// one program, and the random part avoids folders left by an earlier process with the same id.
std::string UniqueName() {
  static std::atomic<uint32_t> counter{0};
  std::random_device device;
  std::mt19937_64 random(
      device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return "tarnwick-pc-" + std::to_string(platform::CurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 1000000000u);
}

}  // namespace

std::string BesideExecutable(const std::string& name) {
  std::string path = platform::ExecutablePath(4096);
  // Either separator may end the directory part. For "/build/test" the cut is at 6, and the 7
  // characters kept are "/build/", separator included.
  std::size_t cut = path.find_last_of(std::string("/") + platform::kPathSeparator);
  if (cut == std::string::npos) return name;
  return path.substr(0, cut + 1) + name;
}

PcDirectory::PcDirectory() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) {
    error_ = "no temporary folder: " + ec.message();
    return;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path candidate = temp / UniqueName();
    // A false result without an error means that the directory exists already, so another name is
    // tried. A real error ends the loop, since a new name would hardly help.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
    if (ec) {
      error_ = "cannot create " + candidate.string() + ": " + ec.message();
      return;
    }
  }
  error_ = "no free name in " + temp.string();
}

PcDirectory::~PcDirectory() {
  // An empty path means that the constructor made no directory, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor; the result is
  // ignored.
  fs::remove_all(path_, ec);
}

std::string PcDirectory::File(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

bool PcDirectory::CopyIn(const std::string& source, const std::string& name) {
  std::error_code ec;
  fs::copy_file(source, File(name), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "cannot copy " + source + ": " + ec.message();
    return false;
  }
  return true;
}

bool PcDirectory::InstallPlugin(const std::string& library) {
  return CopyIn(library, host::kPluginFileName);
}

bool PcDirectory::InstallHost(const std::string& program, std::string* installed) {
  std::string name = fs::path(program).filename().string();
  if (!CopyIn(program, name)) return false;
  if (installed != nullptr) *installed = File(name);
  return true;
}

bool PcDirectory::WriteIni(const IniSections& sections) {
  // Binary mode keeps Windows from turning "\r\n" into "\r\r\n". An earlier ini file is replaced
  // as a whole.
  std::ofstream out(File(kIniFileName), std::ios::binary | std::ios::trunc);
  // The maps are sorted by key, so "PluginChannel" is written before "local" whatever order the
  // caller listed them in.
  for (const auto& [section, keys] : sections) {
    out << '[' << section << "]\r\n";
    for (const auto& [key, value] : keys) out << key << '=' << value << "\r\n";
  }
  out.close();
  // Checked after close() because closing flushes the buffer, and a full disk may show up no
  // earlier. A failed open is caught here as well.
  if (!out) {
    error_ = "cannot write " + File(kIniFileName);
    return false;
  }
  return true;
}

}  // namespace tarnwick::test
