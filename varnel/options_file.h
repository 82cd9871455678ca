// The line scanner of OPTIONS files, shared by parsing, compatibility checks and checkpoints.
//
// The text is sectioned: "[Section]" headers, "key=value" settings, and comments (empty lines
// and lines starting with '#' or ';'). Lines end with '\n' and are trimmed of white space at
// both ends. A header [CFOptions "default"] is reported as the section "Options", and in it
// the keys "comparator" and "merge_operator" as "comparer" and "merger", so that texts of
// stores with that layout read alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel {

struct OptionsVisitors {
  // Offsets are those of the raw line in the text: [start, end), the line feed included, so
  // that a visitor can copy lines through unchanged. A visitor returns an error to stop.
  std::function<platform::Error(size_t start, size_t end, std::string_view section)> section;
  std::function<platform::Error(size_t start, size_t end, std::string_view section,
                                std::string_view key, std::string_view value)>
      key;
  std::function<platform::Error(size_t start, size_t end, std::string_view line)> comment;
};

// Scans text line by line. A line that is neither a comment, a header nor a setting fails
// with "invalid key=value syntax: %q" (the trimmed line, cut to 47 bytes and "..." beyond 50),
// marked as corruption; otherwise the first visitor error is returned.
[[nodiscard]] platform::Error ParseOptions(std::string_view text, const OptionsVisitors& v);

}  // namespace varnel
