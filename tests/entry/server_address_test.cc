/*
 * Checks how a configured server address text becomes an endpoint and what is logged when it
 * can't. One table of texts goes through ParseServerAddress, and fault, endpoint and parse error
 * are compared with the row. A second table passes the parse result on to ReportServerAddress with
 * a log writer on a scratch directory, then compares the returned status and the file's entries.
 * The expected address errors come from Boost.Asio's own parser at run time, so no error number or
 * wording is fixed here.
 */
#include "entry/server_address.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/scratch_dir.h"
#include "log/log_level.h"
#include "log/messages.h"

namespace tarnwick::entry {
namespace {

using Fault = ServerAddressFault;

// A row that expects a fault leaves out address and port, since the test reads them only for
// kNone.
struct AddressCase {
  const char* name;
  const char* text;
  Fault fault;
  const char* address = "";  // when fault is kNone
  uint16_t port = 0;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.text; }

class ServerAddressParseTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressParseTest, ParsesAsConfigured) {
  const AddressCase& c = GetParam();
  ServerAddress result = ParseServerAddress(c.text);
  EXPECT_EQ(result.fault, c.fault);
  EXPECT_EQ(result.ok(), c.fault == Fault::kNone);
  // The endpoint is compared only after success, so its content after a fault is left open.
  if (c.fault == Fault::kNone) {
    EXPECT_EQ(result.endpoint.address(), boost::asio::ip::make_address(c.address));
    EXPECT_EQ(result.endpoint.port(), c.port);
  }
  EXPECT_EQ(static_cast<bool>(result.parse_error), c.fault == Fault::kNotNumeric);
}

// The large ports catch a value narrowed before the range check: 65616 is 65536 + 80, 4294967377
// is 2^32 + 81, and 18446744073709551696 is 2^64 + 80, so each would pass as a small port if it
// wrapped. Minus signs fail as well, because strtoul turns -8000 into a huge unsigned value and -0
// into 0. "0x50" read in base 10 stops at the x and gives 0.
const AddressCase kAddressCases[] = {
    {"Plain", "10.1.2.3:8000", Fault::kNone, "10.1.2.3", 8000},
    {"Loopback", "127.0.0.1:48715", Fault::kNone, "127.0.0.1", 48715},

    // Pieces: runs of colons separate, empty pieces go.
    {"OnePiece", "10.1.2.3", Fault::kMalformed},
    {"ThreePieces", "10.1.2.3:80:90", Fault::kMalformed},
    {"ColonRun", "10.1.2.3::8000", Fault::kNone, "10.1.2.3", 8000},
    {"LongColonRun", "10.1.2.3:::::8000", Fault::kNone, "10.1.2.3", 8000},
    {"LeadingColon", ":10.1.2.3:8000", Fault::kNone, "10.1.2.3", 8000},
    {"TrailingColon", "10.1.2.3:8000:", Fault::kNone, "10.1.2.3", 8000},
    {"Empty", "", Fault::kMalformed},
    {"OnlyColons", ":::", Fault::kMalformed},
    {"PortOnly", ":8000", Fault::kMalformed},
    {"AddressOnly", "10.1.2.3:", Fault::kMalformed},
    {"Ipv6Literal", "[::1]:8000", Fault::kMalformed},

    // The port: 1 to 65520, read as strtoul reads it.
    {"PortZero", "10.1.2.3:0", Fault::kMalformed},
    {"PortOne", "10.1.2.3:1", Fault::kNone, "10.1.2.3", 1},
    {"PortTop", "10.1.2.3:65520", Fault::kNone, "10.1.2.3", 65520},
    {"PortAboveTop", "10.1.2.3:65521", Fault::kMalformed},
    {"Port65535", "10.1.2.3:65535", Fault::kMalformed},
    {"PortWrapsTo80In16Bits", "10.1.2.3:65616", Fault::kMalformed},
    {"PortOverflows32Bits", "10.1.2.3:4294967377", Fault::kMalformed},
    {"PortOverflows64Bits", "10.1.2.3:18446744073709551696", Fault::kMalformed},
    {"PortTrailingText", "10.1.2.3:8000abc", Fault::kNone, "10.1.2.3", 8000},
    {"PortLeadingBlanks", "10.1.2.3: \t8000", Fault::kNone, "10.1.2.3", 8000},
    {"PortLeadingZeros", "10.1.2.3:008000", Fault::kNone, "10.1.2.3", 8000},
    {"PortPlus", "10.1.2.3:+8000", Fault::kNone, "10.1.2.3", 8000},
    {"PortMinus", "10.1.2.3:-8000", Fault::kMalformed},
    {"PortMinusZero", "10.1.2.3:-0", Fault::kMalformed},
    {"PortNotANumber", "10.1.2.3:http", Fault::kMalformed},
    {"PortHexIsDecimalZero", "10.1.2.3:0x50", Fault::kMalformed},
    {"PortCheckedBeforeAddress", "server:0", Fault::kMalformed},

    // The address: numeric only, never resolved.
    {"HostName", "server:8000", Fault::kNotNumeric},
    {"Localhost", "localhost:8000", Fault::kNotNumeric},
    {"OctetTooLarge", "256.1.2.3:8000", Fault::kNotNumeric},
    {"FiveOctets", "10.1.2.3.4:8000", Fault::kNotNumeric},
    {"Broadcast", "255.255.255.255:8000", Fault::kNone, "255.255.255.255", 8000},
    {"AnyAddress", "0.0.0.0:8000", Fault::kNone, "0.0.0.0", 8000},
};

// The row names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Texts, ServerAddressParseTest, testing::ValuesIn(kAddressCases),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                           return std::string(info.param.name);
                         });

