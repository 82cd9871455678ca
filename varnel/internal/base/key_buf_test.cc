#include "varnel/internal/base/key_buf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace varnel::base {
namespace {

// Random edits against std::string, across the inline capacity and back, with copies and
// assignments from the buffer's own bytes.
TEST(KeyBuf, MatchesStringAcrossGrowth) {
  std::mt19937 rng(7);
  KeyBuf b;
  std::string want;
  for (int i = 0; i < 5000; i++) {
    switch (rng() % 5) {
      case 0: {
        std::string s(rng() % 150, char('a' + rng() % 26));
        b.append(s.data(), s.size());
        want += s;
        break;
      }
      case 1: {
        size_t n = rng() % 160;
        b.resize(n);
        want.resize(n);
        break;
      }
      case 2: {
        // A suffix of its own bytes, as an iterator re-assigns the key it views.
        size_t off = want.empty() ? 0 : rng() % want.size();
        b.assign(std::string_view(b).substr(off));
        want = want.substr(off);
        break;
      }
      case 3: {
        KeyBuf c(b);
        b = KeyBuf();
        b = c;
        break;
      }
      default:
        if (rng() % 8 == 0) {
          b.clear();
          want.clear();
        }
    }
    ASSERT_EQ(std::string_view(b), want) << "step " << i;
    ASSERT_EQ(b.size(), want.size());
  }
}

}  // namespace
}  // namespace varnel::base
