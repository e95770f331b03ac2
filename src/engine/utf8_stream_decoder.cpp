#include "engine/utf8_stream_decoder.h"


namespace mirn {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence led by `lead` has, and the range its second byte
// must lie in (which excludes overlong forms, surrogates and values past
// U+10FFFF). A length of 0 marks a byte that cannot start a sequence.
struct LeadRule {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadRule ruleFor(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

bool continues(const LeadRule& rule, std::size_t position, unsigned char byte) {
  if (position == 1) return byte >= rule.secondLow && byte <= rule.secondHigh;
  return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

std::string Utf8StreamDecoder::decode(std::span<const std::byte> bytes) {
  std::vector<unsigned char> input = std::move(pending_);
  pending_.clear();
  input.reserve(input.size() + bytes.size());
  for (const std::byte b : bytes) input.push_back(static_cast<unsigned char>(b));

  std::string text;
  text.reserve(input.size());
  std::size_t index = 0;
  while (index < input.size()) {
    const unsigned char lead = input[index];
    const LeadRule rule = ruleFor(lead);
    if (rule.length == 0) {
      text += kReplacement;
      ++index;
      continue;
    }
    std::size_t matched = 1;
    while (matched < rule.length && index + matched < input.size() &&
           continues(rule, matched, input[index + matched])) {
      ++matched;
    }
    if (matched == rule.length) {
      text.append(reinterpret_cast<const char*>(input.data() + index), matched);
    } else if (index + matched == input.size()) {
      // A valid beginning cut off by the end of the chunk: wait for the rest.
      pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(index), input.end());
    } else {
      text += kReplacement;
    }
    index += matched;
  }
  return text;
}

std::string Utf8StreamDecoder::finish() {
  const bool incomplete = !pending_.empty();
  pending_.clear();
  return incomplete ? std::string(kReplacement) : std::string();
}

}  // namespace mirn
