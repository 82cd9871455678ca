/*
 * Finds, parses and writes the text header of an age file. HeaderLength tells where the header
 * ends in a buffer that may still be growing, Parse takes exactly that stretch, and
 * SerializeWithoutMAC turns stanzas back into the bytes under the MAC. Parse accepts a single
 * spelling of any header (single spaces, canonical base64, fixed line length), so serialising what
 * it returned reproduces the covered bytes.
 */
#include "platform/age/header.h"

#include "platform/age/age.h"

namespace platform::age::header {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBodyLine = 64;

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ErrDamaged stays in the cause chain for errors::Is, while the message shows only the text given
// here.
Error Damaged(const char* what) {
  return errors::WrapWithMessage(ErrDamaged(), std::string("age: header: ") + what);
}

// Refusing an empty argument is also how Parse rejects doubled and trailing spaces.
bool ValidArg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string RawBase64Encode(std::span<const uint8_t> data) {
  std::string out;
  // The exact unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte takes two characters and two bytes take three. The unused low bits are zero,
  // as RawBase64Decode demands.
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> RawBase64Decode(std::string_view text) {
  // A single character beyond a group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Unexpected(errors::New("base64: bad length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return Unexpected(errors::New("base64: invalid character"));
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero so that each byte string has one text: "QQ" decodes to "A", while
  // "QR" leaves the bits 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Unexpected(errors::New("base64: not canonical"));
  return out;
}

// *scanned must be the start of a line. When no end is found it moves to the incomplete last line,
// so a later call with more data skips the finished lines yet sees a "---" that was cut in two as
// a whole.
size_t HeaderLength(std::string_view data, size_t* scanned) {
  size_t pos = *scanned;
  while (true) {
    size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      *scanned = pos;  // the start of the incomplete line
      return 0;
    }
    if (data.substr(pos, 3) == "---") return lf + 1;
    pos = lf + 1;
  }
}

Result<Header> Parse(std::string_view data) {
  // Tested first, so that a header with CRLF line ends gets this message and not "unsupported
  // version".
  if (data.find('\r') != std::string_view::npos) return Unexpected(Damaged("carriage return"));
  if (data.substr(0, kVersionLine.size()) != kVersionLine) {
    if (data.substr(0, kVersionPrefix.size()) == kVersionPrefix) {
      return Unexpected(Damaged("unsupported version"));
    }
    return Unexpected(Damaged("not an age file"));
  }
  Header h;
  size_t pos = kVersionLine.size();
  // Yields the next line without its LF and moves pos past it; at an unfinished line it returns
  // false and leaves pos alone.
  auto next_line = [&](std::string_view& line) {
    size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    line = data.substr(pos, lf - pos);
    pos = lf + 1;
    return true;
  };
  std::string_view line;
  while (true) {
    size_t line_start = pos;
    if (!next_line(line)) return Unexpected(Damaged("incomplete"));
    if (line.substr(0, 3) == "---") {
      if (h.stanzas.empty()) return Unexpected(Damaged("no recipients"));
      if (line.size() < 4 || line[3] != ' ') return Unexpected(Damaged("malformed MAC line"));
      auto mac = RawBase64Decode(line.substr(4));
      if (!mac || mac->size() != 32) return Unexpected(Damaged("malformed MAC"));
      // pos is now just past the LF of the MAC line, so the caller must have cut off the payload.
      if (pos != data.size()) return Unexpected(Damaged("data after the MAC line"));
      h.mac = std::move(*mac);
      // The three dashes are covered, the space and the MAC after them are not.
      h.mac_covered = line_start + 3;
      return h;
    }
    if (line.substr(0, 3) != "-> ") return Unexpected(Damaged("malformed stanza"));
    Stanza s;
    std::string_view rest = line.substr(3);
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (!ValidArg(arg)) return Unexpected(Damaged("malformed stanza argument"));
      s.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    while (true) {
      if (!next_line(line)) return Unexpected(Damaged("incomplete stanza body"));
      if (line.size() > kBodyLine) return Unexpected(Damaged("stanza body line too long"));
      auto piece = RawBase64Decode(line);
      if (!piece) return Unexpected(Damaged("malformed stanza body"));
      s.body += *piece;
      // The first line under 64 characters ends the body, even an empty one. A 32-byte body is one
      // line of 43 characters; a 48-byte body fills a line of 64 and needs an empty line after it.
      // Full lines hold whole groups of four, so each line can be decoded alone.
      if (line.size() < kBodyLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// Arguments are written as they stand, so they must have the form ValidArg accepts for Parse to
// read the result back.
std::string SerializeWithoutMAC(const std::vector<Stanza>& stanzas) {
  std::string out(kVersionLine);
  for (const Stanza& s : stanzas) {
    out += "->";
    for (const std::string& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string b64 =
        RawBase64Encode(std::span(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size()));
    size_t i = 0;
    for (; i + kBodyLine <= b64.size(); i += kBodyLine) {
      out.append(b64, i, kBodyLine);
      out += '\n';
    }
    // Written even when nothing is left, because Parse needs a short line to end the body.
    out.append(b64, i, std::string::npos);
    out += '\n';
  }
  out += "---";
  return out;
}

}  // namespace platform::age::header
