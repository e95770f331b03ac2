/*
 * Tests, without a process or an engine, the functions that turn the port and variable arguments
 * of an install into values. Compose documents are decoded from YAML into constants that tables of
 * cases share. Accepted input is compared as whole maps, refused input by the exact text of the
 * UsageError. Prompts go to a string stream and answers come from a callback, so a test controls
 * both sides of the dialogue.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/install_ports.h"
#include "cli/commands/install_variables.h"
#include "compose/mirn_compose.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn::cli {
namespace {

// The constants below call this during static initialization, where an escaping exception would
// terminate the program, so their YAML must decode.
MirnCompose document(const std::string& yaml) { return decodeYaml<MirnCompose>(yaml, DateStrategy::yamlTimestamp); }

// Neither port names a protocol, so both count as tcp. No variables are declared, which the last
// case of the variable table relies on.
const MirnCompose kWebApp = document(
    "services:\n"
    "  web:\n    image: web\n    ports: [\"8080:80\", \"8443:443\"]\n");

// Port 80 in two services, and 53 for tcp and for udp.
const MirnCompose kShared = document(
    "services:\n"
    "  web:\n    image: web\n    ports: [\"8080:80\", \"53:53/udp\", \"5353:53\"]\n"
    "  admin:\n    image: admin\n    ports: [\"9000:80\", \"9100\"]\n");

struct OverrideCase {
  const char* name;
  // Points at one of the constants above, which outlive the table.
  const MirnCompose* compose;
  std::vector<std::string> texts;
  PortOverrides expected;
};

TEST(PortOverrides, EveryMatchingPortOfEveryServiceTakesTheHostPort) {
  // Keys have the form service/containerPort/protocol. "80:9090" therefore gives web/80/tcp the
  // host port 9090, whatever host port the document declares. One text can fill several keys: with
  // kShared, "80:7000" sets both admin/80/tcp and web/80/tcp. Empty pieces vanish when the text is
  // split, so ":80:9090:" still leaves exactly two numbers.
  const std::vector<OverrideCase> cases{
      {"none", &kWebApp, {}, {}},
      {"one", &kWebApp, {"80:9090"}, {{"web/80/tcp", 9090}}},
      {"two texts", &kWebApp, {"80:9090", "443:9443"}, {{"web/80/tcp", 9090}, {"web/443/tcp", 9443}}},
      {"later wins", &kWebApp, {"80:9090", "80:9191"}, {{"web/80/tcp", 9191}}},
      {"empty pieces dropped", &kWebApp, {"80::9090", ":80:9090:"}, {{"web/80/tcp", 9090}}},
      {"signed numbers", &kWebApp, {"+80:+9090"}, {{"web/80/tcp", 9090}}},
      {"edges of the range", &kWebApp, {"80:1", "443:65535"}, {{"web/80/tcp", 1}, {"web/443/tcp", 65535}}},
      {"two services", &kShared, {"80:7000"}, {{"admin/80/tcp", 7000}, {"web/80/tcp", 7000}}},
      {"tcp and udp", &kShared, {"53:5300"}, {{"web/53/tcp", 5300}, {"web/53/udp", 5300}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortOverrides(c.texts, *c.compose), c.expected) << c.name;
}

struct RefusalCase {
  std::string text;
  std::string message;
};

TEST(PortOverrides, RefusesWithTheTextAsTyped) {
  const auto invalid = [](const std::string& text) {
    return "Invalid port format '" + text + "'. Expected containerPort:hostPort (e.g. 80:9090).";
  };
  // The format is checked before the range. 2147483648 does not fit a signed 32-bit integer and
  // counts as malformed, while 2147483647 parses and then fails the limit of 65535. Port 8080 is
  // refused because kWebApp has it only on the host side; its container ports are 80 and 443.
  const std::vector<RefusalCase> cases{
      {"80", invalid("80")},
      {"80:9090:1", invalid("80:9090:1")},
      {"web:9090", invalid("web:9090")},
      {"80:x", invalid("80:x")},
      {"", invalid("")},
      {"80:99999999999", invalid("80:99999999999")},
      {"80:2147483648", invalid("80:2147483648")},
      {"80:2147483647", "Host port 2147483647 out of range (1-65535)."},
      {"80:0", "Host port 0 out of range (1-65535)."},
      {"80:70000", "Host port 70000 out of range (1-65535)."},
      {"80:-1", "Host port -1 out of range (1-65535)."},
      {"8080:9090", "No container exposes port 8080. Available: web:80, web:443"},
  };
  for (const auto& c : cases) {
    try {
      parsePortOverrides({c.text}, kWebApp);
      // Without this line a text that is wrongly accepted would let the test pass, since the
      // comparison sits in the handler.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.text;
    }
  }
  try {
    // A service without ports leaves the list empty, so the message ends right after "Available:
    // ", trailing space included.
    parsePortOverrides({"80:9090"}, document("services:\n  web:\n    image: web\n"));
    ADD_FAILURE();
  } catch (const UsageError& error) {
    EXPECT_EQ(std::string(error.what()), "No container exposes port 80. Available: ");
  }
}

TEST(RandomPorts, AllocatorSeesEveryPortWithItsHostPartInServiceOrder) {
  const auto request = randomPortRequest(kShared);
  // Asserted, not just expected, because the lines below index both elements.
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[0].name, "admin");
  // Services come sorted by name, so admin precedes web although the document lists it second.
  // Within a service the ports keep their written order. "9100" has no host part, which gives
  // nullopt in the second member.
  EXPECT_EQ(request[0].exposedPorts,
            (std::vector<ExposedPort>{{80, 9000, ExposedPort::TransportProtocol::tcp, std::nullopt},
                                      {9100, std::nullopt, ExposedPort::TransportProtocol::tcp, std::nullopt}}));
  EXPECT_EQ(request[1].name, "web");
  EXPECT_EQ(request[1].exposedPorts,
            (std::vector<ExposedPort>{{80, 8080, ExposedPort::TransportProtocol::tcp, std::nullopt},
                                      {53, 53, ExposedPort::TransportProtocol::udp, std::nullopt},
                                      {53, 5353, ExposedPort::TransportProtocol::tcp, std::nullopt}}));

  // Only ports with a host part get a number, so 9100 is absent from the result. The keys come
  // back sorted, which puts web/53/tcp ahead of web/80/tcp. The numbers themselves are not fixed,
  // so the loop only checks that they are positive.
  const auto drawn = PortAllocator::allocateFreePorts(request);
  std::vector<std::string> keys;
  for (const auto& [key, value] : drawn) {
    keys.push_back(key);
    EXPECT_GT(value, 0);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"admin/80/tcp", "web/53/tcp", "web/53/udp", "web/80/tcp"}));

  const auto noHostParts = document("services:\n  web:\n    image: web\n    ports: [\"80\", \"443\"]\n");
  EXPECT_TRUE(PortAllocator::allocateFreePorts(randomPortRequest(noHostParts)).empty());
}

// Only the two userProvided entries are ever asked for; the generated and the plain one are not.
// SITE_TITLE is written first, yet ADMIN_USER is prompted first, because the order goes by name.
const MirnCompose kTwoVariables = document(
    "services:\n  web:\n    image: web\n"
    "x-mirn:\n  variables:\n"
    "    SITE_TITLE: {source: userProvided, displayName: Site title, description: Shown on every page}\n"
    "    ADMIN_USER: {source: userProvided}\n"
    "    SECRET_KEY: {source: generatedSecret, length: 32}\n"
    "    PLAIN: {value: x}\n");

struct VariableCase {
  const char* name;
  const MirnCompose* compose;
  std::vector<std::string> texts;
  bool json;
  // Piped answers, one per line; empty means the input has already ended.
  std::string input;
  VariableValues expected;
  std::string prompts;
};

TEST(VariableValues, FromVarTextsThenPipedAnswersInNameOrder) {
  const std::string header = "This app requires some configuration values:\n\n";
  const std::string titlePrompt = "  Shown on every page\n  Site title (SITE_TITLE): ";
  // A text is split at its first equals sign, so "ADMIN_USER=a=b" yields "a=b", and spaces around
  // a value survive. Prompts run together in the expected text because piped answers are not
  // echoed.
  const std::vector<VariableCase> cases{
      {"all given", &kTwoVariables, {"ADMIN_USER=root", "SITE_TITLE=Home"}, false, "",
       {{"ADMIN_USER", "root"}, {"SITE_TITLE", "Home"}}, ""},
      {"value with = and an undeclared name", &kTwoVariables, {"ADMIN_USER=a=b", "SITE_TITLE= x ", "EXTRA=1"}, false,
       "", {{"ADMIN_USER", "a=b"}, {"EXTRA", "1"}, {"SITE_TITLE", " x "}}, ""},
      {"empty value counts as given", &kTwoVariables, {"ADMIN_USER=", "SITE_TITLE=t"}, false, "",
       {{"ADMIN_USER", ""}, {"SITE_TITLE", "t"}}, ""},
      {"later text wins", &kTwoVariables, {"ADMIN_USER=a", "ADMIN_USER=b", "SITE_TITLE=t"}, false, "",
       {{"ADMIN_USER", "b"}, {"SITE_TITLE", "t"}}, ""},
      {"both asked, admin first", &kTwoVariables, {}, false, "root\n My Site \n",
       {{"ADMIN_USER", "root"}, {"SITE_TITLE", " My Site "}}, header + "  ADMIN_USER: " + titlePrompt + "\n"},
      {"json leaves out header and closing line", &kTwoVariables, {"ADMIN_USER=root"}, true, "Home\n",
       {{"ADMIN_USER", "root"}, {"SITE_TITLE", "Home"}}, titlePrompt},
      {"no user-provided variable: texts not read", &kWebApp, {"broken", "=x"}, false, "", {}, ""},
  };
  for (const auto& c : cases) {
    std::istringstream input(c.input);
    std::ostringstream prompts;
    const auto values = collectVariableValues(*c.compose, c.texts, c.json, prompts, [&]() -> std::optional<std::string> {
      std::string line;
      // nullopt stands for the end of input and stays distinct from an empty line, which arrives
      // as an empty string.
      if (!std::getline(input, line)) return std::nullopt;
      return line;
    });
    EXPECT_EQ(values, c.expected) << c.name;
    EXPECT_EQ(prompts.str(), c.prompts) << c.name;
  }
}

TEST(VariableValues, RefusesMalformedTextsAndMissingAnswers) {
  // The last case supplies both variables and is still refused, so a malformed text counts even
  // when nothing is left to ask.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"ADMIN_USER"}, "Invalid --var format 'ADMIN_USER'. Expected NAME=VALUE."},
      {{"=x"}, "Variable name cannot be empty in --var assignment."},
      {{"SITE_TITLE=t"}, "Value required for 'ADMIN_USER'."},
      {{"ADMIN_USER=a", "SITE_TITLE=t", "x"}, "Invalid --var format 'x'. Expected NAME=VALUE."},
  };
  for (const auto& [texts, message] : cases) {
    std::ostringstream prompts;
    try {
      collectVariableValues(kTwoVariables, texts, false, prompts, [] { return std::optional<std::string>{}; });
      ADD_FAILURE() << message;
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  std::ostringstream prompts;
  // An empty answer to a prompt is refused, whereas "ADMIN_USER=" given as a text is accepted as
  // an empty value.
  EXPECT_THROW(collectVariableValues(kTwoVariables, {}, false, prompts, [] { return std::optional<std::string>{""}; }),
               UsageError);
}

}  // namespace
}  // namespace mirn::cli
