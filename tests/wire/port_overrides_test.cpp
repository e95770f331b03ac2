/*
 * Checks how a map from "service/port/protocol" keys to host ports becomes a list of PortOverride
 * entries. Keys of the wrong shape are dropped without a word, while well-formed keys with a port
 * outside 1 to 65535 raise PortOverrideError. Most cases go through read(), which runs the
 * std::map and the protobuf map overloads on one entry and demands the same outcome from both.
 */
#include "wire/port_overrides.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using mirn::ExposedPort;
using mirn::wire::PortOverride;
using mirn::wire::PortOverrideError;
using mirn::wire::PortOverrideErrorKind;
using mirn::wire::portKey;
using mirn::wire::readPortOverrides;

constexpr auto tcp = ExposedPort::TransportProtocol::tcp;
constexpr auto udp = ExposedPort::TransportProtocol::udp;

// The protobuf map's reading, after checking that a std::map with the same
// entry reads the same, or fails with the same text.
std::vector<PortOverride> read(const std::string& key, const std::int32_t hostPort) {
  // The std::map overload runs first and its outcome, entries or error text, is kept for
  // comparison with the protobuf overload below.
  const std::map<std::string, std::int32_t> engineMap{{key, hostPort}};
  std::optional<std::string> engineError;
  std::vector<PortOverride> engineEntries;
  try {
    engineEntries = readPortOverrides(engineMap);
  } catch (const PortOverrideError& error) {
    engineError = error.what();
  }
  google::protobuf::Map<std::string, std::int32_t> overrides;
  overrides[key] = hostPort;
  try {
    std::vector<PortOverride> entries = readPortOverrides(overrides);
    // If only the std::map reading failed, engineError holds a text here and the check fails.
    EXPECT_EQ(engineError, std::nullopt) << key;
    EXPECT_EQ(entries, engineEntries) << key;
    return entries;
  } catch (const PortOverrideError& error) {
    EXPECT_EQ(engineError, std::optional<std::string>(error.what())) << key;
    // Rethrown so that a test expecting a refusal can still look at the kind and message.
    throw;
  }
}

TEST(PortKey, JoinsServicePortAndProtocol) {
  EXPECT_EQ(portKey("web", 80, tcp), "web/80/tcp");
  EXPECT_EQ(portKey("dns", 53, udp), "dns/53/udp");
}

TEST(ReadPortOverrides, ReadsWellFormedKeys) {
  // Empty parts between slashes are skipped, so "//web//80/udp/" reads as web, 80, udp. A leading
  // plus and leading zeros do not change the number, and 1 and 65535 are both inside the range.
  const struct {
    std::string key;
    std::int32_t hostPort;
    PortOverride expected;
  } cases[] = {
      {"web/80/tcp", 8080, {"web", 80, tcp, 8080}},
      {"//web//80/udp/", 8080, {"web", 80, udp, 8080}},
      {"web/+80/tcp", 8080, {"web", 80, tcp, 8080}},
      {"web/080/tcp", 8080, {"web", 80, tcp, 8080}},
      {"web/1/tcp", 1, {"web", 1, tcp, 1}},
      {"web/65535/udp", 65535, {"web", 65535, udp, 65535}},
  };
  for (const auto& c : cases) {
    const std::vector<PortOverride> entries = read(c.key, c.hostPort);
    // Stops the test before front() is called on an empty vector.
    ASSERT_EQ(entries.size(), 1U) << c.key;
    EXPECT_EQ(entries.front(), c.expected) << c.key;
  }
}

TEST(ReadPortOverrides, DropsMalformedKeysSilently) {
  // Exactly three non-empty parts are needed, the protocol is case-sensitive, and spaces in the
  // number are refused. The twenty-digit port is too large to read as a number, so its entry is
  // dropped, unlike a readable port beyond 65535, which raises an error.
  for (const char* key : {"web/80", "web/80/TCP", "web/x/tcp", "a/b/80/tcp", "web", "",
                          "web/80/sctp", "web/+/tcp", "web/+-80/tcp", "web/ 80/tcp", "web/8 0/tcp",
                          "web/99999999999999999999/tcp"}) {
    EXPECT_TRUE(read(key, 8080).empty()) << key;
  }
}

TEST(ReadPortOverrides, RefusesPortsOutsideThePortRange) {
  // 65616 is 65536 + 80, so cutting it to 16 bits before the range check would let it pass as port
  // 80.
  const struct {
    std::string key;
    std::int32_t hostPort;
    PortOverrideErrorKind kind;
    std::string message;
  } cases[] = {
      {"web/-80/tcp", 8080, PortOverrideErrorKind::containerPortOutOfRange,
       "Container port -80 out of range (1-65535)."},
      {"web/0/tcp", 8080, PortOverrideErrorKind::containerPortOutOfRange,
       "Container port 0 out of range (1-65535)."},
      {"web/65616/tcp", 8080, PortOverrideErrorKind::containerPortOutOfRange,
       "Container port 65616 out of range (1-65535)."},
      {"web/80/tcp", 0, PortOverrideErrorKind::hostPortOutOfRange,
       "Host port 0 out of range (1-65535)."},
      {"web/80/tcp", 65536, PortOverrideErrorKind::hostPortOutOfRange,
       "Host port 65536 out of range (1-65535)."},
      {"web/80/tcp", -1, PortOverrideErrorKind::hostPortOutOfRange,
       "Host port -1 out of range (1-65535)."},
  };
  for (const auto& c : cases) {
    try {
      read(c.key, c.hostPort);
      // Reached only when read() returned instead of throwing.
      ADD_FAILURE() << c.key << " " << c.hostPort << " was accepted";
    } catch (const PortOverrideError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(ReadPortOverrides, KeepsAscendingKeyOrderAndSkipsOnlyMalformedEntries) {
  google::protobuf::Map<std::string, std::int32_t> overrides;
  overrides["web/443/tcp"] = 8443;
  overrides["db/5432/tcp"] = 15432;
  // This entry has no protocol, so it must vanish without disturbing its neighbours.
  overrides["web/80"] = 1;
  overrides["web/80/tcp"] = 8080;
  // The order is that of the key text, not of the port number: "web/443/tcp" comes before
  // "web/80/tcp" because '4' sorts before '8'. A protobuf map promises no iteration order, so the
  // reading has to establish it.
  const std::vector<PortOverride> expected{
      {"db", 5432, tcp, 15432}, {"web", 443, tcp, 8443}, {"web", 80, tcp, 8080}};
  EXPECT_EQ(readPortOverrides(overrides), expected);
  const std::map<std::string, std::int32_t> engineMap(overrides.begin(), overrides.end());
  EXPECT_EQ(readPortOverrides(engineMap), expected);
}

TEST(ReadPortOverrides, KeysFromPortKeyReadBack) {
  // Ties the writer of keys to the reader: a change of format in one alone fails here.
  const std::vector<PortOverride> entries = read(portKey("dns", 53, udp), 5353);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries.front(), (PortOverride{"dns", 53, udp, 5353}));
}

}  // namespace
