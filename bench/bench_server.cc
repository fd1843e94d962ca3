/*
 * Runs a server program as a child process and asks it over HTTP for its request counts. Start
 * launches the child, reads its output for the listening port while a watchdog thread keeps time,
 * and keeps the process only once a port is known. The count methods use that port, so Start must
 * succeed first. Each count call opens a new connection, reads one JSON answer and blocks for up
 * to kStatsLimit. The counts are the server's running totals, so a caller subtracts two results to
 * measure a span.
 */
#include "bench/bench_server.h"

// Boost.Process with the standard library's filesystem: nothing to link.
#define BOOST_PROCESS_USE_STD_FS
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick::bench {

namespace {

namespace bp = boost::process;

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kStatsLimit = std::chrono::seconds(5);
constexpr size_t kMaxStatsReply = size_t{1} << 20;
// One line per disk and the listening line; anything far beyond is not ours.
constexpr int kMaxStartLines = 1000;
constexpr char kListeningPrefix[] = "listening ";

// The port of "listening ADDR:PORT", or 0.
uint16_t PortOfListeningLine(const std::string& line) {
  if (line.rfind(kListeningPrefix, 0) != 0) return 0;
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) return 0;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    port = port * 10 + static_cast<unsigned long>(line[i] - '0');
    // Checked at every digit, so a long run of digits can neither overflow the sum nor wrap in the
    // cast below.
    if (port > 65535) return 0;
  }
  return static_cast<uint16_t>(port);
}

// Whether `reply` holds the whole answer its Content-Length announces.
bool ReplyComplete(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = reply.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line. The pattern is 17
  // characters long, hence the offset below, and strtoull skips the space before the number.
  const size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  const size_t length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
  // With the blank line found at 100 and a length of 50, the reply is complete at 154 bytes.
  return reply.size() >= end + 4 + length;
}

// The server's /api/stats answer, or null when it does not come in time.
nlohmann::json FetchStats(uint16_t port) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  const std::string request =
      "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  std::array<char, 4096> chunk;
  // A std::function, so that the handler can start the next read by name. The handlers hold
  // references to this function's locals, which is sound because they run only inside run_for
  // below.
  std::function<void()> read_more = [&] {
    socket.async_read_some(boost::asio::buffer(chunk),
                           [&](boost::system::error_code error, size_t got) {
                             reply.append(chunk.data(), got);
                             if (!error && reply.size() < kMaxStatsReply && !ReplyComplete(reply))
                               read_more();
                           });
  };
  socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                       [&](boost::system::error_code error) {
                         if (error) return;
                         boost::asio::async_write(
                             socket, boost::asio::buffer(request),
                             [&](boost::system::error_code write_error, size_t) {
                               if (!write_error) read_more();
                             });
                       });
  // Returns early once no operation is pending. After a timeout, a reply cut short fails to parse
  // below and gives null.
  io.run_for(kStatsLimit);

  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return nlohmann::json();
  // The false turns parse exceptions off; bad JSON comes back as a discarded value instead.
  nlohmann::json stats = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
  if (stats.is_discarded()) return nlohmann::json();
  return stats;
}

}  // namespace

struct BenchServer::Process {
  bp::opstream input;
  bp::ipstream output;
  bp::child child;
};

// The constructor and destructor are defined after Process because unique_ptr needs the complete
// type to delete it.
BenchServer::BenchServer() = default;

BenchServer::~BenchServer() {
  if (!process_) return;
  // The close must come before the wait: the server was started to quit at the end of its input,
  // and would otherwise sit out the whole limit.
  process_->input.pipe().close();
  std::error_code ignored;
  if (!process_->child.wait_for(kStopLimit, ignored)) process_->child.terminate(ignored);
}

SocketAddress LoopbackAddress(uint16_t port) {
  SocketAddress address;
  std::memset(&address, 0, sizeof address);
  address.v4.family = kAddressFamilyIPv4;
  // High byte first, as in network order: port 8080 (0x1F90) is stored as 0x1F, 0x90.
  address.v4.port[0] = static_cast<uint8_t>(port >> 8);
  address.v4.port[1] = static_cast<uint8_t>(port & 0xFF);
  address.v4.address[0] = 127;
  address.v4.address[3] = 1;
  return address;
}

int64_t BenchServer::DataRequests() const {
  DataRequestCounts counts;
  // Also -1 when the total is there but one of the origin counts is not.
  return DataRequestsByOrigin(&counts) ? counts.all : -1;
}

bool BenchServer::DataRequestsByOrigin(DataRequestCounts* counts) const {
  const nlohmann::json stats = FetchStats(port_);
  if (!stats.is_object()) return false;
  const auto requests = stats.find("requests");
  if (requests == stats.end() || !requests->is_object()) return false;
  const auto data = requests->find("data");
  if (data == requests->end() || !data->is_number_integer()) return false;
  const auto origins = stats.find("data_by_origin");
  if (origins == stats.end() || !origins->is_object()) return false;
  const std::pair<const char*, int64_t*> fields[] = {
      {"demand", &counts->demand},
      {"demand_class_254", &counts->demand_class_254},
      {"read_ahead", &counts->read_ahead},
      {"other", &counts->other}};
  // A bad field returns false after earlier ones were stored, so the counts mean nothing unless
  // the result is true.
  for (const auto& [name, value] : fields) {
    const auto field = origins->find(name);
    if (field == origins->end() || !field->is_number_integer()) return false;
    *value = field->get<int64_t>();
  }
  counts->all = data->get<int64_t>();
  return true;
}

bool BenchServer::Start(const std::string& program, const std::vector<ServedDisk>& disks,
                        std::string* error) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--quit-on-stdin-eof"};
  for (const ServedDisk& disk : disks) {
    args.push_back("--disk");
    // For example "hit=/tmp/image.img:1".
    args.push_back(disk.name + "=" + disk.path + ":" + std::to_string(disk.app));
  }
  auto process = std::make_unique<Process>();
  std::error_code ec;
  process->child = bp::child(bp::exe = program, bp::args = args,
                             bp::std_in<process->input, bp::std_out> process->output,
                             bp::std_err > bp::null, ec);
  if (ec) {
    *error = "cannot start " + program + ": " + ec.message();
    return false;
  }

  // A server that neither reports nor ends is ended, which ends the reading.
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before waiting, so a port found before this thread gets going is not
    // missed. Ending the child closes its end of the pipe, which frees a getline blocked below.
    if (!changed.wait_for(lock, kStartLimit, [&] { return settled; })) {
      std::error_code ignored;
      process->child.terminate(ignored);
    }
  });
  std::string line;
  for (int i = 0; i < kMaxStartLines && std::getline(process->output, line); ++i) {
    port_ = PortOfListeningLine(line);
    // Lines without a port leave port_ at 0 and the reading goes on.
    if (port_ != 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    settled = true;
  }
  changed.notify_all();
  // The watchdog uses the local process, mutex and condition, so it must be finished before the
  // process is moved or this function returns.
  watchdog.join();

  if (port_ == 0) {
    *error = program + " did not report a listening port";
    std::error_code ignored;
    process->child.terminate(ignored);
    return false;
  }
  // Only a server with a known port is handed to the destructor; the failure paths above leave
  // process_ as it was.
  process_ = std::move(process);
  return true;
}

}  // namespace tarnwick::bench
