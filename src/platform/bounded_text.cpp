#include "platform/bounded_text.h"

namespace mirn {

std::string boundedText(std::string text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  // Never within a UTF-8 sequence: its continuation bytes read 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = text.size() - cut;
  text.resize(cut);
  return text + " [" + std::to_string(dropped) + " more bytes cut]";
}

}  // namespace mirn
