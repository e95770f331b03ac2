/*
 * Reads and writes a compose document and its metadata block, and gathers variables and notices
 * from the parsed result. Decoding hands its parts to the constructor, and encoding goes back
 * through the getters, which return copies.
 */
#include "compose/mirn_compose.h"

namespace mirn {

// A missing block and a block without variables both give an empty map.
std::map<std::string, TemplateVariable> MirnCompose::variables() const {
  if (!xMirn_ || !xMirn_->variables) return {};
  return *xMirn_->variables;
}

// Notices are appended service by service in name order, and duplicates across services are kept.
std::vector<AppNotice> MirnCompose::notices() const {
  std::vector<AppNotice> result;
  for (const auto& [name, service] : services_) {
    const auto& extensions = service.xMirn();
    if (!extensions || !extensions->notices()) continue;
    result.insert(result.end(), extensions->notices()->begin(), extensions->notices()->end());
  }
  return result;
}

MirnCompose Coding<MirnCompose>::decode(const Decoder& d) {
  using Key = MirnCompose::CodingKeys;
  auto services = d.decode<std::map<std::string, ComposeService>>(rawValue(Key::services));
  // An absent block stays absent, so it isn't written when the document is encoded again.
  auto xMirn = d.decodeIfPresent<ComposeXMirn>(rawValue(Key::xMirn));
  return MirnCompose(std::move(services), std::move(xMirn));
}

void Coding<MirnCompose>::encode(Encoder& e, const MirnCompose& v) {
  using Key = MirnCompose::CodingKeys;
  e.encode(rawValue(Key::services), v.services());
  e.encodeIfPresent(rawValue(Key::xMirn), v.xMirn());
}

ComposeXMirn Coding<ComposeXMirn>::decode(const Decoder& d) {
  using Key = ComposeXMirn::CodingKeys;
  auto instance = d.decodeIfPresent<InstanceMetadata>(rawValue(Key::instance));
  auto variables = d.decodeIfPresent<std::map<std::string, TemplateVariable>>(rawValue(Key::variables));
  return {std::move(instance), std::move(variables)};
}

void Coding<ComposeXMirn>::encode(Encoder& e, const ComposeXMirn& v) {
  using Key = ComposeXMirn::CodingKeys;
  // Starts the mapping first because both fields are optional; a block with neither still encodes
  // as a mapping.
  e.encodeEmptyMapping();
  e.encodeIfPresent(rawValue(Key::instance), v.instance);
  e.encodeIfPresent(rawValue(Key::variables), v.variables);
}

}  // namespace mirn
