/*
 * Renders an instance's notices as indented text or as a JSON array, both in the order given. Each
 * notice contributes a heading or header keys, then its elements, which are dispatched on the
 * variant they hold. Dismissal is looked up by notice id in the caller's set and only marks a
 * notice; it never hides one.
 */
#include "cli/printers/notice_printers.h"

#include <nlohmann/json.hpp>

#include "cli/json_output.h"
#include "platform/overloaded.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

// Notices are resolved before printing, so a source field no longer occurs;
// one that did would print as its label alone.
std::string elementLine(const NoticeElement& element) {
  // std::visit needs a handler for each alternative, so a new kind of element does not compile
  // until it is handled here and in elementDictionary.
  return std::visit(Overloaded{
                        [](const NoticeElement::Text& text) { return "  " + text.content; },
                        [](const NoticeElement::Field& field) { return "  " + field.label + ": " + field.value; },
                        [](const NoticeElement::SourceField& field) { return "  " + field.label + ": "; },
                    },
                    element.value);
}

nlohmann::json elementDictionary(const NoticeElement& element) {
  return std::visit(Overloaded{
                        [](const NoticeElement::Text& text) {
                          return nlohmann::json{{"type", "text"}, {"content", text.content}};
                        },
                        [](const NoticeElement::Field& field) {
                          return nlohmann::json{{"type", "field"}, {"label", field.label}, {"value", field.value}};
                        },
                        [](const NoticeElement::SourceField& field) {
                          // Written as a field with an empty value, so a reader of the JSON meets
                          // only the types "text" and "field".
                          return nlohmann::json{{"type", "field"}, {"label", field.label}, {"value", ""}};
                        },
                    },
                    element.value);
}

}  // namespace

bool isNoticeDismissed(const std::string& noticeId, const std::set<std::string>& dismissedIds) {
  return dismissedIds.contains(noticeId);
}

std::string formatNoticeList(const std::vector<AppNotice>& notices, const std::set<std::string>& dismissedIds,
                             const std::string& instanceName) {
  if (notices.empty()) return "No notices for \"" + instanceName + "\".";
  std::string text;
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const auto& notice = notices[i];
    // Two breaks leave one empty line between notices, with none before the first or after the
    // last.
    if (i > 0) text += "\n\n";
    const std::string title = "[" + std::string(rawValue(notice.style)) + "] " + notice.title + " " +
                              (isNoticeDismissed(notice.id, dismissedIds) ? "(dismissed)" : "");
    // A notice that is not dismissed leaves the blank after its title at the end of the line;
    // trimming removes it.
    text += trimSpacesAndTabs(title);
    text += "\n  ID: " + notice.id;
    for (const auto& element : notice.elements) text += "\n" + elementLine(element);
  }
  return text;
}

std::string formatNoticeListJSON(const std::vector<AppNotice>& notices, const std::set<std::string>& dismissedIds) {
  auto array = nlohmann::json::array();
  for (const auto& notice : notices) {
    // Created as an array so that a notice without elements gives [] and not null.
    auto elements = nlohmann::json::array();
    for (const auto& element : notice.elements) elements.push_back(elementDictionary(element));
    array.push_back({{"dismissed", isNoticeDismissed(notice.id, dismissedIds)},
                     {"elements", elements},
                     {"id", notice.id},
                     {"style", rawValue(notice.style)},
                     {"title", notice.title}});
  }
  return jsonText(array, "[]");
}

}  // namespace mirn::cli
