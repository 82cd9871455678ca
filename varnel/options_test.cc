/*
 * Checks how an Options record is completed and what is derived from it. Most tests set a few
 * fields, run EnsureDefaults through Completed and compare the rest, which shows which values are
 * filled in, which are inherited from the level before and which are left alone. Later tests read
 * a completed record through TargetFileSize, MakeWriterOptions and the compression callbacks. The
 * last ones cover absent write and iterator options and the naming of key categories. Completion
 * must come first, since the derived values are read from the completed fields.
 */
#include "varnel/options.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/picked_compaction.h"
#include "varnel/picker_options.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Options with an in-memory file system, so that completing them starts no disk checker.
Options Completed(Options o = {}) {
  if (o.fs == nullptr) o.fs = vfs::vfstest::MemFS::New();
  o.EnsureDefaults();
  return o;
}

// Calls EnsureDefaults directly with no file system set, unlike the tests that go through
// Completed, because the wrapping of the file system is part of what is checked.
TEST(Options, EmptyRecordCompletesToTheDefaults) {
  Options o;
  o.EnsureDefaults();
  EXPECT_EQ(o.bytes_per_sync, 512 << 10);
  EXPECT_EQ(o.cache_size, 8 * kMiB);
  EXPECT_EQ(o.mem_table_size, uint64_t(4 * kMiB));
  EXPECT_EQ(o.mem_table_stop_writes_threshold, 2);
  EXPECT_EQ(o.l0_compaction_threshold, 4);
  EXPECT_EQ(o.l0_compaction_file_threshold, 500);
  EXPECT_EQ(o.l0_stop_writes_threshold, 12);
  EXPECT_EQ(o.lbase_max_bytes, 64 * kMiB);
  // Level 0 starts at 2 MiB and the size doubles per level, so level 6 ends at 2 MiB times 64, or
  // 128 MiB.
  EXPECT_EQ(o.target_file_sizes, (std::array<int64_t, 7>{2 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB,
                                                         32 * kMiB, 64 * kMiB, 128 * kMiB}));
  EXPECT_EQ(o.flush_split_bytes, 4 * kMiB);
  EXPECT_EQ(o.max_open_files, 1000);
  EXPECT_EQ(o.max_manifest_file_size, 128 * kMiB);
  EXPECT_EQ(o.num_prev_manifest, 1);
  EXPECT_EQ(o.format_major_version, FormatMajorVersion::kMinSupported);
  EXPECT_EQ(o.compaction_concurrency_range(), (std::pair<int64_t, int64_t>(1, 1)));
  EXPECT_EQ(o.max_concurrent_downloads(), 1);
  EXPECT_EQ(o.comparer->Name, "leveldb.BytewiseComparator");
  EXPECT_EQ(o.merger->Name, "varnel.concatenate");
  EXPECT_EQ(o.cleaner->String(), "delete");
  EXPECT_EQ(o.key_schema, "DefaultKeySchema(leveldb.BytewiseComparator,16)");
  ASSERT_EQ(o.key_schemas.size(), 1u);
  EXPECT_EQ(o.key_schemas.begin()->first, o.key_schema);
  EXPECT_EQ(o.experimental.multi_level_compaction_heuristic->String(), "wamp(0.00, false)");
  EXPECT_DOUBLE_EQ(o.experimental.compaction_garbage_fraction_for_max_concurrency(), 0.4);
  EXPECT_TRUE(o.experimental.enable_columnar_blocks());
  EXPECT_FALSE(o.experimental.disable_ingest_as_flushable());
  EXPECT_FALSE(o.experimental.value_separation_policy().enabled);
  // The count depends on the processors available to the process, so just a lower bound can be
  // checked here.
  EXPECT_GE(o.experimental.file_cache_shards, 1);
  for (const LevelOptions& l : o.levels) {
    EXPECT_EQ(l.block_restart_interval, 16);
    EXPECT_EQ(l.block_size, 4096);
    EXPECT_EQ(l.block_size_threshold, 90);
    EXPECT_EQ(l.index_block_size, 4096);
    EXPECT_EQ(l.compression()->name, "Snappy");
    EXPECT_EQ(l.filter_policy->Name(), "none");
  }
  // The levels report a policy named "none", but such a policy is not entered in the filter map.
  EXPECT_TRUE(o.filters.empty());
  // Every callback of the listener is set, and the file system sits behind the disk checks.
  EXPECT_TRUE(o.event_listener->write_stall_end && o.event_listener->possible_api_misuse);
  EXPECT_NE(o.fs, nullptr);
  // Completion created the disk checks here, so the test has to close them itself.
  ASSERT_NE(o.private_.fs_closer, nullptr);
  EXPECT_OK(o.private_.fs_closer->Close());
}

