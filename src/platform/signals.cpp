/*
 * Ignores SIGPIPE, a setting that programs started by exec inherit.
 */
#include "platform/signals.h"

#include <csignal>

namespace mirn {

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace mirn
