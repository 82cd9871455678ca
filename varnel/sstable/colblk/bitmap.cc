/*
 * Decodes, searches and builds bitmap columns. DecodeBitmap checks the stored bytes and returns a
 * Bitmap that points into them, so the buffer has to outlive the view; null words stand for a
 * column with no bit set. Seeks for set bits hop over empty words through the summary, while seeks
 * for unset bits walk the words one at a time. BitmapBuilder collects bits in a vector, and its
 * Finish writes the layout that DecodeBitmap reads.
 */
#include "varnel/sstable/colblk/bitmap.h"

#include <cstring>

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

platform::Result<Bitmap> DecodeBitmap(std::string_view buf, uint32_t offset, int rows,
                                      uint32_t* end) {
  if (offset >= buf.size()) {
    return platform::Unexpected(errors::Newf("bitmap at offset %u outside the block", offset));
  }
  if (static_cast<uint8_t>(buf[offset]) == 0x01) {
    *end = offset + 1;
    return Bitmap(nullptr, rows);
  }
  // Rounds the byte after the marker up to a multiple of 8: offset 3 gives 8, offset 8 gives 16.
  // The sum is 64 bits wide so that an offset near the 32-bit limit cannot wrap to a small one.
  const uint64_t q = (uint64_t{offset} + 1 + 7) & ~uint64_t{7};
  const uint32_t size = BitmapRequiredSize(rows);
  if (q > buf.size()) {
    return platform::Unexpected(errors::Newf("bitmap padding runs past the block"));
  }
  if (buf.size() - q < size) {
    return platform::Unexpected(
        errors::Newf("bitmap of %d bits requires at least %u bytes; provided with %zu-byte slice",
                     rows, size, static_cast<size_t>(buf.size() - q)));
  }
  *end = static_cast<uint32_t>(q + size);
  if (rows == 0) return Bitmap(nullptr, 0);
  const char* p = buf.data() + q;
  if (reinterpret_cast<uintptr_t>(p) % 8 != 0) {
    return platform::Unexpected(errors::Newf("slice pointer %p not %d-byte aligned", p, 8));
  }
  const auto* words = reinterpret_cast<const uint64_t*>(p);
  // Seeks trust the summary and the unused bits of the last word; a stored bitmap that breaks
  // either cannot have been written and would send a seek outside the words.
  const int n = (rows + 63) / 64;
  if (rows % 64 != 0 && (words[n - 1] >> (rows % 64)) != 0) {
    return platform::Unexpected(errors::Newf("bitmap has bits set beyond its %d rows", rows));
  }
  // Summary word k covers words 64k to 64k+63. With 10000 rows there are 157 words and 3 summary
  // words, and bits 29 to 63 of the last one must be zero.
  for (int k = 0; k < (n + 63) / 64; k++) {
    uint64_t want = 0;
    for (int j = 0; j < 64 && 64 * k + j < n; j++) {
      if (words[64 * k + j] != 0) want |= uint64_t{1} << j;
    }
    if (words[n + k] != want) {
      return platform::Unexpected(
          errors::Newf("bitmap summary word %d disagrees with its words", k));
    }
  }
  return Bitmap(words, rows);
}

int Bitmap::SeekSetBitGE(int i) const {
  if (words_ == nullptr || i >= bit_count_) return bit_count_;
  if (i < 0) i = 0;
  const int n = NumWords();
  int w = i >> 6;
  const uint64_t word = words_[w] & (~uint64_t{0} << (i & 63));
  if (word != 0) return (w << 6) + std::countr_zero(word);
  int s = w >> 6;
  const int sbit = w & 63;
  // A shift by 64 is undefined, so word 63 of a group, which has no later word in it, takes an
  // empty summary and moves on to the next group.
  uint64_t summary = sbit == 63 ? 0 : words_[n + s] & (~uint64_t{0} << (sbit + 1));
  const int m = (n + 63) >> 6;
  while (summary == 0) {
    if (++s >= m) return bit_count_;
    summary = words_[n + s];
  }
  w = (s << 6) + std::countr_zero(summary);
  return (w << 6) + std::countr_zero(words_[w]);
}

