/*
 * Builds dump lines in two stages: text gathers in buf_, beginning with an offset range, and
 * Record then files it in lines_ with its comment. Bounds are checked before bytes are read, and
 * off_ moves only once a line is recorded. A Line writes into its formatter's buf_ and reads from
 * off_, so it must reach Done before the next consuming call. String lays out the recorded lines
 * without changing them.
 */
#include "varnel/internal/binfmt/binfmt.h"

#include <cmath>
#include <cstdarg>

#include "platform/errors/errors.h"

namespace varnel::binfmt {
namespace {

// Declares args and out in the calling function's own scope, so it can be used once per function
// and needs the last named parameter as format.
#define BINFMT_FORMAT(out, format)                           \
  va_list args;                                              \
  va_start(args, format);                                    \
  std::string out = platform::errors::VFormat(format, args); \
  va_end(args)

constexpr char kHex[] = "0123456789abcdef";

void AppendBinary(std::string* s, unsigned char c) {
  for (int b = 7; b >= 0; b--) s->push_back(((c >> b) & 1) ? '1' : '0');
}

std::string Trim(std::string s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Formatter::Formatter(std::string_view data) : data_(data) {
  if (data.size() > 1) {
    // The largest start offset is size - 1: 11 bytes give log10(10) = 1, so 2 digits. The size
    // check keeps 0 from wrapping and 1 from reaching log10(0).
    digits_ = static_cast<int>(std::floor(std::log10(static_cast<double>(data.size() - 1)))) + 1;
  }
}

void Formatter::Need(size_t n) const {
  if (n > Remaining()) {
    platform::Panicf("binfmt: %zu bytes wanted at offset %zu, %zu remain", n, off_, Remaining());
  }
}

const void* Formatter::Pointer(size_t k) const {
  // Compares k alone, since off_ + k could wrap for a huge k.
  if (k >= Remaining()) platform::Panicf("binfmt: pointer past the data");
  return data_.data() + off_ + k;
}

uint64_t Formatter::PeekUint(int width) const {
  if (width != 1 && width != 2 && width != 4 && width != 8)
    platform::ThrowPanic("unsupported width");
  Need(static_cast<size_t>(width));
  uint64_t v = 0;
  // Goes from the last byte down so that the first ends up lowest: 12 34 gives 0x34, then 0x3412.
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(data_[off_ + i]);
  return v;
}

void Formatter::WriteOffset(size_t n) {
  buf_ += platform::errors::Format("%0*zu-%0*zu: ", digits_, off_, digits_, off_ + n);
}

void Formatter::Record(std::string comment) {
  lines_.emplace_back(std::move(buf_), std::move(comment));
  buf_.clear();
}

size_t Formatter::Byte(const char* format, ...) {
  BINFMT_FORMAT(comment, format);
  Need(1);
  WriteOffset(1);
  buf_ += "b ";
  AppendBinary(&buf_, static_cast<unsigned char>(data_[off_]));
  Record(std::move(comment));
  off_++;
  return 1;
}

size_t Formatter::HexLines(size_t n, std::string comment, bool text_comments) {
  Need(n);
  // Two digits per byte: width 40 gives 20 bytes. Widths below 2 still give one, or the loop would
  // make no progress.
  const size_t per_line = static_cast<size_t>(line_width_ > 1 ? line_width_ / 2 : 1);
  size_t remaining = n;
  bool first = true;
  // Runs once even for n = 0, which leaves a line with an empty range and its comment.
  do {
    const size_t k = std::min(remaining, per_line);
    if (buf_.empty()) WriteOffset(k);
    buf_ += "x ";
    std::string text;
    for (size_t i = 0; i < k; i++) {
      unsigned char c = static_cast<unsigned char>(data_[off_ + i]);
      buf_.push_back(kHex[c >> 4]);
      buf_.push_back(kHex[c & 0xf]);
      text.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
    }
    if (text_comments)
      Record(std::move(text));
    else
      Record(first ? comment : "(continued...)");
    off_ += k;
    remaining -= k;
    first = false;
  } while (remaining > 0);
  return n;
}

size_t Formatter::HexBytesln(size_t n, const char* format, ...) {
  BINFMT_FORMAT(comment, format);
  return HexLines(n, Trim(std::move(comment)), false);
}

size_t Formatter::HexTextln(size_t n) { return HexLines(n, "", true); }

size_t Formatter::Uvarint(const char* format, ...) {
  BINFMT_FORMAT(text, format);
  uint64_t v = 0;
  size_t len = 0;
  bool ok = false;
  for (size_t i = 0; i < 10 && off_ + i < data_.size(); i++) {
    unsigned char c = static_cast<unsigned char>(data_[off_ + i]);
    if (i == 9 && c > 1) break;  // overflows 64 bits
    // Seven bits per byte, lowest first: 96 01 gives 22 + (1 << 7) = 150.
    v |= uint64_t(c & 0x7f) << (7 * i);
    if (c < 0x80) {
      len = i + 1;
      ok = true;
      break;
    }
  }
  if (!ok) {
    v = 0;
    len = 0;
  }
  // The caller's text goes in as an argument, so a percent sign in it is not read as a format
  // again.
  return HexBytesln(len, "uvarint(%llu): %s", static_cast<unsigned long long>(v), text.c_str());
}

binfmt::Line Formatter::Line(size_t n) {
  Need(n);
  WriteOffset(n);
  return binfmt::Line(this, n);
}

Line& Line::Append(std::string_view text) {
  f_->buf_.append(text);
  return *this;
}

Line& Line::Binary(size_t k) {
  // i_ never exceeds n_, so the subtraction cannot wrap, whereas i_ + k could.
  if (k > n_ - i_) platform::ThrowPanic("binary data exceeds consumed line length");
  for (size_t j = 0; j < k; j++) {
    AppendBinary(&f_->buf_, static_cast<unsigned char>(f_->data_[f_->off_ + i_ + j]));
  }
  i_ += k;
  return *this;
}

Line& Line::HexBytes(size_t k) {
  if (k > n_ - i_) platform::ThrowPanic("binary data exceeds consumed line length");
  for (size_t j = 0; j < k; j++) {
    unsigned char c = static_cast<unsigned char>(f_->data_[f_->off_ + i_ + j]);
    f_->buf_.push_back(kHex[c >> 4]);
    f_->buf_.push_back(kHex[c & 0xf]);
  }
  i_ += k;
  return *this;
}

size_t Line::Done(const char* format, ...) {
  BINFMT_FORMAT(comment, format);
  // Throws before Record, so neither lines_ nor off_ changes; the partial text stays in buf_.
  if (i_ != n_) platform::ThrowPanic("unconsumed data in line");
  f_->Record(std::move(comment));
  f_->off_ += n_;
  return n_;
}

#undef BINFMT_FORMAT

std::string Formatter::String() const {
  size_t w = 0;
  for (const auto& [dump, comment] : lines_) w = std::max(w, dump.size());
  std::string out;
  for (const auto& [dump, comment] : lines_) {
    out += line_prefix_;
    out += dump;
    if (!comment.empty()) {
      if (!dump.empty()) {
        out.append(w - dump.size(), ' ');
        out += " # ";
      } else {
        out += "# ";
      }
      out += comment;
    }
    out.push_back('\n');
  }
  return out;
}

void Formatter::ToTreePrinter(treeprinter::Node node) {
  std::string s = String();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string_view rest = s;
  // s does not change here: the condition only skips an empty dump, and the break after the last
  // line ends the loop.
  while (!s.empty()) {
    size_t nl = rest.find('\n');
    node.Child(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // off_ stays, so later calls carry on from where the dump stopped.
  buf_.clear();
  lines_.clear();
}

}  // namespace varnel::binfmt
