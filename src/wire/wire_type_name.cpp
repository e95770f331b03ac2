/*
 * Builds a message's display name by consuming its package one dotted component at a time; an
 * empty package leaves the bare message name.
 */
#include "wire/wire_type_name.h"

#include <cctype>
#include <string_view>

namespace mirn::wire {

std::string wireTypeName(const google::protobuf::Descriptor& descriptor) {
  std::string name;
  const std::string& package = descriptor.file()->package();
  std::string_view rest = package;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    std::string component(rest.substr(0, dot));
    // toupper is undefined for negative values, hence the unsigned cast.
    component.front() =
        static_cast<char>(std::toupper(static_cast<unsigned char>(component.front())));
    name += component;
    name += '_';
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return name + descriptor.name();
}

}  // namespace mirn::wire
