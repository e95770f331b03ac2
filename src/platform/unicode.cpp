/*
 * Most helpers convert UTF-8 to ICU's UTF-16 string, work there, and convert the result back. The
 * grapheme helpers share one boundary walk and differ only in what their callback does at each
 * boundary. Checking and repairing UTF-8 skip ICU: they step through the raw bytes one sequence at
 * a time, and each step's length says where the next begins. An ICU service that reports failure
 * through a status code ends in a std::runtime_error. The functions share no state of their own,
 * so calls need no order.
 */
#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>
#include <stdexcept>

namespace mirn {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

// Walks the grapheme boundaries of `text`, calling `visit(boundary)` for each
// boundary after the start until it returns false.
template <class Visit>
void forEachGraphemeBoundary(const icu::UnicodeString& text, Visit visit) {
  // ICU functions return at once when the status they are given already holds an error, so it must
  // start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU grapheme break iterator unavailable");
  breaks->setText(text);
  // This puts the iterator at offset 0, so the first next() yields the end of the first cluster.
  // For an empty text next() gives DONE at once and `visit` is not called.
  breaks->first();
  for (int32_t boundary = breaks->next(); boundary != icu::BreakIterator::DONE; boundary = breaks->next()) {
    if (!visit(boundary)) return;
  }
}

// A tab is a control character, not a space separator, so it needs its own test. Line breaks match
// neither test.
bool isSpaceOrTab(UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// The UTF-8 sequence that starts at `start`: its length when well formed, or
// the length of its maximal ill-formed subpart (at least 1).
struct Utf8Sequence {
  std::size_t length;
  bool wellFormed;
};

// Precondition: `start` lies inside `text`, since the lead byte is read without a check. The
// length is at least 1 in every case, which lets callers advance by it without looping forever.
Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t start) {
  const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byteAt(start);
  if (lead < 0x80) return {1, true};
  // Well-formed sequences after the Unicode standard's table of UTF-8 byte
  // sequences: the lead byte fixes the count and the range of the second byte.
  std::size_t continuations = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    secondLow = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    continuations = 2;
    secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
  } else if (lead == 0xF0) {
    continuations = 3;
    secondLow = 0x90;  // no overlong forms
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else if (lead == 0xF4) {
    continuations = 3;
    secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence, so each counts as an ill-formed part of
    // one byte.
    return {1, false};
  }
  for (std::size_t offset = 1; offset <= continuations; ++offset) {
    // The text ends too early. For E2 82 at the end, offset 1 passes and offset 2 falls outside,
    // so both bytes form one ill-formed part of length 2.
    if (start + offset >= text.size()) return {offset, false};
    const unsigned char byte = byteAt(start + offset);
    // Only the second byte can have a narrowed range; later ones take any value from 80 to BF.
    const unsigned char low = offset == 1 ? secondLow : 0x80;
    const unsigned char high = offset == 1 ? secondHigh : 0xBF;
    // The offending byte is left out of the length, so the caller examines it next as a possible
    // lead. In E2 41 the part has length 1 and the "A" survives.
    if (byte < low || byte > high) return {offset, false};
  }
  return {continuations + 1, true};
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer unavailable");
  // Normalizing reports through the same status, so it has to be checked a second time before the
  // result is used.
  const icu::UnicodeString normalized = normalizer->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalization failed");
  return toUtf8(normalized);
}

bool codePointLess(std::string_view a, std::string_view b) {
  // Byte order of well-formed UTF-8 is code-point order.
  return nfc(a) < nfc(b);
}

bool caseFoldedLess(std::string_view a, std::string_view b) {
  const icu::UnicodeString left = fromUtf8(a);
  const icu::UnicodeString right = fromUtf8(b);
  UErrorCode status = U_ZERO_ERROR;
  // The buffers belong to `left` and `right`, which must stay alive and unchanged during the call.
  // Their lengths are passed because the buffers need not end in a zero.
  const int32_t order = u_strCaseCompare(left.getBuffer(), left.length(), right.getBuffer(), right.length(),
                                         U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU case-insensitive comparison failed");
  return order < 0;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString value = fromUtf8(text);
  // Naming the root locale keeps the process's default locale out of the result; a Turkish one
  // would turn "I" into a dotless "ı".
  value.toLower(icu::Locale::getRoot());
  return toUtf8(value);
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
  const icu::UnicodeString value = fromUtf8(text);
  // Zero needs its own exit: the callback counts a boundary before comparing, so it would
  // otherwise return the first cluster.
  if (count == 0) return {};
  // This stays the whole length when the text has fewer than `count` clusters, so a short text
  // comes back complete.
  int32_t end = value.length();
  std::size_t seen = 0;
  forEachGraphemeBoundary(value, [&](int32_t boundary) {
    // With "abc" and a count of 2, boundary 1 makes `seen` 1 and the walk goes on; boundary 2
    // makes it 2, so `end` becomes 2 and the result is "ab".
    if (++seen < count) return true;
    end = boundary;
    return false;
  });
  return toUtf8(value.tempSubString(0, end));
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  forEachGraphemeBoundary(fromUtf8(text), [&](int32_t) {
    ++count;
    return true;
  });
  return count;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  std::vector<std::string> clusters;
  // The previous boundary, in UTF-16 units. The last boundary is the end of the text, so no tail
  // is left over after the walk.
  int32_t start = 0;
  forEachGraphemeBoundary(value, [&](int32_t boundary) {
    clusters.push_back(toUtf8(value.tempSubString(start, boundary - start)));
    start = boundary;
    return true;
  });
  return clusters;
}

bool startsWithLetter(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  // char32At joins a surrogate pair into one code point, so letters above U+FFFF are recognized
  // too.
  return !value.isEmpty() && u_hasBinaryProperty(value.char32At(0), UCHAR_ALPHABETIC);
}

bool startsWithNumber(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  // The numeric type covers more than decimal digits: "½" counts as well.
  return !value.isEmpty() && u_getIntPropertyValue(value.char32At(0), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string trimSpacesAndTabs(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  int32_t start = 0;
  int32_t end = value.length();
  while (start < end && isSpaceOrTab(value.char32At(start))) start = value.moveIndex32(start, 1);
  // `end` is exclusive, so the code point before it is tested. If the text is all spaces, the
  // first loop has already moved `start` to `end` and the result is empty.
  while (end > start) {
    const int32_t previous = value.moveIndex32(end, -1);
    if (!isSpaceOrTab(value.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(value.tempSubString(start, end - start));
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    const Utf8Sequence sequence = utf8SequenceAt(text, index);
    if (!sequence.wellFormed) return false;
    index += sequence.length;
  }
  return true;
}

std::string decodeUtf8Lossily(std::string_view text) {
  std::string result;
  // Only a starting size: the result can grow, since a single bad byte becomes three.
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const Utf8Sequence sequence = utf8SequenceAt(text, index);
    if (sequence.wellFormed) {
      result.append(text.substr(index, sequence.length));
    } else {
      result.append("\xEF\xBF\xBD");
    }
    index += sequence.length;
  }
  return result;
}

std::string printableText(std::string_view text) {
  // Expects one well-formed sequence, so its size alone tells which code points are possible.
  // After C2 the second byte is at least 80, which leaves U+0080 to U+009F for the two-byte case.
  const auto isControlOrSeparator = [](std::string_view character) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(character[at]); };
    switch (character.size()) {
      case 1: return byte(0) < 0x20 || byte(0) == 0x7F;
      case 2: return byte(0) == 0xC2 && byte(1) <= 0x9F;
      case 3: return byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
      default: return false;
    }
  };
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const Utf8Sequence sequence = utf8SequenceAt(text, index);
    const std::string_view character = text.substr(index, sequence.length);
    // Well-formedness is tested first because the lambda judges by size and would misread a
    // cut-off part.
    if (sequence.wellFormed && !isControlOrSeparator(character)) {
      result.append(character);
    } else {
      result.append("\xEF\xBF\xBD");
    }
    index += sequence.length;
  }
  return result;
}

}  // namespace mirn
