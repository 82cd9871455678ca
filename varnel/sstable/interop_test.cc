// Tables written by the peer's table builder in the shared row format, read by our reader.
#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/testutil_test.h"

namespace varnel::sstable {
namespace {

using testutil::Entry;
using testutil::MemReadable;

// One point of the peer test matrix. Name() spells out every field, so distinct configurations get
// distinct test names and temp files: a two-level, xxHash64, Snappy table with a filter is
// "twolevel_xxh64_c1_bloom". A checksum other than xxHash64 is labelled _crc, so adding a third
// type needs a new label here.
struct PeerConfig {
  bool two_level;
  rocksdb::ChecksumType checksum;
  rocksdb::CompressionType compression;
  bool bloom;
  std::string Name() const {
    return std::string(two_level ? "twolevel" : "binary") +
           (checksum == rocksdb::kxxHash64 ? "_xxh64" : "_crc") + "_c" +
           std::to_string(static_cast<int>(compression)) + (bloom ? "_bloom" : "");
  }
};

// The process id keeps test processes that run side by side from overwriting each other's files;
// within one process, name has to tell them apart.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/interop_" + std::to_string(getpid()) + "_" + name + ".sst";
}

// Builds the expected contents that both directions of the test compare against. Keys are unique
// and strictly ascending, as table writers require, and a given seed yields the same keys on every
// run.
std::vector<Entry> RandomEntries(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::vector<Entry> out;
  int k = 0;
  for (int i = 0; i < n; i++) {
    // The step is 1 to 3, so k never repeats. From k = 4, a draw with remainder 2 gives k = 7 and
    // the key "key00000014".
    k += 1 + static_cast<int>(rng() % 3);
    char key[32];
    snprintf(key, sizeof(key), "key%08d", k * 2);  // odd numbers are never written
    // Roughly one entry in five is a delete, which carries an empty value.
    if (rng() % 5 == 0) {
      out.push_back({key, base::InternalKeyKind::kDelete, ""});
    } else {
      // The length is 0 to 119, so a set with an empty value can occur too and must stay distinct
      // from a delete.
      std::string v(rng() % 120, 'a' + static_cast<char>(rng() % 26));
      out.push_back({key, base::InternalKeyKind::kSet, v});
    }
  }
  return out;
}

// Returns the table's bytes rather than a path, so the temp file is gone before the reader under
// test starts. Failures use EXPECT because ASSERT needs a function returning void.
std::string WritePeerTable(const PeerConfig& c, const std::vector<Entry>& entries) {
  rocksdb::Options opts;
  rocksdb::BlockBasedTableOptions t;
  t.format_version = 2;
  // Small data blocks and index partitions make a few thousand short entries span many of them, so
  // scans and seeks cross block boundaries.
  t.block_size = 512;
  t.metadata_block_size = 256;
  t.checksum = c.checksum;
  t.index_type = c.two_level ? rocksdb::BlockBasedTableOptions::kTwoLevelIndexSearch
                             : rocksdb::BlockBasedTableOptions::kBinarySearch;
  if (c.bloom) t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // The factory copies t, so every table option has to be set before this call.
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  opts.compression = c.compression;
  rocksdb::SstFileWriter w(rocksdb::EnvOptions(), opts);
  const std::string path = TempPath(c.Name());
  EXPECT_TRUE(w.Open(path).ok());
  for (const Entry& e : entries) {
    rocksdb::Status s =
        e.kind == base::InternalKeyKind::kSet ? w.Put(e.key, e.value) : w.Delete(e.key);
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  // Finish writes the closing metadata and footer; before it the file is not a readable table.
  rocksdb::Status s = w.Finish();
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return data;
}

class PeerTableTest : public testing::TestWithParam<PeerConfig> {};

// Checks full scans in both directions first, then compares random seeks with a binary search over
// the entries that were written.
TEST_P(PeerTableTest, ReadsBack) {
  const PeerConfig c = GetParam();
  const std::vector<Entry> entries = RandomEntries(7, 2000);
  MemReadable readable(WritePeerTable(c, entries));
  // The policy is registered even for tables without a filter, so the HasFilter check below
  // depends on the table alone. It is declared before the reader and therefore outlives it.
  bloom::FilterPolicy bloom(10);
  ReaderOptions ro;
  ro.filters.emplace(bloom.Name(), &bloom);
  FilterMetricsTracker filter_metrics;
  ro.filter_metrics_tracker = &filter_metrics;
  auto r = Reader::Open(nullptr, &readable, ro);
  ASSERT_OK(r);
  Reader& reader = **r;
  EXPECT_EQ(*reader.GetTableFormat(), TableFormat::kRocksDBv2);
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex)), c.two_level);
  EXPECT_EQ(reader.HasFilter(), c.bloom);
  EXPECT_EQ(reader.Props().num_entries, entries.size());

  auto it = reader.NewIter({}, std::nullopt, std::nullopt);
  ASSERT_OK(it);
  Iterator* iter = it->get();
  // Deletes are expected here as well: this iterator returns point entries of both kinds, not just
  // live values.
  EXPECT_EQ(testutil::ScanForward(iter), entries);
  std::vector<Entry> reversed(entries.rbegin(), entries.rend());
  EXPECT_EQ(testutil::ScanBackward(iter), reversed);
  EXPECT_OK(iter->Error());

  // Seeks at written keys and at the unwritten keys between them.
  std::mt19937 rng(11);
  for (int i = 0; i < 500; i++) {
    char key[32];
    // Steps average 2 and are doubled, so 2000 entries end near key 8000. Drawing up to 8999
    // therefore also probes past the last key.
    snprintf(key, sizeof(key), "key%08d", static_cast<int>(rng() % 9000));
    // ge is the model answer for all three seeks. With neighbours 14 and 18, seeking 15 makes ge
    // the entry 18, SeekLT must give 14, and present is false.
    auto ge = std::lower_bound(entries.begin(), entries.end(), std::string(key),
                               [](const Entry& e, const std::string& k) { return e.key < k; });
    base::InternalKV* kv = iter->SeekGE(key, base::kSeekGEFlagsNone);
    if (ge == entries.end()) {
      EXPECT_EQ(kv, nullptr) << key;
    } else {
      ASSERT_NE(kv, nullptr) << key;
      EXPECT_EQ(testutil::Take(kv), *ge);
    }
    kv = iter->SeekLT(key, base::kSeekLTFlagsNone);
    if (ge == entries.begin()) {
      EXPECT_EQ(kv, nullptr) << key;
    } else {
      // This also covers ge at the end, where ge - 1 is the table's last entry.
      ASSERT_NE(kv, nullptr) << key;
      EXPECT_EQ(testutil::Take(kv), *(ge - 1));
    }
    const bool present = ge != entries.end() && ge->key == key;
    // The whole key serves as the prefix. A written key must be found, since a filter may not give
    // false negatives; for an absent key, null is also acceptable.
    kv = iter->SeekPrefixGE(key, key, base::kSeekGEFlagsNone);
    if (present) {
      ASSERT_NE(kv, nullptr) << key;
      EXPECT_EQ(testutil::Take(kv), *ge);
    } else if (kv != nullptr) {
      // A filter may pass an absent key; the seek then lands after it.
      EXPECT_GT(std::string(kv->k.user_key), std::string(key));
    }
  }
  EXPECT_OK(iter->Error());
  if (c.bloom) {
    // The peer's filter rules out most of the unwritten keys.
    EXPECT_GT(filter_metrics.Load().misses, 100);
    // About 2000 of the 9000 possible numbers are written, so some 110 of the 500 seeks hit a
    // written key and the rest do not. Both counters must pass 100, and the fixed seeds keep them
    // repeatable.
    EXPECT_GT(filter_metrics.Load().hits, 100);
  }
  EXPECT_OK(iter->Close());
  EXPECT_OK(reader.ValidateBlockChecksums());
  EXPECT_OK(reader.Close());
}

