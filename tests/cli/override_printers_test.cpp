/*
 * Checks the text and JSON forms of the port, environment and resource override lists. The tables
 * rest on a helper that fits text to a column's width, which is tested first by itself. Each table
 * is compared as a whole string, blanks at the line ends included, while JSON is mostly parsed
 * first, so that key order and spacing don't matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/fixed_width.h"
#include "cli/printers/override_printers.h"

namespace mirn::cli {
namespace {

struct FitCase {
  const char* name;
  std::string text;
  std::size_t width;
  std::string expected;
};

// Width counts characters as a reader sees them, not bytes or code points. "Cafe" with a combining
// accent is five code points but four characters, so width 5 adds one blank, and width 4 keeps the
// accent with its letter. A family emoji joined from several code points counts as one and is kept
// whole.
TEST(FixedWidth, PadsOrCutsWholeCharacters) {
  const std::vector<FitCase> cases{
      {"shorter is padded", "web", 5, "web  "},
      {"exact stays", "abcde", 5, "abcde"},
      {"longer is cut", "abcdefg", 5, "abcde"},
      {"combining mark counts once", "Cafe\u0301", 5, "Cafe\u0301 "},
      {"cut keeps the mark with its letter", "Cafe\u0301s", 4, "Cafe\u0301"},
      {"emoji with modifier counts once", "\U0001F44D\U0001F3FDab", 2, "\U0001F44D\U0001F3FDa"},
      {"family emoji is never split", "x\U0001F468\u200D\U0001F469\u200D\U0001F467", 2,
       "x\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"empty is padded", "", 3, "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(fitToWidth(c.text, c.width), c.expected) << c.name;
}

// Builds a port without its optional fifth field, which is why no key for it shows up in the JSON
// test.
ResolvedPort port(std::string container, std::int64_t containerPort, std::optional<std::int64_t> host,
                  bool overridden, ExposedPort::TransportProtocol protocol = ExposedPort::TransportProtocol::tcp) {
  return {std::move(container), containerPort, host, protocol, std::nullopt, overridden};
}

// Cells are cut or padded to their column and followed by a blank, so the 26-letter container name
// is cut to 16. A missing host port shows as "-". A row without an override ends in the blanks
// before the empty last column.
TEST(PortTable, FixedColumnsWithAnOverrideMarkOrATrailingBlank) {
  const std::string table = formatPortTable({port("web", 80, 8080, true),
                                             port("a-very-long-container-name", 53, std::nullopt, false,
                                                  ExposedPort::TransportProtocol::udp)},
                                            "site");
  const std::string header = "CONTAINER        CONTAINER PORT  HOST PORT  PROTOCOL   OVERRIDE";
  // The columns start at 0, 17, 33, 44 and 55, and the last heading has 8 letters: 55 + 8 = 63.
  EXPECT_EQ(header.size(), 63u);
  EXPECT_EQ(table, header +
                       "\n"
                       "web              80              8080       tcp        yes\n"
                       "a-very-long-cont 53              -          udp        ");
  // An empty list gives a sentence with the instance's name in place of a bare header.
  EXPECT_EQ(formatPortTable({}, "web"), "No ports configured for \"web\".");
}

// The host port is absent, so its key is left out and not written as null. The key "protocol_"
// keeps its underscore, and an empty list is still an array.
TEST(PortJSON, CodedFormWithoutAbsentKeys) {
  const auto json = nlohmann::json::parse(formatPortJSON({port("web", 80, std::nullopt, false)}));
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"([{"containerName":"web","containerPort":80,"protocol_":"tcp","isOverridden":false}])"));
  EXPECT_EQ(formatPortJSON({}), "[]");
}

// Fields not set here keep their defaults; the JSON test relies on that for isCustom and
// isRemoved.
ResolvedEnvironmentVariable variable(std::string container, std::string name, std::string value, bool overridden) {
  ResolvedEnvironmentVariable entry;
  entry.containerName = std::move(container);
  entry.name = std::move(name);
  entry.value = std::move(value);
  entry.isOverridden = overridden;
  return entry;
}

// A longer value keeps its first 21 characters and gets three dots, 24 in all. The limit counts
// whole characters: 23 letters plus an accented "e" are 24 and stay, 24 letters plus the same "e"
// are 25 and are shortened.
TEST(EnvTable, ValueOfTwentyFiveCharactersOrMoreIsShortened) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(24, 'v'), std::string(24, 'v')},
      {std::string(25, 'v'), std::string(21, 'v') + "..."},
      {std::string(23, 'v') + "e\u0301", std::string(23, 'v') + "e\u0301"},
      {std::string(24, 'v') + "e\u0301", std::string(21, 'v') + "..."},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(shownEnvValue(value), shown) << value;
}

TEST(EnvTable, HeaderAndRowsShareTheirColumns) {
  const std::string header = "CONTAINER        VARIABLE                         VALUE                    OVERRIDE";
  // Columns of 17, 33 and 25 with their blanks, then the 8 letters of the last heading: 83.
  EXPECT_EQ(header.size(), 83u);
  // The second row overfills two columns: the variable's name is cut at 32 characters without a
  // sign, while the value ends in dots.
  EXPECT_EQ(formatEnvTable({variable("web", "TZ", "UTC", true),
                            variable("db", "A_NAME_LONGER_THAN_THIRTY_TWO_CHARS", std::string(25, 'x'), false)},
                           "site"),
            header +
                "\n"
                "web              TZ                               UTC                      yes\n"
                "db               A_NAME_LONGER_THAN_THIRTY_TWO_CH xxxxxxxxxxxxxxxxxxxxx... ");
  EXPECT_EQ(formatEnvTable({}, "web"), "No environment variables configured for \"web\".");
}

TEST(EnvJSON, LeavesOutCategoryFormatAndGroup) {
  auto entry = variable("web", "TZ", "UTC", true);
  // The default is written because it is set. Category and group are set as well, so their absence
  // from the result shows that they are left out on purpose and not for being empty.
  entry.templateDefault = "Europe/Berlin";
  entry.category = EnvironmentVariableCategory{};
  entry.group = "time";
  const auto json = nlohmann::json::parse(formatEnvJSON({entry}));
  EXPECT_EQ(json, nlohmann::json::parse(R"([{"containerName":"web","name":"TZ","value":"UTC",
      "templateDefault":"Europe/Berlin","isOverridden":true,"isCustom":false,"isRemoved":false}])"));
}

// The first number is the limit in force, the second the template's default. The table adds the
// unit to both, while the JSON has bare numbers and names the unit in its keys.
TEST(ResourceTable, FixedColumnsInMegabytes) {
  const std::string header = "CONTAINER        MEMORY LIMIT    DEFAULT LIMIT   OVERRIDE";
  EXPECT_EQ(formatResourceTable({{"web", 1024, 512, true}, {"db", 512, 512, false}}, "site"),
            header +
                "\n"
                "web              1024 MB         512 MB          yes\n"
                "db               512 MB          512 MB          ");
  EXPECT_EQ(formatResourceTable({}, "web"), "No resource limits configured for \"web\".");
  EXPECT_EQ(nlohmann::json::parse(formatResourceJSON({{"web", 1024, 512, true}})),
            nlohmann::json::parse(
                R"([{"containerName":"web","memoryMB":1024,"templateDefaultMemoryMB":512,"isOverridden":true}])"));
}

}  // namespace
}  // namespace mirn::cli
