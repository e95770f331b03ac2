/*
 * Installs a process-wide protobuf log handler that forwards each line to Logger, with its source
 * file and line appended.
 */
#include "wire/protobuf_logging.h"

#include "platform/logger.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace mirn::wire {
namespace {

void logProtobufLine(const google::protobuf::LogLevel level, const char* const filename,
                     const int line, const std::string& message) {
  // Built once, on the first line logged; later calls reuse it.
  static const Logger logger("software.quorvantic.Mirn", "protobuf");
  const std::string text = message + " (" + filename + ":" + std::to_string(line) + ")";
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      logger.info(text);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      logger.warning(text);
      break;
    // Takes fatal lines as well as errors.
    default:
      logger.error(text);
      break;
  }
}

}  // namespace

void routeProtobufLogging() { google::protobuf::SetLogHandler(&logProtobufLine); }

}  // namespace mirn::wire
