#include "compose/compose_service.h"

namespace mirn {

namespace {

using Key = ComposeService::CodingKeys;

}  // namespace

ComposeService::ComposeService(std::optional<ImageReference> image, std::optional<std::vector<std::string>> command,
                               std::optional<std::string> workingDir, std::optional<std::string> user,
                               std::optional<std::map<std::string, std::string>> environment,
                               std::optional<std::vector<VolumeSpec>> volumes,
                               std::optional<std::vector<PortSpec>> ports,
                               std::optional<std::vector<std::string>> dependsOn,
                               std::optional<ComposeHealthcheck> healthcheck, std::optional<ComposeDeploy> deploy,
                               std::optional<MirnExtensions> xMirn)
    : image_(std::move(image)),
      command_(std::move(command)),
      workingDir_(std::move(workingDir)),
      user_(std::move(user)),
      volumes_(std::move(volumes)),
      ports_(std::move(ports)),
      dependsOn_(std::move(dependsOn)),
      healthcheck_(std::move(healthcheck)),
      deploy_(std::move(deploy)),
      xMirn_(std::move(xMirn)) {
  setEnvironment(std::move(environment));
}

std::optional<std::map<std::string, std::string>> ComposeService::environment() const {
  if (!environmentMap_ || environmentMap_->values.empty()) return std::nullopt;
  return environmentMap_->values;
}

void ComposeService::setEnvironment(std::optional<std::map<std::string, std::string>> values) {
  if (!values) {
    environmentMap_.reset();
    return;
  }
  environmentMap_ = EnvironmentVariables(std::move(*values));
}

ComposeService Coding<ComposeService>::decode(const Decoder& d) {
  ComposeService service;
  service.setImage(d.decodeIfPresent<ImageReference>(rawValue(Key::image)));
  service.setCommand(d.decodeIfPresent<std::vector<std::string>>(rawValue(Key::command)));
  service.setUser(d.decodeIfPresent<std::string>(rawValue(Key::user)));
  service.setEnvironmentMap(d.decodeIfPresent<EnvironmentVariables>(rawValue(Key::environmentMap)));
  service.setVolumes(d.decodeIfPresent<std::vector<VolumeSpec>>(rawValue(Key::volumes)));
  service.setPorts(d.decodeIfPresent<std::vector<PortSpec>>(rawValue(Key::ports)));
  service.setWorkingDir(d.decodeIfPresent<std::string>(rawValue(Key::workingDir)));
  service.setDependsOn(d.decodeIfPresent<std::vector<std::string>>(rawValue(Key::dependsOn)));
  service.setHealthcheck(d.decodeIfPresent<ComposeHealthcheck>(rawValue(Key::healthcheck)));
  service.setDeploy(d.decodeIfPresent<ComposeDeploy>(rawValue(Key::deploy)));
  service.setXMirn(d.decodeIfPresent<MirnExtensions>(rawValue(Key::xMirn)));
  return service;
}

void Coding<ComposeService>::encode(Encoder& e, const ComposeService& v) {
  e.encodeEmptyMapping();
  e.encodeIfPresent(rawValue(Key::image), v.image());
  e.encodeIfPresent(rawValue(Key::command), v.command());
  e.encodeIfPresent(rawValue(Key::user), v.user());
  e.encodeIfPresent(rawValue(Key::environmentMap), v.environmentMap());
  e.encodeIfPresent(rawValue(Key::volumes), v.volumes());
  e.encodeIfPresent(rawValue(Key::ports), v.ports());
  e.encodeIfPresent(rawValue(Key::workingDir), v.workingDir());
  e.encodeIfPresent(rawValue(Key::dependsOn), v.dependsOn());
  e.encodeIfPresent(rawValue(Key::healthcheck), v.healthcheck());
  e.encodeIfPresent(rawValue(Key::deploy), v.deploy());
  e.encodeIfPresent(rawValue(Key::xMirn), v.xMirn());
}

ComposeConversionError ComposeConversionError::missingImage(std::string service) {
  const std::string description = "Service '" + service + "' has no image specified.";
  return ComposeConversionError(Kind::missingImage, std::move(service), description);
}

}  // namespace mirn
