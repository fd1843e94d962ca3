#include "support/data_server.h"

// Boost.Process with the standard library's filesystem: nothing to link.
// Its Windows pipes use boost::system without including it.
#define BOOST_PROCESS_USE_STD_FS
#include <boost/system/error_code.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/thread.h"
#include "support/script_server.h"

// Set by the build: the Linux server, whether it must run under `timeout`
// (the wine build), and the drive through which this process sees the
// Unix root (empty natively).
#ifndef TARNWICK_DATA_SERVER
#define TARNWICK_DATA_SERVER ""
#endif
#ifndef TARNWICK_DATA_SERVER_WRAPPED
#define TARNWICK_DATA_SERVER_WRAPPED 0
#endif
#ifndef TARNWICK_UNIX_ROOT_DRIVE
#define TARNWICK_UNIX_ROOT_DRIVE ""
#endif

namespace tarnwick::test {

namespace {

namespace bp = boost::process;
using boost::asio::ip::tcp;

constexpr bool kWrapped = TARNWICK_DATA_SERVER_WRAPPED != 0;
constexpr char kTimeoutProgram[] = "/usr/bin/timeout";
constexpr char kShell[] = "/bin/sh";
// $0 and $@: the time limit program and its arguments.
constexpr char kDetachScript[] = "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1";

bool TakesConnections(uint16_t port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
  return !error;
}

}  // namespace

std::string DataServerPath() {
  const std::string path = TARNWICK_DATA_SERVER;
  if (path.empty()) return path;
  std::error_code ignored;
  return std::filesystem::exists(LocalPathOf(path), ignored) ? path : std::string();
}

std::string LocalPathOf(const std::string& unix_path) {
  std::string local = std::string(TARNWICK_UNIX_ROOT_DRIVE) + unix_path;
  return local;
}

std::string UnixTempDirectory() { return "/tmp"; }

struct DataServer::Process {
  bp::opstream input;
  bp::child child;
};

DataServer::DataServer() = default;

DataServer::~DataServer() {
  if (!process_) return;
  // Natively the end of its input ends the server; the wrapped one ends
  // with its time limit.
  process_->input.pipe().close();
  std::error_code ignored;
  if (!kWrapped && !process_->child.wait_for(std::chrono::seconds(5), ignored)) {
    process_->child.terminate(ignored);
  }
}

SocketAddress DataServer::address() const { return LoopbackAddress(port_); }

bool DataServer::Start(const std::vector<std::string>& args, unsigned limit_s,
                       std::string* error) {
  const std::string server = DataServerPath();
  if (server.empty()) {
    *error = "no tarnwick-server at '" TARNWICK_DATA_SERVER "'";
    return false;
  }
  // The server takes a free port itself and names it in a file: a port
  // chosen here could be taken by another process before the server binds it.
  static std::atomic<int> counter{0};
  const std::string ready = UnixTempDirectory() + "/tw_ready_" +
                            std::to_string(platform::CurrentProcessId()) + "_" +
                            std::to_string(counter++);
  std::remove(LocalPathOf(ready).c_str());
  std::vector<std::string> line;
  if (kWrapped) {
    line = {std::to_string(limit_s), server};
  } else {
    line.push_back("--quit-on-stdin-eof");
  }
  line.insert(line.end(), {"--listen", "127.0.0.1:0", "--ready-file", ready});
  line.insert(line.end(), args.begin(), args.end());

  auto process = std::make_unique<Process>();
  std::error_code ec;
  if (kWrapped) {
    // Wine hands a Unix program the test's own standard handles, whatever
    // the start-up record names: a shell puts the server's elsewhere, or
    // whoever reads the test's output would wait for the server to end.
    std::vector<std::string> shell = {"-c", kDetachScript, kTimeoutProgram};
    shell.insert(shell.end(), line.begin(), line.end());
    process->child = bp::child(bp::exe = std::string(kShell), bp::args = shell, ec);
    if (!ec) process->child.detach();
  } else {
    process->child = bp::child(bp::exe = server, bp::args = line, bp::std_in < process->input,
                               bp::std_out > bp::null, bp::std_err > bp::null, ec);
  }
  if (ec) {
    *error = "cannot start " + server + ": " + ec.message();
    return false;
  }
  process_ = std::move(process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(LocalPathOf(ready));
    std::string endpoint;
    if (file >> endpoint) {
      file.close();
      std::remove(LocalPathOf(ready).c_str());
      const size_t colon = endpoint.rfind(':');
      port_ = static_cast<uint16_t>(std::stoul(endpoint.substr(colon + 1)));
      if (TakesConnections(port_)) return true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.reset();
  *error = "tarnwick-server never took connections";
  return false;
}

}  // namespace tarnwick::test
