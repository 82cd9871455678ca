/*
 * Supplies the policy that filters nothing: it answers true for every key, so none is ruled out,
 * and it has no writer.
 */
#include "varnel/internal/base/filter.h"

namespace varnel::base {

std::string String(FilterType t) { return t == FilterType::kTableFilter ? "table" : "unknown"; }

namespace {

class NoFilter final : public FilterPolicy {
 public:
  bool MayContain(FilterType, std::string_view, std::string_view) override { return true; }
  std::string Name() override { return "none"; }
  std::unique_ptr<FilterWriter> NewWriter(FilterType) override {
    platform::ThrowPanic("not implemented");
  }
};

}  // namespace

FilterPolicy* NoFilterPolicy() {
  // One shared instance, never deleted; callers must not free it.
  static NoFilter* const f = new NoFilter();
  return f;
}

}  // namespace varnel::base
