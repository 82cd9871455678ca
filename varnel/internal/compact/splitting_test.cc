#include "varnel/internal/compact/splitting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::compact {
namespace {

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kTarget = 64 * kMiB;

manifest::TablePtr T(int num, const char* a, const char* b) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->ExtendPointKeyBounds(Cmp(), base::MakeInternalKey(a, 1, base::InternalKeyKind::kSet),
                          base::MakeInternalKey(b, 1, base::InternalKeyKind::kSet));
  return t;
}

// Grandparent tables starting at c, e, g, i, k and the heap the compaction iterator advances.
struct Fixture {
  manifest::LevelMetadata gp = manifest::LevelMetadata::Make(
      Cmp(), 2, {T(1, "c", "d"), T(2, "e", "f"), T(3, "g", "h"), T(4, "i", "j"), T(5, "k", "l")});
  Frontiers heap;
  Fixture() { heap.Init(Cmp()); }
  ~Fixture() { gp.Release(manifest::IgnoreObsoleteFiles()); }
  // Advances the stream to key, as the iterator does, and asks the splitter.
  bool Ask(OutputSplitter& s, const char* key, uint64_t size, bool same = false) {
    heap.Advance(key);
    return s.ShouldSplitBefore(key, size, [&](std::string_view) { return same; });
  }
};

TEST(OutputSplitter, BySize) {
  Fixture f;
  manifest::LevelMetadata empty = manifest::LevelMetadata::Make(Cmp(), 2, {});
  OutputSplitter s(Cmp(), "a", std::nullopt, kTarget, &f.heap, empty.Iter());
  EXPECT_FALSE(f.Ask(s, "a", 0));
  EXPECT_FALSE(f.Ask(s, "b", 63 * kMiB));
  // The two versions of one user key stay in one table.
  EXPECT_FALSE(f.Ask(s, "b", 64 * kMiB, true));
  EXPECT_TRUE(f.Ask(s, "c", 64 * kMiB));
  EXPECT_EQ(s.SplitKey(), "c");

  OutputSplitter start(Cmp(), "m", std::nullopt, kTarget, &f.heap, empty.Iter());
  EXPECT_FALSE(f.Ask(start, "m", 200 * kMiB));
}

TEST(OutputSplitter, AtGrandparentBoundaries) {
  Fixture f;
  // The table [c-d] holds the start key and gives no boundary; e is the first.
  OutputSplitter s(Cmp(), "c", std::nullopt, kTarget, &f.heap, f.gp.Iter());
  EXPECT_FALSE(f.Ask(s, "c", 0));
  // Below half the target nothing splits, even at a boundary.
  EXPECT_FALSE(f.Ask(s, "e1", 31 * kMiB));
  // At the second and third boundaries the table needs 55 % and 60 %.
  EXPECT_FALSE(f.Ask(s, "g1", 35 * kMiB));
  EXPECT_TRUE(f.Ask(s, "i1", 39 * kMiB));
  EXPECT_EQ(s.SplitKey(), "i");
  s.Deactivate();
  EXPECT_EQ(f.heap.size(), 0u);

  // Past the target, the split waits for the next grandparent boundary.
  OutputSplitter w(Cmp(), "a", std::nullopt, kTarget, &f.heap, f.gp.Iter());
  EXPECT_FALSE(f.Ask(w, "a", 0));
  EXPECT_FALSE(f.Ask(w, "b", 64 * kMiB));
  EXPECT_TRUE(f.Ask(w, "c1", 64 * kMiB));
  EXPECT_EQ(w.SplitKey(), "c");
}

TEST(OutputSplitter, AtTheLimit) {
  Fixture f;
  OutputSplitter s(Cmp(), "a", "f", kTarget, &f.heap, f.gp.Iter());
  EXPECT_FALSE(f.Ask(s, "a", 0));
  EXPECT_FALSE(f.Ask(s, "c1", 1));
  EXPECT_TRUE(f.Ask(s, "f", 1));
  EXPECT_EQ(s.SplitKey(), "f");

  // A table that never split ends at the limit.
  OutputSplitter t(Cmp(), "a", "f", kTarget, &f.heap, f.gp.Iter());
  EXPECT_EQ(t.SplitKey(), "f");
}

TEST(Frontiers, FireInOrder) {
  Frontiers heap;
  heap.Init(Cmp());
  std::string fired;
  std::vector<std::string> keys{"b", "d"};
  Frontier a, b, c;
  a.Init(&heap, "c", [&](std::string_view k) {
    fired += "a@" + std::string(k) + " ";
    return std::optional<std::string_view>();
  });
  // b walks through its keys.
  size_t next = 0;
  b.Init(&heap, "a", [&](std::string_view k) -> std::optional<std::string_view> {
    fired += "b@" + std::string(k) + " ";
    if (next == keys.size()) return std::nullopt;
    return keys[next++];
  });
  c.Init(&heap, std::nullopt, [&](std::string_view) { return std::optional<std::string_view>(); });
  c.Update("z");
  c.Update(std::nullopt);
  heap.Advance("a");
  heap.Advance("c");
  EXPECT_EQ(fired, "b@a b@c a@c ");
  EXPECT_EQ(heap.String(), "d");
}

}  // namespace
}  // namespace varnel::compact