// The table's tests register under "Texts/ServerAddressParseTest", so this plain test doesn't
// clash with their fixture.
TEST(ServerAddressParseTest, NotNumericCarriesTheParsersError) {
  boost::system::error_code expected;
  (void)boost::asio::ip::make_address("server", expected);
  // If both codes were clear, the comparison below would pass without proving anything.
  ASSERT_TRUE(expected);

  ServerAddress result = ParseServerAddress("server:8000");
  EXPECT_EQ(result.parse_error, expected);
}

// What the caller logs and returns for each outcome.
struct ReportCase {
  const char* name;
  const char* text;
  Status status;
  bool long_message;  // else the short one, when status is not 0
};

std::ostream& operator<<(std::ostream& os, const ReportCase& c) { return os << c.text; }

class ServerAddressReportTest : public testing::TestWithParam<ReportCase> {};

// Parsing and reporting run together here, so a row fails if either one changes its outcome.
TEST_P(ServerAddressReportTest, LogsTheRightMessage) {
  const ReportCase& c = GetParam();
  testing_support::LogCapture capture;
  // A log that failed to open reads back as empty, which would let the success rows pass for the
  // wrong reason.
  ASSERT_EQ(capture.open_status(), 0);

  EXPECT_EQ(ReportServerAddress(ParseServerAddress(c.text), capture.logger()), c.status);

  // Stays empty for a successful parse, so any line logged on success fails the test.
  std::vector<std::string> expected;
  const std::string error_tag = log::LevelTag(log::kLevelError);
  if (c.status != kStatusSuccess && !c.long_message) {
    expected.push_back(error_tag + log::msg::kInitBadServerAddress);
  } else if (c.status != kStatusSuccess) {
    const std::string text = c.text;
    // Repeats the address parse on the text before the first colon, "server" for "server:8000". A
    // row with a long message therefore needs a text that doesn't begin with a colon.
    boost::system::error_code error;
    (void)boost::asio::ip::make_address(text.substr(0, text.find(':')), error);
    ASSERT_NE(error.value(), 0);
    char message[512];
    std::snprintf(message, sizeof(message), log::msg::kInitServerAddressNotNumeric,
                  static_cast<unsigned>(error.value()), error.message().c_str());
    expected.push_back(error_tag + message);
  }
  // Compares the whole list, so an extra line fails as well as a wrong one.
  EXPECT_EQ(capture.Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ServerAddressReportTest,
    testing::Values(ReportCase{"Starts", "10.1.2.3:8000", kStatusSuccess, false},
                    ReportCase{"ColonRunStarts", "10.1.2.3::8000", kStatusSuccess, false},
                    ReportCase{"OnePiece", "10.1.2.3", kStatusInvalidParameter, false},
                    ReportCase{"PortZero", "10.1.2.3:0", kStatusInvalidParameter, false},
                    ReportCase{"PortAboveTop", "10.1.2.3:65521", kStatusInvalidParameter, false},
                    ReportCase{"ThreePieces", "10.1.2.3:80:90", kStatusInvalidParameter, false},
                    ReportCase{"Empty", "", kStatusInvalidParameter, false},
                    ReportCase{"HostName", "server:8000", kStatusInvalidParameter, true},
                    ReportCase{"OctetTooLarge", "256.1.2.3:8000", kStatusInvalidParameter, true}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::entry
