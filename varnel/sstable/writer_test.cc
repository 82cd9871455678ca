/*
 * Drives the facade Writer against an in-memory file and checks what comes out: the raw writer
 * chosen, the bytes and metadata of the finished table, and the text of each refusal. The tests
 * also separate errors that only refuse one call, after which the table can still be finished,
 * from sticky ones that fail every later call and leave the file aborted.
 */
#include "varnel/sstable/writer.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/test_writable.h"
#include "varnel/sstable/testutil_test.h"

namespace varnel::sstable {
namespace {

struct Fixture {
  // Kept beside the writer so that a test can look at the bytes and the finished or aborted state
  // after Close.
  std::shared_ptr<MemObject> obj;
  std::unique_ptr<Writer> w;
  explicit Fixture(TableFormat f, bool strict = false) {
    auto [o, wr] = NewMemWritable();
    obj = o;
    WriterOptions opts;
    opts.table_format = f;
    opts.is_strict_obsolete = strict;
    w = std::make_unique<Writer>(std::move(wr), opts);
  }
};

TEST(Writer, ChoosesTheWriterByFormat) {
  for (TableFormat f :
       {TableFormat::kUnspecified, TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    Fixture fx(f);
    ASSERT_OK(fx.w->Set("a", "1"));
    ASSERT_OK(fx.w->Close());
    auto footer = ParseFooter(fx.obj->data, 0, fx.obj->data.size());
    ASSERT_OK(footer);
    EXPECT_EQ(footer->format, f == TableFormat::kUnspecified ? TableFormat::kVarnelV1 : f);
    // The cast gives null for the row writer, which tells the two kinds apart.
    const bool columnar = dynamic_cast<RawColumnWriter*>(fx.w->Raw()) != nullptr;
    EXPECT_EQ(columnar, f == TableFormat::kVarnelV7);
  }
}

// A LevelDB footer names no checksum type, so its readers assume CRC-32C: no other is written.
TEST(Writer, LevelDBTablesAreChecksummedWithCRC32C) {
  for (block::ChecksumType c : {block::ChecksumType::kCRC32c, block::ChecksumType::kXXHash64}) {
    auto [obj, wr] = NewMemWritable();
    WriterOptions opts;
    opts.table_format = TableFormat::kLevelDB;
    opts.checksum = c;
    Writer w(std::move(wr), opts);
    // Not asserted at once: with the unsupported checksum both Set and Close must return the same
    // error.
    platform::Error set = w.Set("a", "1");
    platform::Error close = w.Close();
    if (c == block::ChecksumType::kXXHash64) {
      const std::string want =
          "varnel: the LevelDB table format supports only the crc32c checksum, not xxhash64";
      EXPECT_EQ(set.Message(), want);
      EXPECT_EQ(close.Message(), want);
      EXPECT_TRUE(obj->aborted);
      continue;
    }
    ASSERT_OK(set);
    ASSERT_OK(close);
    // Declared before the reader, which is given its address and so must not outlive it.
    testutil::MemReadable readable(obj->data);
    auto r = Reader::Open(nullptr, &readable, ReaderOptions{});
    ASSERT_OK(r);
    EXPECT_OK((*r)->ValidateBlockChecksums());
    auto it = (*r)->NewIter({}, std::nullopt, std::nullopt);
    ASSERT_OK(it);
    base::InternalKV* kv = (*it)->First();
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->k.user_key, "a");
    EXPECT_OK((*it)->Close());
    EXPECT_OK((*r)->Close());
  }
}

TEST(Writer, PointKeysAndStrictObsolete) {
  Fixture fx(TableFormat::kVarnelV7);
  ASSERT_OK(fx.w->Set("a", "1"));
  ASSERT_OK(fx.w->Delete("b"));
  ASSERT_OK(fx.w->Merge("c", "x"));
  // Keys come in order; a smaller user key is refused.
  EXPECT_TRUE(fx.w->Set("b", "again"));
  EXPECT_OK(fx.w->Error());  // a refused key leaves the writer usable
  ASSERT_OK(fx.w->Close());
  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  // The refused second "b" is not counted.
  EXPECT_EQ((*md)->properties.num_entries, 3u);
  EXPECT_EQ((*md)->largest_seq_num, 0u);
  EXPECT_EQ(fx.w->Close().Message(), "varnel: writer is closed");
  EXPECT_EQ(fx.w->Set("d", "").Message(), "varnel: writer is closed");

  Fixture strict(TableFormat::kVarnelV7, true);
  for (platform::Error err :
       {strict.w->Set("a", "1"), strict.w->Delete("a"), strict.w->Merge("a", "1")}) {
    EXPECT_EQ(err.Message(), "use AddWithForceObsolete");
  }
  // Going around the facade works, because the raw Add takes the obsolete flag (here true) from
  // its caller.
  ASSERT_TRUE(strict.w->Raw()
                  ->Add(base::MakeInternalKey("a", 0, base::InternalKeyKind::kSet), "v", true)
                  .ok());
  // The three refusals left no error behind, so the table still closes normally.
  EXPECT_OK(strict.w->Close());
}

TEST(Writer, RangeKeysAreFragmented) {
  Fixture fx(TableFormat::kVarnelV7);
  EXPECT_EQ(fx.w->RangeKeySet("b", "b", "@1", "v").Message(),
            "varnel: start key must be strictly less than end key");
  ASSERT_OK(fx.w->RangeKeySet("b", "d", "@1", "v1"));
  // "a" lies before the pending span's start "b". The refused span leaves no trace in the counts
  // below.
  EXPECT_EQ(fx.w->RangeKeySet("a", "c", "@2", "v2").Message(),
            "varnel: spans must be added in order: b > a");
  // Overlaps [b,d), so both are split at "c" and "d"; the unset that follows has the same bounds
  // and joins the same pieces.
  ASSERT_OK(fx.w->RangeKeySet("c", "e", "@2", "v2"));
  ASSERT_OK(fx.w->RangeKeyUnset("c", "e", "@3"));
  ASSERT_OK(fx.w->RangeKeyDelete("x", "y"));
  ASSERT_OK(fx.w->Close());
  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  // [b,c){@1} [c,d){@1,@2,unset @3} [d,e){@2,unset @3} [x,y){del}
  const Properties& p = (*md)->properties;
  // Keys are counted per fragment: one set in [b,c), two in [c,d) and one in [d,e) make 4 from two
  // calls. The single unset covers two fragments and counts as 2.
  EXPECT_EQ(p.num_range_key_sets, 4u);
  EXPECT_EQ(p.num_range_key_unsets, 2u);
  EXPECT_EQ(p.num_range_key_dels, 1u);
  EXPECT_EQ((*md)->smallest_range_key.user_key, "b");
  // The largest key is the end bound of the last span, although "y" itself is not covered.
  EXPECT_EQ((*md)->largest_range_key.user_key, "y");
}

TEST(Writer, RangeDeletionsMustComeFragmented) {
  Fixture fx(TableFormat::kVarnelV7);
  ASSERT_OK(fx.w->DeleteRange("a", "c"));
  // Starts inside [a,c). Range deletions do not pass through the fragmenter, so the overlap
  // reaches the raw writer and fails there.
  platform::Error err = fx.w->DeleteRange("b", "d");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("varnel: keys must be added in order"), std::string::npos);
  EXPECT_EQ(fx.w->Set("z", "1"), err);  // the raw writer's sticky error stops every add
  EXPECT_EQ(fx.w->Close(), err);
  EXPECT_TRUE(fx.obj->aborted);
}

TEST(Writer, EmptyColumnarTable) {
  Fixture fx(TableFormat::kVarnelV7);
  ASSERT_OK(fx.w->Close());
  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  // A table without any keys is still a complete file: it has no data blocks, yet it is finished
  // and not aborted.
  EXPECT_FALSE((*md)->has_point_keys || (*md)->has_range_del_keys || (*md)->has_range_keys);
  EXPECT_EQ((*md)->properties.num_data_blocks, 0u);
  EXPECT_TRUE(fx.obj->finished);
}

}  // namespace
}  // namespace varnel::sstable
