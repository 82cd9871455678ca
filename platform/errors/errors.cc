/*
 * Builds errors as chains of shared nodes linked by cause, and reads them back. Wrapping or
 * annotating puts a new node on top and leaves the old chain as it was, so an error can be shared
 * by several others. Message joins the texts down the chain, while Is, Cause, Secondaries and
 * IsAssertionFailure walk the same links for identity and annotations. A null Error stands for no
 * error, and most wrappers pass it through unchanged.
 */
#include "platform/errors/errors.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if KORVANE_ERROR_CHECK
// The linker's bounds of the program's initialised and zeroed data (see end(3)).
extern "C" char etext, end;
#endif

namespace platform {

namespace {
std::shared_ptr<Error::Node> NewNode() { return std::make_shared<Error::Node>(); }

// A node that changes nothing of the text: marks, details and secondaries.
Error Annotate(const Error& err, void (*fill)(Error::Node&, const void*), const void* arg) {
  if (!err) return err;
  auto n = NewNode();
  n->cause = err;
  n->wraps = true;  // empty context: prints the cause alone
  // fill casts arg back to the type its caller passed, so the two must agree; arg is used only
  // during this call.
  fill(*n, arg);
  return Error(std::move(n));
}
}  // namespace

// Wrapping "c" in "b" and then in "a" reads "a: b: c". The first node that does not wrap supplies
// the rest of the text, and causes below it stay hidden.
std::string Error::Message() const {
  Look();
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node().get()) {
    if (!n->wraps) {
      out += n->message;
      break;
    }
    // Annotation nodes have an empty message and must not leave a stray separator.
    if (!n->message.empty()) {
      out += n->message;
      if (n->cause) out += ": ";
    }
  }
  return out;
}

#if KORVANE_ERROR_CHECK
bool IsStaticStorage(const void* p) {
  const char* c = static_cast<const char*>(p);
  if (c >= &::etext && c < &::end) return true;
  // Statics of a shared library (the developer build links the packages so) lie in the
  // library's own segments; dladdr knows every loaded object and no heap or stack address.
  Dl_info info;
  return dladdr(p, &info) != 0;
}
#endif

void UnreadErrorHandler(const Error::Node& n) {
  // The variable is read once, on the first call; later changes to it have no effect. Any value
  // other than "abort" or "log" keeps the handler silent.
  static const std::string mode = [] {
    const char* v = std::getenv("KORVANE_UNREAD_ERRORS");
    return std::string(v == nullptr ? "" : v);
  }();
  if (mode != "abort" && mode != "log") return;
  std::string text = n.message;
  // Goes through every cause, including those that Message hides below a node with its own text.
  for (const Error::Node* c = n.cause.node().get(); c != nullptr; c = c->cause.node().get()) {
    text += " / " + c->message;
  }
  std::fprintf(stderr, "error dropped unread: %s\n", text.c_str());
  if (mode == "abort") std::abort();
}

void ThrowPanic(std::string message) { throw Panic{std::move(message)}; }

void Panicf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = errors::VFormat(format, args);
  // ThrowPanic does not return, so va_end has to come before it.
  va_end(args);
  ThrowPanic(std::move(msg));
}

namespace errors {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given. The first pass measures with a copy, so that args is
  // still intact for the second.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  // Up to 255 characters fit beside the NUL; at 256 the text would be cut, so it is formatted
  // again at full size.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  // Drops the extra byte that held the NUL.
  out.resize(n);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFormat(format, args);
  va_end(args);
  return s;
}

Error New(std::string message) {
  auto n = NewNode();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Newf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = VFormat(format, args);
  va_end(args);
  return New(std::move(msg));
}

Error Wrap(const Error& cause, std::string context) {
  // No cause gives no error, so a result can be wrapped without testing it first.
  if (!cause) return cause;
  auto n = NewNode();
  n->message = std::move(context);
  n->cause = cause;
  n->wraps = true;
  return Error(std::move(n));
}

Error Wrapf(const Error& cause, const char* format, ...) {
  if (!cause) return cause;
  va_list args;
  va_start(args, format);
  std::string ctx = VFormat(format, args);
  va_end(args);
  return Wrap(cause, std::move(ctx));
}

