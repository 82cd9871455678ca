/*
 * Tests the building and validation of version edits on metadata made by hand, without writing a
 * table. Out stands for what a job wrote and Input for a table already in a level; the tests put
 * inputs into level metadata, pass slices of it as the job's input levels, and inspect the edit,
 * the counters or the error that comes back. Level metadata is released at the end of a test,
 * after the last edit built from its slices.
 */
#include "varnel/compaction_edit.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// An output table holding points [a, b] (b may be a range-deletion end instead).
compact::OutputTable Out(uint64_t num, base::InternalKey smallest, base::InternalKey largest) {
  sstable::WriterMetadata m;
  // Sizes follow the file number, so sums can be worked out by hand: tables 10 and 11 have 1000
  // and 1100 bytes, 2100 together.
  m.size = 100 * num;
  // The kind of the largest key decides for both ends. A table ending in a range deletion gets no
  // point bounds at all, so its metadata bounds come from the range-deletion branch alone.
  if (largest.Kind() == InternalKeyKind::kRangeDelete) {
    m.SetSmallestRangeDelKey(smallest);
    m.SetLargestRangeDelKey(largest);
  } else {
    m.SetSmallestPointKey(smallest);
    m.SetLargestPointKey(largest);
  }
  m.UpdateSeqNum(smallest.SeqNum());
  // Widens the sequence range to the file number. Table 11 starting at d#5 thus has 11 as its
  // largest sequence number, the value expected of a flush below.
  m.UpdateSeqNum(base::SeqNum(num));
  compact::OutputTable t;
  t.obj_meta.disk_file_num = base::DiskFileNum(num);
  t.writer_meta = compact::OwnedWriterMetadata(m);
  return t;
}

// An input table with the points a and b at sequence number 1. It has no backing and no size of
// its own; a test that counts bytes has to add both.
manifest::TablePtr Input(int num, const char* a, const char* b) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet),
                          MakeInternalKey(b, 1, InternalKeyKind::kSet));
  return t;
}

TEST(CompactionVersionEdit, ReplacesInputsWithOutputs) {
  manifest::LevelMetadata l1 =
      manifest::LevelMetadata::Make(Cmp(), 1, {Input(1, "a", "c"), Input(2, "d", "f")});
  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  p.inputs = {CompactionLevel{1, l1.Slice(), {}}};
  p.output_level = 2;
  // Well above the sequence numbers in the outputs, so the test can tell which source the value
  // came from.
  p.largest_seq_num_absolute = 77;
  compact::Result r;
  r.tables.push_back(Out(10, MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "d")));
  // Starts at the exclusive end of the previous table: in order.
  r.tables.push_back(Out(11, MakeInternalKey("d", 5, InternalKeyKind::kSet),
                         MakeInternalKey("f", 4, InternalKeyKind::kSet)));
  auto ve = MakeCompactionVersionEdit(p, r);
  ASSERT_OK(ve);
  EXPECT_EQ(ve->deleted_tables.size(), 2u);
  // The edit points at the level's own metadata object, not at a copy.
  EXPECT_EQ(ve->deleted_tables.begin()->second.get(), l1.Slice().Iter().First());
  ASSERT_EQ(ve->new_tables.size(), 2u);
  const manifest::TableMetadata& t = *ve->new_tables[1].meta;
  EXPECT_EQ(ve->new_tables[1].level, 2);
  EXPECT_EQ(uint64_t(t.table_num), 11u);
  EXPECT_EQ(t.size, 1100u);
  // Taken from the parameters, although the writer metadata of this table says 11.
  EXPECT_EQ(t.largest_seq_num_absolute, 77u);
  EXPECT_EQ(uint64_t(t.table_backing->disk_file_num), 11u);
  EXPECT_EQ(t.Smallest().String(), "d#5,SET");

  // A flush's outputs carry their own largest sequence number.
  p.is_flush = true;
  // The result is passed by const reference and left intact, so the same outputs can be converted
  // again with only the flag changed.
  auto flush = MakeCompactionVersionEdit(p, r);
  ASSERT_OK(flush);
  EXPECT_EQ(flush->new_tables[1].meta->largest_seq_num_absolute, 11u);
  l1.Release(manifest::IgnoreObsoleteFiles());
}

