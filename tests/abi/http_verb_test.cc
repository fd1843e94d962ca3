// http_verb against Boost.Beast's verb, whose order and numbers it follows:
// every value must name the same method in Beast, so that a host built on
// Beast passes its verb with a plain cast.
#include <string>

#include "boost/beast/http/verb.hpp"
#include "gtest/gtest.h"
#include "tarnwick/http_verb.h"

namespace tarnwick {
namespace {

namespace http = boost::beast::http;

// Written as plain numbers, so these two values are fixed here without reference to Beast.
TEST(HttpVerbTest, GetIsTwoAndPostIsFour) {
  EXPECT_EQ(2, static_cast<int>(http_verb::get));
  EXPECT_EQ(4, static_cast<int>(http_verb::post));
}

// One verb with the exact method text that Beast must give for the same number.
struct VerbCase {
  http_verb verb;
  const char* method;
};

// Turns each row of the table below into a test of its own, so a failure names the method.
class HttpVerbTableTest : public testing::TestWithParam<VerbCase> {};

TEST_P(HttpVerbTableTest, SameMethodAsBeast) {
  const VerbCase& c = GetParam();
  // The same cast through int that a host would use, in the other direction; it checks nothing by
  // itself.
  auto beast = static_cast<http::verb>(static_cast<int>(c.verb));
  // From number to text: http_verb::get is 2, and Beast's verb 2 must print as GET.
  EXPECT_EQ(std::string(c.method), std::string(http::to_string(beast)));
  // From text back to number: parsing the method must give the very value that the cast produced.
  EXPECT_EQ(beast, http::string_to_verb(c.method));
}

// A verb without a row here is not compared with Beast, so a new enumerator needs a new row.
INSTANTIATE_TEST_SUITE_P(
    Verbs, HttpVerbTableTest,
    testing::Values(
        VerbCase{http_verb::delete_, "DELETE"}, VerbCase{http_verb::get, "GET"},
        VerbCase{http_verb::head, "HEAD"}, VerbCase{http_verb::post, "POST"},
        VerbCase{http_verb::put, "PUT"}, VerbCase{http_verb::connect, "CONNECT"},
        VerbCase{http_verb::options, "OPTIONS"}, VerbCase{http_verb::trace, "TRACE"},
        VerbCase{http_verb::copy, "COPY"}, VerbCase{http_verb::lock, "LOCK"},
        VerbCase{http_verb::mkcol, "MKCOL"}, VerbCase{http_verb::move, "MOVE"},
        VerbCase{http_verb::propfind, "PROPFIND"}, VerbCase{http_verb::proppatch, "PROPPATCH"},
        VerbCase{http_verb::search, "SEARCH"}, VerbCase{http_verb::unlock, "UNLOCK"},
        VerbCase{http_verb::bind, "BIND"}, VerbCase{http_verb::rebind, "REBIND"},
        VerbCase{http_verb::unbind, "UNBIND"}, VerbCase{http_verb::acl, "ACL"},
        VerbCase{http_verb::report, "REPORT"}, VerbCase{http_verb::mkactivity, "MKACTIVITY"},
        VerbCase{http_verb::checkout, "CHECKOUT"}, VerbCase{http_verb::merge, "MERGE"},
        VerbCase{http_verb::msearch, "M-SEARCH"}, VerbCase{http_verb::notify, "NOTIFY"},
        VerbCase{http_verb::subscribe, "SUBSCRIBE"},
        VerbCase{http_verb::unsubscribe, "UNSUBSCRIBE"}, VerbCase{http_verb::patch, "PATCH"},
        VerbCase{http_verb::purge, "PURGE"}, VerbCase{http_verb::mkcalendar, "MKCALENDAR"},
        VerbCase{http_verb::link, "LINK"}, VerbCase{http_verb::unlink, "UNLINK"}),
    [](const testing::TestParamInfo<VerbCase>& info) {
      // Test names may not contain a hyphen, so M-SEARCH becomes MSEARCH. The names must stay
      // unique after this.
      std::string name;
      for (const char* p = info.param.method; *p != '\0'; ++p) {
        if (*p != '-') name += *p;
      }
      return name;
    });

// Zero stands for no method, so it is compared directly and has no row in the table.
TEST(HttpVerbTest, UnknownIsZeroAsInBeast) {
  EXPECT_EQ(static_cast<int>(http::verb::unknown), static_cast<int>(http_verb::unknown));
  EXPECT_EQ(0, static_cast<int>(http_verb::unknown));
}

}  // namespace
}  // namespace tarnwick
