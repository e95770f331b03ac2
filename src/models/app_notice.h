// A message that a template carries for the users of its instances.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/notice_element.h"
#include "models/resolved_settings.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

struct AppNotice {
  enum class NoticeStyle { info, warning };

  // What a dismissal stores.
  std::string id;
  std::string title;
  std::vector<NoticeElement> elements;
  NoticeStyle style = NoticeStyle::info;

  // A notice whose body is the one paragraph `message`.
  static AppNotice withMessage(std::string id, std::string title, std::string message, NoticeStyle style);

  // The same notice with every source field read from `environment`.
  AppNotice resolvingSourceFields(const std::vector<ResolvedEnvironmentVariable>& environment) const;

  friend bool operator==(const AppNotice&, const AppNotice&) = default;
};

template <>
struct RawEnum<AppNotice::NoticeStyle> {
  static constexpr std::string_view typeName = "NoticeStyle";
  static constexpr std::array cases = {
      std::pair{AppNotice::NoticeStyle::info, std::string_view{"info"}},
      std::pair{AppNotice::NoticeStyle::warning, std::string_view{"warning"}},
  };
};

// All four keys are required and always written.
template <>
struct Coding<AppNotice> {
  static AppNotice decode(const Decoder& d);
  static void encode(Encoder& e, const AppNotice& notice);
};

}  // namespace mirn
