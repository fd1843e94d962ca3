// HTTP handlers through IPluginHost slot 7: routing by target, the host's own
// copy of each handler, and lookups racing with registrations.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/plugin_host.h"

namespace tarnwick::host {
namespace {

// A handler that answers with its name, so a test sees which one was found.
HttpHandler NamedHandler(std::string name, std::string* answered) {
  // The name is captured by value and lives as long as the handler does. The result goes through a
  // plain pointer, so the string behind it must outlive each call of the handler or of a copy.
  return [name, answered](IHttpSession*, http_verb, const char*, std::size_t) {
    *answered = name;
    return true;
  };
}

struct RouteCase {
  const char* label;
  std::string target;    // may hold bytes beyond `length`
  std::size_t length;    // characters of the target the lookup may read
  const char* expected;  // handler name, or "" for none
};

// GoogleTest prints parameters through this operator, so a failing row shows its label instead of
// the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.label; }

// Builds the usual row, where the lookup may read the whole target. Rows whose length is shorter
// than the target fill in RouteCase directly.
RouteCase Case(const char* label, const char* target, const char* expected) {
  return {label, target, std::string(target).size(), expected};
}

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, FindsTheHandlerWhoseNameEndsAtSlashQueryOrEnd) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  std::string answered;
  // "Vor" is also the beginning of "VorEzoRoduvad", so a lookup that compared prefixes could pick
  // the wrong one. The three handlers write to the same string, which tells afterwards which of
  // them ran.
  for (const char* name : {"VorEzoRoduvad", "barserver", "Vor"}) {
    ASSERT_EQ(plugin_side->AddHttpHandler(name, NamedHandler(name, &answered), 0), kStatusSuccess);
  }
  const RouteCase& c = GetParam();
  HttpHandler found = host.http_handlers().Find(c.target.data(), c.length);
  // An empty expected name means that the lookup must give an empty handler. The test ends here
  // because there is nothing to call.
  if (c.expected[0] == '\0') {
    EXPECT_FALSE(found);
    return;
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(found(nullptr, http_verb::get, c.target.data(), c.length));
  EXPECT_EQ(answered, c.expected);
}

// A name has to fill the whole piece between the leading slash and the next slash, query mark or
// end. "/VorEzoRoduvadX" cut to 14 characters is the slash and the 13 letters of the name, so it
// matches; "/VorEzoRoduvad" cut to 5 is "/VorE", which is neither "Vor" nor the long name. A "#"
// does not end a name.
INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTest,
    ::testing::Values(Case("NameAlone", "/VorEzoRoduvad", "VorEzoRoduvad"),
                      Case("NameThenPath", "/VorEzoRoduvad/x", "VorEzoRoduvad"),
                      Case("NameThenSlash", "/VorEzoRoduvad/", "VorEzoRoduvad"),
                      Case("NameThenQuery", "/VorEzoRoduvad?a=1/b", "VorEzoRoduvad"),
                      Case("DeeperPath", "/barserver/api/v1?x", "barserver"),
                      Case("ShortNameIsItsOwn", "/Vor/EzoRoduvad", "Vor"),
                      Case("LongerWordIsNotTheName", "/VorEzoRoduvadX", ""),
                      Case("LongerWordThenPath", "/VorEzoRoduvadX/y", ""),
                      Case("PrefixOfAName", "/VorEzo", ""),
                      Case("CaseMatters", "/vorezoroduvad/x", ""),
                      Case("NoLeadingSlash", "VorEzoRoduvad/x", ""),
                      Case("DoubleSlash", "//VorEzoRoduvad", ""), Case("SlashAlone", "/", ""),
                      Case("Empty", "", ""), Case("Fragment", "/VorEzoRoduvad#x", ""),
                      // The lookup reads only `length` characters of the target.
                      RouteCase{"LengthCutsTheTarget", "/VorEzoRoduvadX", 14, "VorEzoRoduvad"},
                      RouteCase{"LengthCutsInsideTheName", "/VorEzoRoduvad", 5, ""}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.label); });

// A lookup ends the name at the first slash or query mark, so a name that contains one could never
// be found. Such names are refused at registration, as are null and empty ones.
TEST(HttpHandlerTest, RefusesNamesThatCannotBeRouted) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  std::string answered;
  HttpHandler handler = NamedHandler("x", &answered);
  // The cast gives the list one element type; a bare nullptr next to string literals would not let
  // the compiler deduce it.
  for (const char* name : {static_cast<const char*>(nullptr), "", "a/b", "a?b", "/a"}) {
    EXPECT_EQ(plugin_side->AddHttpHandler(name, handler, 0), kStatusInvalidParameter)
        << (name != nullptr ? name : "(null)");
  }
  // Here the name is fine and the callable is empty. Together with the names above, no refused
  // call may leave an entry behind.
  EXPECT_EQ(plugin_side->AddHttpHandler("empty", HttpHandler(), 0), kStatusInvalidParameter);
  EXPECT_TRUE(host.http_handlers().Names().empty());
}

