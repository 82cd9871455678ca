/*
 * Builds tables, iterators and small stores from short texts for the read-path tests. WriteTable
 * is the centre: it writes parsed points and spans through an object provider and turns the
 * writer's metadata into table metadata. TableDir::Write keeps such a table in a directory, from
 * which HandStore::SetLevel places it in a hand-built version, while AddTableToStore installs one
 * in an open store. RawContents reads a store back without its own iterators, and DamageAndReseal
 * corrupts blocks whose checksums still match.
 */
#include "varnel/table_test_util.h"

#include <algorithm>

#include "platform/testutil/testutil.h"
#include "varnel/db_impl.h"
#include "varnel/read_state.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/table_damage_test_util.h"

namespace varnel::tabletest {

// One shared instance, built on first use and kept for the life of the process, so tables and
// options may hold the pointer freely.
const base::Comparer* PrefixComparer() {
  static const base::Comparer* c = [] {
    auto* cmp = new base::Comparer(*base::DefaultComparer());
    // The split is at most 1 and is 0 for the empty key, which has no first byte.
    cmp->Split = base::Split([](std::string_view k) { return std::min<size_t>(1, k.size()); });
    cmp->ImmediateSuccessor = [](std::string* dst, std::string_view prefix) {
      // The empty key is the only one of the empty prefix.
      if (prefix.empty()) {
        // Bytewise, "\0" is the smallest key after the empty one.
        dst->push_back('\0');
        return;
      }
      // Raising the last byte gives a bound above all keys of the prefix: for "a" it is "b", which
      // sorts after "a", "a1" and "azz".
      std::string s(prefix);
      s.back()++;
      dst->append(s);
    };
    return cmp;
  }();
  return c;
}

ListIter::ListIter(const std::vector<std::string>& points) {
  for (const std::string& p : points) points_.push_back(ParsePoint(p));
  // Sorted before the keys view their strings: moving a short string moves its bytes.
  std::sort(points_.begin(), points_.end(), [](const ParsedPoint& a, const ParsedPoint& b) {
    // Internal-key order: for one user key the larger trailer, and so the newer entry, comes
    // first.
    if (a.user_key != b.user_key) return a.user_key < b.user_key;
    return a.key.trailer > b.key.trailer;
  });
  // Taken by reference, because the entries of kvs_ view the strings held in points_. From here on
  // points_ must not be changed or reordered.
  for (ParsedPoint& p : points_) {
    p.key.user_key = p.user_key;
    kvs_.push_back(base::InternalKV{p.key, base::InternalValue::MakeInPlace(p.value)});
  }
}

// Index of the first entry at or above the lower bound, or the size if there is none. Worked out
// on each call, so SetBounds needs no repositioning of its own.
ptrdiff_t ListIter::lower_index() const {
  ptrdiff_t i = 0;
  while (lower_ && i < ptrdiff_t(kvs_.size()) && kvs_[i].k.user_key < *lower_) i++;
  return i;
}

// One past the last entry below the upper bound, which is exclusive.
ptrdiff_t ListIter::upper_index() const {
  ptrdiff_t i = ptrdiff_t(kvs_.size());
  while (upper_ && i > 0 && kvs_[i - 1].k.user_key >= *upper_) i--;
  return i;
}

// All positioning ends here. The index is held to at most one place outside the bounded range, so
// an exhausted iterator can turn back: with three entries, Next past the end stays at 3 however
// often it is called, and Prev then returns entry 2. With err set, nothing is returned and the
// position stays.
base::InternalKV* ListIter::At(ptrdiff_t i) {
  if (err) return nullptr;
  i_ = std::clamp<ptrdiff_t>(i, lower_index() - 1, upper_index());
  if (i_ < lower_index() || i_ >= upper_index()) return nullptr;
  return &kvs_[i_];
}

// Counted even when no entry follows. On a fresh, unbounded iterator i_ is -1, so this returns the
// first entry.
base::InternalKV* ListIter::Next() {
  steps++;
  return At(i_ + 1);
}

base::InternalKV* ListIter::Prev() {
  steps++;
  return At(i_ - 1);
}

// Moves at least one entry, then on to the first at or above succ. However many entries it passes,
// it counts as one step.
base::InternalKV* ListIter::NextPrefix(std::string_view succ) {
  steps++;
  ptrdiff_t i = i_ + 1;
  while (i < ptrdiff_t(kvs_.size()) && kvs_[i].k.user_key < succ) i++;
  return At(i);
}

base::InternalKV* ListIter::SeekGE(std::string_view key, base::SeekGEFlags) {
  seeks++;
  ptrdiff_t i = 0;
  while (i < ptrdiff_t(kvs_.size()) && kvs_[i].k.user_key < key) i++;
  // A key below the lower bound is raised to the first entry in bounds; otherwise At would see an
  // index before the range and return null.
  return At(std::max(i, lower_index()));
}

base::InternalKV* ListIter::SeekLT(std::string_view key, base::SeekLTFlags) {
  seeks++;
  ptrdiff_t i = ptrdiff_t(kvs_.size());
  while (i > 0 && kvs_[i - 1].k.user_key >= key) i--;
  // A key above the upper bound is lowered to it first, so the seek lands on the last entry in
  // bounds. If nothing is smaller, the index is one before the range and the result is null.
  return At(std::min(i, upper_index()) - 1);
}

manifest::TableMetadata* TableDir::Write(uint64_t num, const std::vector<std::string>& points,
                                         const std::vector<std::string>& range_dels,
                                         const std::vector<std::string>& range_keys,
                                         sstable::TableFormat format) {
  sstable::WriterOptions o;
  o.table_format = format;
  o.block_size = block_size;
  o.comparer = comparer;
  manifest::TablePtr t =
      WriteTable(provider.get(), num, points, range_dels, range_keys, o, std::move(raw_spans));
  // A moved-from vector has no guaranteed content; clearing it makes sure the next Write starts
  // without these spans.
  raw_spans.clear();
  // WriteTable returns metadata without a reference. This one belongs to the directory and is
  // given back in its destructor.
  t->Ref();
  tables.push_back(std::move(t));
  return tables.back().get();
}

// Points go to the writer in the order given, so they must already be sorted. Failures are
// recorded as test failures and do not stop the function.
manifest::TablePtr WriteTable(objstorage::Provider* provider, uint64_t num,
                              const std::vector<std::string>& points,
                              const std::vector<std::string>& range_dels,
                              const std::vector<std::string>& range_keys,
                              const sstable::WriterOptions& o,
                              std::vector<keyspan::Span> raw_spans) {
  const base::Comparer* comparer = o.comparer != nullptr ? o.comparer : base::DefaultComparer();
  auto created = provider->Create(nullptr, base::FileType::kTable, base::DiskFileNum{num},
                                  objstorage::CreateOptions{});
  EXPECT_OK(created);
  auto w = sstable::NewRawWriterWithCPUMeasurer(std::move(created->writable), o, nullptr);
  for (const std::string& s : points) {
    ParsedPoint p = ParsePoint(s);
    // The record came back by value, so the key is pointed at the string in its present place
    // before it is used.
    p.key.user_key = p.user_key;
    EXPECT_OK(w->Add(p.key, p.value, false)) << s;
  }
  for (const std::string& s : range_dels) EXPECT_OK(w->EncodeSpan(keyspan::ParseSpan(s)));
  for (const std::string& s : range_keys) EXPECT_OK(w->EncodeSpan(keyspan::ParseSpan(s)));
  for (const keyspan::Span& s : raw_spans) EXPECT_OK(w->EncodeSpan(s));
  // The writer is closed before its metadata is read, so size and bounds describe the finished
  // table.
  EXPECT_OK(w->Close());
  auto meta = w->Metadata();
  EXPECT_OK(meta);
  const sstable::WriterMetadata& m = **meta;

  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum{num};
  t->size = m.size;
  t->smallest_seq_num = m.smallest_seq_num;
  t->largest_seq_num = m.largest_seq_num;
  t->largest_seq_num_absolute = m.largest_seq_num;
  const base::Compare& cmp = comparer->Compare;
  // The point bounds cover points and range deletions together. For points b to c and a deletion
  // over a-d, the smallest comes from the deletion's start and the largest from its end. With
  // deletions alone, their bounds are taken as they are, because the point bounds are not set.
  if (m.has_point_keys || m.has_range_del_keys) {
    base::InternalKey smallest = m.smallest_point, largest = m.largest_point;
    if (!m.has_point_keys) {
      smallest = m.smallest_range_del;
      largest = m.largest_range_del;
    } else if (m.has_range_del_keys) {
      // Compared as internal keys, so with equal user keys the trailer decides which bound reaches
      // further.
      if (base::InternalCompare(cmp, m.smallest_range_del, smallest) < 0) {
        smallest = m.smallest_range_del;
      }
      if (base::InternalCompare(cmp, m.largest_range_del, largest) > 0) {
        largest = m.largest_range_del;
      }
    }
    t->ExtendPointKeyBounds(cmp, smallest, largest);
  }
  // Range keys extend their own bounds and are kept apart from the point bounds above.
  if (m.has_range_keys) t->ExtendRangeKeyBounds(cmp, m.smallest_range_key, m.largest_range_key);
  t->InitPhysicalBacking();
  return t;
}

HandStore::HandStore() {
  fc_ = FileCache::New(1, 100);
  h_ = fc_->NewHandle(nullptr, dir.provider.get(), nullptr, sstable::ReaderOptions{}, nullptr);
  // SetLevel orders tables with the default comparer too, so tables written with another order do
  // not belong in this store.
  version.cmp = base::DefaultComparer();
}

// The levels give up their tables first, then the handle closes, then the cache reference goes.
// The member dir is destroyed after this body, so its provider is still open while the handle
// closes.
HandStore::~HandStore() {
  for (auto& l : version.levels) l.Release(obsolete_);
  for (auto& l : version.range_key_levels) l.Release(obsolete_);
  EXPECT_FALSE(h_->Close());
  fc_->Unref();
}

// Appended at the end, so memtables must be added oldest first. The entry in mem keeps the
// flushable alive; the returned pointer serves to read its counters.
ListFlushable* HandStore::AddMem(std::vector<std::string> points, std::vector<std::string> dels,
                                 base::SeqNum log_seq_num) {
  auto f = std::make_shared<ListFlushable>(std::move(points), std::move(dels));
  mem.push_back(NewFlushableEntry(f, base::DiskFileNum{1}, log_seq_num));
  return f.get();
}

void HandStore::SetLevel(int level, const std::vector<manifest::TableMetadata*>& tables) {
  std::vector<manifest::TablePtr> ptrs;
  for (manifest::TableMetadata* t : tables) {
    // Finds the owning pointer for each raw one. Tables that were not written through dir are not
    // found and are left out.
    for (auto& p : dir.tables) {
      if (p.get() == t) ptrs.push_back(p);
    }
  }
  // Tables with range keys are also listed in a level of their own, beside the full one.
  std::vector<manifest::TablePtr> with_range_keys;
  for (const auto& p : ptrs) {
    if (p->HasRangeKeys()) with_range_keys.push_back(p);
  }
  // Each call for level 0 appends one sub-level, so older sub-levels must be added first; other
  // levels are assigned as a whole.
  if (level == 0) {
    version.l0_sublevel_files.push_back(
        manifest::NewLevelSliceKeySorted(base::DefaultComparer()->Compare, ptrs));
    return;
  }
  version.levels[level] =
      manifest::LevelMetadata::Make(base::DefaultComparer()->Compare, level, ptrs);
  version.range_key_levels[level] =
      manifest::LevelMetadata::Make(base::DefaultComparer()->Compare, level, with_range_keys);
}

// The returned function holds this store by pointer and must not outlive it. It counts before
// opening, so a failed opening counts too.
TableNewIters HandStore::NewIters() {
  return [this](base::Context* ctx, const manifest::TableMetadata& t, const IterOptions* o,
                const InternalIterOpts& io, uint8_t kinds) {
    tables_opened++;
    return h_->NewIters(ctx, t, o, io, kinds);
  };
}

manifest::TableMetadata* AddTableToStore(DB* db, int level, const std::vector<std::string>& points,
                                         const std::vector<std::string>& range_dels,
                                         const std::vector<std::string>& range_keys, int block_size,
                                         base::FilterPolicy* filter) {
  DBImpl* d = static_cast<DBImpl*>(db);
  // Held to the end: the file number, the version edit and the new read state all rely on the
  // mutex.
  std::lock_guard g(d->mu.mutex);
  VersionSet& vs = *d->mu.versions;
  sstable::WriterOptions wo;
  wo.table_format = sstable::TableFormat::kVarnelV5;
  wo.block_size = block_size;
  wo.comparer = d->opts.comparer.get();
  wo.filter_policy = filter;
  manifest::TablePtr t = WriteTable(d->obj_provider.get(), uint64_t(vs.GetNextDiskFileNum()),
                                    points, range_dels, range_keys, wo);
  manifest::VersionEdit ve;
  ve.new_tables.push_back(manifest::NewTableEntry{level, t, base::DiskFileNum(0)});
  // The edit is handed over by address and stays alive in this frame until the call returns.
  EXPECT_OK(vs.UpdateVersionLocked([&]() -> platform::Result<VersionUpdate> {
    return VersionUpdate{&ve, d->NewJobIDLocked(), false, {}};
  }));
  // Readers work from the read state, so without this they would go on seeing the version before
  // the new table.
  d->UpdateReadStateLocked(nullptr);
  return t.get();
}

std::map<std::string, std::string> RawContents(DB* db) {
  DBImpl* d = static_cast<DBImpl*>(db);
  // For each user key, the highest sequence number met so far and its value. The order in which
  // memtables and tables are scanned therefore does not matter.
  std::map<std::string, std::pair<base::SeqNum, std::string>> newest;
  auto scan = [&](base::InternalIterator* it) {
    for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
      auto& cur = newest[std::string(kv->k.user_key)];
      if (kv->SeqNum() < cur.first) continue;
      // Kinds other than kSet are recorded as "<del>". A deletion has to be kept, not skipped,
      // because a later scan may meet an older set of the same key, which must lose against it.
      std::string buf, v = "<del>";
      if (kv->Kind() == base::InternalKeyKind::kSet) {
        auto val = kv->v.Value(&buf);
        EXPECT_OK(val);
        if (val) v = std::string(val->value);
      }
      cur = {kv->SeqNum(), v};
    }
    EXPECT_OK(it->Close());
  };
  // Holds the memtables and the version in place during the scans; the reference is returned once
  // both loops are done.
  ReadState* rs = d->LoadReadState();
  for (const auto& e : rs->memtables()) scan(e->flushable->NewIter(nullptr).get());
  for (const auto& level : rs->current()->levels) {
    level.All([&](manifest::TableMetadata* t) {
      auto set = d->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
      EXPECT_OK(set);
      if (set) {
        scan(set->point.get());
        set->point.reset();
      }
      return true;
    });
  }
  rs->Unref();
  std::map<std::string, std::string> out;
  for (auto& [k, v] : newest) {
    if (v.second != "<del>") out[k] = v.second;
  }
  return out;
}

