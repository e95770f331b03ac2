/*
 * Checks how templates are loaded from a catalog of files and how the values for their variables
 * come about. The loading tests write compose files and manifests and then ask the service for the
 * result, which is empty for a broken or unknown template. The others call static functions for
 * the built-in variables, random strings and generated secrets, and need no started service.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "container_service_fixture.h"
#include "engine/container_service/instance_input_error.h"

namespace mirn::testing {
namespace {

using TemplatesTest = ContainerServiceFixture;

// The order counts, not just the set: a byte picks the character at its remainder by 62, so 0
// gives "a" and 61 gives "9".
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST_F(TemplatesTest, LoadsTheLatestVersion) {
  writeTemplate("db", "services:\n  web:\n    image: busybox:1.35\n",
                {{"mirn-compose/v1.10.yaml", "services:\n  web:\n    image: busybox:1.36\n"}});
  start();
  const auto loaded = service->loadTemplate("db");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, "1.10");
  ASSERT_EQ(loaded->containers.size(), 1u);
  // The tag tells which file was read: 1.36 stands only in the file for version 1.10.
  EXPECT_EQ(loaded->containers[0].tag, "1.36");
  EXPECT_TRUE(loaded->variables.empty());
}

TEST_F(TemplatesTest, ReadsVariablesWebPartsAndInitFiles) {
  writeTemplate("db",
                "services:\n"
                "  web:\n    image: busybox:1.35\n"
                "    x-mirn:\n      initFiles:\n        - source: conf/app.conf\n          containerPath: /etc/app/app.conf\n"
                "  cache:\n    image: redis\n"
                "x-mirn:\n  variables:\n    PASSWORD:\n      source: userProvided\n",
                {{"init-files/conf/app.conf", "port = 1\n"}});
  // Written after writeTemplate, which puts a manifest at the same path; the other way round these
  // web settings would be lost.
  writeFiles(catalog.path(), {{"db/manifest.yaml", "id: db\nname: Database\ndescription: d\nicon: icon.png\n"
                                                   "webPort: 8080\nwebScheme: https\nwebPath: /admin\n"}});
  start();
  const auto first = service->loadTemplate("db");
  const auto second = service->loadTemplate("db");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "db");
  EXPECT_EQ(first->name, "Database");
  EXPECT_EQ(first->webPort, 8080);
  EXPECT_EQ(first->webScheme, "https");
  EXPECT_EQ(first->webPath, "/admin");
  ASSERT_EQ(first->containers.size(), 2u);
  // Containers come sorted by name: the template lists web first, yet cache is at index 0.
  EXPECT_EQ(first->containers[0].name, "cache");
  EXPECT_EQ(first->containers[1].name, "web");
  EXPECT_EQ(first->variables.at("PASSWORD").source, VariableSource::userProvided);
  // The key is the source as the template writes it, without the init-files folder that holds the
  // file.
  EXPECT_EQ(first->initFileContents.at("conf/app.conf"), "port = 1\n");
  // Each load draws new container ids.
  EXPECT_NE(first->containers[0].id, second->containers[0].id);
}

// A template without an image and one whose init file is missing are dropped whole, not loaded in
// part. An id that climbs out of its folder finds nothing either, although it ends in the name of
// a template.
TEST_F(TemplatesTest, AnyFailureLoadsNothing) {
  writeTemplate("noimage", "services:\n  web:\n    command: [\"true\"]\n");
  writeTemplate("nofile", "services:\n  web:\n    image: busybox\n    x-mirn:\n      initFiles:\n"
                          "        - source: missing.conf\n          containerPath: /etc/missing.conf\n");
  start();
  for (const char* id : {"noimage", "nofile", "unknown", "../noimage", ""}) {
    EXPECT_FALSE(service->loadTemplate(id)) << id;
  }
}

// Only a file that is there but cannot be read fails the load, and only
// for the callers that show it.
TEST_F(TemplatesTest, AFileThatCannotBeReadFailsTheLoadNamingIt) {
  writeTemplate("db", "services:\n  web:\n    image: busybox\n");
  const std::filesystem::path manifest = catalog / "db/manifest.yaml";
  std::filesystem::remove(manifest);
  // A link that points to itself fails to open for every user, whereas removed read permissions
  // would not stop a test that runs as root.
  std::filesystem::create_symlink(manifest.filename(), manifest);
  start();
  try {
    service->loadTemplate("db");
    ADD_FAILURE() << "the load succeeded";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find(manifest.string() + ": Too many levels of symbolic links"),
              std::string::npos)
        << error.what();
  }
  // The same broken file gives an empty result when the caller asks for unreadable templates to
  // count as absent.
  EXPECT_FALSE(service->loadTemplate("db", ContainerService::UnreadableTemplate::isAbsent));
}

// Changes TZ for the whole process, so the old value is put back before the first check and later
// tests are not affected.
TEST(BuiltInVariablesTest, NameTheZoneAndTheProcessIds) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may make the pointer from getenv invalid.
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  const auto values = ContainerService::builtInVariables();
  ::setenv("TZ", "Asia/Tokyo", 1);
  const auto later = ContainerService::builtInVariables();
  // A variable that was not set must be unset again; setting it to an empty text would not be the
  // same.
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at("TIMEZONE"), "Europe/Berlin");
  // Read at each call.
  EXPECT_EQ(later.at("TIMEZONE"), "Asia/Tokyo");
  EXPECT_EQ(values.at("UID"), std::to_string(::getuid()));
  EXPECT_EQ(values.at("GID"), std::to_string(::getgid()));
}

// 248 is 4 times 62, so the bytes 0 to 247 hit each character exactly four times. Using 248 to 255
// as well would make the first eight characters more likely than the rest.
TEST(RandomStringTest, EveryByteMapsToOneCharacterOrIsDrawnAgain) {
  // The source hands out 0, 1, ..., 255 in turn.
  int next = 0;
  auto counting = [&next](std::span<std::uint8_t> bytes) {
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(next++ % 256);
  };
  const std::string text = ContainerService::randomAlphanumericString(248, counting);
  ASSERT_EQ(text.size(), 248u);
  for (int byte = 0; byte < 248; ++byte) EXPECT_EQ(text[static_cast<std::size_t>(byte)], kAlphabet[byte % 62]) << byte;
  // Bytes 248 to 255 give no character: the next text starts with byte 0.
  EXPECT_EQ(ContainerService::randomAlphanumericString(1, counting), "a");
  // The first text used bytes 0 to 247. The second drew 248 to 255 in vain and then 0, which makes
  // 256 + 1 draws and shows that no bytes are fetched beyond need.
  EXPECT_EQ(next, 257);
  EXPECT_EQ(ContainerService::randomAlphanumericString(0, counting), "");
}

// Generated secrets ignore a given value, user-provided ones take it and are left out when none
// was given, and a variable without a source gets nothing. Values given for undeclared names are
// dropped.
TEST(GenerateVariableValuesTest, FollowsEachVariablesSource) {
  const std::map<std::string, TemplateVariable> variables{
      {"SECRET", {.source = VariableSource::generatedSecret}},
      {"SHORT", {.source = VariableSource::generatedSecret, .length = 8}},
      {"EMPTY", {.source = VariableSource::generatedSecret, .length = 0}},
      {"LARGEST", {.source = VariableSource::generatedSecret, .length = 4096}},
      {"GIVEN", {.source = VariableSource::userProvided}},
      {"BLANK", {.source = VariableSource::userProvided}},
      {"MISSING", {.source = VariableSource::userProvided}},
      {"NOSOURCE", {.value = "x"}},
  };
  const std::map<std::string, std::string> given{
      {"SECRET", "mine"}, {"GIVEN", "value"}, {"BLANK", ""}, {"NOSOURCE", "y"}, {"UNDECLARED", "z"}};
  const auto values = ContainerService::generateVariableValues(variables, given);

  // SECRET, SHORT, EMPTY, LARGEST, GIVEN and BLANK: a blank value or a length of 0 still counts as
  // a value.
  EXPECT_EQ(values.size(), 6u);
  // Without a length of its own a secret gets 32 characters.
  EXPECT_EQ(values.at("SECRET").size(), 32u);
  EXPECT_NE(values.at("SECRET"), "mine");
  EXPECT_EQ(values.at("SHORT").size(), 8u);
  EXPECT_EQ(values.at("EMPTY"), "");
  EXPECT_EQ(values.at("LARGEST").size(), 4096u);
  EXPECT_EQ(values.at("GIVEN"), "value");
  EXPECT_EQ(values.at("BLANK"), "");
  for (const char* absent : {"MISSING", "NOSOURCE", "UNDECLARED"}) EXPECT_FALSE(values.contains(absent)) << absent;
  for (const auto& [name, value] : values) {
    EXPECT_EQ(value.find_first_not_of(kAlphabet), std::string::npos) << name;
  }
  // A fresh value at every call.
  EXPECT_NE(ContainerService::generateVariableValues(variables, given).at("SECRET"), values.at("SECRET"));
}

// Lengths outside 0 to 4096 are refused with an error, not cut to the nearest bound.
TEST(GenerateVariableValuesTest, RefusesLengthsOutsideTheBound) {
  // -1 and 4097 lie just outside the bound. 2 to the power of 40 would turn into 0 if it were
  // narrowed to 32 bits before the check, and would then pass.
  for (const std::int64_t length : {std::int64_t{-1}, std::int64_t{4097}, std::int64_t{1} << 40}) {
    const std::map<std::string, TemplateVariable> variables{
        {"TOKEN", {.source = VariableSource::generatedSecret, .length = length}}};
    try {
      ContainerService::generateVariableValues(variables, {});
      ADD_FAILURE() << length << " was accepted";
    } catch (const InstanceInputError& error) {
      EXPECT_EQ(error.kind(), InstanceInputError::Kind::invalidSecretLength);
      // The message has to name the variable, so that the user can tell which entry to correct.
      EXPECT_NE(std::string(error.what()).find("'TOKEN'"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace mirn::testing
