// The row writer's block-property collectors: what they are fed, and which of their failures
// fail the table.
#include "varnel/sstable/row_writer.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/testutil_test.h"

namespace varnel::sstable {
namespace {

using base::InternalKeyKind;
using testutil::MemWritable;
using testutil::WritableState;

// The callbacks at which TestCollector can be told to fail. No callback passes kNone to Fail, so a
// collector built with it never fails.
enum class Step {
  kNone,
  kAddPointKey,
  kAddRangeKeys,
  kFinishDataBlock,
  kFinishIndexBlock,
  kFinishTable
};

// Records the point values it is given; fails at one step when asked to.
class TestCollector final : public BlockPropertyCollector {
 public:
  TestCollector(std::string name, Step fail, std::vector<std::string>* seen = nullptr)
      : name_(std::move(name)), fail_(fail), seen_(seen) {}
  platform::Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                                    std::string_view) override {
    return {};
  }
  platform::Error AddPointKey(const base::InternalKey& key, std::string_view value) override {
    // Recorded before the failure check, so a refused key is in the list too. The value is copied:
    // a SET of v1 reads "SET=v1".
    if (seen_ != nullptr) seen_->push_back(base::KindString(key.Kind()) + "=" + std::string(value));
    return Fail(Step::kAddPointKey);
  }
  void AddPrevDataBlockToIndexBlock() override {}
  platform::Error AddRangeKeys(const keyspan::Span&) override { return Fail(Step::kAddRangeKeys); }
  platform::Result<std::string_view> FinishDataBlock(std::string* buf) override {
    return Finish(Step::kFinishDataBlock, buf);
  }
  platform::Result<std::string_view> FinishIndexBlock(std::string* buf) override {
    return Finish(Step::kFinishIndexBlock, buf);
  }
  platform::Result<std::string_view> FinishTable(std::string* buf) override {
    return Finish(Step::kFinishTable, buf);
  }
  std::string Name() const override { return name_; }
  bool SupportsSuffixReplacement() const override { return false; }