// Returns how many blocks were damaged and sealed again, so a caller can tell that the name
// matched something. It is 0 if the table cannot be opened or its layout cannot be read.
int DamageAndReseal(std::string* table, std::string_view name,
                    const std::function<void(std::span<char>)>& damage) {
  // The layout is collected while the table is still intact, and the reader is closed before any
  // byte changes.
  std::vector<sstable::NamedBlockHandle> blocks;
  {
    sstable::testutil::MemReadable readable(*table);
    auto r = sstable::Reader::Open(nullptr, &readable, sstable::ReaderOptions{});
    EXPECT_OK(r);
    if (!r) return 0;
    auto l = (*r)->Layout();
    EXPECT_OK((*r)->Close());
    EXPECT_OK(l);
    if (!l) return 0;
    blocks = l->OrderedBlocks();
  }
  int sealed = 0;
  for (const sstable::NamedBlockHandle& b : blocks) {
    // Footers are passed over even if asked for by name.
    if (b.name != name || b.name.find("footer") != std::string::npos) continue;
    char* p = table->data() + b.handle.offset;
    const size_t n = b.handle.length;
    // A block is followed by one byte, which enters the checksum, and then by the checksum in four
    // bytes: for a length of 100 these are byte 100 and bytes 101 to 104.
    const uint32_t stored = sstable::block::LoadLE32(p + n + 1);
    // The checksum type is found by trying: the one that reproduces the stored value is used to
    // seal again. A block that matches neither is left alone and not counted.
    for (auto t :
         {sstable::block::ChecksumType::kCRC32c, sstable::block::ChecksumType::kXXHash64}) {
      const std::optional<uint32_t> sum =
          sstable::block::ComputeChecksum(t, std::string_view(p, n), uint8_t(p[n]));
      if (sum != stored) continue;
      // The callback sees the block's data without the five bytes after it, and a span cannot
      // change the length, so the block handles stay right. The new checksum is computed after the
      // damage, which lets it pass verification and reach the code that decodes the block.
      damage(std::span<char>(p, n));
      sstable::block::StoreLE32(
          p + n + 1, *sstable::block::ComputeChecksum(t, std::string_view(p, n), uint8_t(p[n])));
      sealed++;
      break;
    }
  }
  return sealed;
}

}  // namespace varnel::tabletest
