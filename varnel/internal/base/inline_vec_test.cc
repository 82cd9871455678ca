#include "varnel/internal/base/inline_vec.h"

#include <gtest/gtest.h>

namespace varnel::base {
namespace {

struct Item {
  int a = 0;
  const void* p = nullptr;
};

// The items stay in order and intact across the move from the object to the heap, and the
// vector keeps its room after clear.
TEST(InlineVec, KeepsItsItemsAcrossGrowth) {
  InlineVec<Item, 3> v;
  EXPECT_TRUE(v.empty());
  for (int i = 0; i < 20; i++) {
    v.push_back(Item{i, &v});
    ASSERT_EQ(v.size(), size_t(i + 1));
    for (int j = 0; j <= i; j++) ASSERT_EQ(v[j].a, j);
  }
  const Item* grown = &v[0];
  v.pop_back();
  EXPECT_EQ(v.size(), 19u);
  int n = 0;
  for (const Item& it : v) EXPECT_EQ(it.a, n++);
  EXPECT_EQ(n, 19);
  v.clear();
  v.reserve(10);
  for (int i = 0; i < 19; i++) v.push_back(Item{-i, nullptr});
  EXPECT_EQ(&v[0], grown);  // no new allocation
  EXPECT_EQ(v[18].a, -18);

  InlineVec<Item, 4> r;
  r.reserve(100);
  for (int i = 0; i < 100; i++) r.push_back(Item{i, nullptr});
  EXPECT_EQ(r[99].a, 99);
}

}  // namespace
}  // namespace varnel::base