// What a compaction adds to the level metrics: bytes in from the start and intermediate levels,
// bytes read with the output level's own inputs, tables and bytes written; the levels read get
// empty records. A flush counts flushed tables instead and has no start level.
TEST(CompactionVersionEdit, CountsTheJobIntoLevelMetrics) {
  auto sized = [](manifest::TablePtr t, uint64_t size) {
    t->size = size;
    t->InitPhysicalBacking();
    return t;
  };
  // The sizes 10, 20, 40 and 80 make the sum of each mix of tables different, so a level counted
  // twice or left out would show.
  manifest::LevelMetadata l1 = manifest::LevelMetadata::Make(
      Cmp(), 1, {sized(Input(1, "a", "c"), 10), sized(Input(2, "d", "f"), 20)});
  manifest::LevelMetadata l2 =
      manifest::LevelMetadata::Make(Cmp(), 2, {sized(Input(3, "b", "e"), 40)});
  manifest::LevelMetadata l3 =
      manifest::LevelMetadata::Make(Cmp(), 3, {sized(Input(4, "a", "f"), 80)});
  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  p.inputs = {CompactionLevel{1, l1.Slice(), {}}, CompactionLevel{2, l2.Slice(), {}},
              CompactionLevel{3, l3.Slice(), {}}};
  p.output_level = 3;
  LevelMetricsDelta m{};
  p.metrics = &m;
  compact::Result r;
  r.tables.push_back(Out(10, MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("c", 3, InternalKeyKind::kSet)));
  r.tables.push_back(Out(11, MakeInternalKey("d", 5, InternalKeyKind::kSet),
                         MakeInternalKey("f", 4, InternalKeyKind::kSet)));
  ASSERT_OK(MakeCompactionVersionEdit(p, r));
  // Levels 1 and 2 were only read, yet they have records; levels outside the job stay unset.
  ASSERT_TRUE(m[1] && m[2] && m[3]);
  EXPECT_FALSE(m[0] || m[4]);
  // The terms are unsigned, so a zero sum stands for three zero counters.
  EXPECT_EQ(m[1]->table_bytes_in + m[1]->tables_compacted + m[2]->table_bytes_in, 0u);
  const LevelMetrics& out = *m[3];
  // The start level gives 10 + 20 and the intermediate level 40. Adding the 80 of the output
  // level's own table makes the 150 bytes read.
  EXPECT_EQ(out.table_bytes_in, 70u);
  EXPECT_EQ(out.table_bytes_read, 150u);
  EXPECT_EQ(out.tables_compacted, 2u);
  EXPECT_EQ(out.table_bytes_compacted, 2100u);
  EXPECT_EQ(out.tables_flushed, 0u);
  // Only outputs are counted here: the four deleted inputs are not subtracted from the table count
  // or size.
  EXPECT_EQ(out.tables_count, 2);
  EXPECT_EQ(out.tables_size, 2100);
  // The top figure covers the start level alone, without the 40 bytes of the intermediate level.
  EXPECT_EQ(out.multi_level.table_bytes_in_top, 30u);
  EXPECT_EQ(out.multi_level.table_bytes_in, 70u);
  EXPECT_EQ(out.multi_level.table_bytes_read, 150u);

  CompactionEditParams f;
  f.comparer = base::DefaultComparer();
  // The memtable side has level -1 and no tables. It must get no record, since -1 is not a valid
  // index into the delta.
  f.inputs = {CompactionLevel{-1, {}, {}}, CompactionLevel{0, {}, {}}};
  f.output_level = 0;
  f.is_flush = true;
  LevelMetricsDelta fm{};
  f.metrics = &fm;
  // Reuses the two outputs of the compaction, so the same 2100 bytes must now appear under the
  // flush counters.
  ASSERT_OK(MakeCompactionVersionEdit(f, r));
  ASSERT_TRUE(fm[0]);
  EXPECT_EQ(fm[0]->tables_flushed, 2u);
  EXPECT_EQ(fm[0]->table_bytes_flushed, 2100u);
  EXPECT_EQ(fm[0]->tables_compacted, 0u);
  EXPECT_EQ(fm[0]->table_bytes_in, 0u);  // the flush adds its logs' bytes itself
  for (manifest::LevelMetadata* l : {&l1, &l2, &l3}) l->Release(manifest::IgnoreObsoleteFiles());
}

TEST(CompactionVersionEdit, RefusesOverlapsAndUnreferencedBlobValues) {
  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  compact::Result r;
  // As internal keys d#3 and d#2 are in the right order, since the newer one sorts first. The edit
  // is still refused, because the versions of one user key would be spread over two tables.
  r.tables.push_back(Out(10, MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("d", 3, InternalKeyKind::kSet)));
  r.tables.push_back(Out(11, MakeInternalKey("d", 2, InternalKeyKind::kSet),
                         MakeInternalKey("f", 4, InternalKeyKind::kSet)));
  auto ve = MakeCompactionVersionEdit(p, r);
  ASSERT_FALSE(ve);
  EXPECT_TRUE(platform::errors::IsAssertionFailure(ve.error()));
  EXPECT_NE(ve.error().Message().find("varnel: compaction output tables overlap: "),
            std::string::npos);

  compact::Result b;
  b.tables.push_back(Out(10, MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("d", 3, InternalKeyKind::kSet)));
  // Claims three values in blob files while the reference list stays empty. A single table has no
  // neighbour, so the overlap check cannot be the cause of the failure.
  b.tables[0].writer_meta.meta.properties.num_values_in_blob_files = 3;
  auto vb = MakeCompactionVersionEdit(p, b);
  ASSERT_FALSE(vb);
  EXPECT_EQ(vb.error().Message(), "num values in blob files 3 but no blob references");
}

TEST(ValidateVersionEdit, RejectedKeysAreCorruptionNotAStop) {
  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  compact::Result r;
  r.tables.push_back(Out(10, MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("bad", 3, InternalKeyKind::kSet)));
  auto ve = MakeCompactionVersionEdit(p, r);
  ASSERT_OK(ve);
  base::ValidateKey validate;
  // The cast assigns the lambda through the std::function base of ValidateKey.
  static_cast<std::function<Error(std::string_view)>&>(validate) = [](std::string_view k) {
    return k == "bad" ? platform::errors::New("malformed key") : Error();
  };
  // Without a validator the edit passes even though it contains the bad key.
  EXPECT_OK(ValidateVersionEdit(*ve, nullptr, base::FormatBytes));
  Error err = ValidateVersionEdit(*ve, &validate, base::FormatBytes);
  EXPECT_TRUE(base::IsCorruptionError(err));
  // The smallest key, a, is accepted first, so the message names the largest. It gives the key and
  // the table with its bounds, then the validator's own text at the end.
  EXPECT_EQ(err.Message(),
            "varnel: version edit validation failed (key=bad file=000010:[a#3,SET-bad#3,SET]): "
            "malformed key");
}

}  // namespace
}  // namespace varnel
