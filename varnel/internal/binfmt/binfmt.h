// Annotated dumps of binary data, one line per field: the byte offsets covered, the raw bytes
// in hex or binary, and a comment saying what they mean. A formatter walks its data from the
// start; every call consumes the next bytes and records lines; String renders them with the
// comments aligned, ToTreePrinter hands them to a tree node.
//
// Debugging output: misuse (reading past the data, lines written longer or shorter than
// declared) panics. The data must outlive the formatter. One owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/internal/treeprinter/treeprinter.h"

namespace varnel::binfmt {

class Formatter;

// A line built piece by piece, covering n bytes.
class Line {
 public:
  Line& Append(std::string_view text);
  // The next k bytes of the line as eight binary digits each.
  Line& Binary(size_t k);
  // The next k bytes of the line as 2k lower-case hex digits.
  Line& HexBytes(size_t k);
  // Finishes the line with the comment; consumes its bytes and returns their count.
  size_t Done(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend class Formatter;
  Line(Formatter* f, size_t n) : f_(f), n_(n) {}
  Formatter* f_;
  size_t n_;
  size_t i_ = 0;  // bytes written so far
};

class Formatter {
 public:
  explicit Formatter(std::string_view data);

  void SetLinePrefix(std::string prefix) { line_prefix_ = std::move(prefix); }
  // Width of a hex line in hex digits (two per byte). Default 40.
  Formatter& LineWidth(int width) {
    line_width_ = width;
    return *this;
  }
  void SetAnchorOffset() { anchor_off_ = off_; }
  size_t RelativeOffset() const { return off_ - anchor_off_; }
  std::string_view RelativeData() const { return data_.substr(anchor_off_); }
  bool More() const { return off_ < data_.size(); }
  size_t Remaining() const { return data_.size() - off_; }
  size_t Offset() const { return off_; }
  std::string_view Data() const { return data_; }
  // The address of the byte at Offset() + k, which must lie inside the data.
  const void* Pointer(size_t k) const;
  // The little-endian integer of width 1, 2, 4 or 8 bytes at Offset(), not consumed.
  uint64_t PeekUint(int width) const;

  // One line "b %08b" for the next byte; returns 1.
  size_t Byte(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The next n bytes in hex lines; the first carries the comment (trimmed), the others
  // "(continued...)". Returns n.
  size_t HexBytesln(size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Like HexBytesln, each line commented with its bytes as text ("." outside 32..126).
  size_t HexTextln(size_t n);
  // An unsigned varint at Offset(), commented "uvarint(%d): %s"; an invalid one gives one
  // line covering no bytes with the value 0. Returns the bytes consumed.
  size_t Uvarint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Starts a line covering the next n bytes.
  binfmt::Line Line(size_t n);

  std::string String() const;
  // Adds each rendered line as a child of node, then forgets the lines.
  void ToTreePrinter(treeprinter::Node node);

 private:
  friend class Line;
  void WriteOffset(size_t n);
  void Record(std::string comment);
  size_t HexLines(size_t n, std::string comment, bool text_comments);
  void Need(size_t n) const;

  std::string buf_;
  std::vector<std::pair<std::string, std::string>> lines_;  // (dump, comment)
  std::string_view data_;
  size_t off_ = 0;
  size_t anchor_off_ = 0;
  int line_width_ = 40;
  std::string line_prefix_;
  int digits_ = 1;  // decimal digits of the largest offset
};

inline Formatter New(std::string_view data) { return Formatter(data); }

}  // namespace varnel::binfmt
