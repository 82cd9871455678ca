/*
 * Checks what EnsureDefaults fills in for unset writer options, which caller choices it keeps or
 * replaces, and that a repeated key schema name is refused. The tests compare option values and
 * pointers alone; no table is written.
 */
#include "varnel/sstable/options.h"

#include <gtest/gtest.h>

namespace varnel::sstable {
namespace {

TEST(WriterOptions, Defaults) {
  const WriterOptions o = WriterOptions{}.EnsureDefaults();
  EXPECT_EQ(o.block_restart_interval, 16);
  EXPECT_EQ(o.block_size, 4096);
  EXPECT_EQ(o.block_size_threshold, 90);
  EXPECT_EQ(o.size_class_aware_threshold, 60);
  EXPECT_EQ(o.comparer, base::DefaultComparer());
  EXPECT_EQ(o.index_block_size, 4096);
  EXPECT_EQ(o.merger_name, "varnel.concatenate");
  EXPECT_EQ(o.checksum, block::ChecksumType::kCRC32c);
  EXPECT_EQ(o.table_format, TableFormat::kVarnelV1);
  EXPECT_EQ(o.num_deletions_threshold, 100);
  EXPECT_EQ(o.deletion_size_ratio_threshold, 0.5f);
  EXPECT_EQ(o.compression->name, "Snappy");
  EXPECT_EQ(o.filter_policy->Name(), "none");
  EXPECT_EQ(o.key_schema, nullptr);

  // An unset index_block_size follows the caller's block_size, 8192 here, and a threshold of -1
  // passes through instead of being taken for unset.
  WriterOptions b;
  b.block_size = 8192;
  b.num_deletions_threshold = -1;
  EXPECT_EQ(b.EnsureDefaults().index_block_size, 8192);
  EXPECT_EQ(b.EnsureDefaults().num_deletions_threshold, -1);
}

TEST(WriterOptions, ColumnarKeySchemaAndMinLZ) {
  WriterOptions o;
  // The filled-in schema must be the very object registered in DefaultKeySchemas, as the second
  // check compares pointers.
  o.table_format = TableFormat::kVarnelV5;
  EXPECT_EQ(o.EnsureDefaults().key_schema->name, "DefaultKeySchema(leveldb.BytewiseComparator,16)");
  EXPECT_EQ(DefaultKeySchemas().at("DefaultKeySchema(leveldb.BytewiseComparator,16)"),
            o.EnsureDefaults().key_schema);

  block::CompressionProfile minlz_values = *block::CompressionProfileByName("Snappy");
  minlz_values.name = "values-minlz";
  // Switching value_blocks alone makes UsesMinLZ true, so the whole profile falls back to Snappy
  // under kVarnelV5 and is kept under kVarnelV6.
  minlz_values.value_blocks = compression::Setting{compression::Algorithm::kMinLZ, 0};
  ASSERT_TRUE(minlz_values.UsesMinLZ());
  o.compression = &minlz_values;
  EXPECT_EQ(o.EnsureDefaults().compression->name, "Snappy");
  o.table_format = TableFormat::kVarnelV6;
  EXPECT_EQ(o.EnsureDefaults().compression, &minlz_values);
}

TEST(KeySchemas, DuplicateNamePanics) {
  const colblk::KeySchema* s = DefaultKeySchemaFor(base::DefaultComparer());
  EXPECT_THROW(MakeKeySchemas({s, s}), platform::Panic);
}

}  // namespace
}  // namespace varnel::sstable
