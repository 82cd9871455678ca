/*
 * Turns an integer token's text into an int32_t, raising any failure through Fail.
 */
#include "varnel/internal/dsl/dsl.h"

namespace varnel::dsl {

int32_t ParseInt32(const Token& t) {
  int32_t v = 0;
  const char* end = t.lit.data() + t.lit.size();
  auto [ptr, ec] = std::from_chars(t.lit.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    Fail(platform::errors::Newf("parsing %s: value out of range",
                                platform::text::Quote(t.lit).c_str()));
  }
  // from_chars stops at the first character it cannot use: "0x1" yields 0 with ptr at the "x",
  // hence the ptr test.
  if (t.lit.empty() || ec != std::errc() || ptr != end) {
    Fail(
        platform::errors::Newf("parsing %s: invalid syntax", platform::text::Quote(t.lit).c_str()));
  }
  return v;
}

}  // namespace varnel::dsl
