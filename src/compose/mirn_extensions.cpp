#include "compose/mirn_extensions.h"

namespace mirn {

namespace {

using Key = MirnExtensions::CodingKeys;

}  // namespace

MirnExtensions Coding<MirnExtensions>::decode(const Decoder& d) {
  auto healthChecks = d.decodeIfPresent<std::vector<HealthCheckConfig>>(rawValue(Key::healthChecks));
  auto environment = d.decodeIfPresent<std::map<std::string, EnvironmentVariableMeta>>(rawValue(Key::environmentVariables));
  auto notices = d.decodeIfPresent<std::vector<AppNotice>>(rawValue(Key::notices));
  auto createDirectories = d.decodeIfPresent<std::vector<std::string>>(rawValue(Key::createDirectories));
  auto initFiles = d.decodeIfPresent<std::vector<InitFile>>(rawValue(Key::initFiles));
  return MirnExtensions(std::move(healthChecks), std::move(environment), std::move(notices),
                        std::move(createDirectories), std::move(initFiles));
}

void Coding<MirnExtensions>::encode(Encoder& e, const MirnExtensions& v) {
  e.encodeEmptyMapping();
  e.encodeIfPresent(rawValue(Key::healthChecks), v.healthChecks());
  e.encodeIfPresent(rawValue(Key::environmentVariables), v.environmentVariables());
  e.encodeIfPresent(rawValue(Key::notices), v.notices());
  e.encodeIfPresent(rawValue(Key::createDirectories), v.createDirectories());
  e.encodeIfPresent(rawValue(Key::initFiles), v.initFiles());
}

}  // namespace mirn
