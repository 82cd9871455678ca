// Elements of a compressed block (multi-byte fields little-endian). One value lives across
// elements, the repeat offset: it starts at 1, every copy sets it to its own offset.
//
//   tag & 3 = 0   bit 2: 0 literals, 1 repeat; x = tag >> 3 gives the length: x + 1 for
//                 x < 29, else 30 plus the 1-, 2- or 3-byte value that follows (x = 29..31).
//                 Literals are followed by that many raw bytes; a repeat copies from the
//                 repeat offset back, and is the only copy that may be shorter than 4 bytes.
//   tag & 3 = 1   copy1: v = bits 2-5, offset = (byte1 << 2 | tag >> 6) + 1; length v + 4,
//                 or for v = 15, 18 plus a third byte.
//   tag & 3 = 2   copy2: v = tag >> 2, offset = 16-bit value + 64; length v + 4 for v <= 60,
//                 else 64 plus a 1-, 2- or 3-byte value (v = 61..63) after the offset.
//   tag & 7 = 3   fused copy2: k = bits 3-4 + 1 literals, length = bits 5-7 + 4, offset =
//                 16-bit value + 64, then the k literal bytes.
//   tag & 7 = 7   copy3: a 32-bit word W, k = bits 3-4 literals (0..3), v = bits 5-10 (length
//                 as for copy2, extension bytes after W), offset = (W >> 11) + 65536, then the
//                 k literal bytes.
// Fused literals are output before the copy, whose offset counts from after them. An offset
// smaller than the length repeats a pattern.
#include <cstring>

#include "platform/minlz/minlz.h"

