/*
 * Splits a tab-separated table into cells that are views of the caller's text, measures the widest
 * padded cell of a column in runes, then pads and joins the rows.
 */
#include "platform/text/columns.h"

#include <algorithm>
#include <vector>

#include "platform/text/text.h"

namespace platform::text {

namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(w));
    n++;
  }
  return n;
}

std::vector<std::vector<std::string_view>> SplitTable(std::string_view table) {
  std::vector<std::vector<std::string_view>> rows;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A final newline adds no empty row, because the table is empty once it is removed; a last
    // line without a newline still counts as a row.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    auto& cells = rows.emplace_back();
    for (;;) {
      size_t tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
  }
  return rows;
}

}  // namespace

std::string AlignColumns(std::string_view table, int gap) {
  auto rows = SplitTable(table);
  std::vector<size_t> width;
  for (const auto& cells : rows) {
    // Last cells are left out of the widths, so width can have fewer entries than a row has cells.
    // The output loop reads width[i] under the same condition.
    for (size_t i = 0; i + 1 < cells.size(); i++) {
      if (width.size() <= i) width.resize(i + 1);
      width[i] = std::max(width[i], RuneCount(cells[i]));
    }
  }
  std::string out;
  for (const auto& cells : rows) {
    for (size_t i = 0; i < cells.size(); i++) {
      out.append(cells[i]);
      if (i + 1 < cells.size()) {
        out.append(width[i] - RuneCount(cells[i]) + static_cast<size_t>(gap), ' ');
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform::text
