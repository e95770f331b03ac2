#include "models/app_link.h"

namespace mirn {
namespace {

struct LinkTypeTexts {
  std::string_view defaultLabel;
  std::string_view symbol;
  std::optional<std::string_view> brandIcon;
};

constexpr std::string_view kCodeSymbol = "chevron.left.forwardslash.chevron.right";
constexpr std::string_view kChatSymbol = "bubble.left.and.bubble.right";

LinkTypeTexts textsOf(LinkType type) {
  switch (type) {
    case LinkType::documentation: return {"Documentation", "book", std::nullopt};
    case LinkType::wiki: return {"Wiki", "text.book.closed", std::nullopt};
    case LinkType::api: return {"API Reference", "doc.text", std::nullopt};
    case LinkType::github: return {"GitHub", kCodeSymbol, "GitHub"};
    case LinkType::gitlab: return {"GitLab", kCodeSymbol, "GitLab"};
    case LinkType::bitbucket: return {"Bitbucket", kCodeSymbol, "BitBucket"};
    case LinkType::codeberg: return {"Codeberg", kCodeSymbol, std::nullopt};
    case LinkType::sourcehut: return {"SourceHut", kCodeSymbol, std::nullopt};
    case LinkType::sourceCode: return {"Source Code", kCodeSymbol, std::nullopt};
    case LinkType::discord: return {"Discord", kChatSymbol, "Discord"};
    case LinkType::matrix: return {"Matrix", kChatSymbol, std::nullopt};
    case LinkType::slack: return {"Slack", kChatSymbol, std::nullopt};
    case LinkType::reddit: return {"Reddit", "person.3", "Reddit"};
    case LinkType::twitter: return {"Twitter", "at", "Twitter"};
    case LinkType::mastodon: return {"Mastodon", "at", "Mastodon"};
    case LinkType::linkedin: return {"LinkedIn", "person.crop.square", "LinkedIn"};
    case LinkType::youtube: return {"YouTube", "play.rectangle", "YouTube"};
    case LinkType::website: return {"Website", "globe", std::nullopt};
    case LinkType::blog: return {"Blog", "doc.richtext", std::nullopt};
    case LinkType::donate: return {"Donate", "heart", std::nullopt};
    case LinkType::sponsor: return {"Sponsor", "giftcard", std::nullopt};
    case LinkType::forum: return {"Forum", "bubble.left.and.text.bubble.right", std::nullopt};
    case LinkType::other: return {"Link", "link", std::nullopt};
  }
  return {};
}

}  // namespace

std::string_view defaultLabel(LinkType type) { return textsOf(type).defaultLabel; }

std::string_view sfSymbol(LinkType type) { return textsOf(type).symbol; }

std::optional<std::string_view> brandIconName(LinkType type) { return textsOf(type).brandIcon; }

std::string AppLink::displayLabel() const {
  if (label) return *label;
  return std::string(defaultLabel(type));
}

AppLink Coding<AppLink>::decode(const Decoder& d) {
  AppLink link;
  link.url = d.decode<std::string>("url");
  link.type = d.decode<LinkType>("type");
  link.label = d.decodeIfPresent<std::string>("label");
  return link;
}

void Coding<AppLink>::encode(Encoder& e, const AppLink& link) {
  e.encode("url", link.url);
  e.encode("type", link.type);
  e.encodeIfPresent("label", link.label);
}

}  // namespace mirn
