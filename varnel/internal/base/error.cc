/*
 * Provides the shared error values and attaches the corruption mark that IsCorruptionError looks
 * for to existing or newly formatted errors.
 */
#include "varnel/internal/base/error.h"

#include <cstdarg>

namespace varnel::base {

const platform::Error& ErrNotFound() {
  // Built on first call and never deleted, so the reference stays valid even during static
  // destruction.
  static const platform::Error* const e =
      new platform::Error(platform::errors::New("varnel: not found"));
  return *e;
}

const platform::Error& ErrCorruption() {
  static const platform::Error* const e =
      new platform::Error(platform::errors::New("varnel: corruption"));
  return *e;
}

platform::Error MarkCorruptionError(const platform::Error& err) {
  // Returning early keeps repeated calls from piling up marks.
  if (IsCorruptionError(err)) return err;
  return platform::errors::Mark(err, ErrCorruption());
}

platform::Error CorruptionErrorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = platform::errors::VFormat(format, args);
  va_end(args);
  return platform::errors::Mark(platform::errors::New(std::move(msg)), ErrCorruption());
}

}  // namespace varnel::base
