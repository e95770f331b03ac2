#include "runtime/linux/image_json.h"

#include <algorithm>

#include "runtime/errors.h"

namespace mirn::runtime {

namespace {

// The deepest nesting of arrays and objects in `text`, counted outside
// strings, stopping once it passes `limit`. For valid JSON it is the nesting
// the parser meets; invalid JSON fails in the parser afterwards.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

void checkImageJson(std::string_view text, std::string_view what) {
  if (text.size() > kMaxImageJsonBytes) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "The " + std::string(what) + " is larger than 4 MiB");
  }
  if (nestingDepth(text, kMaxImageJsonDepth) > kMaxImageJsonDepth) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "The " + std::string(what) + " nests deeper than " +
                                                              std::to_string(kMaxImageJsonDepth) + " levels");
  }
}

void checkImageJsonSize(const Descriptor& descriptor, std::string_view what) {
  if (descriptor.size > static_cast<std::int64_t>(kMaxImageJsonBytes)) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "The " + std::string(what) + " " + descriptor.digest +
                                                              " declares " + std::to_string(descriptor.size) +
                                                              " bytes, more than 4 MiB");
  }
}

}  // namespace mirn::runtime
