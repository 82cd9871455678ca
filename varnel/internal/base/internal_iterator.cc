/*
 * Builds an iterator's debug label from type name and address; the explicit length allows views
 * without a terminating null.
 */
#include "varnel/internal/base/internal_iterator.h"

#include "platform/errors/errors.h"

namespace varnel::base {

std::string DebugNodeText(std::string_view type_name, const void* self) {
  return platform::errors::Format("%.*s(%p)", static_cast<int>(type_name.size()), type_name.data(),
                                  self);
}

}  // namespace varnel::base
