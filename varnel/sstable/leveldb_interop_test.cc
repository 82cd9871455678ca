// Tables of the LevelDB format exchanged with the peer library, both ways.
#include <gtest/gtest.h>
#include <leveldb/comparator.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/leveldb_files_test.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/rowblk/index_iter.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/testutil_test.h"

namespace varnel::sstable {
namespace {

using testutil::Entry;
using testutil::MemReadable;
using testutil::StringSink;
using testutil::StringSource;

// The peer's own order of internal keys: user keys bytewise, then the trailer descending; its
// separators shorten the user key and carry the largest trailer, as its store writes them.
class InternalKeyOrder final : public leveldb::Comparator {
 public:
  const char* Name() const override { return "leveldb.InternalKeyComparator"; }
  // Larger trailers sort first, so of two versions of one user key, sequence number 9 comes before
  // 7. Both keys must hold at least the 8 trailer bytes.
  int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
    if (int c = UserKey(a).compare(UserKey(b)); c != 0) return c;
    const uint64_t ta = Trailer(a), tb = Trailer(b);
    return ta > tb ? -1 : ta < tb ? 1 : 0;
  }
  // The shortened key replaces start only if it is both shorter and greater, so it still sorts
  // after the old start. User keys key00000012 and key00000034 give key0000002, while key00000012
  // and key00000015 give key00000013, which is no shorter and is dropped.
  void FindShortestSeparator(std::string* start, const leveldb::Slice& limit) const override {
    std::string user(UserKey(*start).data(), UserKey(*start).size());
    leveldb::BytewiseComparator()->FindShortestSeparator(&user, UserKey(limit));
    if (user.size() < UserKey(*start).size() && UserKey(*start).compare(user) < 0) {
      *start = WithMaxTrailer(user);
    }
  }
  // Serves the last block, which has no following key to bound it: the bytewise successor of
  // key00000012 is l.
  void FindShortSuccessor(std::string* key) const override {
    std::string user(UserKey(*key).data(), UserKey(*key).size());
    leveldb::BytewiseComparator()->FindShortSuccessor(&user);
    if (user.size() < UserKey(*key).size() && UserKey(*key).compare(user) < 0) {
      *key = WithMaxTrailer(user);
    }
  }

