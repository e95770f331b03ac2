/*
 * Lays out a table in two passes: the first measures each column over title and rows, the second
 * joins the lines with those widths.
 */
#include "cli/text_table.h"

#include <algorithm>

#include "platform/unicode.h"

namespace mirn::cli {

namespace {

std::string joinLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (column > 0) line += "    ";
    line += column + 1 < cells.size() ? padRight(cells[column], widths[column]) : cells[column];
  }
  return line;
}

}  // namespace

std::string padRight(std::string_view text, std::size_t width) {
  std::string padded(text);
  // Counted in graphemes, not bytes: "é" takes two bytes in UTF-8 but counts once, so at width 3
  // it gets two blanks.
  const std::size_t length = graphemeCount(text);
  if (length < width) padded.append(width - length, ' ');
  return padded;
}

std::string formatTable(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(titles.size());
  for (std::size_t column = 0; column < titles.size(); ++column) {
    widths[column] = graphemeCount(titles[column]);
    // at() throws std::out_of_range when a row has fewer cells than there are titles.
    for (const auto& row : rows) widths[column] = std::max(widths[column], graphemeCount(row.at(column)));
  }
  std::string text = joinLine(titles, widths);
  for (const auto& row : rows) text += "\n" + joinLine(row, widths);
  return text;
}

}  // namespace mirn::cli
