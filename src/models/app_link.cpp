/*
 * Supplies the label, symbol and brand image of each kind of link, and codes links. All four
 * lookups read one table, textsOf(), so a kind is described in a single place. displayLabel()
 * falls back on that table when a link has no label of its own.
 */
#include "models/app_link.h"

#include "models/url_text.h"

namespace mirn {
namespace {

// One row of the table. The fields are filled by position, so their order here must match the rows
// in textsOf().
struct LinkTypeTexts {
  std::string_view defaultLabel;
  bool localizable;
  std::string_view symbol;
  std::optional<std::string_view> brandIcon;
};

// Names for the two values of `localizable`, so that a row says which sort of label it has instead
// of a bare true or false.
constexpr bool kLocalizable = true;
constexpr bool kProductName = false;

// Shared by the source-hosting kinds and the general source code kind, which therefore look alike
// where no brand image is used.
constexpr std::string_view kCodeSymbol = "chevron.left.forwardslash.chevron.right";
constexpr std::string_view kChatSymbol = "bubble.left.and.bubble.right";

// Builds the row anew on each call, which is cheap: it holds only views of string literals, and
// these last as long as the program.
LinkTypeTexts textsOf(LinkType type) {
  switch (type) {
    case LinkType::documentation: return {"Documentation", kLocalizable, "book", std::nullopt};
    case LinkType::wiki: return {"Wiki", kLocalizable, "text.book.closed", std::nullopt};
    case LinkType::api: return {"API Reference", kLocalizable, "doc.text", std::nullopt};
    case LinkType::github: return {"GitHub", kProductName, kCodeSymbol, "GitHub"};
    case LinkType::gitlab: return {"GitLab", kProductName, kCodeSymbol, "GitLab"};
    // The image name is spelled with a capital B inside, unlike the label; the two are separate
    // texts and need not match.
    case LinkType::bitbucket: return {"Bitbucket", kProductName, kCodeSymbol, "BitBucket"};
    // A product name need not have a brand image; a client then has the symbol to show.
    case LinkType::codeberg: return {"Codeberg", kProductName, kCodeSymbol, std::nullopt};
    case LinkType::sourcehut: return {"SourceHut", kProductName, kCodeSymbol, std::nullopt};
    case LinkType::sourceCode: return {"Source Code", kLocalizable, kCodeSymbol, std::nullopt};
    case LinkType::discord: return {"Discord", kProductName, kChatSymbol, "Discord"};
    case LinkType::matrix: return {"Matrix", kProductName, kChatSymbol, std::nullopt};
    case LinkType::slack: return {"Slack", kProductName, kChatSymbol, std::nullopt};
    case LinkType::reddit: return {"Reddit", kProductName, "person.3", "Reddit"};
    case LinkType::twitter: return {"Twitter", kProductName, "at", "Twitter"};
    case LinkType::mastodon: return {"Mastodon", kProductName, "at", "Mastodon"};
    case LinkType::linkedin: return {"LinkedIn", kProductName, "person.crop.square", "LinkedIn"};
    case LinkType::youtube: return {"YouTube", kProductName, "play.rectangle", "YouTube"};
    case LinkType::website: return {"Website", kLocalizable, "globe", std::nullopt};
    case LinkType::blog: return {"Blog", kLocalizable, "doc.richtext", std::nullopt};
    case LinkType::donate: return {"Donate", kLocalizable, "heart", std::nullopt};
    case LinkType::sponsor: return {"Sponsor", kLocalizable, "giftcard", std::nullopt};
    case LinkType::forum: return {"Forum", kLocalizable, "bubble.left.and.text.bubble.right", std::nullopt};
    case LinkType::other: return {"Link", kLocalizable, "link", std::nullopt};
  }
  // Reached only by a value outside the enumerators: empty texts, not localizable, no brand image.
  return {};
}

}  // namespace

std::string_view defaultLabel(LinkType type) { return textsOf(type).defaultLabel; }

bool hasLocalizableDefaultLabel(LinkType type) { return textsOf(type).localizable; }

std::string_view sfSymbol(LinkType type) { return textsOf(type).symbol; }

std::optional<std::string_view> brandIconName(LinkType type) { return textsOf(type).brandIcon; }

std::string AppLink::displayLabel() const {
  // Tests presence, not content, so an empty label does not bring up the default.
  if (label) return *label;
  return std::string(defaultLabel(type));
}

AppLink Coding<AppLink>::decode(const Decoder& d) {
  AppLink link;
  // The child is fetched first and then read by the URL helper, as a plain text decode would not
  // check the form.
  link.url = decodeUrlText(*d.requiredChild("url"));
  link.type = d.decode<LinkType>("type");
  // Stays absent when missing; the default label is not filled in here, so it follows the table if
  // that changes.
  link.label = d.decodeIfPresent<std::string>("label");
  return link;
}

void Coding<AppLink>::encode(Encoder& e, const AppLink& link) {
  e.encode("url", link.url);
  e.encode("type", link.type);
  // The link's own label only, never the default, so that decoding gives back an equal link.
  e.encodeIfPresent("label", link.label);
}

}  // namespace mirn
