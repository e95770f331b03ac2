/*
 * Turns mountinfo text into entries and reads whole files into strings. Each line is cut at its
 * spaces into views of the caller's text, and the wanted fields are then copied out, so the
 * entries outlive that text. Lines without the expected shape are skipped, not reported.
 */
#include "runtime/linux/mount_table.h"

#include <fstream>
#include <sstream>

namespace mirn::runtime {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t index = 0; index < field.size(); ++index) {
    // Decodes only a backslash with three octal digits after it; for \040 the sum is 0*64 + 4*8 +
    // 0 = 32, a space.
    if (field[index] == '\\' && index + 3 < field.size()) {
      const std::string_view digits = field.substr(index + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        index += 3;
        continue;
      }
    }
    text += field[index];
  }
  return text;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

}  // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const auto fields = splitSpaces(text.substr(start, stop - start));
    start = stop + 1;
    // id parent dev root mountpoint options [optional...] - fstype source superoptions
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // The dash is sought from field 6 because a mount may have no optional fields. In "36 35 98:0
    // / /mnt rw - ext4 /dev/sda rw" it is field 6, with the type at 7 and the source at 8. Without
    // a dash the line is dropped.
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    entries.push_back(MountInfoEntry{unescape(fields[3]), unescape(fields[4]), std::string(fields[separator + 1]),
                                     unescape(fields[separator + 2]),
                                     separator + 3 < fields.size() ? std::string(fields[separator + 3]) : ""});
  }
  return entries;
}

std::string readTextFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return {};
  std::ostringstream contents;
  // Streams to the end instead of asking for a size, as files under /proc report a size of 0.
  contents << stream.rdbuf();
  return contents.str();
}

}  // namespace mirn::runtime
