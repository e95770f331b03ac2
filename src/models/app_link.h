// A link of a catalog template and the fixed kinds of links.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

enum class LinkType {
  documentation,
  wiki,
  api,
  github,
  gitlab,
  bitbucket,
  codeberg,
  sourcehut,
  sourceCode,
  discord,
  matrix,
  slack,
  reddit,
  twitter,
  mastodon,
  linkedin,
  youtube,
  website,
  blog,
  donate,
  sponsor,
  forum,
  other,
};

template <>
struct RawEnum<LinkType> {
  static constexpr std::string_view typeName = "LinkType";
  static constexpr std::array cases = {
      std::pair{LinkType::documentation, std::string_view{"documentation"}},
      std::pair{LinkType::wiki, std::string_view{"wiki"}},
      std::pair{LinkType::api, std::string_view{"api"}},
      std::pair{LinkType::github, std::string_view{"github"}},
      std::pair{LinkType::gitlab, std::string_view{"gitlab"}},
      std::pair{LinkType::bitbucket, std::string_view{"bitbucket"}},
      std::pair{LinkType::codeberg, std::string_view{"codeberg"}},
      std::pair{LinkType::sourcehut, std::string_view{"sourcehut"}},
      std::pair{LinkType::sourceCode, std::string_view{"sourceCode"}},
      std::pair{LinkType::discord, std::string_view{"discord"}},
      std::pair{LinkType::matrix, std::string_view{"matrix"}},
      std::pair{LinkType::slack, std::string_view{"slack"}},
      std::pair{LinkType::reddit, std::string_view{"reddit"}},
      std::pair{LinkType::twitter, std::string_view{"twitter"}},
      std::pair{LinkType::mastodon, std::string_view{"mastodon"}},
      std::pair{LinkType::linkedin, std::string_view{"linkedin"}},
      std::pair{LinkType::youtube, std::string_view{"youtube"}},
      std::pair{LinkType::website, std::string_view{"website"}},
      std::pair{LinkType::blog, std::string_view{"blog"}},
      std::pair{LinkType::donate, std::string_view{"donate"}},
      std::pair{LinkType::sponsor, std::string_view{"sponsor"}},
      std::pair{LinkType::forum, std::string_view{"forum"}},
      std::pair{LinkType::other, std::string_view{"other"}},
  };
};

// The label shown for a link of this kind when it has none of its own. The
// product names stay as they are; the others would be translated if the
// platform had translations, and there are none, so English stands.
std::string_view defaultLabel(LinkType type);
// Whether the default label is a word to translate rather than a product name.
bool hasLocalizableDefaultLabel(LinkType type);
// The system symbol name under which clients show the kind.
std::string_view sfSymbol(LinkType type);
// The brand image name of the kind, where it has one.
std::optional<std::string_view> brandIconName(LinkType type);

struct AppLink {
  // Kept as text; reading accepts only a URL text (see url_text.h).
  std::string url;
  LinkType type = LinkType::other;
  std::optional<std::string> label;

  // The link's own label when present (even when empty), else the default
  // label of its kind.
  std::string displayLabel() const;

  friend bool operator==(const AppLink&, const AppLink&) = default;
};

template <>
struct Coding<AppLink> {
  static AppLink decode(const Decoder& d);
  static void encode(Encoder& e, const AppLink& link);
};

}  // namespace mirn
