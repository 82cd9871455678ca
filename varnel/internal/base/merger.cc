/*
 * Builds one process-wide concatenating merger on first use and does not free it, so the pointer
 * stays usable during static destruction.
 */
#include "varnel/internal/base/merger.h"

namespace varnel::base {

const Merger* DefaultMerger() {
  static const Merger* const m =
      new Merger{[](std::string_view,
                    std::string_view value) -> platform::Result<std::unique_ptr<ValueMerger>> {
                   return std::make_unique<AppendValueMerger>(value);
                 },
                 "varnel.concatenate"};
  return m;
}

}  // namespace varnel::base
