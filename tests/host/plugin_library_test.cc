// The loader: the test plug-in is copied into a PC directory under the
// plug-in's file name, loaded from there and started; everything it
// registers is then used through the host, as the host program will.
#include "host/plugin_library.h"

#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "host/callback_buffers.h"
#include "host/pc_directory.h"
#include "host/plugin_host.h"
#include "host/probe_plugin.h"
#include "host/recording_session.h"
#include "platform/profile.h"

namespace tarnwick::host {
namespace {

using test::BesideExecutable;
using test::kProbeName;
using test::PcDirectory;
using test::ProbeReport;

// Asks the test plug-in for its report through its plug-in callback.
Status Report(PluginHost& host, ProbeReport* report) {
  // The buffers own the memory that the output points to and end with this function, so the report
  // is copied out before the return.
  CallbackBuffers buffers;
  PluginCallbackParam param = {};
  param.command = test::kProbeCommandReport;
  Status status = host.CallPluginCallback(kProbeName, &param, &buffers);
  if (status != kStatusSuccess) return status;
  // The copy below reads sizeof *report bytes, so the length must match exactly. A plug-in built
  // with another layout of the report ends here with its own status instead of filling the report
  // wrongly.
  if (param.output_length != sizeof *report || param.output == nullptr) return kHresultUnexpected;
  std::memcpy(report, param.output, sizeof *report);
  return status;
}

class PluginLibraryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs without its directory.
  void SetUp() override { ASSERT_TRUE(pc_.ok()) << pc_.error(); }

  void InstallProbe() {
    ASSERT_TRUE(pc_.InstallPlugin(BesideExecutable(TEST_PLUGIN_FILE_NAME))) << pc_.error();
  }

