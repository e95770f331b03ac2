/*
 * Pins how image references, port specs and volume specs split their compose texts into parts, and
 * how a port list passes through YAML. Tables pair a raw text with the parts expected of it, and
 * malformed texts are rows too: constructing a spec from them gives fallback parts instead of an
 * exception. Equality of images and ports goes by the raw text, so two that mean the same can
 * still differ. A small document type with its own Coding carries the ports through decodeYaml and
 * encodeYaml.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "compose/image_reference.h"
#include "compose/port_spec.h"
#include "compose/volume_spec.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {
namespace {

struct ImageCase {
  std::string raw;
  std::string name;
  std::string tag;
  std::string canonicalName;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class ImageReferences : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageReferences, ReadTheirParts) {
  const ImageCase& c = GetParam();
  const ImageReference image(c.raw);
  EXPECT_EQ(image.name(), c.name);
  EXPECT_EQ(image.tag(), c.tag);
  EXPECT_EQ(image.canonicalName(), c.canonicalName);
  // The reference is put together even for an empty tag, so "web:" gives "docker.io/library/web:"
  // with the colon at its end.
  EXPECT_EQ(image.canonicalReference(), c.canonicalName + ":" + c.tag);
}

// A colon starts a tag only after the last slash, so the 5000 in "reg:5000/web" stays in the name
// and the tag falls back to "latest". The first part counts as a registry when it holds a dot or a
// colon: "ghcr.io" and "reg:5000" do, while "reg" is a team name and gets docker.io in front. A
// name without a slash also gets "library/".
INSTANTIATE_TEST_SUITE_P(
    Table, ImageReferences,
    testing::Values(ImageCase{"web", "web", "latest", "docker.io/library/web"},
                    ImageCase{"web:1.25", "web", "1.25", "docker.io/library/web"},
                    ImageCase{"team/web:2", "team/web", "2", "docker.io/team/web"},
                    ImageCase{"ghcr.io/team/web:3", "ghcr.io/team/web", "3", "ghcr.io/team/web"},
                    ImageCase{"reg:5000/web:dev", "reg:5000/web", "dev", "reg:5000/web"},
                    ImageCase{"reg:5000/web", "reg:5000/web", "latest", "reg:5000/web"},
                    ImageCase{"reg/web", "reg/web", "latest", "docker.io/reg/web"},
                    ImageCase{"web:", "web", "", "docker.io/library/web"},
                    ImageCase{"web@sha256:abc123", "web@sha256", "abc123", "docker.io/library/web@sha256"},
                    ImageCase{"", "", "latest", "docker.io/library/"}));

TEST(ImageReference, TakesAnotherRegistryDomain) {
  EXPECT_EQ(ImageReference("web").canonicalName("mirror.local"), "mirror.local/library/web");
}

TEST(ImageReference, ComparesAndHashesByText) {
  // A tag left out and a written "latest" are different texts. Code that wants to know whether two
  // references mean the same image has to compare canonicalReference(), as the next line does.
  EXPECT_NE(ImageReference("web"), ImageReference("web:latest"));
  EXPECT_EQ(ImageReference("web").canonicalReference(), ImageReference("web:latest").canonicalReference());
  // "80" and "80/tcp" name the same port but are kept apart by their text, and the repeated "80"
  // falls together with the first, so three entries leave two.
  const std::unordered_set<PortSpec> ports{PortSpec("80"), PortSpec("80/tcp"), PortSpec("80")};
  EXPECT_EQ(ports.size(), 2u);
}

TEST(PortSpec, KeepsTheAddressInFrontOfTheHostPort) {
  // Empty fields between colons drop out first. The last two of the rest are the host and
  // container port, and what stands before them is joined again as the address: "a:b:c:80" gives
  // "a:b", while "::8080:80" has just the two ports and so no address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"127.0.0.1:8080:80", "127.0.0.1"}, {"0.0.0.0:53:53/udp", "0.0.0.0"}, {"8080:8081:80", "8080"},
      {"[::1]:8080:80", "[:1]"},          {"8080:80", std::nullopt},       {"80", std::nullopt},
      {"::8080:80", std::nullopt},        {"a:b:c:80", "a:b"},
  };
  for (const auto& [raw, address] : cases) EXPECT_EQ(PortSpec(raw).hostAddress(), address) << raw;
}

struct PortCase {
  std::string raw;
  // Empty when the text has no host port or one that isn't a number, as in "abc:80"; the container
  // port has no such state and falls back to 0.
  std::optional<std::int64_t> host;
  std::int64_t container;
  TransportProtocol protocol;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class PortSpecs : public testing::TestWithParam<PortCase> {};

TEST_P(PortSpecs, ReadTheirParts) {
  const PortCase& c = GetParam();
  const PortSpec port(c.raw);
  EXPECT_EQ(port.hostPort(), c.host);
  EXPECT_EQ(port.containerPort(), c.container);
  EXPECT_EQ(port.transportProtocol(), c.protocol);
}

constexpr auto tcp = TransportProtocol::tcp;
constexpr auto udp = TransportProtocol::udp;

// The host port is the field right before the container port, so "8080:8081:80" reads 8081.
// Protocols match exactly and fall back to tcp, which is why "53:53/UDP" is tcp. Numbers come
// through as written, without a range check: -80 and 99999999 are both kept.
INSTANTIATE_TEST_SUITE_P(Table, PortSpecs,
                         testing::Values(PortCase{"8080:80", 8080, 80, tcp}, PortCase{"80", {}, 80, tcp},
                                         PortCase{"53:53/udp", 53, 53, udp}, PortCase{"53:53/UDP", 53, 53, tcp},
                                         PortCase{"80/tcp", {}, 80, tcp},
                                         PortCase{"127.0.0.1:8080:80", 8080, 80, tcp},
                                         PortCase{"8080:8081:80", 8081, 80, tcp},
                                         PortCase{"[::1]:8080:80/udp", 8080, 80, udp},
                                         PortCase{":80", {}, 80, tcp}, PortCase{"80:", {}, 80, tcp},
                                         PortCase{"8080::80", 8080, 80, tcp}, PortCase{"abc:80", {}, 80, tcp},
                                         PortCase{"+8080:80", 8080, 80, tcp}, PortCase{"8080:-80", 8080, -80, tcp},
                                         PortCase{"80/udp/x", {}, 80, udp}, PortCase{"/udp", {}, 0, tcp},
                                         PortCase{"80 ", {}, 0, tcp}, PortCase{"", {}, 0, tcp},
                                         PortCase{":::", {}, 0, tcp}, PortCase{"99999999", {}, 99999999, tcp}));

struct VolumeCase {
  std::string raw;
  std::string host;
  std::string container;
  bool readOnly;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class VolumeSpecs : public testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeSpecs, ReadTheirParts) {
  const VolumeCase& c = GetParam();
  const VolumeSpec volume(c.raw);
  EXPECT_EQ(volume.hostPath(), c.host);
  EXPECT_EQ(volume.containerPath(), c.container);
  EXPECT_EQ(volume.readOnly(), c.readOnly);
}

// A lone container path gets a host folder under "volumes", with its dot segments resolved first:
// "/../../etc/./x/" becomes "volumes/etc/x" and can't climb out, while the container path stays as
// written. Options form a comma list in which "ro" has to be an exact entry: "ro,Z" and "z,ro" are
// read-only, "RO", "ro:z" and "roo" are not.
INSTANTIATE_TEST_SUITE_P(Table, VolumeSpecs,
                         testing::Values(VolumeCase{"./data:/config", "./data", "/config", false},
                                         VolumeCase{"data:/config:ro", "data", "/config", true},
                                         VolumeCase{"data:/config:rw", "data", "/config", false},
                                         VolumeCase{"data:/config:RO", "data", "/config", false},
                                         VolumeCase{"data:/config:ro:z", "data", "/config", false},
                                         VolumeCase{"data:/config::ro", "data", "/config", false},
                                         VolumeCase{"/only", "volumes/only", "/only", false},
                                         VolumeCase{":/config", "volumes/config", "/config", false},
                                         VolumeCase{"/var/lib/postgresql/data", "volumes/var/lib/postgresql/data",
                                                    "/var/lib/postgresql/data", false},
                                         VolumeCase{"/data", "volumes/data", "/data", false},
                                         VolumeCase{"/../../etc/./x/", "volumes/etc/x", "/../../etc/./x/", false},
                                         VolumeCase{"/", "volumes", "/", false},
                                         VolumeCase{"./c:/etc/c:ro,Z", "./c", "/etc/c", true},
                                         VolumeCase{"v:/srv:z,ro", "v", "/srv", true},
                                         VolumeCase{"./c:/etc/c:rw", "./c", "/etc/c", false},
                                         VolumeCase{"v:/srv:rw,,roo", "v", "/srv", false},
                                         VolumeCase{"data::/config", "data", "/config", false},
                                         VolumeCase{"::", "::", "", false}, VolumeCase{"", "", "", false}));

TEST(TransportProtocol, RawValuesAreExact) {
  EXPECT_EQ(fromRawValue<TransportProtocol>("udp"), udp);
  // No case folding here; this is what makes a port ending in "/UDP" fall back to tcp in the table
  // above.
  EXPECT_EQ(fromRawValue<TransportProtocol>("UDP"), std::nullopt);
  EXPECT_EQ(rawValue(tcp), "tcp");
}

struct PortsDocument {
  std::vector<PortSpec> ports;
};

}  // namespace

// The unnamed namespace is closed around this because a specialization has to be declared in a
// namespace that encloses its primary template. It also has to come before the first
// decodeYaml<PortsDocument>, which would otherwise instantiate the general template.
template <>
struct Coding<PortsDocument> {
  static PortsDocument decode(const Decoder& d) { return {d.decode<std::vector<PortSpec>>("ports")}; }
  static void encode(Encoder& e, const PortsDocument& v) { e.encode("ports", v.ports); }
};

namespace {

// YAML reads a plain 8080 as a number, and the port still has to keep it as text.
TEST(PortSpec, UnquotedNumberReadsAndWritesAsItsText) {
  const PortsDocument read = decodeYaml<PortsDocument>("ports:\n- 8080\n- 53:53/udp\n", DateStrategy::yamlTimestamp);
  ASSERT_EQ(read.ports.size(), 2u);
  EXPECT_EQ(read.ports[0].rawValue(), "8080");
  // The quotes keep "8080" a string for the next reader; "53:53/udp" can't be taken for a number
  // and stays plain.
  EXPECT_EQ(encodeYaml(read, DateStrategy::yamlTimestamp), "ports:\n- \"8080\"\n- 53:53/udp\n");
  // A mapping has no text form, so an entry of that kind fails the whole decode instead of being
  // skipped.
  EXPECT_THROW(decodeYaml<PortsDocument>("ports:\n- {a: b}\n", DateStrategy::yamlTimestamp), DecodeError);
}

}  // namespace
}  // namespace mirn
