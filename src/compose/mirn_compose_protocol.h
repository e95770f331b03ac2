// The read-only view of a compose document, over its kind of service, so that
// a parsed document and a merged one serve code alike. Code written against it
// is a function template over the service type.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>

#include "compose/compose_service_protocol.h"
#include "compose/compose_x_mirn.h"

namespace mirn {

template <class S>
concept ComposeServiceType = std::derived_from<S, ComposeServiceProtocol> && std::copyable<S>;

template <ComposeServiceType S>
class MirnComposeProtocol {
 public:
  using Service = S;

  virtual ~MirnComposeProtocol() = default;

  virtual std::map<std::string, Service> services() const = 0;
  virtual std::optional<ComposeXMirn> xMirn() const = 0;

 protected:
  MirnComposeProtocol() = default;
  MirnComposeProtocol(const MirnComposeProtocol&) = default;
  MirnComposeProtocol& operator=(const MirnComposeProtocol&) = default;
};

}  // namespace mirn
