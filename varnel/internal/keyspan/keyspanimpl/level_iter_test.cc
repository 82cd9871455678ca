/*
 * Drives LevelIter over small hand-written tables and checks both the spans it returns and the
 * tables it opens. The Tables helper parses span text, derives each table's bounds from its first
 * and last span, and supplies an opener that logs table numbers and can fail on demand. The log
 * carries the laziness checks, since a gap span must come from metadata alone.
 */
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspanimpl {
namespace {

using keyspan::Cmp;
using keyspan::Full;
using keyspan::ParseSpan;
using keyspan::Span;
using manifest::TableMetadata;

// Tables whose spans are given in the text form; opening a table is counted.
struct Tables {
  // Each table needs at least one span, listed in key order, since its bounds come from front and
  // back. Numbers start at 1, so table n has its spans at index n - 1.
  explicit Tables(std::initializer_list<std::vector<std::string>> init, bool range_keys = true) {
    std::vector<std::vector<std::string>> per_table(init);
    for (size_t i = 0; i < per_table.size(); i++) {
      spans.emplace_back();
      for (const std::string& t : per_table[i]) spans.back().push_back(ParseSpan(t));
      TableMetadata& m = *meta.emplace_back(std::make_shared<TableMetadata>());
      m.table_num = base::TableNum(i + 1);
      const Span& first = spans.back().front();
      const Span& last = spans.back().back();
      base::InternalKey smallest = first.SmallestKey(), largest = last.LargestKey();
      if (range_keys) {
        m.ExtendRangeKeyBounds(Cmp(), smallest, largest);
      } else {
        m.ExtendPointKeyBounds(Cmp(), smallest, largest);
      }
    }
    tables.assign(meta.begin(), meta.end());
  }
  TableNewSpanIter Opener() {
    // The lambda captures this, so the Tables object must outlive the iterators initialised from
    // it.
    return
        [this](const base::Context*, const TableMetadata* t,
               const keyspan::SpanIterOptions&) -> platform::Result<keyspan::FragmentIteratorPtr> {
          int n = int(t->table_num);
          opened.push_back(n);
          if (n == fail) return platform::Unexpected(platform::errors::New("open failed"));
          return keyspan::NewIter(Cmp(), spans[n - 1]);
        };
  }
  void Init(LevelIter* it, manifest::KeyType type = manifest::KeyType::kRange) {
    it->Init(nullptr, {}, Cmp(), Opener(), manifest::NewLevelSliceKeySorted(Cmp(), tables).Iter(),
             manifest::Level(1), type);
  }
  std::deque<std::vector<Span>> spans;
  std::deque<manifest::TablePtr> meta;
  std::vector<manifest::TablePtr> tables;
  std::vector<int> opened;
  // Tables are numbered from 1, so 0 makes no open fail.
  int fail = 0;
};

TEST(LevelIterTest, GapSpansBetweenRangeKeyTables) {
  Tables t(
      {{"a-b:{(#3,RANGEKEYSET,t,v)}", "b-c:{(#2,RANGEKEYSET,t,v)}"}, {"e-g:{(#1,RANGEKEYDEL)}"}});
  LevelIter it;
  t.Init(&it);
  EXPECT_EQ(keyspan::Forward(&it),
            "a-b:{(#3,RANGEKEYSET,t,v)} b-c:{(#2,RANGEKEYSET,t,v)} c-e:{} e-g:{(#1,RANGEKEYDEL)}");
  EXPECT_EQ(keyspan::Backward(&it),
            "e-g:{(#1,RANGEKEYDEL)} c-e:{} b-c:{(#2,RANGEKEYSET,t,v)} a-b:{(#3,RANGEKEYSET,t,v)}");

  // A seek into the gap opens nothing; moving on opens the next table, moving back reuses the
  // still-open one.
  LevelIter s;
  t.Init(&s);
  t.opened.clear();
  // d lies between c, where table 1 ends, and e, where table 2 starts. The iterator now stands
  // just after table 1.
  EXPECT_EQ(Full(s.SeekGE("d")), "c-e:{}");
  EXPECT_TRUE(t.opened.empty());
  EXPECT_EQ(Full(s.Next()), "e-g:{(#1,RANGEKEYDEL)}");
  EXPECT_EQ(t.opened, std::vector<int>{2});
  EXPECT_EQ(Full(s.SeekLT("d")), "c-e:{}");
  // Only one table iterator is kept, so opening table 1 here closes the one of table 2.
  EXPECT_EQ(Full(s.Prev()), "b-c:{(#2,RANGEKEYSET,t,v)}");
  EXPECT_EQ(Full(s.SeekGE("d")), "c-e:{}");
  EXPECT_EQ(Full(s.Prev()), "b-c:{(#2,RANGEKEYSET,t,v)}");
  EXPECT_EQ(t.opened, (std::vector<int>{2, 1}));  // t1 reopened once, then reused
  EXPECT_EQ(s.String(), "L1: fileNum=000001");

  // No gap before the first table or after the last.
  EXPECT_EQ(Full(s.SeekGE("0")), "a-b:{(#3,RANGEKEYSET,t,v)}");
  // z lies past g, but no table follows e-g, so the seek enters that table instead of returning a
  // gap.
  EXPECT_EQ(Full(s.SeekLT("z")), "e-g:{(#1,RANGEKEYDEL)}");
  EXPECT_EQ(Full(s.Next()), "-");
  EXPECT_EQ(Full(s.Prev()), "e-g:{(#1,RANGEKEYDEL)}");
  s.Close();
}

TEST(LevelIterTest, NoGapForRangeDeletionsOrTouchingTables) {
  Tables dels({{"a-c:{(#3,RANGEDEL)}"}, {"e-g:{(#1,RANGEDEL)}"}}, /*range_keys=*/false);
  LevelIter it;
  dels.Init(&it, manifest::KeyType::kPoint);
  EXPECT_EQ(keyspan::Forward(&it), "a-c:{(#3,RANGEDEL)} e-g:{(#1,RANGEDEL)}");
  EXPECT_EQ(keyspan::Backward(&it), "e-g:{(#1,RANGEDEL)} a-c:{(#3,RANGEDEL)}");
  EXPECT_EQ(Full(it.SeekGE("d")), "e-g:{(#1,RANGEDEL)}");

  // Table 1 ends at c, where table 2 starts, so a gap span would be the empty c-c.
  Tables touching({{"a-c:{(#3,RANGEKEYDEL)}"}, {"c-g:{(#1,RANGEKEYDEL)}"}});
  LevelIter t;
  touching.Init(&t);
  EXPECT_EQ(keyspan::Forward(&t), "a-c:{(#3,RANGEKEYDEL)} c-g:{(#1,RANGEKEYDEL)}");
}

TEST(LevelIterTest, EmptyLevelAndFreshIterator) {
  Tables none({});
  LevelIter it;
  none.Init(&it);
  EXPECT_EQ(Full(it.First()), "-");
  EXPECT_EQ(Full(it.Last()), "-");
  EXPECT_EQ(Full(it.SeekGE("a")), "-");
  EXPECT_EQ(Full(it.SeekLT("a")), "-");

  Tables one({{"a-c:{(#3,RANGEKEYDEL)}"}});
  LevelIter fresh;
  one.Init(&fresh);
  // A fresh iterator counts as standing before the first table: Prev finds nothing although a
  // table exists, and Next returns the first span.
  EXPECT_EQ(Full(fresh.Prev()), "-");
  LevelIter fresh2;
  one.Init(&fresh2);
  EXPECT_EQ(Full(fresh2.Next()), "a-c:{(#3,RANGEKEYDEL)}");

  // The value 3 is neither point nor range, and the panic arrives here as an exception.
  EXPECT_THROW(fresh.Init(nullptr, {}, Cmp(), one.Opener(),
                          manifest::NewLevelSliceKeySorted(Cmp(), one.tables).Iter(),
                          manifest::Level(1), manifest::KeyType(3)),
               platform::Panic);
}

TEST(LevelIterTest, OpenErrorsAreReturned) {
  Tables t({{"a-c:{(#3,RANGEKEYDEL)}"}, {"e-g:{(#1,RANGEKEYDEL)}"}});
  // The gap c-e is still returned, because its end comes from table 2's metadata; the error
  // appears only on the Next after it.
  t.fail = 2;
  LevelIter it;
  t.Init(&it);
  EXPECT_EQ(Full(it.First()), "a-c:{(#3,RANGEKEYDEL)}");
  EXPECT_EQ(Full(it.Next()), "c-e:{}");
  EXPECT_EQ(Full(it.Next()), "error: open failed");
  // A failed open does not stick: the seek opens table 1 again, whose iterator was closed before
  // the failed attempt.
  EXPECT_EQ(Full(it.SeekGE("a")), "a-c:{(#3,RANGEKEYDEL)}");
}

}  // namespace
}  // namespace varnel::keyspanimpl
