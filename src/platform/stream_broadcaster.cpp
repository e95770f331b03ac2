/*
 * Turns a subscriber's overrun into one warning line.
 */
#include "platform/stream_broadcaster.h"

#include "platform/logger.h"

namespace mirn {

void logStreamOverrun(std::string_view who) {
  // Built once, on first use, even with concurrent callers.
  static const Logger logger("software.quorvantic.Mirn", "StreamBroadcaster");
  logger.warning(std::string(who) + " fell behind; its stream was ended");
}

}  // namespace mirn
