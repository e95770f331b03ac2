/*
 * Maps the block to and from its coded form through one shared set of key names, so whatever
 * encode writes under a key, decode looks for under the same one.
 */
#include "compose/mirn_extensions.h"

namespace mirn {

namespace {

using ExtensionsKey = MirnExtensions::CodingKeys;

}  // namespace

MirnExtensions Coding<MirnExtensions>::decode(const Decoder& d) {
  // Each field is read in its own statement because constructor arguments have no fixed evaluation
  // order; this way the keys are read in the order listed, whichever of them is malformed.
  auto healthChecks = d.decodeIfPresent<std::vector<HealthCheckConfig>>(rawValue(ExtensionsKey::healthChecks));
  auto environment = d.decodeIfPresent<std::map<std::string, EnvironmentVariableMeta>>(rawValue(ExtensionsKey::environmentVariables));
  auto notices = d.decodeIfPresent<std::vector<AppNotice>>(rawValue(ExtensionsKey::notices));
  auto createDirectories = d.decodeIfPresent<std::vector<std::string>>(rawValue(ExtensionsKey::createDirectories));
  auto initFiles = d.decodeIfPresent<std::vector<InitFile>>(rawValue(ExtensionsKey::initFiles));
  return MirnExtensions(std::move(healthChecks), std::move(environment), std::move(notices),
                        std::move(createDirectories), std::move(initFiles));
}

void Coding<MirnExtensions>::encode(Encoder& e, const MirnExtensions& v) {
  // Starts the mapping first, so a block with every field absent is still written as a mapping.
  e.encodeEmptyMapping();
  e.encodeIfPresent(rawValue(ExtensionsKey::healthChecks), v.healthChecks());
  e.encodeIfPresent(rawValue(ExtensionsKey::environmentVariables), v.environmentVariables());
  e.encodeIfPresent(rawValue(ExtensionsKey::notices), v.notices());
  e.encodeIfPresent(rawValue(ExtensionsKey::createDirectories), v.createDirectories());
  e.encodeIfPresent(rawValue(ExtensionsKey::initFiles), v.initFiles());
}

}  // namespace mirn