// The full cross product: 2 index types, 2 checksums, 3 compressions and filter on or off give 24
// configurations.
std::vector<PeerConfig> AllConfigs() {
  std::vector<PeerConfig> v;
  for (bool two_level : {false, true}) {
    for (auto cs : {rocksdb::kCRC32c, rocksdb::kxxHash64}) {
      for (auto comp : {rocksdb::kNoCompression, rocksdb::kSnappyCompression, rocksdb::kZSTD}) {
        for (bool bloom : {false, true}) v.push_back({two_level, cs, comp, bloom});
      }
    }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerTableTest, testing::ValuesIn(AllConfigs()),
                         [](const testing::TestParamInfo<PeerConfig>& i) {
                           return i.param.Name();
                         });

struct OurConfig {
  block::ChecksumType checksum;
  const char* compression;
  bool bloom;
  int index_block_size;  // small: a two-level index
};

class OurTableTest : public testing::TestWithParam<OurConfig> {};

// Our (RocksDB,v2) tables open in the peer's reader, pass its checksum verification and
// iterate to what was written.
TEST_P(OurTableTest, PeerReadsBack) {
  const OurConfig c = GetParam();
  const std::vector<Entry> entries = RandomEntries(3, 3000);
  bloom::FilterPolicy bloom(10);
  WriterOptions o;
  o.table_format = TableFormat::kRocksDBv2;
  o.block_size = 512;
  o.index_block_size = c.index_block_size;
  o.checksum = c.checksum;
  o.compression = block::CompressionProfileByName(c.compression);
  // LayoutWriter replaces a null profile with its default, so an unknown name must stop the test
  // here.
  ASSERT_NE(o.compression, nullptr);
  if (c.bloom) o.filter_policy = &bloom;
  testutil::WritableState st;
  {
    RawRowWriter w(std::make_unique<testutil::MemWritable>(&st), o.EnsureDefaults());
    for (const Entry& e : entries) {
      ASSERT_OK(w.Add(base::MakeInternalKey(e.key, 1, e.kind), e.value, false));
    }
    ASSERT_OK(w.Close());
  }
  const std::string path = TempPath("ours");
  {
    // The inner scope closes the stream, which flushes the file before the peer opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(st.data.data(), static_cast<std::streamsize>(st.data.size()));
  }
  rocksdb::Options opts;
  rocksdb::SstFileReader r(opts);
  rocksdb::Status s = r.Open(path);
  ASSERT_TRUE(s.ok()) << s.ToString();
  s = r.VerifyChecksum();
  EXPECT_TRUE(s.ok()) << s.ToString();
  auto props = r.GetTableProperties();
  ASSERT_NE(props, nullptr);
  // The property counts deletes too, unlike the iteration below.
  EXPECT_EQ(props->num_entries, entries.size());
  EXPECT_EQ(props->comparator_name, "leveldb.BytewiseComparator");
  std::unique_ptr<rocksdb::Iterator> it(r.NewIterator(rocksdb::ReadOptions()));
  std::vector<Entry> got, want;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    got.push_back({it->key().ToString(), base::InternalKeyKind::kSet, it->value().ToString()});
  }
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  // The peer's iterator hides deleted keys, so only the sets are expected back, in the same order.
  for (const Entry& e : entries) {
    if (e.kind == base::InternalKeyKind::kSet) want.push_back(e);
  }
  EXPECT_EQ(got, want);
  it.reset();
  std::remove(path.c_str());
}

// Tests are named c0 to c3 by position, so reordering this list renames them.
INSTANTIATE_TEST_SUITE_P(
    Ours, OurTableTest,
    testing::Values(OurConfig{block::ChecksumType::kCRC32c, "NoCompression", false, 4096},
                    OurConfig{block::ChecksumType::kXXHash64, "Snappy", true, 4096},
                    OurConfig{block::ChecksumType::kCRC32c, "ZSTD", true, 4096},
                    OurConfig{block::ChecksumType::kXXHash64, "Snappy", false, 128}),
    [](const testing::TestParamInfo<OurConfig>& i) { return "c" + std::to_string(i.index); });

}  // namespace
}  // namespace varnel::sstable
