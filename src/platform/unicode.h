// Unicode text helpers over ICU. Texts are UTF-8; invalid sequences read as
// U+FFFD and never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirn {

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Orders texts by their Unicode scalar values after NFC, the order used for
// names. Comparing UTF-8 bytes gives exactly that order (unlike UTF-16 code
// units, which put U+10000 before U+FFFD).
bool codePointLess(std::string_view a, std::string_view b);

// Orders texts case-insensitively: by code points after full case folding
// (ICU's default folding, so "ß" equals "SS"), the same whatever the locale.
// Texts that differ only in case are equal, so a stable sort keeps their order.
bool caseFoldedLess(std::string_view a, std::string_view b);

// The full lower-case mapping in the root locale (U+0130 becomes "i̇").
std::string lowercased(std::string_view text);

// The first `count` extended grapheme clusters (user-perceived characters).
std::string prefixGraphemes(std::string_view text, std::size_t count);
// The number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view text);

// The extended grapheme clusters of `text`, in order.
std::vector<std::string> graphemeClusters(std::string_view text);

// Whether the first code point of `text` is a letter (the Alphabetic
// property) or a number (any numeric type); false for the empty text.
bool startsWithLetter(std::string_view text);
bool startsWithNumber(std::string_view text);

// Removes space separators (general category Zs) and tabs at both ends;
// line breaks stay.
std::string trimSpacesAndTabs(std::string_view text);

// True when `text` is well-formed UTF-8: no stray continuation bytes,
// overlong forms, surrogates, code points above U+10FFFF or cut-off sequences.
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, one per maximal
// invalid subpart as Unicode recommends. The result is always valid UTF-8, so
// it is safe to put outside text (process output, paths, error texts) into a
// protobuf string field, whose decoder rejects invalid UTF-8.
std::string decodeUtf8Lossily(std::string_view text);

// `text` repaired as decodeUtf8Lossily does, with every control character
// (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph separators
// (U+2028, U+2029) replaced by U+FFFD as well: text from outside (a
// registry's answer, a system's message) shown this way cannot move a
// terminal's cursor, change its title or colours, or start a new log line.
std::string printableText(std::string_view text);

}  // namespace mirn