 private:
  static leveldb::Slice UserKey(const leveldb::Slice& k) {
    return leveldb::Slice(k.data(), k.size() - 8);
  }
  static uint64_t Trailer(const leveldb::Slice& k) {
    uint64_t t = 0;
    // The trailer is stored low byte first; the cast to uint8_t keeps a byte above 0x7f from being
    // sign-extended over the higher bits.
    for (int i = 0; i < 8; i++) t |= uint64_t{static_cast<uint8_t>(k[k.size() - 8 + i])} << (8 * i);
    return t;
  }
  static std::string WithMaxTrailer(std::string user) {
    // The 56 bits of the sequence number are all ones and the kind byte is 1, so the key sorts
    // ahead of entries of the same user key with smaller sequence numbers.
    const uint64_t t = (((uint64_t{1} << 56) - 1) << 8) | 1;
    for (int i = 0; i < 8; i++) user.push_back(static_cast<char>(t >> (8 * i)));
    return user;
  }
};

// Sorted SETs and DELs of distinct user keys.
std::vector<Entry> RandomEntries(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::vector<Entry> out;
  for (int i = 0, k = 0; i < n; i++) {
    // A step of 1 to 3 keeps the numbers strictly rising and leaves gaps for seeks to land in;
    // padding to eight digits makes bytewise order match numeric order.
    k += 1 + static_cast<int>(rng() % 3);
    char key[32];
    snprintf(key, sizeof(key), "key%08d", k);
    if (rng() % 5 == 0) {
      out.push_back({key, base::InternalKeyKind::kDelete, ""});
    } else {
      std::string v(rng() % 200, 'a' + static_cast<char>(rng() % 26));
      out.push_back({key, base::InternalKeyKind::kSet, v});
    }
  }
  return out;
}

// The trailer follows the user key low byte first, so sequence number 9 is stored as the kind
// byte, a 9 and six zeros.
std::string InternalKey(const Entry& e, uint64_t seq) {
  std::string k = e.key;
  const uint64_t trailer = (seq << 8) | static_cast<uint64_t>(e.kind);
  char buf[8];
  for (int i = 0; i < 8; i++) buf[i] = static_cast<char>(trailer >> (8 * i));
  k.append(buf, 8);
  return k;
}

// Undoes InternalKey but drops the sequence number, so comparing entries checks user key, kind and
// value only. ik must hold at least 8 bytes.
Entry FromInternalKey(std::string_view ik, std::string_view value) {
  uint64_t trailer = 0;
  for (int i = 0; i < 8; i++) {
    trailer |= uint64_t{static_cast<uint8_t>(ik[ik.size() - 8 + i])} << (8 * i);
  }
  return {std::string(ik.substr(0, ik.size() - 8)),
          static_cast<base::InternalKeyKind>(trailer & 0xff), std::string(value)};
}

struct OurConfig {
  const char* compression;
  int block_size;
};

// Our LevelDB-format tables open in the peer's reader, which verifies every block checksum while
// it iterates and seeks, and yields exactly what was written.
TEST(LevelDBInterop, PeerReadsOurTables) {
  const std::vector<Entry> entries = RandomEntries(5, 4000);
  for (const OurConfig& c : {OurConfig{"NoCompression", 4096}, OurConfig{"Snappy", 512},
                             OurConfig{"Snappy", 32 << 10}}) {
    SCOPED_TRACE(std::string(c.compression) + " " + std::to_string(c.block_size));
    WriterOptions o;
    o.table_format = TableFormat::kLevelDB;
    o.block_size = c.block_size;
    o.compression = block::CompressionProfileByName(c.compression);
    // A null profile would not fail later: EnsureDefaults would put the default one in its place
    // and the case would test the wrong compression.
    ASSERT_NE(o.compression, nullptr);
    testutil::WritableState st;
    {
      // EnsureDefaults turns the unset checksum type into CRC32c, the one LevelDB tables carry.
      // The inner scope ends the writer before its output is read.
      RawRowWriter w(std::make_unique<testutil::MemWritable>(&st), o.EnsureDefaults());
      for (const Entry& e : entries) {
        ASSERT_OK(w.Add(base::MakeInternalKey(e.key, 7, e.kind), e.value, false));
      }
      ASSERT_OK(w.Close());
    }
    ASSERT_TRUE(st.finished);

    // The table keeps pointers to order and src, so they are declared before it and destroyed
    // after it; the iterator, declared last, goes first.
    InternalKeyOrder order;
    leveldb::Options lo;
    lo.comparator = &order;
    // Makes Open verify the index block's checksum too; the read options below cover the blocks
    // read through the iterator.
    lo.paranoid_checks = true;
    StringSource src(st.data);
    leveldb::Table* raw = nullptr;
    leveldb::Status s = leveldb::Table::Open(lo, &src, st.data.size(), &raw);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::Table> table(raw);
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(table->NewIterator(ro));
    std::vector<Entry> got;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      got.push_back(FromInternalKey(it->key().ToString(), it->value().ToString()));
    }
    // A block that cannot be read yields no entries instead of stopping the loop with an error, so
    // the status has to be looked at afterwards.
    ASSERT_TRUE(it->status().ok()) << it->status().ToString();
    EXPECT_EQ(got, entries);
    // Backwards, and seeks at written and unwritten keys.
    std::vector<Entry> back;
    for (it->SeekToLast(); it->Valid(); it->Prev()) {
      back.push_back(FromInternalKey(it->key().ToString(), it->value().ToString()));
    }
    EXPECT_EQ(back, std::vector<Entry>(entries.rbegin(), entries.rend()));
    std::mt19937 rng(3);
    for (int i = 0; i < 300; i++) {
      char key[32];
      // Steps average 2, so the 4000 keys end near 8000, and numbers up to 8499 reach written
      // keys, gaps and the space past the last key.
      snprintf(key, sizeof(key), "key%08d", static_cast<int>(rng() % 8500));
      auto ge = std::lower_bound(entries.begin(), entries.end(), std::string(key),
                                 [](const Entry& e, const std::string& k) { return e.key < k; });
      // The SET kind makes the sought key sort no later than a stored DEL of the same user key:
      // its trailer, 7 << 8 | 1 = 1793, is above 1792, and larger trailers come first. With the
      // DEL kind a stored SET would be skipped.
      it->Seek(InternalKey({key, base::InternalKeyKind::kSet, ""}, 7));
      if (ge == entries.end()) {
        EXPECT_FALSE(it->Valid()) << key;
      } else {
        ASSERT_TRUE(it->Valid()) << key;
        EXPECT_EQ(FromInternalKey(it->key().ToString(), it->value().ToString()), *ge);
      }
    }
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  }
}

