// Errors meant for clients.
//
// Every refusal a client should see travels as a platform::Error that carries a dberr::Error as
// its detail. The platform error's text is the client message alone; kind and reason ride
// beside it, so transports find them with As() through any wrapping and map the kind to a status
// in one place. Anything without a dberr::Error in its chain is an internal error.
//
// A dberr::Error is immutable once handed out (it is shared through shared_ptr<const Error>);
// AtWrite makes a new one. Thread-safe for concurrent readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace korvane::dberr {

// The class of a refusal. Transports map each to a status; any other value (0 included) is
// treated like an error that is not a dberr::Error.
enum class Kind : int32_t {
  InvalidArgument = 1,
  NotFound = 2,
  FailedPrecondition = 3,
  Aborted = 4,
  ResourceExhausted = 5,
  Unauthenticated = 6,
  PermissionDenied = 7,
  Unavailable = 8,
};

struct Error final : platform::ErrorDetail {
  Error(Kind k, std::string r, std::string m, std::chrono::nanoseconds retry = {}, int32_t w = 0)
      : kind(k), reason(std::move(r)), msg(std::move(m)), retry_after(retry), write(w) {}

  Kind kind;
  // Upper-case code word ("INVALID_VALUE"); compared byte for byte.
  std::string reason;
  // The client message: a lower-case sentence without a final period. It is the error's text.
  std::string msg;
  // When a retry may succeed; zero when not known.
  std::chrono::nanoseconds retry_after;
  // 1-based position of the failing write in a request of several writes; 0 for none.
  int32_t write;
};

// The gRPC status code number of a kind (the wire protocol carries the same numbers), and the
// HTTP status; 0 for a value outside the enum, which transports answer as an internal error.
// Switches without a default, so that a new kind without its statuses fails the build.
constexpr uint32_t GrpcCode(Kind kind) {
  switch (kind) {
    case Kind::InvalidArgument:
      return 3;
    case Kind::NotFound:
      return 5;
    case Kind::FailedPrecondition:
      return 9;
    case Kind::Aborted:
      return 10;
    case Kind::ResourceExhausted:
      return 8;
    case Kind::Unauthenticated:
      return 16;
    case Kind::PermissionDenied:
      return 7;
    case Kind::Unavailable:
      return 14;
  }
  return 0;
}

constexpr int HttpStatus(Kind kind) {
  switch (kind) {
    case Kind::InvalidArgument:
      return 400;
    case Kind::NotFound:
      return 404;
    case Kind::FailedPrecondition:
    case Kind::Aborted:
      return 409;
    case Kind::ResourceExhausted:
      return 429;
    case Kind::Unauthenticated:
      return 401;
    case Kind::PermissionDenied:
      return 403;
    case Kind::Unavailable:
      return 503;
  }
  return 0;
}

// A new client error whose message is format applied to the arguments (printf placeholders;
// callers quote texts with platform::text::Quote for the "%q" form).
[[nodiscard]] platform::Error New(Kind kind, std::string_view reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Carries a filled-in dberr::Error (for instance one with retry_after set) as a platform::Error.
[[nodiscard]] platform::Error ToError(Error e);

// The first dberr::Error in err's chain, or nullptr: the error itself first, then what it wraps,
// depth first, an attached mark being searched after everything its node wraps.
std::shared_ptr<const Error> As(const platform::Error& err);

// Whether As finds an Error whose reason equals reason exactly.
bool Is(const platform::Error& err, std::string_view reason);

// Marks err as belonging to the write at 0-based position index: a new bare Error with the
// found Error's kind, reason and retry_after, write = index + 1 and message "write INDEX: MSG".
// Context wrapped around the found Error is dropped. Without an Error in the chain, err is
// returned unchanged.
[[nodiscard]] platform::Error AtWrite(const platform::Error& err, int index);

}  // namespace korvane::dberr
