/*
 * Builds marked text by appending to one string; values are cleared of marker characters before
 * being wrapped, so plain text can be had by deleting the markers.
 */
#include "varnel/internal/redact/redact.h"

#include <cstdarg>

#include "platform/errors/errors.h"

namespace varnel::redact {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. from must
  // not be empty, or the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

void Printer::Safef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  out_.append(platform::errors::VFormat(format, args));
  va_end(args);
}

void Printer::Unsafe(std::string_view s) {
  std::string v(s);
  ReplaceAll(v, kStartMarker, "?");
  ReplaceAll(v, kEndMarker, "?");
  out_.append(kStartMarker).append(v).append(kEndMarker);
}

void Printer::Unsafef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string v = platform::errors::VFormat(format, args);
  va_end(args);
  Unsafe(v);
}

std::string Printer::StripMarkers(std::string_view s) {
  std::string out(s);
  ReplaceAll(out, kStartMarker, "");
  ReplaceAll(out, kEndMarker, "");
  return out;
}

}  // namespace varnel::redact
