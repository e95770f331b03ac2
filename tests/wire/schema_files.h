#pragma once

#include "wire/service_descriptors.h"

#include <google/protobuf/descriptor.h>

#include <vector>

namespace mirn::wire::testing {

// Every file of both wire packages: the engine's service file with the
// message files it imports, and the catalog file.
inline std::vector<const google::protobuf::FileDescriptor*> schemaFiles() {
  const google::protobuf::FileDescriptor& engine = *containerEngineService().file();
  std::vector<const google::protobuf::FileDescriptor*> files{&engine};
  for (int i = 0; i < engine.dependency_count(); ++i) {
    files.push_back(engine.dependency(i));
  }
  files.push_back(catalogService().file());
  return files;
}

}  // namespace mirn::wire::testing
