// The outcome of a call as every transport reports it: a gRPC status code and
// a message. Client errors are mapped onto it by the network layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace korvane::rpc {

// gRPC status code numbers; the wire protocol carries the same numbers.
enum class StatusCode : uint32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

class Status {
 public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A response or the status of a failed call. The error side is never an OK status.
template <typename T>
using StatusOr = std::expected<T, Status>;

inline std::unexpected<Status> Fail(StatusCode code, std::string message) {
  return std::unexpected<Status>(Status(code, std::move(message)));
}

// The answer of a method that an implementation does not serve:
// code 12 and "method NAME not implemented".
inline Status Unimplemented(std::string_view method) {
  return Status(StatusCode::kUnimplemented, "method " + std::string(method) + " not implemented");
}

}  // namespace korvane::rpc
