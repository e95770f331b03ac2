/*
 * Builds notices from a plain message, fills in their source fields for a given environment, and
 * maps them to and from keyed data.
 */
#include "models/app_notice.h"

namespace mirn {

AppNotice AppNotice::withMessage(std::string id, std::string title, std::string message, NoticeStyle style) {
  return AppNotice{std::move(id), std::move(title), {NoticeElement{NoticeElement::Text{std::move(message)}}}, style};
}

// Works on a copy that keeps the id, title, style and element order, so a dismissal stored by id
// still matches the resolved notice.
AppNotice AppNotice::resolvingSourceFields(const std::vector<ResolvedEnvironmentVariable>& environment) const {
  AppNotice result{id, title, {}, style};
  result.elements.reserve(elements.size());
  for (const auto& element : elements) result.elements.push_back(element.resolved(environment));
  return result;
}

AppNotice Coding<AppNotice>::decode(const Decoder& d) {
  AppNotice notice;
  notice.id = d.decode<std::string>("id");
  notice.title = d.decode<std::string>("title");
  notice.elements = d.decode<std::vector<NoticeElement>>("elements");
  // The field's initial value `info` is no fallback here: a notice without "style" fails to
  // decode.
  notice.style = d.decode<AppNotice::NoticeStyle>("style");
  return notice;
}

void Coding<AppNotice>::encode(Encoder& e, const AppNotice& notice) {
  e.encode("id", notice.id);
  e.encode("title", notice.title);
  e.encode("elements", notice.elements);
  e.encode("style", notice.style);
}

}  // namespace mirn
