#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU grapheme break iterator unavailable");
  breaks->setText(text);
  breaks->first();
  for (int32_t boundary = breaks->next(); boundary != icu::BreakIterator::DONE; boundary = breaks->next()) {
    if (!visit(boundary)) return;
  }
}

bool isSpaceOrTab(UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer unavailable");
  const icu::UnicodeString normalized = normalizer->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalization failed");
  return toUtf8(normalized);
}

bool codePointLess(std::string_view a, std::string_view b) {
  // Byte order of well-formed UTF-8 is code-point order.
  return nfc(a) < nfc(b);
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString value = fromUtf8(text);
  value.toLower(icu::Locale::getRoot());
  return toUtf8(value);
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
  const icu::UnicodeString value = fromUtf8(text);
  if (count == 0) return {};
  int32_t end = value.length();
  std::size_t seen = 0;
  forEachGraphemeBoundary(value, [&](int32_t boundary) {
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
  return !value.isEmpty() && u_hasBinaryProperty(value.char32At(0), UCHAR_ALPHABETIC);
}

bool startsWithNumber(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  return !value.isEmpty() && u_getIntPropertyValue(value.char32At(0), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string trimSpacesAndTabs(std::string_view text) {
  const icu::UnicodeString value = fromUtf8(text);
  int32_t start = 0;
  int32_t end = value.length();
  while (start < end && isSpaceOrTab(value.char32At(start))) start = value.moveIndex32(start, 1);
  while (end > start) {
    const int32_t previous = value.moveIndex32(end, -1);
    if (!isSpaceOrTab(value.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(value.tempSubString(start, end - start));
}

}  // namespace mirn
