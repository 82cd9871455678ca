#include "internal/dberr/dberr.h"

#include <cstdarg>
#include <vector>

namespace korvane::dberr {

platform::Error New(Kind kind, std::string_view reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = platform::errors::VFormat(format, args);
  va_end(args);
  return ToError(Error(kind, std::string(reason), std::move(msg)));
}

platform::Error ToError(Error e) {
  std::string text = e.msg;
  return platform::errors::WithDetail(platform::errors::New(std::move(text)),
                                      std::make_shared<const Error>(std::move(e)));
}

namespace {
// Depth first with the wrapped error as the first branch and an attached mark as the second: a
// node, then everything its cause holds, then its mark. So the details of the whole cause chain
// come first, then the marks from the innermost node outwards.
std::shared_ptr<const Error> Find(const platform::Error& err) {
  std::vector<const platform::Error::Node*> chain;
  for (const platform::Error::Node* n = err.node().get(); n != nullptr; n = n->cause.node().get()) {
    if (n->detail) {
      if (auto found = std::dynamic_pointer_cast<const Error>(n->detail)) return found;
    }
    if (n->mark) chain.push_back(n);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto found = Find((*it)->mark)) return found;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<const Error> As(const platform::Error& err) { return Find(err); }

bool Is(const platform::Error& err, std::string_view reason) {
  auto e = Find(err);
  return e != nullptr && e->reason == reason;
}

platform::Error AtWrite(const platform::Error& err, int index) {
  auto e = Find(err);
  if (e == nullptr) return err;
  // Concatenated rather than formatted: a message may hold any bytes, NUL included.
  std::string msg = "write " + std::to_string(index) + ": " + e->msg;
  return ToError(Error(e->kind, e->reason, std::move(msg), e->retry_after, index + 1));
}

}  // namespace korvane::dberr