  // Members are destroyed in reverse order: the library object first, then the host, and last the
  // directory the library was loaded from.
  PcDirectory pc_;
  PluginHost host_{0xA1B2C3D4E5F60718ull};
  PluginLibrary library_;
};

// Goes through the plug-in's whole start and then uses each thing it registered. The live_handlers
// count in the report shows how many copies of the HTTP functor exist, which tells whether copies
// made on the host's side are also released.
TEST_F(PluginLibraryTest, StartsThePluginFoundInTheDirectory) {
  InstallProbe();
  PluginInitParam param = {};
  // The value has to come back in the report below, which shows that the start-up record reached
  // the plug-in.
  param.host_value = 0xBEEF;
  ASSERT_EQ(library_.Load(pc_.path(), &host_, param), kStatusSuccess) << library_.message();
  EXPECT_TRUE(library_.entered());
  EXPECT_EQ(library_.path(), pc_.File(kPluginFileName));

  // Slot 0: the plug-in's object, id and value.
  ASSERT_NE(host_.plugin(), nullptr);
  EXPECT_EQ(host_.plugin_id(), kPluginId);
  EXPECT_EQ(host_.registration_value(), kPluginRegistrationValue);

  // Slot 10 and 18, and the start-up record: the callback reports what the
  // plug-in saw at start.
  ProbeReport report = {};
  ASSERT_EQ(Report(host_, &report), kStatusSuccess);
  EXPECT_EQ(report.session_value, 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(report.host_value, 0xBEEF);
  // The plug-in's own callable died after slot 7; the host's copy, made and
  // kept by the plug-in's code, is the one functor left.
  EXPECT_EQ(report.live_handlers, 1u);

  // The registered IPlugin is the plug-in's object.
  host_.plugin()->Notify(kNotifyStopNetwork + 5);
  // The report is a copy made at the time of the call, so it is fetched again after each step that
  // should change it.
  ASSERT_EQ(Report(host_, &report), kStatusSuccess);
  EXPECT_EQ(report.notify_count, 1u);
  EXPECT_EQ(report.last_notify, 5u);

  // Slot 7: the handler answers its targets.
  const char target[] = "/probe/get?x=1";
  // The name ends at the second slash, so "probe" is looked up, while the handler itself receives
  // the target with its path and query.
  HttpHandler handler = host_.http_handlers().Find(target, sizeof target - 1);
  ASSERT_TRUE(handler);
  test::RecordingSession session;
  EXPECT_TRUE(handler(&session, http_verb::post, target, sizeof target - 1));
  EXPECT_EQ(session.responses, 1);
  EXPECT_EQ(session.status, test::kProbeHttpStatus);
  EXPECT_EQ(session.type, "text/plain");
  EXPECT_EQ(session.body, "4 /probe/get?x=1");
  ASSERT_EQ(Report(host_, &report), kStatusSuccess);
  EXPECT_EQ(report.live_handlers, 2u);  // the lookup's copy
  // Releasing the copy from the lookup must run the functor's destructor, which takes the count
  // from 2 back to 1.
  handler.Reset();
  ASSERT_EQ(Report(host_, &report), kStatusSuccess);
  EXPECT_EQ(report.live_handlers, 1u);

  // Second Load on the same object is refused.
  EXPECT_EQ(library_.Load(pc_.path(), &host_, param), kStatusInvalidParameter);
}

// One record is used for five calls in a row, with one condition changed at a time: no buffers,
// refusing buffers, an output that is too small, one that fits, and an unknown command.
TEST_F(PluginLibraryTest, OutputRulesOfThePluginCallbackHoldAcrossTheLibrary) {
  InstallProbe();
  ASSERT_EQ(library_.Load(pc_.path(), &host_, PluginInitParam{}), kStatusSuccess);

  PluginCallbackParam param = {};
  param.command = test::kProbeCommandReport;
  EXPECT_EQ(host_.CallPluginCallback(kProbeName, &param, nullptr), kHresultInvalidArgument);
  CallbackBuffers refusing;
  refusing.RefuseAll();
  EXPECT_EQ(host_.CallPluginCallback(kProbeName, &param, &refusing), kHresultOutOfMemory);
  // With an output already given, the plug-in has to use that memory. Eight bytes are too few for
  // the report, and the status says so instead of asking for an allocator.
  char small[8];
  param.output = small;
  param.output_capacity = sizeof small;
  EXPECT_EQ(host_.CallPluginCallback(kProbeName, &param, nullptr), kHresultInsufficientBuffer);
  // An output of the right size makes the call succeed although no buffers are passed.
  ProbeReport preset = {};
  param.output = &preset;
  param.output_capacity = sizeof preset;
  EXPECT_EQ(host_.CallPluginCallback(kProbeName, &param, nullptr), kStatusSuccess);
  EXPECT_EQ(param.output_length, sizeof preset);
  // The output still fits the report, so the refusal comes from the command alone.
  param.command = 2;
  EXPECT_EQ(host_.CallPluginCallback(kProbeName, &param, nullptr), kHresultUnsupportedCommand);
}

TEST_F(PluginLibraryTest, RefusedRegistrationComesBackAndTheCallbackIsWithdrawn) {
  InstallProbe();
  // Set before Load, because the plug-in registers itself while Load is running.
  host_.set_register_status(kStatusInsufficientResources);
  EXPECT_EQ(library_.Load(pc_.path(), &host_, PluginInitParam{}), kStatusInsufficientResources);
  // entered() tells whether the entry point was called and not whether it succeeded, so it is true
  // here although Load failed.
  EXPECT_TRUE(library_.entered());
  EXPECT_EQ(host_.plugin(), nullptr);
  EXPECT_TRUE(host_.plugin_callbacks().Names().empty());
  ProbeReport report;
  // The report is left without a value, since the status comes back before anything is copied into
  // it.
  EXPECT_EQ(Report(host_, &report), kStatusObjectNameNotFound);
}

TEST_F(PluginLibraryTest, DeclineFlagIsPassedToThePlugin) {
  InstallProbe();
  PluginInitParam param = {};
  // The plug-in itself refuses to start here, after its entry point was called. The host must then
  // hold no object, no handler and no callback.
  param.flags = kInitFlagDecline;
  EXPECT_EQ(library_.Load(pc_.path(), &host_, param), kStatusPluginDeclined);
  EXPECT_TRUE(library_.entered());
  EXPECT_EQ(host_.plugin(), nullptr);
  EXPECT_TRUE(host_.http_handlers().Names().empty());
  EXPECT_TRUE(host_.plugin_callbacks().Names().empty());
}

// The directory exists but is empty. The failure comes from the system's loader, so the status is
// its error number in status form, and the message must not be empty.
TEST_F(PluginLibraryTest, MissingLibraryIsModuleNotFound) {
  EXPECT_EQ(library_.Load(pc_.path(), &host_, PluginInitParam{}),
            platform::StatusFromSystemError(platform::kErrorModNotFound));
  EXPECT_FALSE(library_.entered());
  EXPECT_FALSE(library_.message().empty());
}

// The library loads, but the lookup of the entry point fails. The message has to name the function
// that is missing.
TEST_F(PluginLibraryTest, LibraryWithoutTheEntryPointIsProcedureNotFound) {
  ASSERT_TRUE(pc_.InstallPlugin(BesideExecutable(NO_ENTRY_FILE_NAME))) << pc_.error();
  EXPECT_EQ(library_.Load(pc_.path(), &host_, PluginInitParam{}),
            platform::StatusFromSystemError(platform::kErrorProcNotFound));
  EXPECT_FALSE(library_.entered());
  EXPECT_NE(library_.message().find("TarnwickInit"), std::string::npos) << library_.message();
}

TEST_F(PluginLibraryTest, FileThatIsNoLibraryIsRefusedBeforeAnyCall) {
  {
    // The stream lives in its own block, so the file is written and closed before Load opens it.
    std::ofstream out(pc_.File(kPluginFileName), std::ios::binary);
    out << "MZ this is not a library";
  }
  Status status = library_.Load(pc_.path(), &host_, PluginInitParam{});
  EXPECT_TRUE(IsFailure(status));
  // Systems give different error numbers for such a file, so only the upper half is compared.
  // 0x8007 marks a system error number wrapped as a status: on Windows, error 193 would give
  // 0x800700C1.
  EXPECT_EQ(static_cast<uint32_t>(status) & 0xFFFF0000u, 0x80070000u);
  EXPECT_FALSE(library_.entered());
  EXPECT_FALSE(library_.message().empty());
}

// An empty directory name and a null host are refused before the plug-in's code is entered.
TEST_F(PluginLibraryTest, BadArgumentsAreRefused) {
  EXPECT_EQ(library_.Load("", &host_, PluginInitParam{}), kStatusInvalidParameter);
  EXPECT_EQ(library_.Load(pc_.path(), nullptr, PluginInitParam{}), kStatusInvalidParameter);
  EXPECT_FALSE(library_.entered());
}

// The PC directory's Tarnwick.ini reads back through the profile reader the
// plug-in uses.
TEST(PcDirectoryTest, WritesTarnwickIniAndCleansUp) {
  // Kept outside the block, because the last check needs the path after the directory object is
  // gone.
  std::string path;
  {
    PcDirectory pc;
    ASSERT_TRUE(pc.ok()) << pc.error();
    path = pc.path();
    ASSERT_TRUE(
        pc.WriteIni({{"local", {{"netbar", "7"}}},
                     {"PluginChannel", {{"SrvAddr", "127.0.0.1:9000"}, {"ThreadNum", "3"}}}}))
        << pc.error();
    std::string ini = pc.File(test::kIniFileName);
    // The default passed here is 0, so a missing section or key would give 0 and not the expected
    // 7.
    EXPECT_EQ(platform::ReadProfileInt("local", "netbar", 0, ini.c_str()), 7u);
    EXPECT_EQ(platform::ReadProfileInt("PluginChannel", "ThreadNum", 0, ini.c_str()), 3u);
    EXPECT_EQ(platform::ReadProfileString("PluginChannel", "SrvAddr", "", 1024, ini.c_str()),
              "127.0.0.1:9000");
    // Made while the first directory still exists, so the two must have different names.
    PcDirectory other;
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.path(), path);
  }
  // Opening the file has to fail, since the destructor removed the directory together with its
  // contents.
  EXPECT_FALSE(std::ifstream(path + "/" + test::kIniFileName).good());
}

}  // namespace
}  // namespace tarnwick::host
