// An installed copy of a catalog template as clients see it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/install_progress.h"
#include "models/instance_state.h"
#include "models/port_conflict.h"
#include "models/resource_metrics.h"
#include "platform/coding.h"

namespace mirn {

struct AppInstance {
  std::string id;
  std::string templateId;
  std::string templateVersion;
  std::string name;
  Date createdAt;
  InstanceState state;
  // The instance's data folder.
  std::string dataPath;
  // Keyed by container name.
  std::map<std::string, ContainerState> containerStates;
  // The address of the instance's web interface, kept as text.
  std::optional<std::string> webURL;
  bool autoStart;
  std::vector<PortConflict> portConflicts;
  std::set<std::string> dismissedNoticeIds;
  // Present while an install is under way.
  std::optional<InstallProgress> installProgress;
  std::optional<InstanceResourceMetrics> resourceMetrics;

  // "<dataPath>/<container name>", joined as text: names are checked by the
  // engine before they get here, and a dataPath ending in "/" gives "//".
  std::string dataDirectory(std::string_view containerName) const;
  // Whether there are containers and every one of them runs.
  bool isFullyRunning() const;
  // Whether any container is in error; the instance's own state is not consulted.
  bool hasError() const;
  // Whether any container has ended: it is stopped or in error.
  bool hasEndedContainer() const;

  friend bool operator==(const AppInstance&, const AppInstance&) = default;
};

// Decoding is lenient: only "id", "templateId", "name", "createdAt", "state"
// and "dataPath" are required; a missing "templateVersion" is "1.0.0". The
// metrics are written but never read: a decoded instance has none.
template <>
struct Coding<AppInstance> {
  static AppInstance decode(const Decoder& d);
  static void encode(Encoder& e, const AppInstance& v);
};

}  // namespace mirn
