/*
 * Tests sharing by comparing object addresses: equal texts must give one object while the table
 * has room and separate ones when it is full. The table belongs to the process and never shrinks,
 * so the last test leaves it full, and a test that needs a new entry has to run before it.
 */
#include "internal/intern/intern.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::intern {
namespace {

// The span borrows the bytes of s, so s must outlive it.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Intern, EqualTextsShareOneCopy) {
  std::string a = "coins";
  std::string b = "coins";
  Text x = String(a);
  Text y = String(b);
  EXPECT_EQ(x.get(), y.get());
  EXPECT_EQ(*x, "coins");
  Text z = Bytes(AsBytes(b));
  // String and Bytes look in the same table, so the way a text came in makes no difference.
  EXPECT_EQ(z.get(), x.get());
  EXPECT_NE(static_cast<const void*>(z->data()), static_cast<const void*>(b.data()));
  EXPECT_EQ(*String(""), "");
  EXPECT_EQ(String("").get(), String("").get());
  // Bytes are bytes: NUL and invalid UTF-8 are kept.
  std::string odd("a\0\xff", 3);
  EXPECT_EQ(*Bytes(AsBytes(odd)), odd);
}

TEST(Intern, ManyThreadsAddingOneTextStoreItOnce) {
  constexpr int kThreads = 16;
  std::vector<Text> got(kThreads);
  std::atomic<bool> go{false};
  {
    // Leaving this block joins the threads, so got is complete when it is compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads back until all have been started, so that their first lookups are
        // likely to collide.
        while (!go.load()) {
        }
        std::string name = "raced_field";
        got[i] = (i % 2 == 0) ? String(name) : Bytes(AsBytes(name));
      });
    }
    go = true;
  }
  for (const Text& t : got) EXPECT_EQ(t.get(), got[0].get());
}

TEST(Intern, FullTableReturnsUnsharedCopies) {
  // Added before the table fills, to show at the end that old entries are still found.
  Text early = String("early_name");
  // Fill the table (other tests in this process may have added some texts already).
  int added = 0;
  for (size_t i = 0; i < kMaxEntries + 10; ++i) {
    std::string s = "fill_" + std::to_string(i);
    // Both results live until the end of the comparison, so two unshared copies cannot have the
    // same address. The count therefore rises for stored texts alone.
    if (String(s).get() == String(s).get()) ++added;
  }
  // Leaves room for 16 texts from elsewhere. With the two tests above, five are present, counting
  // early_name, and 4091 fit.
  EXPECT_GE(added, static_cast<int>(kMaxEntries) - 16);
  EXPECT_LE(added, static_cast<int>(kMaxEntries));

  Text a = String("after_full");
  Text b = String("after_full");
  EXPECT_EQ(*a, "after_full");
  EXPECT_NE(a.get(), b.get());
  std::string raw = "after_full_bytes";
  Text c = Bytes(AsBytes(raw));
  Text d = Bytes(AsBytes(raw));
  EXPECT_EQ(*c, raw);
  EXPECT_NE(c.get(), d.get());
  EXPECT_NE(static_cast<const void*>(c->data()), static_cast<const void*>(raw.data()));
  // Texts added before stay shared.
  EXPECT_EQ(String("early_name").get(), early.get());
  EXPECT_EQ(String("fill_0").get(), String("fill_0").get());
}

}  // namespace
}  // namespace korvane::intern
