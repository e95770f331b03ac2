/*
 * Stores one compose service and carries it between its document form and the fields. The
 * environment is the one property held in a richer form than the protocol shows: the constructor
 * and setEnvironment() build it from a plain map, environment() gives out only its values, and
 * decode and encode pass it whole, removals included.
 */
#include "compose/compose_service.h"

namespace mirn {

namespace {

using ServiceKey = ComposeService::CodingKeys;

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
  // Not in the initializer list: setEnvironment() holds the conversion from a plain map, so both
  // ways of setting it agree.
  setEnvironment(std::move(environment));
}

std::optional<std::map<std::string, std::string>> ComposeService::environment() const {
  // Merges two states, absent and present without values, so a service that only removes variables
  // reports no environment here. Code that must tell them apart reads environmentMap().
  if (!environmentMap_ || environmentMap_->values.empty()) return std::nullopt;
  return environmentMap_->values;
}

void ComposeService::setEnvironment(std::optional<std::map<std::string, std::string>> values) {
  if (!values) {
    environmentMap_.reset();
    return;
  }
  // An empty map still makes the property present: environment() then answers nothing, yet the
  // service differs from one whose environment was never set.
  environmentMap_ = EnvironmentVariables(std::move(*values));
}

ComposeService Coding<ComposeService>::decode(const Decoder& d) {
  ComposeService service;
  service.setImage(d.decodeIfPresent<ImageReference>(rawValue(ServiceKey::image)));
  service.setCommand(d.decodeIfPresent<std::vector<std::string>>(rawValue(ServiceKey::command)));
  service.setUser(d.decodeIfPresent<std::string>(rawValue(ServiceKey::user)));
  // Set through setEnvironmentMap(), since setEnvironment() takes values alone and would lose the
  // removals read here.
  service.setEnvironmentMap(d.decodeIfPresent<EnvironmentVariables>(rawValue(ServiceKey::environmentMap)));
  service.setVolumes(d.decodeIfPresent<std::vector<VolumeSpec>>(rawValue(ServiceKey::volumes)));
  service.setPorts(d.decodeIfPresent<std::vector<PortSpec>>(rawValue(ServiceKey::ports)));
  service.setWorkingDir(d.decodeIfPresent<std::string>(rawValue(ServiceKey::workingDir)));
  service.setDependsOn(d.decodeIfPresent<std::vector<std::string>>(rawValue(ServiceKey::dependsOn)));
  service.setHealthcheck(d.decodeIfPresent<ComposeHealthcheck>(rawValue(ServiceKey::healthcheck)));
  service.setDeploy(d.decodeIfPresent<ComposeDeploy>(rawValue(ServiceKey::deploy)));
  service.setXMirn(d.decodeIfPresent<MirnExtensions>(rawValue(ServiceKey::xMirn)));
  return service;
}

void Coding<ComposeService>::encode(Encoder& e, const ComposeService& v) {
  // A service with no property set reaches the end without writing a key, so the mapping is begun
  // regardless.
  e.encodeEmptyMapping();
  e.encodeIfPresent(rawValue(ServiceKey::image), v.image());
  e.encodeIfPresent(rawValue(ServiceKey::command), v.command());
  e.encodeIfPresent(rawValue(ServiceKey::user), v.user());
  // Writing environment() instead would drop the removals, and with them what an override document
  // takes away from its template.
  e.encodeIfPresent(rawValue(ServiceKey::environmentMap), v.environmentMap());
  e.encodeIfPresent(rawValue(ServiceKey::volumes), v.volumes());
  e.encodeIfPresent(rawValue(ServiceKey::ports), v.ports());
  e.encodeIfPresent(rawValue(ServiceKey::workingDir), v.workingDir());
  e.encodeIfPresent(rawValue(ServiceKey::dependsOn), v.dependsOn());
  e.encodeIfPresent(rawValue(ServiceKey::healthcheck), v.healthcheck());
  e.encodeIfPresent(rawValue(ServiceKey::deploy), v.deploy());
  e.encodeIfPresent(rawValue(ServiceKey::xMirn), v.xMirn());
}

ComposeConversionError ComposeConversionError::missingImage(std::string service) {
  // Built before the call, because the order in which arguments are evaluated is unspecified and
  // `service` is moved from there. For "web" it reads: Service 'web' has no image specified.
  const std::string description = "Service '" + service + "' has no image specified.";
  return ComposeConversionError(Kind::missingImage, std::move(service), description);
}

}  // namespace mirn
