// The engine's error values. Texts begin "varnel: ". The corruption mark rides on any error
// through wrapping; an error keeps its own text when marked.
#pragma once

#include "platform/errors/errors.h"

namespace varnel::base {

// "varnel: not found": point reads return it for a missing key.
const platform::Error& ErrNotFound();
// "varnel: corruption": never returned by itself, only attached as a mark.
const platform::Error& ErrCorruption();

// err itself when it already carries the corruption mark, else err with the mark added.
platform::Error MarkCorruptionError(const platform::Error& err);
// A new error with the formatted text, marked as corruption.
platform::Error CorruptionErrorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether err or anything it wraps carries the corruption mark.
inline bool IsCorruptionError(const platform::Error& err) {
  return platform::errors::Is(err, ErrCorruption());
}

}  // namespace varnel::base