std::string WritePeerTable(const std::vector<Entry>& entries, leveldb::CompressionType comp,
                           int block_size) {
  std::string out;
  StringSink sink(&out);
  InternalKeyOrder order;
  leveldb::Options lo;
  lo.comparator = &order;
  lo.block_size = block_size;
  lo.compression = comp;
  leveldb::TableBuilder b(lo, &sink);
  for (const Entry& e : entries) b.Add(InternalKey(e, 9), e.value);
  // Add returns nothing, so an earlier failure shows here. EXPECT is used because ASSERT needs a
  // function returning void.
  EXPECT_TRUE(b.Finish().ok());
  return out;
}

// A table of the peer's builder is read block by block through our footer, block and index
// readers; our table reader then refuses it, since the peer writes no properties block.
TEST(LevelDBInterop, OurReadersReadPeerTables) {
  const std::vector<Entry> entries = RandomEntries(9, 3000);
  for (auto comp : {leveldb::kNoCompression, leveldb::kSnappyCompression}) {
    SCOPED_TRACE(static_cast<int>(comp));
    MemReadable file(WritePeerTable(entries, comp, 1024));
    auto footer = ReadFooter(nullptr, &file, nullptr, base::DiskFileNum{12});
    ASSERT_OK(footer);
    EXPECT_EQ(footer->format, TableFormat::kLevelDB);

    block::Reader br;
    br.Init(&file, block::ReaderOptions{nullptr, base::DiskFileNum{12}}, footer->checksum);
    block::ReadEnv env;
    // The meta-index holds no properties entry (the peer's builder writes none without a filter).
    auto meta =
        br.Read(nullptr, env, nullptr, footer->metaindex_bh, block::blockkind::kMetadata, nullptr);
    ASSERT_OK(meta);
    {
      rowblk::Iter mi;
      ASSERT_OK(mi.Init(base::DefaultComparer(), meta->BlockData(), {}));
      for (base::InternalKV* kv = mi.First(); kv != nullptr; kv = mi.Next()) {
        EXPECT_NE(kv->k.user_key, "rocksdb.properties");
      }
      EXPECT_OK(mi.Error());
    }
    meta->Release();

    auto index =
        br.Read(nullptr, env, nullptr, footer->index_bh, block::blockkind::kSSTableIndex, nullptr);
    ASSERT_OK(index);
    rowblk::IndexIter ii;
    ASSERT_OK(ii.InitHandle(base::DefaultComparer(), *index, {}));
    std::vector<Entry> got;
    uint64_t next_offset = 0;
    int blocks = 0;
    for (bool ok = ii.First(); ok; ok = ii.Next()) {
      auto bh = ii.BlockHandleWithProperties();
      ASSERT_OK(bh);
      EXPECT_EQ(bh->handle.offset, next_offset);  // data blocks lie back to back
      // A handle's length leaves out the trailer, in this format a compression byte and a 4-byte
      // checksum: a block at offset 0 with 1000 stored bytes puts the next at 1005.
      next_offset = bh->handle.offset + bh->handle.length + block::kTrailerLen;
      auto data =
          br.Read(nullptr, env, nullptr, bh->handle, block::blockkind::kSSTableData, nullptr);
      ASSERT_OK(data);
      rowblk::Iter di;
      ASSERT_OK(di.Init(base::DefaultComparer(), data->BlockData(), {}));
      std::string_view last;
      for (base::InternalKV* kv = di.First(); kv != nullptr; kv = di.Next()) {
        got.push_back(testutil::Take(kv));
        last = kv->k.user_key;
      }
      EXPECT_OK(di.Error());
      // Every separator lies at or above the last key of its block.
      EXPECT_GE(ii.Separator(), last);
      data->Release();
      blocks++;
    }
    EXPECT_GT(blocks, 10);
    EXPECT_EQ(got, entries);
    EXPECT_OK(ii.Close());

    auto r = Reader::Open(nullptr, &file, ReaderOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "did not read any value for the properties block in the meta index");
    // The refusal must not count as corruption, since the table is sound and merely lacks a block
    // the reader needs.
    EXPECT_FALSE(base::IsCorruptionError(r.error()));
  }
}

}  // namespace
}  // namespace varnel::sstable
