// One parsed compose document: a template's compose file or an instance's
// override document.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compose/compose_service.h"
#include "compose/compose_x_mirn.h"
#include "compose/mirn_compose_protocol.h"
#include "compose/named_services.h"
#include "models/app_notice.h"
#include "models/template_variable.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

class MirnCompose final : public MirnComposeProtocol<ComposeService> {
 public:
  using XMirn = ComposeXMirn;
  enum class CodingKeys { services, xMirn };

  MirnCompose(std::map<std::string, ComposeService> services, std::optional<XMirn> xMirn)
      : services_(std::move(services)), xMirn_(std::move(xMirn)) {}

  std::map<std::string, ComposeService> services() const override { return services_; }
  std::optional<XMirn> xMirn() const override { return xMirn_; }

  // For edits in place.
  std::map<std::string, ComposeService>& mutableServices() { return services_; }
  void setServices(std::map<std::string, ComposeService> services) { services_ = std::move(services); }
  void setXMirn(std::optional<XMirn> xMirn) { xMirn_ = std::move(xMirn); }

  std::vector<NamedService<ComposeService>> orderedServices() const { return servicesInNameOrder(services_); }
  std::vector<std::vector<NamedService<ComposeService>>> servicesGroupedByDependencyLevel() const {
    return servicesInDependencyLevels(services_);
  }
  // The template's variables, or none.
  std::map<std::string, TemplateVariable> variables() const;
  // The notices of every service that has some, services in the map's order.
  std::vector<AppNotice> notices() const;

  friend bool operator==(const MirnCompose& a, const MirnCompose& b) {
    return a.services_ == b.services_ && a.xMirn_ == b.xMirn_;
  }

 private:
  std::map<std::string, ComposeService> services_;
  std::optional<XMirn> xMirn_;
};

template <>
struct RawEnum<MirnCompose::CodingKeys> {
  using Key = MirnCompose::CodingKeys;
  static constexpr std::string_view typeName = "MirnCompose.CodingKeys";
  static constexpr std::array cases = {
      std::pair{Key::services, std::string_view{"services"}},
      std::pair{Key::xMirn, std::string_view{"x-mirn"}},
  };
};

// "services" is required and always written; "x-mirn" only when present;
// other top-level keys are dropped.
template <>
struct Coding<MirnCompose> {
  static MirnCompose decode(const Decoder& d);
  static void encode(Encoder& e, const MirnCompose& v);
};

}  // namespace mirn
