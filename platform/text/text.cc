/*
 * Converts between values and their text: quoting, floats, durations, times, byte counts, base64,
 * UTF-8 and JSON strings. DecodeRune is the base of the rune handling: its result (0xfffd, 1)
 * marks an invalid byte, and quoting, validation and JSON output test for that pair. Finite floats
 * are reduced to decimal digits and a point position and then laid out, unless 'f' comes with a
 * precision. Times pass through a day count and a calendar date, with one function for each
 * direction. No function keeps mutable state, so calls need no order.
 */
#include "platform/text/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace platform::text {

namespace {

const char kHex[] = "0123456789abcdef";

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r < 0xa0) return false;   // C1 controls
  if (r == 0xa0 || r == 0xad) return false;  // no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff)
    return false;  // separators and format characters
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r == 0xfffe || r == 0xffff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xf0000) return false;            // private use planes
  if ((r & 0xfffe) == 0xfffe) return false;  // noncharacters
  return r <= 0x10ffff;
}

std::string QuoteImpl(std::string_view s, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    // Width 1 tells a bad byte from a real U+FFFD, which decodes with width 3. One byte is
    // consumed, so decoding starts again at the next one.
    if (r == 0xfffd && w == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii ? (r >= 0x20 && r < 0x7f) : IsPrintable(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    char buf[16];
    if (r < 0x20 || r == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out += '"';
  return out;
}

// Decimal digits and the position of the decimal point: value = 0.d1d2d3... * 10^dp.
struct Digits {
  // 123.45 is held as d = "12345" with dp = 3, and 0.0001 as d = "1" with dp = -3.
  std::string d;
  int dp = 0;
};

// to_chars without a precision gives the fewest digits that read back as the same value. The cast
// to float matters: 0.1f gives the single digit 1, but widened to double it would need many more.
Digits ShortestDigits(double v, bool is_float32) {
  char buf[64];
  std::to_chars_result res =
      is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d += c;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

// Digits rounded to n significant digits (n >= 1).
Digits PrecisionDigits(double v, int n) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, v);
  std::string_view s(buf);
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') out.d += c;
  }
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return out;
}

// A negative prec prints the digits there are; otherwise missing decimals are filled with zeros.
// The exponent has a sign and at least two digits.
std::string LayoutE(bool neg, const Digits& dg, int prec) {
  std::string out = neg ? "-" : "";
  out += dg.d.empty() ? '0' : dg.d[0];
  int frac = prec < 0 ? static_cast<int>(dg.d.size()) - 1 : prec;
  if (frac > 0) {
    out += '.';
    for (int i = 1; i <= frac; i++) out += i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0';
  }
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Positions outside the digits print as 0 on both sides. With d = "1", dp = -3 and frac = 4, j
// runs from -3 to 0 and the result is 0.0001; with dp = 22 the integer part is a 1 and 21 zeros.
std::string LayoutF(bool neg, const Digits& dg, int frac) {
  std::string out = neg ? "-" : "";
  int n = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; i++) out += i < n ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; i++) {
      int j = dg.dp + i;
      out += (j >= 0 && j < n) ? dg.d[j] : '0';
    }
  }
  return out;
}