// A process pinned to fewer processors than the machine has gets that many file-cache shards.
TEST(Options, FileCacheShardsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  // Looks for a processor the process may use. Processor 0 may be outside the mask, and pinning to
  // it could then fail.
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const Options pinned = Completed();
  // The mask is restored before anything is compared, so a failed expectation does not leave the
  // later tests pinned to one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(pinned.experimental.file_cache_shards, 1);
  EXPECT_EQ(Completed().experimental.file_cache_shards, CPU_COUNT(&all));
}

// A record may be completed more than once, so a second pass must not add schemas or derive sizes
// anew from values that are already filled in.
TEST(Options, EnsureDefaultsIsIdempotent) {
  Options o = Completed();
  auto before = o.key_schemas;
  o.EnsureDefaults();
  EXPECT_EQ(o.key_schemas, before);
  EXPECT_EQ(o.target_file_sizes[6], 128 * kMiB);
  EXPECT_EQ(o.flush_split_bytes, 4 * kMiB);
  EXPECT_NE(o.event_listener.get(), nullptr);
}

TEST(Options, DerivedDefaults) {
  {
    Options o;
    // One size in the middle is given. The levels above it get the usual 2 and 4 MiB, and those
    // below keep doubling from 10 MiB, up to 160 MiB at level 6.
    o.target_file_sizes = {0, 0, 10 * kMiB, 0, 0, 0, 0};
    o = Completed(o);
    EXPECT_EQ(o.target_file_sizes, (std::array<int64_t, 7>{2 * kMiB, 4 * kMiB, 10 * kMiB, 20 * kMiB,
                                                           40 * kMiB, 80 * kMiB, 160 * kMiB}));
  }
  {
    // Levels below inherit the block size, but the index block size of the level before.
    Options o;
    // Level 3 passes its 8192 down to levels 4 to 6. Its index block size comes from level 2 and
    // not from its own block size, so it stays at 4096 throughout.
    o.levels[3].block_size = 8192;
    o = Completed(o);
    for (int i = 0; i < 7; i++) {
      EXPECT_EQ(o.levels[i].block_size, i < 3 ? 4096 : 8192) << i;
      EXPECT_EQ(o.levels[i].index_block_size, 4096) << i;
    }
  }
  {
    Options o;
    o.experimental.create_on_shared = objstorage::remote::CreateOnSharedStrategy::kAll;
    // Completed works on a copy, so the version in o is still unset when the next line assigns
    // one. An unset version is raised to what shared creation needs; a given one is kept, even if
    // it is too low.
    EXPECT_EQ(Completed(o).format_major_version, FormatMajorVersion::kVirtualTables);
    o.format_major_version = FormatMajorVersion::kDeleteSized;
    EXPECT_EQ(Completed(o).format_major_version, FormatMajorVersion::kDeleteSized);
  }
  {
    // A given cache keeps cache_size at 0.
    Options o;
    cache::Cache* c = cache::Cache::New(1 << 20);
    o.cache = c;
    EXPECT_EQ(Completed(o).cache_size, 0);
    c->Unref();
  }
}

// Two groups of fields: the first three treat zero alone as unset and keep negative values, while
// the other three are replaced by the default when negative.
TEST(Options, NegativeValuesStayWhereOnlyZeroIsUnset) {
  Options o;
  o.max_open_files = -5;
  o.max_manifest_file_size = -1;
  o.experimental.read_compaction_rate = -2;
  o.l0_stop_writes_threshold = -3;
  o.bytes_per_sync = -4;
  o.experimental.level_multiplier = -1;
  o = Completed(o);
  EXPECT_EQ(o.max_open_files, -5);
  EXPECT_EQ(o.max_manifest_file_size, -1);
  EXPECT_EQ(o.experimental.read_compaction_rate, -2);
  EXPECT_EQ(o.l0_stop_writes_threshold, 12);
  EXPECT_EQ(o.bytes_per_sync, 512 << 10);
  EXPECT_EQ(o.experimental.level_multiplier, 10);
}

