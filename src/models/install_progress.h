// How far an install has come. The phase order is fixed: the wire form numbers
// the phases by position.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

enum class InstallPhase { pullingImage, creatingInstance, configuring, starting, completed, failed, cancelling };

template <>
struct RawEnum<InstallPhase> {
  static constexpr std::string_view typeName = "InstallPhase";
  static constexpr std::array cases = {
      std::pair{InstallPhase::pullingImage, std::string_view{"pullingImage"}},
      std::pair{InstallPhase::creatingInstance, std::string_view{"creatingInstance"}},
      std::pair{InstallPhase::configuring, std::string_view{"configuring"}},
      std::pair{InstallPhase::starting, std::string_view{"starting"}},
      std::pair{InstallPhase::completed, std::string_view{"completed"}},
      std::pair{InstallPhase::failed, std::string_view{"failed"}},
      std::pair{InstallPhase::cancelling, std::string_view{"cancelling"}},
  };
};

struct InstallProgress {
  InstallPhase phase;
  // Fraction done, from 0 to 1.
  double progress;
  // A line for the user about the current step.
  std::string message;

  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

template <>
struct Coding<InstallProgress> {
  static InstallProgress decode(const Decoder& d);
  static void encode(Encoder& e, const InstallProgress& v);
};

}  // namespace mirn
