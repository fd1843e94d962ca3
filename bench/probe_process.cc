#include "bench/probe_process.h"

// Boost.Process with the standard library's filesystem: nothing to link.
#define BOOST_PROCESS_USE_STD_FS
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::bench {

namespace {

namespace bp = boost::process;

// The child writes its result and little else; anything far beyond is not
// its output.
constexpr int kMaxOutputLines = 1000;

}  // namespace

bool RunProbeProcess(const std::string& program, const ProbeRequest& request,
                     std::chrono::seconds limit, ProbeResult* result, std::string* error) {
  std::vector<std::string> args = {kProbeFlag};
  for (std::string& arg : ProbeArgs(request)) args.push_back(std::move(arg));
  bp::ipstream output;
  std::error_code ec;
  // The child's standard error stays the benchmark's, so its faults show.
  bp::child child(bp::exe = program, bp::args = args, bp::std_in < bp::null,
                  bp::std_out > output, ec);
  if (ec) {
    *error = "cannot start the probe " + program + ": " + ec.message();
    return false;
  }

  // A child that neither finishes nor ends is ended, which ends the reading.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ended_by_us = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
      ended_by_us = true;
      std::error_code ignored;
      child.terminate(ignored);
    }
  });
  std::string line, found;
  for (int i = 0; i < kMaxOutputLines && std::getline(output, line); ++i) {
    if (found.empty() && line.rfind(kProbeResultPrefix, 0) == 0)
      found = line.substr(sizeof kProbeResultPrefix - 1);
  }
  std::error_code wait_error;
  child.wait(wait_error);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();

  if (ended_by_us) {
    *error = "the probe did not finish within " + std::to_string(limit.count()) + " s";
    return false;
  }
  if (found.empty()) {
    *error = "the probe ended with exit code " + std::to_string(child.exit_code()) +
             " and no result";
    return false;
  }
  return ParseProbeResult(found, result, error);
}

}  // namespace tarnwick::bench
