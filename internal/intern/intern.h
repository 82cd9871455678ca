// A process-wide table of shared texts.
//
// Records of one collection repeat the same field names; interning them lets the many records
// held in caches and history share one copy of each name. Interning is an optimisation only: a
// text that is not interned behaves exactly like an interned one.
//
// The table holds at most kMaxEntries texts and never removes one. Once full, texts that are
// not in it come back as new, unshared copies. Lookups take no lock; additions are serialised.
// Safe for any number of concurrent callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane::intern {

inline constexpr size_t kMaxEntries = 4096;

// A shared, immutable text. Equal interned texts are the same object.
using Text = std::shared_ptr<const std::string>;

// The shared copy of text, adding it when the table has room.
Text String(std::string_view text);

// The same for a byte buffer; the result never shares memory with bytes.
Text Bytes(std::span<const uint8_t> bytes);

}  // namespace korvane::intern
