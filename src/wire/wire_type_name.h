#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace mirn::wire {

// The name under which error texts show a message type: each package
// component capitalised, joined by underscores, then an underscore and the
// message name, as in "Vantorell_Engine_V1_StartInstanceRequest".
std::string wireTypeName(const google::protobuf::Descriptor& descriptor);

}  // namespace mirn::wire