// Follows the functor's lifetime through the shared_ptr it captures: each living copy of the
// functor adds one to the use count seen by the weak_ptr.
TEST(HttpHandlerTest, HostKeepsItsOwnCopyOfTheHandler) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  auto token = std::make_shared<int>(41);
  std::weak_ptr<int> watch = token;
  {
    // The first call raises 41 to 42 and returns true; a second call would reach 43 and return
    // false. The verb is checked too, so the call must pass its arguments through unchanged.
    HttpHandler handler = [token](IHttpSession*, http_verb verb, const char*, std::size_t) {
      return ++*token == 42 && verb == http_verb::post;
    };
    // Without this reset the test's own reference would be counted along with the functors, and
    // the counts below would be one too high.
    token.reset();
    ASSERT_EQ(plugin_side->AddHttpHandler("VorEzoRoduvad", handler, 0), kStatusSuccess);
    // The caller's callable dies here, as the plug-in's does after the call.
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.use_count(), 1);  // the host's copy alone holds the functor

  // The array size includes the terminating null, which is not part of the target; hence the
  // sizeof target - 1 in the calls.
  const char target[] = "/VorEzoRoduvad/post_file_data";
  HttpHandler found = host.http_handlers().Find(target, sizeof target - 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(watch.use_count(), 2);  // a lookup hands out a copy of its own
  EXPECT_TRUE(found(nullptr, http_verb::post, target, sizeof target - 1));
  // The copy from the lookup has to go before the replacement. The use count falls from 2 to 1
  // here and to 0 when the host drops its handler; a copy kept here would hold the functor alive
  // past the expired() check.
  found.Reset();

  // A new handler of the same name replaces the old one, which is destroyed.
  std::string answered;
  ASSERT_EQ(plugin_side->AddHttpHandler("VorEzoRoduvad", NamedHandler("new", &answered), 0),
            kStatusSuccess);
  EXPECT_TRUE(watch.expired());
  HttpHandler replacement = host.http_handlers().Find(target, sizeof target - 1);
  ASSERT_TRUE(replacement);
  replacement(nullptr, http_verb::get, target, sizeof target - 1);
  EXPECT_EQ(answered, "new");
}

// Four threads make 5000 lookups each while this thread replaces the handler 500 times. A handler
// that was found must stay callable even if it is replaced between the lookup and the call.
TEST(HttpHandlerTest, LookupsRunWhileHandlersAreReplaced) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  constexpr int kReaders = 4;
  constexpr int kLookups = 5000;
  constexpr int kReplacements = 500;
  // Each handler owns a heap value that its call reads, so the call depends on the functor still
  // being alive. Generations start at 0, so the answer is true whichever one a reader gets.
  auto make = [](int generation) {
    auto value = std::make_shared<int>(generation);
    return HttpHandler(
        [value](IHttpSession*, http_verb, const char*, std::size_t) { return *value >= 0; });
  };
  // The name is registered before the readers start and is replaced but not removed, so an empty
  // lookup result counts as a failure at any moment.
  ASSERT_EQ(plugin_side->AddHttpHandler("VorEzoRoduvad", make(0), 0), kStatusSuccess);

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const char target[] = "/VorEzoRoduvad/get_netbar_addr";
      for (int i = 0; i < kLookups; ++i) {
        HttpHandler found = host.http_handlers().Find(target, sizeof target - 1);
        if (!found || !found(nullptr, http_verb::get, target, sizeof target - 1)) ++failures;
      }
    });
  }
  for (int g = 1; g <= kReplacements; ++g) {
    if (plugin_side->AddHttpHandler("VorEzoRoduvad", make(g), 0) != kStatusSuccess) ++failures;
    // The remainder takes the values 0 to 6, which adds seven names, "other0" to "other6". With
    // "VorEzoRoduvad" that makes the 8 names expected at the end.
    if (plugin_side->AddHttpHandler(("other" + std::to_string(g % 7)).c_str(), make(g), 0) !=
        kStatusSuccess) {
      ++failures;
    }
  }
  // The threads use locals of this function by reference, so they must end before it returns. The
  // failure count is final after the joins.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(host.http_handlers().Names().size(), 8u);
}

}  // namespace
}  // namespace tarnwick::host
