// PcDirectory: a PC as the plug-in sees it, in a temporary folder: the host
// executable, the plug-in library under its own file name, and Tarnwick.ini.
//
// The plug-in reads Tarnwick.ini from the directory of the host executable
// and writes its log below it, so a test that starts a real plug-in in its
// own process copies a host program in (InstallHost) and runs it from there.
// The directory and everything in it go with the object, except on Windows
// a library that is still loaded (PluginLibrary never unloads a plug-in it
// started): Windows keeps such a file, and its directory stays behind in the
// temporary folder until someone removes it.
#pragma once

#include <map>
#include <string>

namespace tarnwick::test {

// Section → key → value, written in this order.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr char kIniFileName[] = "Tarnwick.ini";

// The path of `name` in the directory of the running executable, where the
// build puts the test's own libraries and programs.
std::string BesideExecutable(const std::string& name);

class PcDirectory {
 public:
  // Creates a new, empty directory in the system's temporary folder; see ok().
  PcDirectory();
  ~PcDirectory();
  PcDirectory(const PcDirectory&) = delete;
  PcDirectory& operator=(const PcDirectory&) = delete;

  // Whether the directory exists; error() says why not.
  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }

  // The directory, without a trailing separator.
  const std::string& path() const { return path_; }
  // `name` inside it.
  std::string File(const std::string& name) const;

  // Copies `source` in as `name`, keeping its permissions (a program stays
  // executable). False, with error() set, on failure.
  bool CopyIn(const std::string& source, const std::string& name);
  // Copies a plug-in library in under the name the host loads.
  bool InstallPlugin(const std::string& library);
  // Copies a host program in under its own file name; its new path goes to
  // `*installed` when given.
  bool InstallHost(const std::string& program, std::string* installed);
  // Writes Tarnwick.ini from `sections` (CR LF line ends, as on the PCs).
  bool WriteIni(const IniSections& sections);

 private:
  std::string path_;
  std::string error_;
};

}  // namespace tarnwick::test
