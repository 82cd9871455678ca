// Errors as values.
//
// An Error is an immutable, cheaply copied chain of nodes. Each node may carry a message, a
// wrapped cause, a mark (another error whose identity is attached), a detail object, and
// secondary errors. The empty Error means success and tests false; a failure tests true:
//
//   if (Error err = f(); err) return errors::Wrap(err, "open manifest");
//
// Identity: an Error made by New()/Newf() is its own sentinel. Is(err, sentinel) is true when
// sentinel's node appears anywhere in err's cause chain or among the marks attached along it,
// so sentinels and marks survive any amount of wrapping.
//
// Thread-safety: Error values are immutable and may be shared freely between threads.
#pragma once

#include <atomic>
#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Attached, typed information that is not part of the message. Find it with
// errors::FindDetail<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard, gnu::warn_unused]] Error {
 public:
  struct Node;

  Error() = default;  // success

  explicit operator bool() const { return Look(); }
  bool ok() const { return !Look(); }

  // The full text: "context: cause" for wrapped errors; "" for success.
  std::string Message() const;
  std::string ToString() const { return Message(); }

  const std::shared_ptr<const Node>& node() const {
    Look();
    return node_;
  }
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // Same node: the same error value (not just the same text).
  friend bool operator==(const Error& a, const Error& b) {
    a.Look();
    b.Look();
    return a.node_ == b.node_;
  }

#if KORVANE_ERROR_CHECK
  // A failure whose last holder lets go before anything looked at it (tested it, read its
  // text, compared or wrapped it) was lost: reported through UnreadErrorHandler.
  Error(const Error&) = default;
  Error(Error &&) noexcept = default;
  Error& operator=(const Error& o) {
    if (this != &o) {
      CheckRead();
      node_ = o.node_;
    }
    return *this;
  }
  Error& operator=(Error&& o) noexcept {
    if (this != &o) {
      CheckRead();
      node_ = std::move(o.node_);
    }
    return *this;
  }
  ~Error() { CheckRead(); }
#endif

 private:
  bool Look() const;
  void CheckRead() const;

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;  // own text; for a wrapper, the context
  Error cause;          // wrapped error, if any
  Error mark;           // attached identity, if any
  std::shared_ptr<const ErrorDetail> detail;
  std::vector<Error> secondary;
  bool wraps = false;      // message is a context in front of the cause's text
  bool assertion = false;  // an assertion failure
#if KORVANE_ERROR_CHECK
  mutable std::atomic<bool> looked{false};
#endif
};

// Called with the text of a failure that was dropped unread (builds with KORVANE_ERROR_CHECK).
// KORVANE_UNREAD_ERRORS=abort in the environment prints it and aborts (the tests run so),
// =log prints it; otherwise nothing happens.
void UnreadErrorHandler(const Error::Node& n);

inline bool Error::Look() const {
#if KORVANE_ERROR_CHECK
  // A load before the store: a shared sentinel that every thread looks at stays a line that
  // each core may keep in its cache, instead of one that every look writes.
  if (node_ != nullptr && !node_->looked.load(std::memory_order_relaxed)) {
    node_->looked.store(true, std::memory_order_relaxed);
  }
#endif
  return node_ != nullptr;
}

#if KORVANE_ERROR_CHECK
// Whether p lies in the static data of the program or of a library it loaded: sentinels and other
// errors kept for the process are not failures that anyone dropped when they go at exit.
bool IsStaticStorage(const void* p);
#endif

inline void Error::CheckRead() const {
#if KORVANE_ERROR_CHECK
  if (node_ != nullptr && node_.use_count() == 1 &&
      !node_->looked.load(std::memory_order_relaxed) && !IsStaticStorage(this)) {
    UnreadErrorHandler(*node_);
  }
#endif
}

// A value or the Error that stopped it. A thin type over std::expected so that a dropped Result
// is a compile error, as a dropped Error is.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Testing a Result looks at its error, as testing an Error does.
  bool has_value() const noexcept {
    if (Base::has_value()) return true;
    (void)static_cast<bool>(Base::error());
    return false;
  }
  explicit operator bool() const noexcept { return has_value(); }
};

// Converts an Error into the unexpected side of a Result: `return Unexpected(err);`.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// Thrown for a broken internal invariant or a condition under which the process stops. It
// derives from nothing so that generic catch clauses of std::exception do not swallow it.
struct Panic {
  std::string message;
};
[[noreturn]] void ThrowPanic(std::string message);
[[noreturn]] void Panicf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace errors {

Error New(std::string message);
Error Newf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "context: cause". Wrapping success yields success.
Error Wrap(const Error& cause, std::string context);
Error Wrapf(const Error& cause, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An error with its own text that still identifies as cause (Is/HasMark/FindDetail see it),
// for "%w" placements other than "context: cause": the text is given whole.
Error WrapWithMessage(const Error& cause, std::string full_message);

// Attaches mark's identity to err; the text is unchanged.
Error Mark(const Error& err, const Error& mark);
// Attaches a detail; the text is unchanged.
Error WithDetail(const Error& err, std::shared_ptr<const ErrorDetail> detail);
// Attaches a secondary error (kept for diagnostics, not part of the text or identity).
Error WithSecondary(const Error& err, const Error& secondary);

// Whether target (a sentinel or mark) is err itself, anything err wraps, or a mark on the way.
bool Is(const Error& err, const Error& target);
inline bool HasMark(const Error& err, const Error& mark) { return Is(err, mark); }

// The innermost error of the cause chain.
Error Cause(const Error& err);
// The nearest detail of type D along the cause chain, or nullptr.
template <class D>
const D* FindDetail(const Error& err);
std::vector<Error> Secondaries(const Error& err);

// Errors for a caller passing what it must not, or a broken invariant reported as a value.
Error AssertionFailedf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool IsAssertionFailure(const Error& err);

// Common sentinels.
const Error& EOF_();              // end of input ("EOF")
const Error& UnexpectedEOF();     // "unexpected EOF"
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& NotExist();          // "file does not exist"
const Error& Exist();             // "file already exists"
const Error& Permission();        // "permission denied"
const Error& Closed();            // "file already closed"

// An OS error: "op path: strerror". ENOENT, EEXIST and EACCES/EPERM carry the matching
// sentinel above; the errno rides as an ErrnoDetail.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};
Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
int Errno(const Error& err);  // 0 when none
inline bool IsNotExist(const Error& err) { return Is(err, NotExist()); }
inline bool IsExist(const Error& err) { return Is(err, Exist()); }

std::string VFormat(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <class D>
const D* FindDetail(const Error& err) {
  for (const Error::Node* n = err.node().get(); n != nullptr; n = n->cause.node().get()) {
    if (n->detail) {
      if (auto* d = dynamic_cast<const D*>(n->detail.get())) return d;
    }
  }
  return nullptr;
}

}  // namespace errors
}  // namespace platform