TEST(Options, BlockSizeAboveTheRestartOffsetPanics) {
  Options o;
  o.fs = vfs::vfstest::MemFS::New();
  // 2^31 is one more than the largest accepted block size, 2147483647. The shift is done in 64
  // bits because the result does not fit an int.
  o.levels[2].block_size = int64_t{1} << 31;
  EXPECT_THROW(o.EnsureDefaults(), platform::Panic);
}

// Once the caller supplies schemas, completion neither adds the default one nor picks a name from
// the map, so key_schema stays empty.
TEST(Options, KeySchemasGivenWithoutNameAddNoDefault) {
  Options o;
  o.key_schemas.emplace("custom", MakeDefaultKeySchema(base::EnsureDefaults(nullptr), 8));
  o = Completed(o);
  EXPECT_EQ(o.key_schema, "");
  EXPECT_EQ(o.key_schemas.size(), 1u);
}

// Both policies share a name but are separate objects, and the map holds one per name: the one
// from the level with the smaller number. Levels 3 and 4 inherit from level 2, while levels 0 and
// 1, above the first given policy, get "none".
TEST(Options, FiltersKeepTheLowestLevelsPolicyPerName) {
  auto f2 = std::make_shared<bloom::FilterPolicy>(10);
  auto f5 = std::make_shared<bloom::FilterPolicy>(10);  // same name, another object
  Options o;
  o.levels[2].filter_policy = f2;
  o.levels[5].filter_policy = f5;
  o = Completed(o);
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters.begin()->second, f2);
  EXPECT_EQ(o.levels[0].filter_policy->Name(), "none");
  EXPECT_EQ(o.levels[4].filter_policy, f2);
}

// The listener added last is called first. Callbacks that neither listener set, such as
// background_error, are filled in by completion.
TEST(Options, AddedListenersAreTeedFirstAndCompleted) {
  std::vector<std::string> calls;
  Options o;
  EventListener first;
  first.write_stall_end = [&] { calls.push_back("first"); };
  o.AddEventListener(first);
  EventListener second;
  second.write_stall_end = [&] { calls.push_back("second"); };
  o.AddEventListener(second);
  o = Completed(o);
  o.event_listener->write_stall_end();
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(o.event_listener->background_error);
}

// A plain copy would share the failover record through its pointer, and completing the copy would
// then write into the original. After Clone the 15 seconds appear in c while o still has zero.
TEST(Options, CloneCopiesTheFailoverSettings) {
  Options o;
  o.wal_failover = std::make_shared<WALFailoverOptions>();
  Options c = o.Clone();
  c.fs = vfs::vfstest::MemFS::New();
  c.EnsureDefaults();
  EXPECT_EQ(c.wal_failover->failover.healthy_interval, std::chrono::seconds(15));
  EXPECT_EQ(o.wal_failover->failover.healthy_interval.count(), 0);
  EXPECT_EQ(o.mem_table_size, uint64_t(4 * kMiB));
}

// Level 0 uses the first size. Below it the index is output level minus base level plus one: level
// 6 over base 4 gives index 3, or 16 MiB. An output level between 0 and the base level panics.
TEST(Options, TargetFileSizeByOutputAndBaseLevel) {
  Options o = Completed();
  EXPECT_EQ(o.TargetFileSize(0, 4), 2 * kMiB);
  EXPECT_EQ(o.TargetFileSize(4, 4), 4 * kMiB);
  EXPECT_EQ(o.TargetFileSize(6, 4), 16 * kMiB);
  EXPECT_EQ(o.TargetFileSize(6, 1), 128 * kMiB);
  EXPECT_THROW(o.TargetFileSize(3, 4), platform::Panic);
}

// The settings function is run anew whenever a level's compression is requested, so a later change
// of settings takes effect. Three requests give a count of three, which also shows that completion
// itself does not ask.
TEST(Options, ApplyCompressionSettingsAsksEveryTime) {
  int asked = 0;
  Options o;
  o.ApplyCompressionSettings([&] {
    asked++;
    return BalancedCompressionSettings();
  });
  o = Completed(o);
  EXPECT_EQ(o.levels[0].compression()->name, "Fastest");
  EXPECT_EQ(o.levels[5].compression()->name, "Fast");
  EXPECT_EQ(o.levels[6].compression()->name, "Balanced");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(GoodCompressionSettings().levels[6]->name, "Good");
  EXPECT_EQ(NoCompressionSettings().levels[0]->name, "NoCompression");
}

