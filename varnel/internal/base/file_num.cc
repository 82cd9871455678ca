/*
 * Formats file numbers in decimal, zero-padded to at least six digits: 7 becomes 000007, while
 * 1234567 keeps all seven.
 */
#include "varnel/internal/base/file_num.h"

#include "platform/errors/errors.h"

namespace varnel::base {

std::string String(DiskFileNum n) {
  return platform::errors::Format("%06llu", static_cast<unsigned long long>(n));
}
std::string String(TableNum n) {
  return platform::errors::Format("%06llu", static_cast<unsigned long long>(n));
}
std::string String(BlobFileID id) {
  return platform::errors::Format("B%06llu", static_cast<unsigned long long>(id));
}

}  // namespace varnel::base
