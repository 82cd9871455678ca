// Tables written into a store directory on the in-memory file system, with their metadata,
// for the tests of the read path: "a.SET.5:va" points and "a-c:{(#5,RANGEDEL)}" spans.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
class DB;
}  // namespace varnel

namespace varnel::tabletest {

// Bytewise order; the first byte of a key is its prefix, the rest its suffix.
const base::Comparer* PrefixComparer();

// "key.KIND.seq:value" (value optional) as an internal key and value. The key views
// user_key: point it there again after moving the record.
struct ParsedPoint {
  base::InternalKey key;
  std::string user_key;
  std::string value;
};

inline base::InternalKeyKind KindByName(std::string_view name) {
  static const std::pair<const char*, base::InternalKeyKind> kinds[] = {
      {"SET", base::InternalKeyKind::kSet},
      {"DEL", base::InternalKeyKind::kDelete},
      {"MERGE", base::InternalKeyKind::kMerge},
      {"SINGLEDEL", base::InternalKeyKind::kSingleDelete},
      {"SETWITHDEL", base::InternalKeyKind::kSetWithDelete},
      {"DELSIZED", base::InternalKeyKind::kDeleteSized},
      {"RANGEDEL", base::InternalKeyKind::kRangeDelete},
      {"SEPARATOR", base::InternalKeyKind::kSeparator},
  };
  for (const auto& [n, k] : kinds) {
    if (name == n) return k;
  }
  ADD_FAILURE() << "unknown kind " << name;
  return base::InternalKeyKind::kSet;
}

inline ParsedPoint ParsePoint(std::string_view text) {
  ParsedPoint p;
  size_t colon = text.find(':');
  std::string_view k = text.substr(0, colon);
  if (colon != std::string_view::npos) p.value = std::string(text.substr(colon + 1));
  size_t d2 = k.rfind('.');
  size_t d1 = k.rfind('.', d2 - 1);
  p.user_key = std::string(k.substr(0, d1));
  std::string kind(k.substr(d1 + 1, d2 - d1 - 1));
  uint64_t seq = std::stoull(std::string(k.substr(d2 + 1)));
  p.key = base::MakeInternalKey(p.user_key, base::SeqNum(seq), KindByName(kind));
  return p;
}

// An internal iterator over points given as "key.KIND.seq:value" in any order, honouring
// bounds; it counts its seeks and steps so that tests can tell a seek from a walk.
class ListIter final : public base::InternalIterator {
 public:
  explicit ListIter(const std::vector<std::string>& points);

  int seeks = 0;        // SeekGE, SeekPrefixGE, SeekLT
  int steps = 0;        // Next, Prev, NextPrefix
  platform::Error err;  // reported by Error and Close when set

  platform::Error Close() override { return err; }
  void DebugTree(treeprinter::Node tp) override { tp.Child("list"); }
  platform::Error Error() override { return err; }
  base::InternalKV* First() override { return At(lower_index()); }
  base::InternalKV* Last() override { return At(upper_index() - 1); }
  base::InternalKV* Next() override;
  base::InternalKV* Prev() override;
  base::InternalKV* NextPrefix(std::string_view succ) override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override {
    return SeekGE(key, flags);
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    lower_ = lower;
    upper_ = upper;
  }
  void SetContext(const base::Context*) override {}
  std::string String() override { return "list"; }

 private:
  ptrdiff_t lower_index() const;
  ptrdiff_t upper_index() const;
  base::InternalKV* At(ptrdiff_t i);

  std::vector<ParsedPoint> points_;
  std::vector<base::InternalKV> kvs_;
  ptrdiff_t i_ = -1;
  std::optional<std::string_view> lower_, upper_;
};

// Spans given as "a-c:{(#5,RANGEDEL)}", owned with their bytes.
struct SpanList {
  explicit SpanList(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) spans.push_back(keyspan::ParseSpan(t));
  }
  keyspan::FragmentIteratorPtr NewIter() const {
    return keyspan::NewIter(base::DefaultComparer()->Compare, spans);
  }
  std::vector<keyspan::Span> spans;
};

// Writes table num through provider from points (in internal-key order) and fragmented, sorted
// spans of range deletions and range keys, then raw_spans unchecked (for damaged tables). The
// metadata holds no reference yet.
manifest::TablePtr WriteTable(objstorage::Provider* provider, uint64_t num,
                              const std::vector<std::string>& points,
                              const std::vector<std::string>& range_dels,
                              const std::vector<std::string>& range_keys,
                              const sstable::WriterOptions& o,
                              std::vector<keyspan::Span> raw_spans = {});

