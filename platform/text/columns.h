// Tables of the command-line tools: tab-separated cells aligned with spaces.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Aligns a table of rows (ending with "\n") whose cells are separated by tabs: every cell but a
// row's last is padded with spaces to its column's widest cell (counted in runes) plus gap.
std::string AlignColumns(std::string_view table, int gap = 2);

}  // namespace platform::text
