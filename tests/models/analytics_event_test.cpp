/*
 * Checks how analytics events turn into a name and a map of typed parameters, and how those values
 * become JSON. Each event is built from one of the nested structs of AnalyticsEvent, then its name
 * and parameters are compared with literal expectations. Further tests cover the length limit on
 * error texts and the optional context fields of an error.
 */
#include "models/analytics_event.h"

#include <gtest/gtest.h>

#include "platform/unicode.h"

namespace mirn {
namespace {

using Event = AnalyticsEvent;

AnalyticsValue text(std::string value) { return AnalyticsValue{std::move(value)}; }

// Repeats whole pieces, so a piece made of several code points is never split; zero or fewer times
// gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += piece;
  return result;
}

TEST(AnalyticsEvent, NamesAndParameters) {
  struct Case {
    Event event;
    std::string name;
    std::map<std::string, AnalyticsValue> parameters;
  };
  // The type of each expected value counts as well as its number: counts are std::int64_t, while
  // the duration given as 12 is expected as the double 12.0.
  const Case cases[] = {
      {{Event::AppTerminated{3}}, "app_terminated", {{"running_instance_count", {std::int64_t{3}}}}},
      {{Event::SearchPerformed{"db"}}, "search_performed", {{"search_query", text("db")}}},
      {{Event::TabSelected{"Store"}}, "tab_selected", {{"tab_name", text("Store")}}},
      {{Event::InstallCompleted{"t", "T", 12}},
       "install_completed",
       {{"template_id", text("t")}, {"template_name", text("T")}, {"duration_seconds", {12.0}}}},
      {{Event::InstanceRemoved{"i", "t", true}},
       "instance_removed",
       {{"instance_id", text("i")}, {"template_id", text("t")}, {"data_removed", {true}}}},
      {{Event::WebUIOpened{"i", "t"}}, "web_ui_opened", {{"instance_id", text("i")}, {"template_id", text("t")}}},
      {{Event::AutoRestartCompleted{2, 1}},
       "auto_restart_completed",
       {{"success_count", {std::int64_t{2}}}, {"failure_count", {std::int64_t{1}}}}},
      {{Event::AppLaunched{}}, "app_launched", {}},
      {{Event::StoreViewed{}}, "store_viewed", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name(), c.name);
    EXPECT_EQ(c.event.parameters(), c.parameters) << c.name;
  }
}

TEST(AnalyticsEvent, ErrorTextsAreCutToOneHundredCharacters) {
  const std::string flag = "\U0001F1E9\U0001F1EA";  // one character of two code points
  const std::string accented = "e\u0301";          // one character: letter and combining mark
  struct Case {
    std::string error;
    std::string expected;
  };
  // The limit counts characters as a reader sees them, not bytes or code points. 99 letters plus
  // the flag are 100 characters but 101 code points and 107 bytes, so the flag stays whole and
  // only "tail" goes. Likewise 100 accented letters are kept although they take 200 code points.
  const Case cases[] = {
      {repeated("a", 250), repeated("a", 100)},
      {repeated("a", 40), repeated("a", 40)},
      {repeated("a", 99) + flag + "tail", repeated("a", 99) + flag},
      {repeated(accented, 101), repeated(accented, 100)},
  };
  for (const auto& c : cases) {
    const auto parameters = Event{Event::InstallFailed{"t", "T", c.error}}.parameters();
    EXPECT_EQ(parameters.at("error_message"), text(c.expected));
  }
}

TEST(AnalyticsEvent, ErrorContextFieldsThatArePresentAddParameters) {
  struct Case {
    ErrorContext context;
    std::size_t count;
  };
  // Two parameters are there without any context, and each field that is set adds one, so four
  // fields make 6. An empty screen is still a set field and makes 3.
  const Case cases[] = {
      {{}, 2},
      {{"s", "a", "t", "i"}, 6},
      {{.screen = ""}, 3},
  };
  for (const auto& c : cases) {
    const auto parameters = Event{Event::ErrorOccurred{{"io", "failed", c.context}}}.parameters();
    EXPECT_EQ(parameters.size(), c.count);
    EXPECT_EQ(parameters.at("error_type"), text("io"));
  }
  const auto withScreen = Event{Event::ErrorOccurred{{"io", "failed", {.screen = ""}}}}.parameters();
  EXPECT_EQ(withScreen.at("screen"), text(""));
}

TEST(AnalyticsValue, JsonValuesKeepTheirKind) {
  // A whole-numbered double must keep its fraction in the text, or a reader would take it for an
  // integer.
  EXPECT_EQ(writeJson(AnalyticsValue{12.0}.jsonValue()), "12.0");
  EXPECT_TRUE(AnalyticsValue{12.0}.jsonValue().is_number_float());
  EXPECT_EQ(AnalyticsValue{std::int64_t{12}}.jsonValue(), Json(12));
  EXPECT_EQ(AnalyticsValue{true}.jsonValue(), Json(true));
  EXPECT_EQ(text("x").jsonValue(), Json("x"));
  EXPECT_NE(AnalyticsValue{12.0}, AnalyticsValue{std::int64_t{12}});
}

}  // namespace
}  // namespace mirn
