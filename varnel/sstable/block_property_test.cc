/*
 * Checks block properties from the encoded bytes up to the verdicts on tables and blocks. The
 * filterer test pairs hand-made user properties with MinFilter, a numeric threshold that records
 * each property it is asked about, so the tests can see both the verdict and what reached the
 * filter. The obsolete-key tests drive the collector in the writers' order (points, data block,
 * index block, table) and then check its decoder and filter, including the error texts.
 */
#include "varnel/sstable/block_property.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable {
namespace {

// Intersects when the property, read as a number, is at least min; records what it saw.
class MinFilter final : public BoundLimitedBlockPropertyFilter {
 public:
  MinFilter(std::string name, int min) : name_(std::move(name)), min_(min) {}
  platform::Result<bool> Intersects(std::string_view prop) override {
    seen.emplace_back(prop);
    // An empty property passes, so a missing entry does not exclude a block. Any other property
    // must be a number, as std::stoi throws otherwise.
    return prop.empty() || std::stoi(std::string(prop)) >= min_;
  }
  std::string Name() override { return name_; }
  platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                   std::string_view) override {
    return Intersects(prop);
  }
  bool KeyIsWithinLowerBound(std::string_view) override { return true; }
  bool KeyIsWithinUpperBound(std::string_view) override { return true; }
  std::vector<std::string> seen;

 private:
  std::string name_;
  int min_;
};

TEST(BlockProperties, EncodeDecode) {
  BlockPropertiesEncoder e;
  e.AddProp(0, "a");
  e.AddProp(1, "");  // not stored
  // 200 does not fit in seven bits, so its length takes two varint bytes: 0xc8 holds the low seven
  // bits (0x48) plus the continuation bit, and 0x01 holds the rest.
  e.AddProp(2, std::string(200, 'p'));
  const std::string props(e.Props());
  // The explicit length keeps the leading zero byte, and the split literal stops "a" from being
  // read as another hex digit of \x01.
  EXPECT_EQ(props.substr(0, 6), std::string("\x00\x01"
                                            "a\x02\xc8\x01",
                                            6));
  BlockPropertiesDecoder d(props);
  std::vector<std::optional<std::string>> got;
  // ID 1 comes back as nullopt while the entry for ID 2 waits, so two stored entries give three
  // results.
  while (!d.Done()) {
    auto n = d.Next();
    ASSERT_OK(n);
    got.push_back(n->second ? std::optional<std::string>(*n->second) : std::nullopt);
  }
  EXPECT_EQ(got,
            (std::vector<std::optional<std::string>>{"a", std::nullopt, std::string(200, 'p')}));
  // One case for each check in Next: a zero length, a length of 5 with two bytes left, and a
  // varint cut off after its continuation bit.
  for (std::string bad : {std::string("\x00\x00", 2),
                          std::string("\x00\x05"
                                      "ab",
                                      4),
                          std::string("\x00\x80", 2)}) {
    BlockPropertiesDecoder b(bad);
    auto n = b.Next();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), "corrupt block property length");
    EXPECT_TRUE(base::IsCorruptionError(n.error()));
  }
}