// The lowest-level flag needs both level 6 and a format of at least kVarnelV4; the three cases
// vary one condition at a time.
TEST(Options, MakeWriterOptions) {
  Options o = Completed();
  struct Case {
    int level;
    sstable::TableFormat format;
    bool lowest;
  } cases[] = {
      {6, sstable::TableFormat::kVarnelV4, true},
      {5, sstable::TableFormat::kVarnelV4, false},
      {6, sstable::TableFormat::kVarnelV3, false},
  };
  for (const Case& c : cases) {
    auto w = o.MakeWriterOptions(c.level, c.format);
    EXPECT_EQ(w.writing_to_lowest_level, c.lowest) << c.level << " " << int(c.format);
    EXPECT_EQ(w.table_format, c.format);
    EXPECT_EQ(w.block_size, 4096);
    EXPECT_EQ(w.compression->name, "Snappy");
    EXPECT_EQ(w.merger_name, "varnel.concatenate");
    ASSERT_NE(w.key_schema, nullptr);
    EXPECT_EQ(w.key_schema->name, o.key_schema);
    EXPECT_EQ(w.num_deletions_threshold, 100);
  }
  // Below (Varnel,v3) the short-attribute extractor stays unset.
  o.experimental.short_attribute_extractor = [](std::string_view, int, std::string_view) {
    return platform::Result<uint8_t>(0);
  };
  EXPECT_FALSE(o.MakeWriterOptions(1, sstable::TableFormat::kVarnelV2).short_attribute_extractor);
  EXPECT_TRUE(o.MakeWriterOptions(1, sstable::TableFormat::kVarnelV3).short_attribute_extractor);

  // A schema name that is not in the map is a programming error and panics when the writer options
  // are made.
  o.key_schema = "missing";
  EXPECT_THROW(o.MakeWriterOptions(1, sstable::TableFormat::kVarnelV5), platform::Panic);

  // The blob writer options do not depend on the schema, so they can still be made with the name
  // that just caused the panic.
  auto b = o.MakeBlobWriterOptions(3);
  EXPECT_EQ(b.compression->name, "Snappy");
  EXPECT_EQ(b.flush_governor.HighWatermark(), 4096);
}

// An absent record and a default one differ: a null pointer means a synced write, while a default
// WriteOptions does not sync.
TEST(WriteAndIterOptions, AbsentRecords) {
  EXPECT_TRUE(GetSync(nullptr));
  WriteOptions unsynced;
  EXPECT_FALSE(GetSync(&unsynced));
  EXPECT_TRUE(GetSync(&kSync));
  EXPECT_FALSE(GetSync(&kNoSync));
  EXPECT_FALSE(GetLowerBound(nullptr).has_value());
  EXPECT_FALSE(GetUpperBound(nullptr).has_value());
  EXPECT_TRUE(SpanIterOptions(nullptr).range_key_filters.empty());
  EXPECT_EQ(String(IterKeyType::kPointsAndRanges), "points-and-ranges");
  EXPECT_THROW(String(static_cast<IterKeyType>(7)), platform::Panic);
}

// The bounds are exclusive, so "c" already belongs to B. A range takes the names of its first and
// last category joined by a dash, leaving out those between, which is why "a" to "x" gives A-Z and
// not A-B-Z.
TEST(UserKeyCategories, CategorizeKeysAndRanges) {
  UserKeyCategories c(base::BytewiseCompare, {{"A", "c"}, {"B", "m"}, {"Z", ""}});
  ASSERT_EQ(c.Len(), 3);
  EXPECT_EQ(c.CategorizeKey("b"), "A");
  EXPECT_EQ(c.CategorizeKey("c"), "B");
  EXPECT_EQ(c.CategorizeKey("x"), "Z");
  EXPECT_EQ(c.CategorizeKeyRange("a", "b"), "A");
  EXPECT_EQ(c.CategorizeKeyRange("a", "d"), "A-B");
  EXPECT_EQ(c.CategorizeKeyRange("d", "x"), "B-Z");
  EXPECT_EQ(c.CategorizeKeyRange("a", "x"), "A-Z");
  // The bounds must ascend. Here "c" follows "m", so the constructor panics instead of building a
  // table that cannot be searched in order.
  EXPECT_THROW(UserKeyCategories(base::BytewiseCompare, {{"A", "m"}, {"B", "c"}, {"Z", ""}}),
               platform::Panic);
}

}  // namespace
}  // namespace varnel
