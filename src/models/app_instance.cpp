/*
 * Answers questions about an instance's containers and converts the instance to and from its coded
 * form. The state questions read only `containerStates`, so they reflect whatever was last put
 * there. Encoding and decoding use the same keys, and a key changed in one must change in the
 * other.
 */
#include "models/app_instance.h"

#include <algorithm>

#include "models/text_order.h"
#include "models/url_text.h"

namespace mirn {

std::string AppInstance::dataDirectory(std::string_view containerName) const {
  return dataPath + "/" + std::string(containerName);
}

bool AppInstance::isFullyRunning() const {
  // all_of is true for an empty map, so without the first test an instance with no containers
  // would count as running.
  return !containerStates.empty() && std::ranges::all_of(containerStates, [](const auto& entry) {
    return entry.second == ContainerState::running;
  });
}

bool AppInstance::hasError() const {
  return std::ranges::any_of(containerStates,
                             [](const auto& entry) { return entry.second == ContainerState::error; });
}

bool AppInstance::hasEndedContainer() const {
  // With one container running and one stopped this is true, while isFullyRunning() and hasError()
  // are both false. No containers give false.
  return std::ranges::any_of(containerStates, [](const auto& entry) {
    return entry.second == ContainerState::stopped || entry.second == ContainerState::error;
  });
}

AppInstance Coding<AppInstance>::decode(const Decoder& d) {
  AppInstance instance;
  instance.id = d.decode<std::string>("id");
  instance.templateId = d.decode<std::string>("templateId");
  // Fields read with decodeIfPresent may be missing and then take the default given here; the
  // plain decode calls are for required ones.
  instance.templateVersion = d.decodeIfPresent<std::string>("templateVersion").value_or("1.0.0");
  instance.name = d.decode<std::string>("name");
  instance.createdAt = d.decode<Date>("createdAt");
  instance.state = d.decode<InstanceState>("state");
  instance.dataPath = d.decode<std::string>("dataPath");
  instance.containerStates =
      d.decodeIfPresent<std::map<std::string, ContainerState>>("containerStates").value_or(
          std::map<std::string, ContainerState>{});
  // Read through the URL helper instead of as a plain text, unlike the other text fields; it stays
  // absent when the key is.
  instance.webURL = decodeUrlTextIfPresent(d, "webURL");
  instance.autoStart = d.decodeIfPresent<bool>("autoStart").value_or(false);
  instance.portConflicts =
      d.decodeIfPresent<std::vector<PortConflict>>("portConflicts").value_or(std::vector<PortConflict>{});
  instance.dismissedNoticeIds =
      d.decodeIfPresent<std::set<std::string>>("dismissedNoticeIds").value_or(std::set<std::string>{});
  // No default: absence itself says that no install is under way.
  instance.installProgress = d.decodeIfPresent<InstallProgress>("installProgress");
  return instance;
}

void Coding<AppInstance>::encode(Encoder& e, const AppInstance& v) {
  e.encode("id", v.id);
  e.encode("templateId", v.templateId);
  e.encode("templateVersion", v.templateVersion);
  e.encode("name", v.name);
  e.encode("createdAt", v.createdAt);
  e.encode("state", v.state);
  e.encode("dataPath", v.dataPath);
  e.encode("containerStates", v.containerStates);
  // An absent address is passed on as absent, not as an empty text, which decoding would have to
  // treat as a URL.
  e.encodeIfPresent("webURL", v.webURL);
  e.encode("autoStart", v.autoStart);
  e.encode("portConflicts", v.portConflicts);
  // Sorted, so that the written form does not depend on how the set was built.
  e.encode("dismissedNoticeIds", inCodePointOrder(v.dismissedNoticeIds));
  e.encodeIfPresent("installProgress", v.installProgress);
  // Has no counterpart in decode(), so an instance with metrics does not equal its decoded copy.
  e.encodeIfPresent("resourceMetrics", v.resourceMetrics);
}

}  // namespace mirn