TEST(BlockPropertiesFilterer, TableAndBlocks) {
  const std::map<std::string, std::string, std::less<>> user = {
      {"a", std::string("\x00", 1) + "5"}, {"b", std::string("\x01", 1) + "9"}, {"bad", ""}};
  // The table's 5 and 9 meet the minimums 3 and 7. The third filter would reject any number below
  // 100, but the table has no "zzz" property, so it is not asked.
  MinFilter fa("a", 3), fb("b", 7), missing("zzz", 100);
  // A filter whose collector the table lacks excludes nothing.
  auto f = BlockPropertiesFilterer::IntersectsTable({&fb, &fa, &missing}, nullptr, user, "");
  ASSERT_OK(f);
  ASSERT_NE(*f, nullptr);
  EXPECT_EQ(fa.seen, std::vector<std::string>{"5"});

  BlockPropertiesEncoder e;
  e.AddProp(0, "4");
  e.AddProp(1, "8");
  EXPECT_EQ((*f)->Intersects(e.Props()).value(), IntersectsResult::kIntersects);
  e.Reset();
  // With ID 0 absent, fa sees an empty property and passes; then fb rejects 1 against its minimum
  // of 7.
  e.AddProp(1, "1");
  EXPECT_EQ((*f)->Intersects(e.Props()).value(), IntersectsResult::kExcluded);
  EXPECT_EQ(fa.seen.back(), "");  // a missing entry reaches the filter as empty

  MinFilter strict("b", 10);
  // 9 is below 10, so the table is excluded: the result holds a null filterer and no error.
  auto none = BlockPropertiesFilterer::IntersectsTable({&strict}, nullptr, user, "");
  ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);

  MinFilter bad("bad", 0);
  auto corrupt = BlockPropertiesFilterer::IntersectsTable({&bad}, nullptr, user, "");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().Message(), "block properties for bad is corrupted");

  // The bound-limited filter only marks a block maybe excluded.
  MinFilter bl("b", 7);
  auto g = BlockPropertiesFilterer::IntersectsTable({&fa}, &bl, user, "");
  ASSERT_TRUE(g.has_value() && *g != nullptr);
  EXPECT_EQ((*g)->BoundLimitedShortID(), 1);
  e.Reset();
  e.AddProp(0, "4");
  // 2 is below the bound-limited filter's minimum of 7, while fa accepts 4, so the block ends up
  // maybe excluded instead of excluded.
  e.AddProp(1, "2");
  EXPECT_EQ((*g)->Intersects(e.Props()).value(), IntersectsResult::kMaybeExcluded);
}

TEST(ObsoleteKeyCollector, BlockIndexAndTable) {
  ObsoleteKeyBlockPropertyCollector c;
  std::string buf;
  // Block 1: every key obsolete.
  c.AddPoint(true);
  EXPECT_EQ(c.FinishDataBlock(&buf).value(), "t");
  c.AddPrevDataBlockToIndexBlock();
  // Block 2: one live key.
  c.AddPoint(true);
  // One live key is enough to clear the mark, whatever the other keys of the block are.
  c.AddPoint(false);
  buf.clear();
  EXPECT_EQ(c.FinishDataBlock(&buf).value(), "");
  c.AddPrevDataBlockToIndexBlock();
  buf.clear();
  // The index block holds one obsolete and one live data block, so it must not be marked.
  EXPECT_EQ(c.FinishIndexBlock(&buf).value(), "");
  // A second index block holding only an obsolete block.
  c.AddPoint(true);
  buf.clear();
  EXPECT_EQ(c.FinishDataBlock(&buf).value(), "t");
  c.AddPrevDataBlockToIndexBlock();
  buf.clear();
  EXPECT_EQ(c.FinishIndexBlock(&buf).value(), "t");
  // Stands for the short ID byte that BlockPropertyCollectors puts in front. The collector must
  // append behind it and leave it out of the returned view.
  buf = std::string(1, '\0');
  EXPECT_EQ(c.FinishTable(&buf).value(), "");
  EXPECT_EQ(buf, std::string(1, '\0'));

  // A fresh collector is needed because the table flag of the first one stays set by its live key.
  ObsoleteKeyBlockPropertyCollector all;
  all.AddPoint(true);
  buf.clear();
  ASSERT_OK(all.FinishDataBlock(&buf));
  buf = std::string(1, '\0');
  ASSERT_OK(all.FinishTable(&buf));
  EXPECT_EQ(buf, std::string("\0t", 2));
}

TEST(ObsoleteKeyFilter, Decode) {
  ObsoleteKeyBlockPropertyFilter f;
  EXPECT_TRUE(f.Intersects("").value());
  EXPECT_FALSE(f.Intersects("t").value());
  // The letter t is 0x74, so the two bytes print as 7474.
  EXPECT_EQ(f.Intersects("tt").error().Message(), "invalid obsolete block property 7474");
  EXPECT_TRUE(f.SyntheticSuffixIntersects("", "@5").value());
  auto r = f.SyntheticSuffixIntersects("t", "@5");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "block with synthetic suffix is obsolete");
  ObsoleteKeyBlockPropertyCollector c;
  // A malformed old property is reported even though a valid one would not change the outcome.
  EXPECT_TRUE(c.AddCollectedWithSuffixReplacement("x", "", "").Message() ==
              "invalid obsolete block property 78");
}

}  // namespace
}  // namespace varnel::sstable
