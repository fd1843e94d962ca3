// The host's NBD exports read by NBD clients this project did not write:
// nbdinfo, nbdcopy, qemu-img and fio, each against every disk of two
// applications.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using NbdClientTest = HostWithDisksTest;

TEST_F(NbdClientTest, NbdinfoListsEveryDiskWithItsSize) {
  std::string out;
  ASSERT_EQ(RunProgram("nbdinfo", {"--list", "--json", "nbd://127.0.0.1:" +
                                                          std::to_string(host_.nbd_port())},
                       &out, kToolTimeout),
            0)
      << out;
  const nlohmann::json listing = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(listing.is_object()) << out;
  std::map<std::string, uint64_t> listed;
  for (const nlohmann::json& entry : listing["exports"]) {
    // A missing size becomes 0 and a missing name "?", so either shows up as a mismatch in the
    // comparison below.
    listed[entry.value("export-name", "?")] = entry.value("export-size", uint64_t{0});
    EXPECT_EQ(entry.value("is_read_only", false), true) << entry.dump();
  }
  // Comparing whole maps catches an export too many as well as one that is missing or has the
  // wrong size.
  EXPECT_EQ(listed, ImageSizes()) << out;
}

TEST_F(NbdClientTest, NbdcopyOfEveryExportIsItsImage) {
  for (const auto& [name, size] : ImageSizes()) {
    SCOPED_TRACE(name);
    const std::string copy = OutputPath(name + ".copy");
    std::string out;
    ASSERT_EQ(RunProgram("nbdcopy", {host_.NbdUri(name), copy}, &out, kToolTimeout), 0) << out;
    const std::string bytes = ReadFileBytes(copy);
    EXPECT_EQ(bytes.size(), size);
    // A failure here reports an offset, where comparing the strings themselves would print both
    // images.
    EXPECT_EQ(FirstDifference(bytes, Image(name)), std::string::npos);
  }
}

TEST_F(NbdClientTest, QemuImgFindsEveryExportIdenticalToItsImage) {
  for (const auto& [name, size] : ImageSizes()) {
    SCOPED_TRACE(name);
    std::string out;
    // Exit status 0 means identical content. Both formats are given as raw so that qemu-img does
    // not guess one from the image bytes.
    EXPECT_EQ(RunProgram("qemu-img",
                         {"compare", "-f", "raw", "-F", "raw", host_.NbdUri(name), ImagePath(name)},
                         &out, kToolTimeout),
              0)
        << out;
  }
}

TEST_F(NbdClientTest, FioRandomReadsComplete) {
  constexpr uint64_t kBlockSize = 4096;
  for (const auto& [name, size] : ImageSizes()) {
    SCOPED_TRACE(name);
    // Rounds down to whole 4096-byte blocks so that no read reaches past the end: gamma's 100001
    // bytes give 24 blocks, 98304 bytes.
    const uint64_t span = size / kBlockSize * kBlockSize;
    const std::string report = OutputPath(name + ".fio.json");
    std::string out;
    // The report goes to a file of its own, which keeps the JSON free of other output. --runtime
    // caps the jobs at 5 seconds, well within kToolTimeout.
    ASSERT_EQ(RunProgram("fio",
                         {"--name=randread", "--ioengine=nbd", "--uri=" + host_.NbdUri(name),
                          "--rw=randread", "--bs=" + std::to_string(kBlockSize),
                          "--size=" + std::to_string(span), "--iodepth=8", "--numjobs=2",
                          "--runtime=5", "--output-format=json", "--output=" + report},
                         &out, kToolTimeout),
              0)
        << out << ReadFileBytes(report);
    const nlohmann::json result = nlohmann::json::parse(ReadFileBytes(report), nullptr, false);
    ASSERT_TRUE(result.is_object()) << ReadFileBytes(report);
    // Without group reporting, fio lists the two jobs separately.
    ASSERT_EQ(result["jobs"].size(), 2u);
    for (const nlohmann::json& job : result["jobs"]) {
      EXPECT_EQ(job["error"], 0) << job.dump();
      // Guards against a job that ends without an error but has read nothing.
      EXPECT_GT(job["read"]["io_bytes"].get<uint64_t>(), 0u) << job.dump();
    }
  }
}

// The export URI the host prints is what a user hands to a client: it must
// open that disk, also when the name holds characters a URI gives a meaning
// ('?' a query, '#' a fragment, '%' an escape).
TEST_F(HostProgramTest, EveryPrintedExportUriOpensItsOwnDisk) {
  // An unescaped '?' would cut "pc?x#1" down to "pc", which exists too, and an unescaped "p%41"
  // would be decoded to "pA". The three sizes differ, so opening the wrong disk is noticed.
  StartServer({{"pc", 131072 + 1, 1, 41}, {"pc?x#1", 2 * 131072 + 3, 1, 42}, {"p%41", 5000, 1, 43}});
  WriteIni();
  StartHost({1});
  ASSERT_EQ(host_.disks().size(), 3u);
  for (const HostDiskLine& disk : host_.disks()) {
    SCOPED_TRACE(disk.name + " at " + disk.export_uri);
    const std::string copy = OutputPath("uri.copy");
    std::string out;
    // Uses the URI exactly as the host printed it; NbdUri() would put the name in unescaped.
    ASSERT_EQ(RunProgram("nbdcopy", {disk.export_uri, copy}, &out, kToolTimeout), 0) << out;
    const std::string bytes = ReadFileBytes(copy);
    EXPECT_EQ(bytes.size(), Image(disk.name).size());
    EXPECT_EQ(FirstDifference(bytes, Image(disk.name)), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::test