// Writes a table into the store from points (in internal-key order) and spans, below the
// store's next file number, and installs it in level, as a flush or a compaction would.
// block_size 0 keeps the writer's default.
manifest::TableMetadata* AddTableToStore(DB* db, int level, const std::vector<std::string>& points,
                                         const std::vector<std::string>& range_dels = {},
                                         const std::vector<std::string>& range_keys = {},
                                         int block_size = 0, base::FilterPolicy* filter = nullptr);

// The newest point value of every key below the store's iterator: read from its memtables and
// the tables of its current version, deleted keys left out.
std::map<std::string, std::string> RawContents(DB* db);

// A store directory with an object provider, and tables written into it.
class TableDir {
 public:
  TableDir() {
    EXPECT_FALSE(fs->MkdirAll(dir, 0700));
    objstorage::objstorageprovider::Settings s;
    s.fs = fs;
    s.fs_dir_name = dir;
    auto p = objstorage::objstorageprovider::ObjectProvider::Open(std::move(s));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    provider = std::move(*p);
  }
  ~TableDir() {
    for (auto& t : tables) t->Unref(obsolete_);
    EXPECT_FALSE(provider->Close());
  }

  // Writes table num from points (in internal-key order) and fragmented, sorted spans of
  // range deletions and range keys; its metadata stays owned by the directory.
  manifest::TableMetadata* Write(uint64_t num, const std::vector<std::string>& points,
                                 const std::vector<std::string>& range_dels = {},
                                 const std::vector<std::string>& range_keys = {},
                                 sstable::TableFormat format = sstable::TableFormat::kVarnelV5);

  std::shared_ptr<vfs::vfstest::MemFS> fs = vfs::vfstest::MemFS::New();
  std::string dir = "db";
  int block_size = 4096;
  const base::Comparer* comparer = base::DefaultComparer();  // tables are written with it
  // Spans the next Write adds as they are, unchecked (for damaged tables), after its own.
  std::vector<keyspan::Span> raw_spans;
  std::unique_ptr<objstorage::Provider> provider;
  std::vector<manifest::TablePtr> tables;

 private:
  class NoObsolete final : public manifest::ObsoleteFilesSet {
   public:
    void AddBacking(std::shared_ptr<manifest::TableBacking>) override {}
    void AddBlob(std::shared_ptr<manifest::PhysicalBlobFile>) override {}
  };
  NoObsolete obsolete_;
};

// A memtable stand-in over listed points and range deletions; counts its openings.
class ListFlushable final : public Flushable {
 public:
  ListFlushable(std::vector<std::string> points, std::vector<std::string> dels = {})
      : points_(std::move(points)), dels_(dels) {}
  int opened = 0;

  void ComputePossibleOverlaps(const std::function<bool(size_t)>&,
                               std::span<const base::UserKeyBounds>) override {}
  bool ContainsRangeKeys() override { return !range_keys_.spans.empty(); }
  uint64_t InuseBytes() override { return 0; }
  std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions*) override {
    return nullptr;
  }
  std::unique_ptr<base::InternalIterator> NewIter(const IterOptions*) override {
    opened++;
    return std::make_unique<ListIter>(points_);
  }
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions*) override {
    if (dels_.spans.empty()) return nullptr;
    return dels_.NewIter();
  }
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions*) override {
    if (range_keys_.spans.empty()) return nullptr;
    return range_keys_.NewIter();
  }
  // Fragmented range keys ("a-c:{(#5,RANGEKEYSET,1,v)}").
  void SetRangeKeys(const std::vector<std::string>& spans) { range_keys_ = SpanList(spans); }
  bool ReadyForFlush() override { return true; }
  uint64_t TotalBytes() override { return 0; }

 private:
  std::vector<std::string> points_;
  SpanList dels_;
  SpanList range_keys_{{}};
};

// Memtables (oldest first), L0 and levels of tables, and a file cache counting table openings.
class HandStore {
 public:
  HandStore();
  ~HandStore();

  ListFlushable* AddMem(std::vector<std::string> points, std::vector<std::string> dels = {},
                        base::SeqNum log_seq_num = 1);
  // Level 0 adds a sub-level above those added before.
  void SetLevel(int level, const std::vector<manifest::TableMetadata*>& tables);
  // The store's table-opening function, counting in tables_opened.
  TableNewIters NewIters();
  FileCacheHandle* Handle() { return h_; }

  TableDir dir;
  FlushableList mem;
  manifest::Version version;
  int tables_opened = 0;

 private:
  FileCache* fc_;
  FileCacheHandle* h_;
  manifest::ObsoleteFiles obsolete_;
};

}  // namespace varnel::tabletest
