// MinLZ blocks: an LZ77 block format with a short header, literal runs, a repeat of the last
// copy's offset, and three copy sizes (near, middle and far offsets).
//
// Block layout:
//   byte 0      0x00
//   uvarint N   the decoded length (absent in the empty block, which is the single byte 00)
//   the rest    N = 0: the stored form, the raw bytes themselves (at least one);
//               N > 0: elements that decode to exactly N bytes, at most N bytes of them.
// Each element starts with a tag byte whose low two bits select its kind: 00 a literal run or
// a repeat, 01 copy1 (offsets 1..1024), 10 copy2 (64..65599), 11 a copy2 or a copy3
// (65536..2162687) with up to four literals fused in front. decoder.cc documents the fields.
//
// No block decodes to more than kMaxBlockSize bytes. The decoder treats its input as
// untrusted: a malformed block is refused, never read or written outside its buffers.
// Stateless; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::minlz {

inline constexpr size_t kMaxBlockSize = size_t{8} << 20;

// "minlz: corrupt input": a malformed block.
const Error& ErrCorrupt();
// "minlz: decoded block is too large": a block that states more than kMaxBlockSize bytes.
const Error& ErrTooLarge();
// "minlz: source is too large": Encode was given more than kMaxBlockSize bytes.
const Error& ErrSourceTooLarge();

// The most bytes Encode writes for n source bytes.
constexpr size_t MaxEncodedLen(size_t n) { return n == 0 ? 1 : n + 2; }

// Encodes src into dst, which must hold at least MaxEncodedLen(src.size()) bytes, and returns
// the block's length. level 1 searches a smaller table than level 2; both write blocks any
// decoder reads. Incompressible sources come out in the stored form.
Result<size_t> Encode(std::span<uint8_t> dst, std::string_view src, int level);

// The length the block decodes to, read from its header.
Result<size_t> DecodedLen(std::string_view block);
// Decodes block into dst, which must be exactly DecodedLen(block) bytes long.
Error Decode(std::span<uint8_t> dst, std::string_view block);

}  // namespace platform::minlz
