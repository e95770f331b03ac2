/*
 * Checks the text that the printers build for instances, containers, templates, notices and port
 * warnings, by comparing whole strings. The printers are called directly with sample values and
 * return their text, so no engine or process is involved. Lists come in up to three forms, a
 * table, JSON and a quiet list of ids, and quiet wins when JSON is asked for too. Most of the
 * expected strings have no final newline, so spaces and line ends in them are part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/printers/instance_printers.h"
#include "cli/printers/notice_printers.h"
#include "cli/printers/template_printers.h"
#include "cli/text_table.h"
#include "platform/date_format.h"
#include "sample_instances.h"

namespace mirn::cli {
namespace {

using testing::sampleInstance;

// Longer than the eight characters that the table shows, so the tests can tell a shortened id from
// a full one.
const std::string kLongId = "a1b2c3d4-0000-4000-8000-000000000001";

// A column is as wide as its widest cell, header included, plus four spaces: the ids take 8, so
// NAME starts after 12 characters. CONTAINERS counts running ones against the total, and a
// starting container is not running, hence 1/2. An instance without a web address shows "-".
TEST(InstanceList, TableWidensColumnsToTheirWidestCellAndLeavesTheLastUnpadded) {
  const std::vector<AppInstance> instances{
      sampleInstance(kLongId, "A very long instance name", InstanceState::running,
                     {{"app", ContainerState::running}, {"db", ContainerState::starting}}, "http://localhost:8080/"),
      sampleInstance("short", "web", InstanceState::stopped),
  };
  EXPECT_EQ(formatInstanceTable(instances),
            "ID          NAME                         STATUS     CONTAINERS    WEB URL\n"
            "a1b2c3d4    A very long instance name    running    1/2           http://localhost:8080/\n"
            "short       web                          stopped    0/0           -");
}

TEST(InstanceList, CountsCharactersNotBytesOrCodePoints) {
  // "Cafe" with a combining acute accent: five code points, four characters.
  const std::string name = "Cafe\u0301";
  // The accented name takes six bytes in UTF-8 but fills four columns, the same as NAME. Counting
  // bytes would widen the column to six and push the second column to the right.
  EXPECT_EQ(formatTable({"NAME", "X"}, {{name, "1"}, {"ab", "2"}}), "NAME    X\nCafe\u0301    1\nab      2");
  // One visible character padded to a width of three needs two spaces, although the text has two
  // code points.
  EXPECT_EQ(padRight("e\u0301", 3), "e\u0301  ");
}

// `name` becomes part of the test name, so it may hold only letters and digits and must be unique
// in its table. The two flags are independent, which lets a case set both.
struct ListCase {
  const char* name;
  std::vector<AppInstance> instances;
  bool json;
  bool quiet;
  std::string expected;
};

class InstanceListForms : public ::testing::TestWithParam<ListCase> {};

TEST_P(InstanceListForms, PrintAsAsked) {
  EXPECT_EQ(formatInstanceList(GetParam().instances, GetParam().json, GetParam().quiet), GetParam().expected);
}

// An empty list is a sentence in the table form, "[]" in JSON and nothing at all in quiet form, so
// that scripts never read the sentence as an id. Quiet output has full ids, unlike the table. JSON
// keeps the `webURL` key with null when there is no address.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceListForms,
    ::testing::Values(
        ListCase{"EmptyTable", {}, false, false, "No instances found."},
        ListCase{"EmptyJson", {}, true, false, "[]"},
        ListCase{"EmptyQuiet", {}, true, true, ""},
        ListCase{"QuietWinsOverJsonWithFullIds",
                 {sampleInstance(kLongId, "web"), sampleInstance("b2", "db")},
                 true,
                 true,
                 kLongId + "\nb2"},
        ListCase{"JsonKeysSortedAndWebUrlNull",
                 {sampleInstance("a1", "web", InstanceState::error, {{"app", ContainerState::running}})},
                 true,
                 false,
                 "[\n  {\n    \"autoStart\": false,\n    \"containers\": \"1/1\",\n    \"id\": \"a1\",\n"
                 "    \"name\": \"web\",\n    \"status\": \"error\",\n    \"webURL\": null\n  }\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte \xff can't occur in valid UTF-8, so the name can't be written as JSON. The result is
// then an empty array or object of the right kind and no exception reaches the caller. In a list,
// one such name costs the whole list, not just its own entry.
TEST(JsonOutput, TextThatCannotBeWrittenFallsBack) {
  const auto broken = sampleInstance("a1", "bad \xff name");
  EXPECT_EQ(formatInstanceListJSON({broken}), "[]");
  EXPECT_EQ(formatInstanceJSON(broken), "{}");
  EXPECT_EQ(instanceDetailDictionary(broken, std::nullopt), "{}");
}

TEST(JsonOutput, NonAsciiTextIsWrittenAsIs) {
  EXPECT_NE(formatInstanceJSON(sampleInstance("a1", "Caf\u00e9")).find("\"name\": \"Caf\u00e9\""), std::string::npos);
}

// The flags are ordered `all`, `json`, `quiet` here, while `formatContainerList` takes `all` last.
// All three are bool, so the compiler would not notice a mix-up.
struct ContainerCase {
  const char* name;
  bool all;
  bool json;
  bool quiet;
  std::string expected;
};

// The second instance lists `web` before `db`, which makes the sorting by container name visible
// in the expected output.
class ContainerListForms : public ::testing::TestWithParam<ContainerCase> {
 protected:
  // A stopped instance and one in error; containers are never filtered by
  // their own state.
  const std::vector<AppInstance> instances_{
      sampleInstance("s1", "sleepy", InstanceState::stopped, {{"app", ContainerState::stopped}}),
      sampleInstance("e1", "broken", InstanceState::error,
                     {{"web", ContainerState::waiting}, {"db", ContainerState::stopped}}),
  };
};

TEST_P(ContainerListForms, PrintAsAsked) {
  EXPECT_EQ(formatContainerList(instances_, GetParam().json, GetParam().quiet, GetParam().all), GetParam().expected);
}

// Instances keep the order in which they are given, s1 before e1, and only the containers within
// one are sorted. Without `all`, a stopped instance is dropped, but one in error stays along with
// its stopped container. The table shows states as display text, "Waiting...", where JSON has the
// plain "waiting".
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerListForms,
    ::testing::Values(
        ContainerCase{"StoppedInstancesLeftOut", false, false, false,
                      "INSTANCE    CONTAINER    STATE\nbroken      db           Stopped\nbroken      web          Waiting..."},
        ContainerCase{"AllKeepsStopped", true, false, true, "s1/app\ne1/db\ne1/web"},
        ContainerCase{"QuietWinsOverJson", false, true, true, "e1/db\ne1/web"},
        ContainerCase{"Json", false, true, false,
                      "[\n  {\n    \"container\": \"db\",\n    \"instance\": \"broken\",\n    \"instanceId\": \"e1\",\n"
                      "    \"state\": \"stopped\"\n  },\n  {\n    \"container\": \"web\",\n    \"instance\": \"broken\",\n"
                      "    \"instanceId\": \"e1\",\n    \"state\": \"waiting\"\n  }\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stopped instance is filtered out and the running one has no containers, so no row is left
// even though the input is not empty. Quiet form then prints nothing.
TEST(ContainerList, NothingRunningPrintsTheSentence) {
  const std::vector<AppInstance> instances{sampleInstance("s1", "sleepy", InstanceState::stopped,
                                                          {{"app", ContainerState::stopped}}),
                                           sampleInstance("r1", "empty", InstanceState::running)};
  EXPECT_EQ(formatContainerList(instances, false, false, false), "No running containers.");
  EXPECT_EQ(formatContainerList(instances, false, true, false), "");
}

// The tagline is empty on purpose of the cases below: the instance detail prints it as a blank
// line, while the template detail leaves it out.
AppManifest manifest() {
  AppManifest value;
  value.id = "hello";
  value.name = "Hello";
  value.tagline = "";
  value.category = AppCategory::networking;
  value.version = "1.0";
  return value;
}

// The creation time is formatted by the same function that the printer's output is compared with,
// so the test does not depend on how a date is spelled. In the container table, `database` sets
// the width: 8 characters plus the gap of 4.
TEST(InstanceDetail, WithManifestContainersAndWebAddress) {
  auto instance = sampleInstance("a1", "web", InstanceState::running,
                                 {{"app", ContainerState::running}, {"database", ContainerState::waiting}},
                                 "http://localhost:8080/");
  instance.autoStart = true;
  EXPECT_EQ(formatInstanceDetail(instance, manifest()),
            "web\n"
            "\n"  // the manifest's empty tagline
            "\n"
            "ID:               a1\n"
            "Status:           Running\n"
            "Template:         hello\n"
            "Template Version: 1.0\n"
            "Category:         Networking\n"
            "Created:          " +
                formatMediumDateShortTime(instance.createdAt) +
                "\n"
                "Auto-start:       yes\n"
                "Web URL:          http://localhost:8080/\n"
                "Data Path:        /data/a1\n"
                "\n"
                "Containers:\n"
                "  NAME        STATE\n"
                "  app         Running\n"
                "  database    Waiting...");
}

// Without a manifest the tagline and category lines disappear, but the template id and version
// remain, as they come from the instance. A missing web address drops its whole line here, where
// the list table would show "-". The container section goes too, with its blank line.
TEST(InstanceDetail, WithoutManifestOrWebAddressOrContainers) {
  const auto instance = sampleInstance("a1", "web", InstanceState::stopped);
  EXPECT_EQ(formatInstanceDetail(instance, std::nullopt),
            "web\n\nID:               a1\nStatus:           Stopped\nTemplate:         hello\n"
            "Template Version: 1.0\nCreated:          " +
                formatMediumDateShortTime(instance.createdAt) +
                "\nAuto-start:       no\nData Path:        /data/a1");
}

// `db` has two characters, but the header NAME needs four, so the state starts after 4 + 4 = 8
// characters. The text is added to the failure message because a failed search would not show it.
TEST(InstanceDetail, NameColumnIsAtLeastFourWide) {
  const auto instance = sampleInstance("a1", "web", InstanceState::running, {{"db", ContainerState::running}});
  const auto text = formatInstanceDetail(instance, std::nullopt);
  EXPECT_NE(text.find("\n  NAME    STATE\n  db      Running"), std::string::npos) << text;
}

TEST(InstanceDetail, JsonObject) {
  auto instance = sampleInstance("a1", "web", InstanceState::running,
                                 {{"web", ContainerState::running}, {"db", ContainerState::error}});
  // This many seconds after the epoch is 2025-03-01 09:30:00 UTC. The extra 250 milliseconds show
  // that fractions are dropped from the output.
  instance.createdAt = Date{} + std::chrono::seconds(1740821400) + std::chrono::milliseconds(250);
  instance.dismissedNoticeIds = {"welcome"};
  // Keys are in alphabetical order and the containers are sorted by name, so `db` precedes `web`
  // although it was given second.
  EXPECT_EQ(instanceDetailDictionary(instance, manifest()),
            "{\n  \"autoStart\": false,\n  \"category\": \"Networking\",\n  \"containers\": [\n"
            "    {\n      \"name\": \"db\",\n      \"state\": \"error\"\n    },\n"
            "    {\n      \"name\": \"web\",\n      \"state\": \"running\"\n    }\n  ],\n"
            "  \"createdAt\": \"2025-03-01T09:30:00Z\",\n  \"dataPath\": \"/data/a1\",\n"
            "  \"dismissedNoticeIds\": [\n    \"welcome\"\n  ],\n  \"id\": \"a1\",\n  \"name\": \"web\",\n"
            "  \"status\": \"running\",\n  \"templateId\": \"hello\",\n  \"templateVersion\": \"1.0\",\n"
            "  \"webURL\": null\n}");
  // Without a manifest the `category` key is left out altogether, unlike `webURL`, which stays
  // with null.
  EXPECT_EQ(instanceDetailDictionary(instance, std::nullopt).find("category"), std::string::npos);
}

// No conflicts give an empty string, so a caller can print the result without a check. Otherwise
// the text starts with a blank line and ends with a newline, which sets it apart from what is
// printed around it. The conflicts keep their given order and are not sorted by port.
TEST(PortWarnings, OneLinePerConflictBetweenTheWarningAndTheTip) {
  EXPECT_EQ(formatPortBindWarnings({}), "");
  const std::vector<PortConflict> conflicts{
      {8080, "web", "Address already in use", ExposedPort::TransportProtocol::tcp},
      {53, "dns", "Permission denied", ExposedPort::TransportProtocol::udp},
      {9090, "api", "in use", ExposedPort::TransportProtocol::tcp},
  };
  EXPECT_EQ(formatPortBindWarnings(conflicts),
            "\nWarning: 3 port(s) could not be bound:\n"
            "  Port 8080/tcp (web): Address already in use\n"
            "  Port 53/udp (dns): Permission denied\n"
            "  Port 9090/tcp (api): in use\n"
            "Tip: Use 'mirn catalog install <template> --random-port' to assign free ports.\n");
}

// The same value is printed twice, first bare and then with each optional part filled in. Each
// section brings its own blank line before it, so leaving one out leaves no gap. The link has
// nullopt as its last field and is shown under the name of its type.
TEST(TemplateDetail, EndsAfterTheLabelsWithoutFeaturesLinksOrDescription) {
  auto value = manifest();
  EXPECT_EQ(formatTemplateDetail(value),
            "Hello\n\nID:        hello\nCategory:  Networking\nVersion:   1.0");
  value.tagline = "Says hello";
  value.webPort = 8080;
  value.features = {"Fast"};
  value.links = {AppLink{"https://example.com/docs", LinkType::documentation, std::nullopt}};
  value.description = "A greeting.";
  EXPECT_EQ(formatTemplateDetail(value),
            "Hello\nSays hello\n\nID:        hello\nCategory:  Networking\nVersion:   1.0\nWeb Port:  8080\n\n"
            "Features:\n  - Fast\n\nLinks:\n  - documentation: https://example.com/docs\n\nDescription:\nA greeting.");
}

// An empty tagline still leaves the gap after the category, since only the last column goes
// without padding. With both flags set, the ids alone are printed.
TEST(TemplateList, TableQuietAndEmpty) {
  auto second = manifest();
  second.id = "wiki";
  second.name = "Wiki";
  second.tagline = "Notes";
  EXPECT_EQ(formatTemplateList({manifest(), second}, false, false),
            "ID       NAME     CATEGORY      TAGLINE\nhello    Hello    Networking    \nwiki     Wiki     Networking    Notes");
  EXPECT_EQ(formatTemplateList({manifest(), second}, true, true), "hello\nwiki");
  EXPECT_EQ(formatTemplateList({}, false, false), "No templates found.");
}

// Gives every notice one text and one field element, so that both kinds are covered in the plain
// and the JSON form.
AppNotice notice(std::string id, std::string title, AppNotice::NoticeStyle style) {
  return AppNotice{std::move(id), std::move(title),
                   {NoticeElement{NoticeElement::Text{"Log in first."}},
                    NoticeElement{NoticeElement::Field{"Password", "s3cret"}}},
                   style};
}

// A notice counts as dismissed when its id is in the second argument. It is still listed, with a
// mark after the title. A blank line separates two notices but does not follow the last one.
TEST(NoticeList, MarksDismissedNoticesAndLeavesNoTrailingBlank) {
  const std::vector<AppNotice> notices{notice("login", "First login", AppNotice::NoticeStyle::info),
                                       notice("backup", "Back up", AppNotice::NoticeStyle::warning)};
  EXPECT_EQ(formatNoticeList(notices, {"backup"}, "web"),
            "[info] First login\n  ID: login\n  Log in first.\n  Password: s3cret\n\n"
            "[warning] Back up (dismissed)\n  ID: backup\n  Log in first.\n  Password: s3cret");
  EXPECT_EQ(formatNoticeList({}, {}, "web"), "No notices for \"web\".");
  EXPECT_EQ(formatNoticeListJSON({}, {}), "[]");
}

// Each element has a `type` that tells a reader which other keys to expect: `content` for text,
// `label` and `value` for a field. Dismissal is a boolean here and leaves the title unmarked.
TEST(NoticeList, Json) {
  EXPECT_EQ(formatNoticeListJSON({notice("login", "First login", AppNotice::NoticeStyle::info)}, {"login"}),
            "[\n  {\n    \"dismissed\": true,\n    \"elements\": [\n      {\n        \"content\": \"Log in first.\",\n"
            "        \"type\": \"text\"\n      },\n      {\n        \"label\": \"Password\",\n        \"type\": \"field\",\n"
            "        \"value\": \"s3cret\"\n      }\n    ],\n    \"id\": \"login\",\n    \"style\": \"info\",\n"
            "    \"title\": \"First login\"\n  }\n]");
}

}  // namespace
}  // namespace mirn::cli