// Unlike Wrap, this gives a real error even for a null cause. Is still finds the cause, though its
// text no longer shows.
Error WrapWithMessage(const Error& cause, std::string full_message) {
  auto n = NewNode();
  n->message = std::move(full_message);
  n->cause = cause;
  n->wraps = false;  // own text, cause kept for identity only
  return Error(std::move(n));
}

// The result keeps the text of err, and Is matches it against mark as well as against err.
Error Mark(const Error& err, const Error& mark) {
  return Annotate(
      err, [](Error::Node& n, const void* a) { n.mark = *static_cast<const Error*>(a); }, &mark);
}

Error WithDetail(const Error& err, std::shared_ptr<const ErrorDetail> detail) {
  return Annotate(
      err,
      [](Error::Node& n, const void* a) {
        n.detail = *static_cast<const std::shared_ptr<const ErrorDetail>*>(a);
      },
      &detail);
}

Error WithSecondary(const Error& err, const Error& secondary) {
  if (!secondary) return err;
  return Annotate(
      err,
      [](Error::Node& n, const void* a) { n.secondary.push_back(*static_cast<const Error*>(a)); },
      &secondary);
}

// Compares nodes by address, not by text: two errors made by New("EOF") do not match. Marks are
// searched with their own chains, secondaries are not. A null target matches only a null err.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const Error::Node* want = target.node().get();
  for (const Error::Node* n = err.node().get(); n != nullptr; n = n->cause.node().get()) {
    if (n == want) return true;
    if (n->mark && Is(n->mark, target)) return true;
  }
  return false;
}

Error Cause(const Error& err) {
  // A copy shares ownership, so the node stays alive while cur moves down the chain.
  Error cur = err;
  while (cur && cur.node()->cause) cur = cur.node()->cause;
  return cur;
}

// Outermost first. Secondaries attached to a secondary are not gathered.
std::vector<Error> Secondaries(const Error& err) {
  std::vector<Error> out;
  for (const Error::Node* n = err.node().get(); n != nullptr; n = n->cause.node().get()) {
    out.insert(out.end(), n->secondary.begin(), n->secondary.end());
  }
  return out;
}

Error AssertionFailedf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = VFormat(format, args);
  va_end(args);
  auto n = NewNode();
  n->message = std::move(msg);
  n->assertion = true;
  return Error(std::move(n));
}

// The flag is found below any number of wrappers, but not in marks or secondaries.
bool IsAssertionFailure(const Error& err) {
  for (const Error::Node* n = err.node().get(); n != nullptr; n = n->cause.node().get()) {
    if (n->assertion) return true;
  }
  return false;
}

// Each sentinel is created once and never freed. Is compares addresses, so every call must return
// the same node.
#define KORVANE_SENTINEL(fn, text)                \
  const Error& fn() {                             \
    static const Error* e = new Error(New(text)); \
    return *e;                                    \
  }
KORVANE_SENTINEL(EOF_, "EOF")
KORVANE_SENTINEL(UnexpectedEOF, "unexpected EOF")
KORVANE_SENTINEL(Canceled, "context canceled")
KORVANE_SENTINEL(DeadlineExceeded, "context deadline exceeded")
KORVANE_SENTINEL(NotExist, "file does not exist")
KORVANE_SENTINEL(Exist, "file already exists")
KORVANE_SENTINEL(Permission, "permission denied")
KORVANE_SENTINEL(Closed, "file already closed")
#undef KORVANE_SENTINEL

Error FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  char buf[128];
  // The GNU form returns the text, which need not be in buf, so only s may be used.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  Error err = New(msg.empty() ? std::string(s) : msg + ": " + s);
  // Keeps the number itself: EACCES and EPERM get the same mark below, and Errno can still tell
  // them apart.
  err = WithDetail(err, std::make_shared<ErrnoDetail>(errnum));
  switch (errnum) {
    case ENOENT:
      return Mark(err, NotExist());
    case EEXIST:
      return Mark(err, Exist());
    case EACCES:
    case EPERM:
      return Mark(err, Permission());
    default:
      return err;
  }
}

// Returns 0 when no errno was recorded in err.
int Errno(const Error& err) {
  const ErrnoDetail* d = FindDetail<ErrnoDetail>(err);
  return d ? d->err : 0;
}

}  // namespace errors
}  // namespace platform