namespace platform::minlz {

const Error& ErrCorrupt() {
  static const Error* const e = new Error(errors::New("minlz: corrupt input"));
  return *e;
}

const Error& ErrTooLarge() {
  static const Error* const e = new Error(errors::New("minlz: decoded block is too large"));
  return *e;
}

const Error& ErrSourceTooLarge() {
  static const Error* const e = new Error(errors::New("minlz: source is too large"));
  return *e;
}

namespace {

struct Header {
  size_t n = 0;    // decoded length
  size_t len = 0;  // header bytes
  bool stored = false;
};

Result<Header> ReadHeader(std::string_view block) {
  if (block.empty() || block[0] != 0) return Unexpected(ErrCorrupt());
  if (block.size() == 1) return Header{0, 1, false};
  uint64_t v = 0;
  size_t i = 1;
  for (;; i++) {
    // Public decoders give up after 10 bytes; a partial value above the limit is refused
    // at once.
    if (i >= block.size() || i > 10) return Unexpected(ErrCorrupt());
    const uint8_t b = static_cast<uint8_t>(block[i]);
    if (i <= 9) v |= static_cast<uint64_t>(b & 0x7f) << (7 * (i - 1));
    if (v > kMaxBlockSize) return Unexpected(ErrTooLarge());
    if (b < 0x80) break;
  }
  const size_t header = i + 1;
  const size_t rest = block.size() - header;
  if (rest == 0) return Unexpected(ErrCorrupt());
  if (v == 0) {
    if (rest > kMaxBlockSize) return Unexpected(ErrTooLarge());
    return Header{rest, header, true};
  }
  if (rest > v) return Unexpected(ErrCorrupt());
  return Header{static_cast<size_t>(v), header, false};
}

inline uint32_t Load16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
inline uint32_t Load24(const uint8_t* p) { return Load16(p) | (uint32_t{p[2]} << 16); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the build targets little-endian machines only
}

}  // namespace

Result<size_t> DecodedLen(std::string_view block) {
  auto h = ReadHeader(block);
  if (!h) return Unexpected(h.error());
  return h->n;
}

Error Decode(std::span<uint8_t> dst, std::string_view block) {
  auto h = ReadHeader(block);
  if (!h) return h.error();
  if (dst.size() != h->n) return ErrCorrupt();
  if (h->n == 0) return {};
  if (h->stored) {
    std::memcpy(dst.data(), block.data() + h->len, h->n);
    return {};
  }

  const uint8_t* s = reinterpret_cast<const uint8_t*>(block.data()) + h->len;
  const uint8_t* const s_end = reinterpret_cast<const uint8_t*>(block.data()) + block.size();
  uint8_t* const d_begin = dst.data();
  uint8_t* d = d_begin;
  uint8_t* const d_end = d_begin + dst.size();
  size_t rep = 1;

  // Every length is checked against what remains ("len > end - pos"), never by adding it to a
  // position, so no check can overflow.
  auto avail = [&](size_t k) { return static_cast<size_t>(s_end - s) >= k; };
  auto literals = [&](size_t k) -> bool {
    if (static_cast<size_t>(s_end - s) < k || static_cast<size_t>(d_end - d) < k) return false;
    if (k <= 16 && s_end - s >= 16 && d_end - d >= 16) {
      // Short runs are the common case: one fixed-size copy, whose excess bytes lie inside
      // both buffers and are overwritten by what follows.
      std::memcpy(d, s, 16);
    } else {
      std::memcpy(d, s, k);
    }
    s += k;
    d += k;
    return true;
  };
  auto copy = [&](size_t offset, size_t len) -> bool {
    if (offset > static_cast<size_t>(d - d_begin) || len > static_cast<size_t>(d_end - d)) {
      return false;
    }
    const uint8_t* from = d - offset;
    if (offset >= 16 && static_cast<size_t>(d_end - d) >= len + 16) {
      // 16-byte chunks, each reading only bytes already written (offset >= 16); the last one
      // may spill up to 15 bytes that later elements overwrite.
      uint8_t* const stop = d + len;
      do {
        std::memcpy(d, from, 16);
        d += 16;
        from += 16;
      } while (d < stop);
      d = stop;
      return true;
    }
    if (offset >= len) {
      std::memcpy(d, from, len);
      d += len;
      return true;
    }
    // A pattern of period offset: each chunk copies what is already there, and the distance
    // from `from` doubles every time.
    while (len > 0) {
      const size_t c = std::min(static_cast<size_t>(d - from), len);
      std::memcpy(d, from, c);
      d += c;
      len -= c;
    }
    return true;
  };
  // Length of a copy2 or copy3 from v, with its extension bytes (which the caller has not
  // yet consumed); 0 when they are missing.
  auto long_len = [&](uint32_t v) -> size_t {
    if (v <= 60) return v + 4;
    const size_t ext = v - 60;
    if (!avail(ext)) return 0;
    const size_t x = ext == 1 ? s[0] : ext == 2 ? Load16(s) : Load24(s);
    s += ext;
    return 64 + x;
  };

  while (s < s_end) {
    const uint8_t tag = *s;
    switch (tag & 3) {
      case 0: {
        const uint32_t x = tag >> 3;
        size_t len;
        if (x < 29) {
          len = x + 1;
          s += 1;
        } else {
          const size_t ext = x - 28;
          if (!avail(1 + ext)) return ErrCorrupt();
          len = 30 + (ext == 1 ? s[1] : ext == 2 ? Load16(s + 1) : Load24(s + 1));
          s += 1 + ext;
        }
        if (tag & 4) {
          if (!copy(rep, len)) return ErrCorrupt();
        } else {
          if (!literals(len)) return ErrCorrupt();
        }
        break;
      }
      case 1: {
        const uint32_t v = (tag >> 2) & 15;
        if (!avail(v == 15 ? 3 : 2)) return ErrCorrupt();
        const size_t offset = ((size_t{s[1]} << 2) | (tag >> 6)) + 1;
        size_t len = v + 4;
        if (v == 15) {
          len = 18 + size_t{s[2]};
          s += 3;
        } else {
          s += 2;
        }
        rep = offset;
        if (!copy(offset, len)) return ErrCorrupt();
        break;
      }
      case 2: {
        if (!avail(3)) return ErrCorrupt();
        const size_t offset = Load16(s + 1) + 64;
        s += 3;
        const size_t len = long_len(tag >> 2);
        if (len == 0) return ErrCorrupt();
        rep = offset;
        if (!copy(offset, len)) return ErrCorrupt();
        break;
      }
      case 3: {
        size_t offset, len, k;
        if ((tag & 4) == 0) {
          if (!avail(3)) return ErrCorrupt();
          k = ((tag >> 3) & 3) + 1;
          len = (tag >> 5) + 4;
          offset = Load16(s + 1) + 64;
          s += 3;
        } else {
          if (!avail(4)) return ErrCorrupt();
          const uint32_t w = Load32(s);
          s += 4;
          k = (w >> 3) & 3;
          offset = (w >> 11) + 65536;
          len = long_len((w >> 5) & 63);
          if (len == 0) return ErrCorrupt();
        }
        if (!literals(k)) return ErrCorrupt();
        rep = offset;
        if (!copy(offset, len)) return ErrCorrupt();
        break;
      }
    }
  }
  if (d != d_end) return ErrCorrupt();
  return {};
}

}  // namespace platform::minlz
