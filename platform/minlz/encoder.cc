// A greedy encoder with one hash table of earlier positions. Level 2 uses a larger table and
// looks one position ahead for a longer match before taking one.
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/minlz/minlz.h"

namespace platform::minlz {
namespace {

constexpr size_t kMaxCopy1Offset = 1024;
constexpr size_t kMinCopy2Offset = 64;
constexpr size_t kMaxCopy2Offset = 65599;
constexpr size_t kMaxOffset = 2162687;
// Below this, the stored form is about as small and much cheaper.
constexpr size_t kMinCompressSize = 16;
// Most bytes one match adds beyond its literal bytes: a literal header (4), a copy3 with its
// length extension (7) and a repeat for the rest of a fused copy (4).
constexpr size_t kMaxMatchOverhead = 15;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint8_t* Put16(uint8_t* d, uint32_t v) {
  d[0] = static_cast<uint8_t>(v);
  d[1] = static_cast<uint8_t>(v >> 8);
  return d + 2;
}
inline uint8_t* Put24(uint8_t* d, uint32_t v) {
  d[2] = static_cast<uint8_t>(v >> 16);
  return Put16(d, v) + 1;
}

// A literal run or a repeat of len >= 1 bytes; kind is 0 or 4.
inline uint8_t* EmitRun(uint8_t* d, size_t len, uint8_t kind) {
  if (len <= 29) {
    *d++ = static_cast<uint8_t>(((len - 1) << 3) | kind);
    return d;
  }
  const size_t v = len - 30;
  if (v < 256) {
    *d++ = 0xe8 | kind;
    *d++ = static_cast<uint8_t>(v);
    return d;
  }
  if (v < 65536) {
    *d++ = 0xf0 | kind;
    return Put16(d, static_cast<uint32_t>(v));
  }
  *d++ = 0xf8 | kind;
  return Put24(d, static_cast<uint32_t>(v));
}

inline uint8_t* EmitLiterals(uint8_t* d, const uint8_t* lit, size_t k) {
  if (k == 0) return d;
  d = EmitRun(d, k, 0);
  std::memcpy(d, lit, k);
  return d + k;
}

inline uint8_t* EmitRepeat(uint8_t* d, size_t len) { return EmitRun(d, len, 4); }

// offset 1..1024, len 4..273.
inline uint8_t* EmitCopy1(uint8_t* d, size_t offset, size_t len) {
  const size_t u = offset - 1;
  const uint8_t hi = static_cast<uint8_t>((u & 3) << 6);
  if (len <= 18) {
    d[0] = static_cast<uint8_t>(hi | ((len - 4) << 2) | 1);
    d[1] = static_cast<uint8_t>(u >> 2);
    return d + 2;
  }
  d[0] = static_cast<uint8_t>(hi | (15 << 2) | 1);
  d[1] = static_cast<uint8_t>(u >> 2);
  d[2] = static_cast<uint8_t>(len - 18);
  return d + 3;
}

// The 6-bit length code of a copy2 or copy3 and its extension bytes.
struct LongLen {
  uint32_t v;
  size_t ext_len;
  uint32_t ext;
};
inline LongLen EncodeLongLen(size_t len) {
  if (len <= 64) return {static_cast<uint32_t>(len - 4), 0, 0};
  const uint32_t e = static_cast<uint32_t>(len - 64);
  if (e < 256) return {61, 1, e};
  if (e < 65536) return {62, 2, e};
  return {63, 3, e};
}
inline uint8_t* PutExt(uint8_t* d, const LongLen& l) {
  if (l.ext_len == 1) *d++ = static_cast<uint8_t>(l.ext);
  if (l.ext_len == 2) d = Put16(d, l.ext);
  if (l.ext_len == 3) d = Put24(d, l.ext);
  return d;
}

// offset 64..65599.
inline uint8_t* EmitCopy2(uint8_t* d, size_t offset, size_t len) {
  const LongLen l = EncodeLongLen(len);
  *d++ = static_cast<uint8_t>((l.v << 2) | 2);
  d = Put16(d, static_cast<uint32_t>(offset - kMinCopy2Offset));
  return PutExt(d, l);
}

// k = 1..4 literals, then a copy of len 4..11 from offset 64..65599 (counted after them).
inline uint8_t* EmitFusedCopy2(uint8_t* d, size_t offset, size_t len, const uint8_t* lit,
                               size_t k) {
  *d++ = static_cast<uint8_t>(((len - 4) << 5) | ((k - 1) << 3) | 3);
  d = Put16(d, static_cast<uint32_t>(offset - kMinCopy2Offset));
  std::memcpy(d, lit, k);
  return d + k;
}

// k = 0..3 literals, then a copy from offset 65536..2162687.
inline uint8_t* EmitCopy3(uint8_t* d, size_t offset, size_t len, const uint8_t* lit, size_t k) {
  const LongLen l = EncodeLongLen(len);
  const uint32_t w = 7 | static_cast<uint32_t>(k << 3) | (l.v << 5) |
                     static_cast<uint32_t>((offset - 65536) << 11);
  std::memcpy(d, &w, 4);
  d = PutExt(d + 4, l);
  if (k > 0) std::memcpy(d, lit, k);
  return d + k;
}

// The k literals at lit, then a copy of len >= 4 bytes from offset back.
uint8_t* EmitMatch(uint8_t* d, const uint8_t* lit, size_t k, size_t offset, size_t len,
                   size_t rep) {
  if (offset == rep) {
    d = EmitLiterals(d, lit, k);
    return EmitRepeat(d, len);
  }
  if (offset > kMaxCopy2Offset) {
    if (k >= 1 && k <= 3) return EmitCopy3(d, offset, len, lit, k);
    d = EmitLiterals(d, lit, k);
    return EmitCopy3(d, offset, len, nullptr, 0);
  }
  if (offset >= kMinCopy2Offset && k >= 1 && k <= 4) {
    const size_t first = std::min<size_t>(len, 11);
    d = EmitFusedCopy2(d, offset, first, lit, k);
    return len > first ? EmitRepeat(d, len - first) : d;
  }
  d = EmitLiterals(d, lit, k);
  if (offset <= kMaxCopy1Offset && (offset < kMinCopy2Offset || len <= 18)) {
    if (len <= 273) return EmitCopy1(d, offset, len);
    d = EmitCopy1(d, offset, 18);
    return EmitRepeat(d, len - 18);
  }
  return EmitCopy2(d, offset, len);
}

// How many bytes after a and b agree, reading no further than end (b < end, a < b).
inline size_t MatchLen(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  const uint8_t* const start = b;
  while (end - b >= 8) {
    const uint64_t x = Load64(a) ^ Load64(b);
    if (x != 0) return static_cast<size_t>(b - start) + (std::countr_zero(x) >> 3);
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    a++;
    b++;
  }
  return static_cast<size_t>(b - start);
}

size_t EncodeStored(uint8_t* dst, const uint8_t* src, size_t n) {
  dst[0] = 0;
  dst[1] = 0;
  std::memcpy(dst + 2, src, n);
  return n + 2;
}

// Entry is uint16_t for sources of at most 64 KiB (half the table to clear), else uint32_t.
template <typename Entry>
size_t EncodeBlock(uint8_t* dst, const uint8_t* src, size_t n, int level) {
  const int max_bits = level >= 2 ? 16 : 14;
  // A table much larger than the input would only cost clearing it.
  int bits = 10;
  while (bits < max_bits && (size_t{1} << bits) < n) bits++;
  const int shift = 32 - bits;
  auto hash = [shift](const uint8_t* p) { return (Load32(p) * 0x9E3779B1u) >> shift; };
  // 0 means empty: position 0 is never entered, since the search starts at 1.
  // One table per thread, kept between blocks: only its used part is cleared.
  thread_local std::unique_ptr<std::byte[]> table;
  if (!table) table.reset(new std::byte[sizeof(uint32_t) << 16]);
  Entry* const t = reinterpret_cast<Entry*>(table.get());
  std::memset(t, 0, sizeof(Entry) << bits);

  // A compressed block must stay below the stored form's n + 2 bytes; checking each match
  // against that limit before writing it also keeps every write inside dst.
  const size_t limit = n + 2;
  uint8_t* d = dst;
  *d++ = 0;
  for (size_t v = n;; v >>= 7) {
    if (v < 0x80) {
      *d++ = static_cast<uint8_t>(v);
      break;
    }
    *d++ = static_cast<uint8_t>(v | 0x80);
  }

  const uint8_t* const end = src + n;
  size_t anchor = 0, p = 1, rep = 1;
  while (p + 4 <= n) {
    const uint32_t h = hash(src + p);
    size_t c = t[h];
    t[h] = static_cast<Entry>(p);
    if (c == 0 || p - c > kMaxOffset || Load32(src + c) != Load32(src + p)) {
      p += 1 + ((p - anchor) >> 6);
      continue;
    }
    size_t len = 4 + MatchLen(src + c + 4, src + p + 4, end);
    if (level >= 2 && p + 5 <= n) {
      // One step of lazy matching: a longer match starting at the next byte wins.
      const uint32_t h2 = hash(src + p + 1);
      const size_t c2 = t[h2];
      t[h2] = static_cast<Entry>(p + 1);
      if (c2 != 0 && p + 1 - c2 <= kMaxOffset && Load32(src + c2) == Load32(src + p + 1)) {
        const size_t len2 = 4 + MatchLen(src + c2 + 4, src + p + 5, end);
        // The next byte's match must pay for the literal it leaves behind.
        if (len2 > len + 1) {
          c = c2;
          p = p + 1;
          len = len2;
        }
      }
    }
    while (c > 0 && p > anchor && src[c - 1] == src[p - 1]) {
      c--;
      p--;
      len++;
    }
    const size_t k = p - anchor;
    if (static_cast<size_t>(d - dst) + k + kMaxMatchOverhead >= limit) {
      return EncodeStored(dst, src, n);
    }
    d = EmitMatch(d, src + anchor, k, p - c, len, rep);
    rep = p - c;
    const size_t start = p;
    p += len;
    anchor = p;
    // Positions inside the match find the next matches sooner; level 2 enters more.
    if (level >= 2) {
      if (start + 5 <= n) t[hash(src + start + 1)] = static_cast<Entry>(start + 1);
      if (p + 3 <= n) t[hash(src + p - 1)] = static_cast<Entry>(p - 1);
    }
    if (p + 2 <= n) t[hash(src + p - 2)] = static_cast<Entry>(p - 2);
  }
  const size_t k = n - anchor;
  if (static_cast<size_t>(d - dst) + k + 4 >= limit) return EncodeStored(dst, src, n);
  d = EmitLiterals(d, src + anchor, k);
  return static_cast<size_t>(d - dst);
}

}  // namespace

Result<size_t> Encode(std::span<uint8_t> dst, std::string_view src, int level) {
  if (src.size() > kMaxBlockSize) return Unexpected(ErrSourceTooLarge());
  if (level != 1 && level != 2)
    return Unexpected(errors::Newf("minlz: unsupported level %d", level));
  if (dst.size() < MaxEncodedLen(src.size())) {
    return Unexpected(errors::New("minlz: destination is too small"));
  }
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src.data());
  if (src.empty()) {
    dst[0] = 0;
    return 1;
  }
  if (src.size() < kMinCompressSize) return EncodeStored(dst.data(), s, src.size());
  if (src.size() <= 65536) return EncodeBlock<uint16_t>(dst.data(), s, src.size(), level);
  return EncodeBlock<uint32_t>(dst.data(), s, src.size(), level);
}

}  // namespace platform::minlz