std::string FormatFloatImpl(double v, char fmt, int prec, bool is_float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit, unlike v < 0, also sees the sign of negative zero, which prints as -0.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  bool shortest = prec < 0;
  Digits dg;
  if (shortest) {
    dg = ShortestDigits(a, is_float32);
  } else if (fmt == 'f') {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", prec, a);
    return (neg ? "-" : "") + std::string(buf);
  } else {
    // 'e' has one digit before the point besides its prec decimals, while 'g' counts significant
    // digits and takes 0 as 1.
    int n = fmt == 'e' ? prec + 1 : (prec == 0 ? 1 : prec);
    dg = PrecisionDigits(a, n);
  }
  switch (fmt) {
    case 'e':
      return LayoutE(neg, dg, shortest ? -1 : prec);
    case 'f':
      return LayoutF(neg, dg, std::max(static_cast<int>(dg.d.size()) - dg.dp, 0));
    default: {
      int eprec = shortest ? 6 : (prec == 0 ? 1 : prec);
      if (!shortest && eprec > static_cast<int>(dg.d.size()) &&
          static_cast<int>(dg.d.size()) >= dg.dp) {
        eprec = static_cast<int>(dg.d.size());
      }
      // 'g' drops trailing zeros after rounding, which does not move the point: 100 with precision
      // 3 goes from "100" to "1", dp stays 3, and LayoutF fills the zeros in again.
      if (!shortest) {
        while (dg.d.size() > 1 && dg.d.back() == '0') dg.d.pop_back();
      }
      int exp = dg.dp - 1;
      if (dg.d == "0") exp = 0;
      if (exp < -4 || exp >= eprec) return LayoutE(neg, dg, static_cast<int>(dg.d.size()) - 1);
      return LayoutF(neg, dg, std::max(static_cast<int>(dg.d.size()) - dg.dp, 0));
    }
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date, for any int64 day count in range.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of a year. For z = 0 this
  // gives era 4, yoe 369, doy 306 and mp 10, which is January 1; the last line then moves 1969 to
  // 1970.
  z += 719468;
  // Division truncates toward zero. Subtracting 146096 first makes it round down for negative z,
  // so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March the month lengths repeat as 31, 30, 31, 30, 31, which is 153 days for five months.
  // The formula uses this to turn a day of the year into a month, 0 for March up to 11 for
  // February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

// Inverse of CivilFromDays with the same March-based years: 1970-01-01 is handled as day 306 of
// 1969 and gives 0. The caller must have checked m and d.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds toward negative infinity, where C++ division goes toward zero: -1 ms over a day gives -1,
// so the moment before 1970 falls on the previous day. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

std::string FormatTime(int64_t millis, bool trim) {
  int64_t days = FloorDiv(millis, 86400000);
  int64_t rem = millis % 86400000;  // not millis - days*86400000: that overflows at the limits
  if (rem < 0) rem += 86400000;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  int h = static_cast<int>(rem / 3600000);
  int mi = static_cast<int>(rem / 60000 % 60);
  int s = static_cast<int>(rem / 1000 % 60);
  int ms = static_cast<int>(rem % 1000);
  char buf[96];
  char year[32];
  // The sign is written apart from the number because %04 would count it as one of the four
  // places.
  if (y < 0) {
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-y));
  } else {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
  }
  std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02d:%02d:%02d", year, mo, d, h, mi, s);
  std::string out(buf);
  if (!trim) {
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    out += buf;
  } else if (ms != 0) {
    // ms is not zero here, so the loop that strips zeros meets another digit before the point: 120
    // gives .120, then .12.
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Reads exactly n digits. i moves on success only; after a failure v may already hold part of the
// number.
bool ParseDigits(std::string_view s, size_t& i, int n, int64_t& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (int k = 0; k < n; k++) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  i++;
  return true;
}

// m must be 1 to 12, or the table is read out of bounds; ParseRFC3339 checks the month before it
// calls this.
int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

int B64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteImpl(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteImpl(s, true); }

std::string FormatFloat(double v) { return FormatFloatImpl(v, 'g', -1, false); }
std::string FormatFloat(double v, char fmt, int prec) {
  return FormatFloatImpl(v, fmt, prec, false);
}
std::string FormatFloat32(float v) { return FormatFloatImpl(v, 'g', -1, true); }

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  // Work on the magnitude as unsigned so that the minimum int64 is handled.
  bool neg = d < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // out holds the unit on entry and gets the fraction put before it. Digits come lowest first and
  // print turns on at the first nonzero one, which drops trailing zeros but keeps inner ones: 1500
  // with prec 3 adds ".5" and returns 1.
  auto frac = [](uint64_t v, int prec, std::string& out) -> uint64_t {
    // Appends ".ddd" of the low prec digits without trailing zeros; returns v / 10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) out = "." + digits + out;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = frac(u, prec, out);
    out = std::to_string(u) + out;
  } else {
    // Built from right to left, each larger unit put before what is there: 123500000000 gives
    // ".5s" and u = 123, then "3.5s", then "2m3.5s". Hours are not split into days.
    out = "s";
    u = frac(u, 9, out);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

// For 3723004 the seconds are 3723 % 60 = 3 with fraction .004, and minutes is 62, which puts 2m
// and 1h in front: 1h2m3.004s.
std::string FormatCompactMillis(int64_t millis) {
  if (millis < 1000) return std::to_string(millis < 0 ? 0 : millis) + "ms";
  std::string out = std::to_string(millis / 1000 % 60);
  if (int64_t frac = millis % 1000; frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "s";
  const int64_t minutes = millis / 60000;
  if (minutes > 0) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
  }
  return out;
}

std::string FormatRFC3339Millis(int64_t millis) { return FormatTime(millis, false); }
std::string FormatRFC3339MillisTrimmed(int64_t millis) { return FormatTime(millis, true); }

Result<int64_t> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Unexpected(errors::Newf("cannot parse %s as RFC 3339 time", Quote(s).c_str()));
  };
  size_t i = 0;
  int64_t y = 0, mo, d, h, mi, sec;
  // Years as FormatRFC3339Millis writes them: four digits, more beyond 9999, a minus sign
  // before year 0, so that every time this system prints it also reads back.
  bool negative_year = !s.empty() && s[0] == '-';
  if (negative_year) i++;
  size_t year_start = i;
  // Twelve digits go far beyond the int64 millisecond range yet keep y from overflowing; a
  // thirteenth is left unread and fails at the '-' expected next.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - year_start < 12) {
    y = y * 10 + (s[i] - '0');
    i++;
  }
  size_t year_digits = i - year_start;
  if (year_digits < 4 || (year_digits > 4 && s[year_start] == '0')) return bad();
  if (negative_year) y = -y;
  if (!Expect(s, i, '-') || !ParseDigits(s, i, 2, mo) || !Expect(s, i, '-') ||
      !ParseDigits(s, i, 2, d) || !Expect(s, i, 'T') || !ParseDigits(s, i, 2, h) ||
      !Expect(s, i, ':') || !ParseDigits(s, i, 2, mi) || !Expect(s, i, ':') ||
      !ParseDigits(s, i, 2, sec)) {
    return bad();
  }
  // The month is tested before DaysIn uses it as a table index. Second 60 is refused, so a leap
  // second does not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<int>(mo)) || h > 23 || mi > 59 ||
      sec > 59) {
    return bad();
  }
  int64_t ms = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    i++;
    size_t start = i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the third are read but dropped. The fraction is added to the whole second, so
      // this goes toward the earlier millisecond before 1970 too: 1969-12-31T23:59:59.9999Z gives
      // -1.
      if (n < 3) ms = ms * 10 + (s[i] - '0');
      n++;
      i++;
    }
    if (i == start) return bad();
    for (; n < 3; n++) ms *= 10;
  }
  int64_t offset_min = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int64_t oh, om;
    if (!ParseDigits(s, i, 2, oh) || !Expect(s, i, ':') || !ParseDigits(s, i, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // Subtracted below, because a plus sign means local time is ahead of UTC: 19:00+01:00 is
    // 18:00Z.
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A twelve-digit year comes to as much as 3e22 milliseconds, more than int64 holds, so the sum
  // is done in 128 bits and checked before it is narrowed.
  __int128 millis =
      (static_cast<__int128>(days) * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60) * 1000 +
      ms;
  if (millis < std::numeric_limits<int64_t>::min() ||
      millis > std::numeric_limits<int64_t>::max()) {
    return bad();
  }
  return static_cast<int64_t>(millis);
}

std::string HumanBytes(int64_t n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  bool neg = n < 0;
  // Negating after the conversion to double avoids the overflow that -n would have for the minimum
  // int64.
  double v = neg ? -static_cast<double>(n) : static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    u++;
  }
  char buf[48];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%s%lldB", neg ? "-" : "", static_cast<long long>(v));
  } else if (v < 10) {
    std::snprintf(buf, sizeof buf, "%s%.1f%s", neg ? "-" : "", v, kUnits[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%s%.0f%s", neg ? "-" : "", v, kUnits[u]);
  }
  return buf;
}

std::string Base64Encode(std::span<const uint8_t> data, bool url) {
  const char* alpha = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and '=' fills the group to four characters. The last
    // byte of "foob" is 0x62, whose bits give the indexes 24 and 32, so "Yg==".
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += rest == 2 ? alpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, bool url) {
  if (text.size() % 4 != 0) return Unexpected(errors::New("illegal base64 data: bad length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      // Padding is legal only in the last two places of the final group. Elsewhere '=' goes on to
      // B64Value and is refused there; a data character after padding, as in "Zg=v", fails the pad
      // check.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return Unexpected(errors::Newf("illegal base64 data at input byte %zu", i + k));
      v[k] = B64Value(c, url);
      if (v[k] < 0) return Unexpected(errors::Newf("illegal base64 data at input byte %zu", i + k));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

// Each failure returns width 1, even when several bytes were looked at, so a caller that steps by
// the width moves on and can pick up the next good rune. Empty input is the one case with width 0,
// which loops have to rule out.
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  if (s.empty()) return {0xfffd, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  int n;
  char32_t r, min;
  // 0xc0 and 0xc1 are left out because they could only spell runes below 0x80, and 0xf5 and up
  // would pass 0x10ffff. Stray continuation bytes end in the else as well.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {0xfffd, 1};
  for (int k = 1; k < n; k++) {
    if ((p[k] & 0xc0) != 0x80) return {0xfffd, 1};
    r = (r << 6) | (p[k] & 0x3f);
  }
  // min refuses forms longer than needed: e0 80 80 decodes to 0, below 0x800. ed a0 80 decodes to
  // 0xd800, a surrogate, which UTF-8 does not allow.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0xfffd, 1};
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == 0xfffd && w == 1) return false;
    i += w;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // A value that is no valid rune is written as U+FFFD, so the appended bytes are well-formed
  // UTF-8 whatever r is.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// The result points into the characters of s, so it must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (w == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune: at most four bytes, continuation bytes first.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) i--;
    auto [r, w] = DecodeRune(s.substr(i));
    // A rune that stops short of the end of s has stray bytes after it, as in "a\x80"; they are
    // kept and trimming stops.
    if (static_cast<size_t>(w) != s.size() - i || !IsSpaceRune(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {
// Leaves bytes from 0x80 up alone, so UTF-8 text stays intact and the result does not depend on
// the locale.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s, bool html_safe) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (html_safe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

}  // namespace platform::text
