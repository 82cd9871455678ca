// The system's text forms: quoted strings, numbers, durations, times, byte counts, base64.
//
// Every function is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::text {

// The "%q" form: a double-quoted string with backslash escapes. Printable Unicode stays as it
// is; control characters use \a \b \f \n \r \t \v or \xNN, other unprintable runes \uNNNN or
// \UNNNNNNNN, and bytes that are not valid UTF-8 \xNN.
std::string Quote(std::string_view s);
// Like Quote, but every non-ASCII rune is escaped (\u00e9).
std::string QuoteASCII(std::string_view s);

// Shortest text that reads back as the same double, in the "%v" layout: the exponent form when
// the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05, 123456, 0.0001), else plain
// decimals. "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// General formats with a precision: fmt is 'g', 'e' or 'f'; prec < 0 means shortest.
std::string FormatFloat(double v, char fmt, int prec);
// The same for a float's own shortest digits (as for a 32-bit float value).
std::string FormatFloat32(float v);

// "0s", "1ns", "1.5µs", "1.5ms", "2m3.5s", "1h0m0s", "-1.5s".
std::string FormatDuration(int64_t nanos);
// A wait in whole milliseconds, compactly: "250ms" below a second, else seconds with up to
// three decimals after the minutes and hours that are reached ("6s", "1.5s", "1m40s",
// "1h0m0.001s"). Negative values print as 0ms.
std::string FormatCompactMillis(int64_t millis);

// "2026-01-31T18:00:00.000Z": UTC, exactly three millisecond digits, for any int64 value
// (years beyond 9999 print in full, years before 1 with a minus sign).
std::string FormatRFC3339Millis(int64_t millis);
// As above but the fraction drops trailing zeros and is left out when zero ("...:00.5Z").
std::string FormatRFC3339MillisTrimmed(int64_t millis);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" into milliseconds since 1970 UTC;
// sub-millisecond digits round toward the earlier millisecond. Years are read as
// FormatRFC3339Millis writes them (more digits beyond 9999, a minus sign before year 0); a
// time outside the int64 millisecond range is refused.
Result<int64_t> ParseRFC3339(std::string_view s);

// Human-readable byte counts with binary units: "0B", "512B", "1.5KiB", "12MiB", "3.0GiB".
std::string HumanBytes(int64_t n);

std::string Base64Encode(std::span<const uint8_t> data, bool url = false);
inline std::string Base64Encode(std::string_view data, bool url = false) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), url);
}
// Padded input; refuses characters outside the alphabet and bad padding.
Result<std::string> Base64Decode(std::string_view text, bool url = false);

bool ValidUTF8(std::string_view s);
// Decodes one rune at s[0..]; returns the rune and its width, or (0xFFFD, 1) when invalid
// (width 0 for empty input).
std::pair<char32_t, int> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Unicode's White_Space runes.
bool IsSpaceRune(char32_t r);
// s without the white space at both ends.
std::string_view TrimSpace(std::string_view s);

// s as a quoted JSON string appended to out: invalid UTF-8 becomes U+FFFD and the two line
// separators JavaScript treats as line ends are escaped; html_safe also escapes <, > and &, as
// the answers and stored documents need so that the text is safe inside HTML.
void AppendJSONString(std::string& out, std::string_view s, bool html_safe);

// Lower-case hexadecimal ("%x" of bytes).
std::string Hex(std::string_view bytes);

// ASCII case folding: the texts they serve (header names, host names, signing, codec names)
// fold no other letters.
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::text
