// The Windows build's tarnwick-host.exe and Tarnwick.dll in a PC directory,
// run under wine by a Linux-side test. TARNWICK_WINDOWS_BUILD names the
// Windows build tree; its wine prefix is made on first use.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/pc_directory.h"
#include "support/child_process.h"

namespace tarnwick::test {

inline constexpr char kWindowsHost[] = TARNWICK_WINDOWS_BUILD "/host/program/tarnwick-host.exe";
inline constexpr char kWindowsPlugin[] = TARNWICK_WINDOWS_BUILD "/src/Tarnwick.dll";
inline constexpr char kWinePrefix[] = TARNWICK_WINDOWS_BUILD "/wineprefix";
// Joined by the compiler: g++ 12 warns falsely on some joins of a literal and
// a string at run time, depending on the path's length.
inline constexpr char kWinePrefixSetting[] = "WINEPREFIX=" TARNWICK_WINDOWS_BUILD "/wineprefix";

// Whether the Windows build has made the host and the plug-in.
inline bool WindowsBuildPresent() {
  return std::filesystem::exists(kWindowsHost) && std::filesystem::exists(kWindowsPlugin);
}

// Makes the wine prefix if there is none and copies the host and the
// plug-in into `pc`. Empty on success, else what failed.
inline std::string PrepareWindowsPc(PcDirectory& pc) {
  using namespace std::chrono_literals;
  if (!std::filesystem::exists(kWinePrefix)) {
    // A new prefix takes a while; every later start is quick.
    std::string out;
    if (RunProgram("/bin/sh",
                   {"-c", "WINEDEBUG=-all WINEPREFIX=\"$0\" wineboot --init >/dev/null 2>&1",
                    kWinePrefix},
                   &out, 300s) != 0) {
      return "wineboot --init failed for " + std::string(kWinePrefix) + ": " + out;
    }
  }
  if (!pc.ok()) return pc.error();
  if (!pc.CopyIn(kWindowsHost, "tarnwick-host.exe")) return pc.error();
  if (!pc.CopyIn(kWindowsPlugin, "Tarnwick.dll")) return pc.error();
  return std::string();
}

// The arguments of `env` that start the PC's host under wine.
inline std::vector<std::string> WineHostCommand(const PcDirectory& pc) {
  return {"WINEDEBUG=-all", kWinePrefixSetting, "wine", pc.File("tarnwick-host.exe")};
}

}  // namespace tarnwick::test
