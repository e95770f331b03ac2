/*
 * Converts an install's progress to and from keyed form, with all three keys required.
 */
#include "models/install_progress.h"

namespace mirn {

InstallProgress Coding<InstallProgress>::decode(const Decoder& d) {
  const auto phase = d.decode<InstallPhase>("phase");
  const double progress = d.decode<double>("progress");
  auto message = d.decode<std::string>("message");
  // Initialised by position, so the values must follow the struct's field order.
  return InstallProgress{phase, progress, std::move(message)};
}

void Coding<InstallProgress>::encode(Encoder& e, const InstallProgress& v) {
  e.encode("phase", v.phase);
  e.encode("progress", v.progress);
  e.encode("message", v.message);
}

}  // namespace mirn
