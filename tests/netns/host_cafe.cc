#include "netns/host_cafe.h"

#include "support/image_bytes.h"

namespace tarnwick::test {

void HostCafeTest::TearDown() {
  for (size_t number = 1; number <= pcs_.size(); ++number) {
    HostProcess& process = pc(number).process;
    // Skips a host that was not started or has already ended; the zero wait only polls. The exit
    // status of such a host is not checked here.
    if (!process.running() || process.child().Wait(std::chrono::milliseconds(0), nullptr)) {
      continue;
    }
    int status = -1;
    std::string rest;
    EXPECT_TRUE(process.Terminate(std::chrono::seconds(30), &status, &rest))
        << "pc" << number << "'s host did not end on SIGTERM";
    EXPECT_EQ(status, 0) << "pc" << number << ":\n" << PcStderr(number);
    EXPECT_EQ(rest, "stopped\n") << "pc" << number;
  }
  // A separate pass after all hosts were told to stop, because a sanitizer may report only at
  // exit, as for leaks. It also covers the hosts skipped above.
  for (size_t number = 1; number <= pcs_.size(); ++number) {
    EXPECT_EQ(PcStderr(number).find("Sanitizer"), std::string::npos) << PcStderr(number);
  }
  server_.ExpectCleanStop();
}

void HostCafeTest::StartCafe(const std::vector<ImageSpec>& images, size_t pcs,
                             const std::vector<uint32_t>& apps) {
  MakeCafe(pcs);
  if (HasFatalFailure()) return;
  StartServer(images);
  // The loop conditions also catch a failure in StartServer, so no PC is prepared without a
  // server.
  for (size_t number = 1; number <= pcs && !HasFatalFailure(); ++number) PreparePc(number);
  for (size_t number = 1; number <= pcs && !HasFatalFailure(); ++number) StartHost(number, apps);
}

void HostCafeTest::MakeCafe(size_t pcs) {
  std::vector<std::string> names = {kServerHost};
  for (size_t number = 1; number <= pcs; ++number) names.push_back("pc" + std::to_string(number));
  cafe_ = std::make_unique<NetnsCafe>(names);
  ASSERT_TRUE(cafe_->ok()) << cafe_->error();
  ASSERT_FALSE(dir_.path().empty()) << "no temporary folder";
  pcs_.clear();
  for (size_t number = 1; number <= pcs; ++number) {
    auto pc = std::make_unique<Pc>();
    // The server's name takes position 0 in `names`, so a PC's number is also its position: in
    // srv, pc1, pc2, the PC pc2 is at 2.
    pc->host = number;
    pc->stderr_path = OutputPath("pc" + std::to_string(number) + ".err");
    ASSERT_TRUE(pc->dir.ok()) << pc->dir.error();
    pcs_.push_back(std::move(pc));
  }
}

void HostCafeTest::StartServer(const std::vector<ImageSpec>& images) {
  std::vector<std::string> args;
  for (const ImageSpec& image : images) {
    images_[image.name] = ImageBytes(image.seed, image.size);
    args.push_back("--disk");
    args.push_back(image.name + "=" + dir_.WriteFile(image.name + ".img", images_[image.name]) +
                   ":" + std::to_string(image.app));
  }
  args.push_back("--threads");
  args.push_back("4");
  args.insert(args.end(), server_args_.begin(), server_args_.end());
  const size_t srv = server_host();
  server_.SetPlace(cafe_->host(srv).address, cafe_->Launcher(srv));
  std::string error;
  ASSERT_TRUE(server_.Start(dir_, args, &error)) << error;
  ASSERT_EQ(server_.disks().size(), images.size());
}

void HostCafeTest::PreparePc(size_t number, const IniSections& extra) {
  Pc& target = pc(number);
  ASSERT_TRUE(target.dir.InstallHost(TARNWICK_HOST_PATH, &target.program)) << target.dir.error();
  ASSERT_TRUE(target.dir.InstallPlugin(TARNWICK_PLUGIN_PATH)) << target.dir.error();
  IniSections ini = {{"local", {{"netbar", "1"}}},
                     {"PluginChannel",
                      {{"SrvAddr", server_.address()},
                       {"ThreadNum", "8"},
                       {"CacheSize", "1"},
                       {"pfa2", "3,1,3"}}}};
  // Merged key by key: an extra CacheSize under PluginChannel replaces that value and leaves
  // SrvAddr and the others as they are.
  for (const auto& [section, keys] : extra) {
    for (const auto& [key, value] : keys) ini[section][key] = value;
  }
  ASSERT_TRUE(target.dir.WriteIni(ini)) << target.dir.error();
}

void HostCafeTest::StartHost(size_t number, const std::vector<uint32_t>& apps,
                             const std::vector<std::string>& extra) {
  Pc& target = pc(number);
  const std::string& address = PcAddress(number);
  std::vector<std::string> args = cafe_->Launcher(target.host);
  const std::string launcher = args.front();
  args.erase(args.begin());
  args.insert(args.end(), {target.program, "--nbd", address + ":" + std::to_string(kNbdPort),
                           "--http", address + ":" + std::to_string(kHttpPort)});
  for (uint32_t app : apps) {
    args.push_back("--app");
    args.push_back(std::to_string(app));
  }
  args.insert(args.end(), target.host_args.begin(), target.host_args.end());
  args.insert(args.end(), extra.begin(), extra.end());
  HostProcess::Options options;
  options.stderr_path = target.stderr_path;
  options.address = address;
  std::string error;
  ASSERT_TRUE(target.process.Start(launcher, args, options, &error))
      << "pc" << number << ": " << error << "\nstderr:\n"
      << PcStderr(number);
}

// Number 0 wraps round to the largest size_t, so at() throws instead of reading outside the list.
const std::string& HostCafeTest::PcAddress(size_t number) const {
  return cafe_->host(pcs_.at(number - 1)->host).address;
}

size_t HostCafeTest::server_host() const { return cafe_->Find(kServerHost); }

std::string HostCafeTest::OutputPath(const std::string& name) const {
  return (dir_.path() / name).string();
}

std::string HostCafeTest::PcStderr(size_t number) const {
  return ReadFileBytes(pcs_.at(number - 1)->stderr_path);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with whatever output there was.
std::string HostCafeTest::RunIn(size_t host, const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
  std::string out;
  const int status = cafe().RunToEnd(host, program, args, &out, timeout);
  EXPECT_EQ(status, 0) << program << " in " << cafe().host(host).name << ":\n" << out;
  return out;
}

}  // namespace tarnwick::test