 private:
  platform::Error Fail(Step s) const {
    return s == fail_ ? platform::errors::New("collector failed") : platform::Error();
  }
  // On success the view is the empty tail of buf, and buf is left as it was. The tests count on
  // this when they expect a table property made of the short ID alone.
  platform::Result<std::string_view> Finish(Step s, std::string* buf) const {
    if (platform::Error err = Fail(s); err) return platform::Unexpected(err);
    return std::string_view(*buf).substr(buf->size());
  }
  std::string name_;
  Step fail_;
  std::vector<std::string>* seen_;
};

// Only collector c0 gets the failing step; c1 onwards succeed. The small block sizes make 200
// short entries spill over several data and index blocks, so the per-block steps are reached as
// well.
WriterOptions Options(TableFormat f, int collectors, Step fail) {
  WriterOptions o;
  o.table_format = f;
  o.block_size = 128;
  o.index_block_size = 64;
  for (int i = 0; i < collectors; i++) {
    // i and fail are captured by value because the factory runs after this loop has ended.
    o.block_property_collectors.push_back([i, fail] {
      return std::make_unique<TestCollector>("c" + std::to_string(i), i == 0 ? fail : Step::kNone);
    });
  }
  return o.EnsureDefaults();
}

// Each case runs the same load and checks separately the first error seen, what Close returns, and
// whether the output object was finished or aborted. A refused span and a format too old for
// properties both report an error yet complete the table.
TEST(RowWriterCollectors, FailuresAndLimits) {
  struct Case {
    std::string name;
    TableFormat format;
    int collectors;
    Step fail;
    std::string want;  // the first error; empty: none
    bool fails_table;  // the error sticks and the table is abandoned
  };
  const std::string too_many = "varnel: too many block property collectors";
  for (const Case& c : std::vector<Case>{
           // With the obsolete-key collector 256 fit, 257 do not; without it 256 fit.
           {"256 with obsolete-key", TableFormat::kVarnelV4, 255, Step::kNone, "", false},
           {"257 with obsolete-key", TableFormat::kVarnelV4, 256, Step::kNone, too_many, true},
           {"256 without obsolete-key", TableFormat::kVarnelV3, 256, Step::kNone, "", false},
           {"257 without obsolete-key", TableFormat::kVarnelV3, 257, Step::kNone, too_many, true},
           {"point key", TableFormat::kVarnelV4, 1, Step::kAddPointKey, "collector failed", true},
           {"data block", TableFormat::kVarnelV2, 1, Step::kFinishDataBlock, "collector failed",
            true},
           {"index block", TableFormat::kVarnelV3, 1, Step::kFinishIndexBlock, "collector failed",
            true},
           {"table", TableFormat::kVarnelV4, 1, Step::kFinishTable, "collector failed", true},
           // A refused span leaves the writer usable.
           {"range keys", TableFormat::kVarnelV4, 1, Step::kAddRangeKeys, "collector failed",
            false},
           // Reported once the table is complete.
           {"LevelDB", TableFormat::kLevelDB, 1, Step::kNone,
            "table format version (LevelDB) is less than the minimum required version "
            "(Varnel,v1) for block properties",
            false},
           {"RocksDB", TableFormat::kRocksDBv2, 1, Step::kNone,
            "table format version (RocksDB,v2) is less than the minimum required version "
            "(Varnel,v1) for block properties",
            false},
       }) {
    SCOPED_TRACE(c.name);
    WritableState st;
    // The constructor cannot return an error, so a surplus of collectors shows up only in a later
    // call.
    RawRowWriter w(std::make_unique<MemWritable>(&st), Options(c.format, c.collectors, c.fail));
    platform::Error first;
    for (int i = 0; i < 200 && !first; i++) {
      char key[16];
      snprintf(key, sizeof(key), "key%04d", i);
      first = w.Add(base::MakeInternalKey(key, 1000 - i, InternalKeyKind::kSet), "value", false);
      // "zzz" sorts after all the keys above, so key order gives no reason to refuse it and the
      // error must be the kept one.
      if (first) {
        // A sticky error is returned again by the next add.
        EXPECT_EQ(w.Add(base::MakeInternalKey("zzz", 1, InternalKeyKind::kSet), "", false), first);
      }
      // One span is added midway, after key0100. If it is refused the loop ends, but Error stays
      // clear and Close below must still succeed.
      if (!first && i == 100 && c.format >= TableFormat::kVarnelV2) {
        first = w.EncodeSpan(keyspan::Span(
            "key0100", "key0101",
            {keyspan::Key(base::MakeTrailer(5, InternalKeyKind::kRangeKeySet), "@1", "v")}));
        if (first) {
          EXPECT_OK(w.Error());
        }
      }
    }
    // Close runs after a failed add too, and its result is kept apart from first: for the refused
    // span first holds an error while closed is clear.
    platform::Error closed = w.Close();
    if (!first) first = closed;
    if (c.want.empty()) {
      EXPECT_OK(first);
    } else {
      ASSERT_TRUE(first);
      EXPECT_EQ(first.Message(), c.want);
    }
    EXPECT_EQ(st.finished, !c.fails_table);
    EXPECT_EQ(st.aborted, c.fails_table);
    // Tables below (Varnel,v1) are finished and still get an error from Close, so an error here
    // does not by itself mean an abandoned object.
    EXPECT_EQ(static_cast<bool>(closed), c.fails_table || c.format < TableFormat::kVarnelV1);
    if (c.fails_table) {
      EXPECT_EQ(w.Close(), closed);  // a failed Close sticks
    }
    if (!c.fails_table) {
      auto md = w.Metadata();
      ASSERT_OK(md);
      const Properties& p = (*md)->properties;
      // Every collector's table property, under its name, starts with its short ID.
      const int n = c.collectors + (c.format == TableFormat::kVarnelV4 ? 1 : 0);
      EXPECT_EQ(p.user_properties.size(), static_cast<size_t>(n));
      // c0 has short ID 0 and an empty property, which leaves one zero byte.
      EXPECT_EQ(p.user_properties.at("c0"), std::string(1, '\0'));
      if (c.format == TableFormat::kVarnelV4) {
        // The obsolete-key collector comes after the configured ones and takes the last ID. With
        // 255 configured, n is 256 and the ID is 255, the highest that one byte can hold.
        EXPECT_EQ(p.user_properties.at("obsolete-key"), std::string(1, static_cast<char>(n - 1)));
        EXPECT_TRUE(p.property_collector_names.ends_with(",obsolete-key]"));
      }
    }
  }
}

// From (Varnel,v3) collectors see SETs without their values; the obsolete-key collector
// joins only (Varnel,v4) tables, unless disabled.
TEST(RowWriterCollectors, WhatCollectorsAreGiven) {
  struct Case {
    TableFormat format;
    bool disable_obsolete;
    std::string names;
    std::vector<std::string> seen;
  };
  for (const Case& c : std::vector<Case>{
           {TableFormat::kVarnelV2, false, "[rec]", {"SET=v1", "MERGE=m", "DEL="}},
           {TableFormat::kVarnelV3, false, "[rec]", {"SET=", "MERGE=m", "DEL="}},
           {TableFormat::kVarnelV4, false, "[rec,obsolete-key]", {"SET=", "MERGE=m", "DEL="}},
           {TableFormat::kVarnelV4, true, "[rec]", {"SET=", "MERGE=m", "DEL="}},
       }) {
    SCOPED_TRACE(std::string(String(c.format)) + (c.disable_obsolete ? " disabled" : ""));
    std::vector<std::string> seen;
    WriterOptions o = Options(c.format, 0, Step::kNone);
    o.disable_obsolete_collector = c.disable_obsolete;
    // seen is declared before the writer and so destroyed after it, which keeps the captured
    // reference valid while the writer holds the collector.
    o.block_property_collectors.push_back(
        [&seen] { return std::make_unique<TestCollector>("rec", Step::kNone, &seen); });
    WritableState st;
    RawRowWriter w(std::make_unique<MemWritable>(&st), o);
    ASSERT_OK(w.Add(base::MakeInternalKey("a", 3, InternalKeyKind::kSet), "v1", false));
    ASSERT_OK(w.Add(base::MakeInternalKey("b", 2, InternalKeyKind::kMerge), "m", false));
    ASSERT_OK(w.Add(base::MakeInternalKey("c", 1, InternalKeyKind::kDelete), "", false));
    ASSERT_OK(w.Close());
    EXPECT_EQ(seen, c.seen);
    auto md = w.Metadata();
    ASSERT_OK(md);
    EXPECT_EQ((*md)->properties.property_collector_names, c.names);
  }
}

// The obsolete-key collector alone marks a table whose every key is obsolete.
TEST(RowWriterCollectors, WhollyObsoleteTable) {
  // One key is written twice, newest first. The second entry is obsolete in both rounds because
  // the first shadows it, although it is added with false; the first is obsolete only when forced.
  // So one live key remains in the first round and none in the second.
  for (bool all_obsolete : {false, true}) {
    WritableState st;
    RawRowWriter w(std::make_unique<MemWritable>(&st),
                   Options(TableFormat::kVarnelV4, 0, Step::kNone));
    ASSERT_OK(w.Add(base::MakeInternalKey("a", 2, InternalKeyKind::kSet), "1", all_obsolete));
    ASSERT_OK(w.Add(base::MakeInternalKey("a", 1, InternalKeyKind::kSet), "2", false));
    ASSERT_OK(w.Close());
    auto md = w.Metadata();
    ASSERT_OK(md);
    // With no other collector the short ID is 0, followed by "t" when all keys are obsolete. The
    // length 2 is passed because a plain C string would end at the leading zero.
    EXPECT_EQ((*md)->properties.user_properties.at("obsolete-key"),
              all_obsolete ? std::string("\0t", 2) : std::string(1, '\0'));
  }
}

}  // namespace
}  // namespace varnel::sstable
