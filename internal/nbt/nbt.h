// A reader of the game's tagged binary item format (NBT), optionally gzip-compressed.
//
// The server never interprets item data when it stores it; Decode only looks inside so that
// the JSON form of an item can show its identifier, count and components. It keeps no state
// and is safe to call from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "platform/errors/errors.h"

namespace korvane::nbt {

// Decompressed gzip input may be at most this large; uncompressed input has no limit here.
inline constexpr size_t kMaxInflated = 2 << 20;
// A payload nested deeper than this is refused.
inline constexpr int kMaxDepth = 512;

// The root compound as a JSON-ready object: integers as int64, floats widened to double (null
// when NaN or infinite), strings as UTF-8, arrays and objects. Errors are plain errors whose
// texts begin "nbt: ".
platform::Result<boost::json::value> Decode(std::string_view data);

}  // namespace korvane::nbt