int Bitmap::SeekSetBitLE(int i) const {
  if (words_ == nullptr || i < 0) return -1;
  if (i >= bit_count_) i = bit_count_ - 1;
  const int n = NumWords();
  int w = i >> 6;
  const int b = i & 63;
  const uint64_t word = words_[w] & (b == 63 ? ~uint64_t{0} : ((uint64_t{1} << (b + 1)) - 1));
  if (word != 0) return (w << 6) + 63 - std::countl_zero(word);
  int s = w >> 6;
  const int sbit = w & 63;
  uint64_t summary = words_[n + s] & ((uint64_t{1} << sbit) - 1);
  while (summary == 0) {
    if (--s < 0) return -1;
    summary = words_[n + s];
  }
  w = (s << 6) + 63 - std::countl_zero(summary);
  return (w << 6) + 63 - std::countl_zero(words_[w]);
}

int Bitmap::SeekUnsetBitGE(int i) const {
  if (words_ == nullptr) return i;
  if (i >= bit_count_) return bit_count_;
  const int n = NumWords();
  int w = i >> 6;
  uint64_t word = ~words_[w] & (~uint64_t{0} << (i & 63));
  while (word == 0) {
    if (++w >= n) return bit_count_;
    word = ~words_[w];
  }
  const int r = (w << 6) + std::countr_zero(word);
  // Unused bits of the last word are zero and so look unset: with 70 rows all set, the scan finds
  // bit 6 of word 1, which is 70, the bit count.
  return r > bit_count_ ? bit_count_ : r;
}

int Bitmap::SeekUnsetBitLE(int i) const {
  if (words_ == nullptr) return i;
  if (i < 0) return -1;
  int w = i >> 6;
  const int b = i & 63;
  uint64_t word = ~words_[w] & (b == 63 ? ~uint64_t{0} : ((uint64_t{1} << (b + 1)) - 1));
  while (word == 0) {
    if (--w < 0) return -1;
    word = ~words_[w];
  }
  return (w << 6) + 63 - std::countl_zero(word);
}

std::string Bitmap::String() const {
  std::string s;
  for (int w = 0; w < NumWords(); w++) {
    const uint64_t v = words_ ? words_[w] : 0;
    for (int b = 63; b >= 0; b--) s += ((v >> b) & 1) ? '1' : '0';
  }
  return s;
}

void BitmapBuilder::Set(int i) {
  // Holds the lowest set row plus one, or 0 for none: after Set(10) it is 11, so a 10-row Finish
  // is all zero and an 11-row one is not.
  if (min_non_zero_row_count_ == 0 || min_non_zero_row_count_ > i + 1) {
    min_non_zero_row_count_ = i + 1;
  }
  const size_t w = static_cast<size_t>(i) >> 6;
  if (words_.size() <= w) words_.resize(w + 1, 0);
  words_[w] |= uint64_t{1} << (i & 63);
}

void BitmapBuilder::Invert(int rows) {
  // Makes IsZero false for one row or more, so an inverted column is written in word form even if
  // it comes out all zero, as InvertedSize assumes.
  min_non_zero_row_count_ = 1;
  words_.resize((rows + 63) / 64, 0);
  for (uint64_t& w : words_) w = ~w;
}

uint32_t BitmapBuilder::Finish(int, int rows, uint32_t offset, char* buf) {
  if (IsZero(rows)) {
    buf[offset] = 0x01;
    return offset + 1;
  }
  buf[offset] = 0x00;
  const uint32_t q = Align(offset + 1, 8);
  std::memset(buf + offset + 1, 0, q - offset - 1);
  const int n = (rows + 63) / 64;
  if (static_cast<int>(words_.size()) > n) words_.resize(n);
  // Clears bits past rows, which Invert sets and DecodeBitmap refuses. A vector shorter than n has
  // no last word to clear; its missing words are written as zero below.
  if (rows % 64 != 0 && static_cast<int>(words_.size()) == n) {
    words_[n - 1] &= (uint64_t{1} << (rows % 64)) - 1;
  }
  char* out = buf + q;
  for (int w = 0; w < n; w++) {
    const uint64_t v = w < static_cast<int>(words_.size()) ? words_[w] : 0;
    std::memcpy(out + 8 * w, &v, 8);
  }
  const int m = (n + 63) / 64;
  for (int k = 0; k < m; k++) {
    uint64_t s = 0;
    for (int j = 0; j < 64; j++) {
      const int w = 64 * k + j;
      if (w < static_cast<int>(words_.size()) && words_[w] != 0) s |= uint64_t{1} << j;
    }
    std::memcpy(out + 8 * (n + k), &s, 8);
  }
  return q + 8 * (n + m);
}

}  // namespace varnel::sstable::colblk
