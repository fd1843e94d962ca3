// The NBD server against NBD clients this project did not write, run as
// programs against 127.0.0.1: nbdinfo, nbdcopy, qemu-img and fio.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nbd/nbd_test_disks.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// None but "tiny" a multiple of anything: the last request of a client
// that reads in 128 KiB or larger pieces is a short one.
const std::vector<TestDiskSpec> kDisks = {
    {"tiny", 1}, {"odd", 131071}, {"blocks", 5 * 131072 + 4097}, {"large", 20 * 1024 * 1024 + 511}};
// Position of "large" in kDisks; disks_ hands out images and providers by the same position, so a
// reordered list needs a new value here.
constexpr size_t kLarge = 3;
constexpr auto kProgramWait = 120s;

class NbdRealClientsTest : public ::testing::Test {
 protected:
  // Every test runs against its own server and its own empty directory, so neither files nor read
  // counters carry over from one test to the next.
  void SetUp() override {
    disks_ = std::make_unique<NbdTestDisks>(kDisks, CompletionMode::kMixed);
    std::string error;
    ASSERT_TRUE(disks_->Start(16, &error)) << error;
    // Two random numbers go into the directory name, which keeps test processes running at the
    // same time from writing over each other's images.
    std::random_device seed;
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-nbd-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(dir_);
  }

  // The server is stopped before the counters are read: by then no read is left in a provider that
  // could still change them.
  void TearDown() override {
    disks_->server().Stop();
    for (size_t i = 0; i < kDisks.size(); ++i) EXPECT_EQ(disks_->provider(i).bad_records(), 0u);
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Without a name the URI ends after the port and stands for the server as a whole, as nbdinfo
  // --list wants it; with "odd" it ends in "/odd" and picks that export.
  std::string Uri(const std::string& name = "") const {
    return "nbd://127.0.0.1:" + std::to_string(disks_->port()) + (name.empty() ? "" : "/" + name);
  }

  std::string Path(const std::string& file) const { return (dir_ / file).string(); }

  // A file that cannot be opened gives an empty string. The size check in the copy test then
  // fails, since the smallest disk has one byte.
  static std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The stream closes on return, so the bytes are in the file before a program is started on it.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::unique_ptr<NbdTestDisks> disks_;
  std::filesystem::path dir_;
};

TEST_F(NbdRealClientsTest, NbdinfoListsEveryExport) {
  std::string out;
  ASSERT_EQ(RunProgram("nbdinfo", {"--list", "--json", Uri()}, &out, kProgramWait), 0) << out;
  for (const TestDiskSpec& disk : kDisks) {
    EXPECT_NE(out.find("\"export-name\": \"" + disk.name + "\""), std::string::npos)
        << disk.name << "\n"
        << out;
    EXPECT_NE(out.find("\"export-size\": " + std::to_string(disk.size)), std::string::npos)
        << disk.name << "\n"
        << out;
  }
  EXPECT_NE(out.find("\"is_read_only\": true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"can_multi_conn\": true"), std::string::npos) << out;
}

class NbdcopyTest : public NbdRealClientsTest, public ::testing::WithParamInterface<size_t> {};

// The parameter is a position in kDisks, used for the name and size as well as for the image.
TEST_P(NbdcopyTest, CopiesTheDiskByteForByte) {
  const TestDiskSpec& disk = kDisks[GetParam()];
  const std::string file = Path(disk.name + ".img");
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {Uri(disk.name), file}, &out, kProgramWait), 0) << out;
  const std::string copied = FileBytes(file);
  ASSERT_EQ(copied.size(), disk.size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print up to 20 MiB of binary data.
  EXPECT_TRUE(copied == disks_->image(GetParam()));
}

// The end of Range is exclusive: 0 to 3, the four entries of kDisks. A fifth disk is not copied
// until the 4 is raised.
INSTANTIATE_TEST_SUITE_P(Disks, NbdcopyTest, ::testing::Range<size_t>(0, 4),
                         [](const auto& info) { return kDisks[info.param].name; });

// qemu-img compare exits with 0 for equal images, 1 for different ones and a higher number when it
// could not compare. Expecting exactly 1 below therefore tells a found difference from a failed
// run.
TEST_F(NbdRealClientsTest, QemuImgCompareSeesTheImage) {
  const std::string file = Path("large.img");
  std::string image = disks_->image(kLarge);
  WriteFile(file, image);
  std::string out;
  EXPECT_EQ(RunProgram("qemu-img", {"compare", "-f", "raw", "-F", "raw", file, Uri("large")}, &out,
                       kProgramWait),
            0)
      << out;
  // One byte off near the end: the compare must read that far to see it.
  image[image.size() - 100] ^= 1;
  WriteFile(file, image);
  EXPECT_EQ(RunProgram("qemu-img", {"compare", "-f", "raw", "-F", "raw", file, Uri("large")}, &out,
                       kProgramWait),
            1)
      << out;
}

TEST_F(NbdRealClientsTest, FioRandomReads) {
  const uint64_t reads_before = disks_->provider(kLarge).reads();
  std::string out;
  // fio stops after 8 MiB or 60 seconds, whichever comes first; the 60 seconds lie within
  // kProgramWait, so a slow run ends with a report that can be printed.
  ASSERT_EQ(RunProgram(
                "fio",
                {"--name=randread", "--ioengine=nbd", "--uri=" + Uri("large"), "--rw=randread",
                 "--bs=4k", "--iodepth=16", "--io_size=8m", "--runtime=60", "--output-format=json"},
                &out, kProgramWait),
            0)
      << out;
  EXPECT_NE(out.find("\"io_bytes\" : 8388608"), std::string::npos) << out;
  // 8388608 / 4096 = 2048 requests have to reach the provider. It is a lower bound, so further
  // reads by the client do no harm.
  EXPECT_GE(disks_->provider(kLarge).reads() - reads_before, 8388608u / 4096);
}

}  // namespace
}  // namespace tarnwick::test
