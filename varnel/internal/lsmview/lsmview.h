// A picture of the LSM (levels, tables, their key ranges) turned into a link to a web viewer
// that draws it. The picture travels in the link's fragment, so it never reaches a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace varnel::lsmview {

// Host of the viewer page "lsmview/decode.html".
inline constexpr std::string_view kViewerHost = "korvane.dev";

struct Table {
  std::string label;
  uint64_t size = 0;         // bytes
  int64_t smallest_key = 0;  // index into Data::keys
  int64_t largest_key = 0;   // index into Data::keys
  std::vector<std::string> details;
};

struct Level {
  std::string name;
  std::vector<Table> tables;
};

struct Data {
  std::vector<Level> levels;  // top to bottom
  std::vector<std::string> keys;
};

// JSON text of data with a trailing newline, zlib-compressed, in URL-safe padded base64, as
// the fragment of "https://<host>/lsmview/decode.html#...".
platform::Result<std::string> GenerateURL(const Data& data);

// The JSON text of data (keys "levels", "keys", "level_name", "tables", "label", "size",
// "smallest_key", "largest_key", "details").
std::string ToJSON(const Data& data);

}  // namespace varnel::lsmview
