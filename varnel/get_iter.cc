/*
 * Answers a read of one key in two ways that walk the same sources from newest to oldest. PointGet
 * wraps a GetIter in a user Iterator, and GetFromIter takes the first entry from it. FastPointGet
 * asks each memtable and table directly and returns kFallback where only the iterators can decide.
 * In both, the order of the walk carries the correctness: the first visible entry wins, and a
 * visible range deletion hides whatever is older, so no source may be skipped after an error or
 * visited out of turn.
 */
#include "varnel/get_iter.h"

#include <utility>

#include "varnel/batch.h"
#include "varnel/error_iter.h"
#include "varnel/errors.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/iter.h"

namespace varnel {

using base::InternalKV;
using platform::Result;

// The key is copied first because key_ and prefix_ are views that must outlive the caller's
// argument. Without a Split function the whole key serves as its prefix.
GetIter::GetIter(GetSources sources, std::string_view key) : src_(std::move(sources)) {
  key_buf_.assign(key);
  key_ = key_buf_;
  const base::Split& split = src_.comparer->Split;
  prefix_ = key_.substr(0, split ? split(key_) : key_.size());
  if (src_.version != nullptr) l0_left_ = src_.version->l0_sublevel_files.size();
  iter_opts_.logger = src_.logger;
  iter_opts_.snapshot_for_hide_obsolete_points = src_.seq_num;
  // A point read consults every table's filter before its index and data blocks, the last
  // level's too: a key absent from a table then costs no block of it.
  iter_opts_.use_l6_filters = true;
}

// An error from this implicit close is lost, so a caller who needs it has to call Close itself.
GetIter::~GetIter() {
  if (!closed_) (void)Close();
}

// Closes through iter_, which may be borrowed with owned_ empty, and only then frees the owner.
// The error is both returned, so that Next can stop, and kept in err_ if it is the first.
platform::Error GetIter::CloseSource() {
  platform::Error err;
  if (iter_ != nullptr) {
    err = iter_->Close();
    SetErr(err);
  }
  owned_.reset();
  iter_ = nullptr;
  iter_kv_ = nullptr;
  return err;
}

// Returns the first error of the whole read, not just one from closing. A second call finds no
// open source and returns the same error.
platform::Error GetIter::Close() {
  closed_ = true;
  (void)CloseSource();
  return err_;
}

// First() forwards here too: with no source open yet, the advance is skipped and the loop opens
// the newest one. Later calls step to the key's next older entry, moving to the next source when
// this one has no more.
InternalKV* GetIter::Next() {
  if (iter_ != nullptr) {
    iter_kv_ = iter_->Next();
    if (platform::Error err = iter_->Error(); err) {
      SetErr(err);
      return nullptr;
    }
  }
  for (;;) {
    if (iter_ != nullptr && iter_kv_ != nullptr) {
      // Everything older than a covering deletion is deleted, in this source and below.
      if (tombstoned_ && tombstoned_seq_num_ > iter_kv_->SeqNum()) {
        (void)CloseSource();
        // With a deletion at 50, an entry at 40 ends the read here, while one at 60 is still
        // returned. tombstoned_ stays set, so a further Next opens no older source.
        return nullptr;
      }
      if (src_.comparer->Equal(key_, iter_kv_->k.user_key)) {
        // An entry too new for the read is passed over in favour of the key's next older one. The
        // last argument lets a batch's own records through whatever the read's number is.
        if (base::Visible(iter_kv_->SeqNum(), src_.seq_num, base::kSeqNumMax)) return iter_kv_;
        iter_kv_ = iter_->Next();
        continue;
      }
    }
    // A source that failed can look like one that ran out. If closing it reports an error the read
    // ends, since going on could return an older value as if it were the newest.
    if (iter_ != nullptr && CloseSource()) return nullptr;
    if (!InitializeNextIterator()) return nullptr;
    // The seek may land on a larger key when this source lacks ours; the Equal test at the top of
    // the loop catches that and moves on.
    iter_kv_ = iter_->SeekPrefixGE(prefix_, key_, base::kSeekGEFlagsNone);
  }
}

// Records the newest deletion over the key that the read can see, for the source just opened.
// False means the spans could not be read, with the error kept in err_.
bool GetIter::MaybeSetTombstone(keyspan::FragmentIterator* spans) {
  tombstoned_ = false;
  tombstoned_seq_num_ = 0;
  if (spans == nullptr) return true;
  auto r = keyspan::Get(src_.comparer->Compare, spans, key_);
  if (!r) {
    SetErr(r.error());
    return false;
  }
  if (const keyspan::Span* s = *r) {
    if (s->keys.empty()) platform::ThrowPanic("varnel: Span contains no keys");
    // The loop below stops at the first visible key and takes it for the newest, which holds only
    // in trailer order. For keys at 90, 50 and 20 and a read that sees up to 60, it picks 50.
    if (s->keys_order != keyspan::KeysOrder::kTrailerOrder) {
      platform::ThrowPanic("varnel: span's keys unexpectedly not in trailer order");
    }
    for (const keyspan::Key& k : s->keys) {
      if (k.VisibleAt(src_.seq_num)) {
        tombstoned_ = true;
        tombstoned_seq_num_ = k.SeqNum();
        break;
      }
    }
  }
  return true;
}

// The seek finds the first table ending at or after the key, which may still start beyond it. With
// tables a-c and f-h and key d it finds f-h, and as f is after d the result is an empty set, which
// is not an error.
Result<IterSet> GetIter::OpenLayer(manifest::LevelIterator files, manifest::Layer layer) {
  files = files.Filter(manifest::KeyType::kPoint);
  manifest::TableMetadata* t = files.SeekGE(src_.comparer->Compare, key_);
  if (t == nullptr || !t->HasPointKeys() ||
      src_.comparer->Compare(t->PointKeyBounds().SmallestUserKey(), key_) > 0) {
    return IterSet{};
  }
  iter_opts_.layer = layer;
  InternalIterOpts internal;
  internal.blob_value_fetcher = src_.blob_value_fetcher;
  internal.point_filter_prefix = prefix_;
  // Range deletions are requested along with the points because a table without the key may still
  // delete it in the levels below.
  return src_.new_iters(nullptr, *t, &iter_opts_, internal, kIterPointKeys | kIterRangeDeletions);
}

// Opens the next source and notes its covering deletion, leaving the seek to Next. False means
// either the end of the sources or a failure, and err_ tells which.
bool GetIter::InitializeNextIterator() {
  // Taking the pointer out of src_ ensures that the batch is visited once.
  if (Batch* b = std::exchange(src_.batch, nullptr); b != nullptr) {
    if (!b->Indexed()) {
      SetErr(ErrNotIndexed());
      iter_kv_ = nullptr;
      return false;
    }
    // Every record of the batch, newer than anything committed.
    owned_ = b->NewInternalIter(nullptr);
    iter_ = owned_.get();
    keyspan::FragmentIteratorPtr dels = b->NewRangeDelIter(nullptr, base::kSeqNumMax);
    bool ok = MaybeSetTombstone(dels.get());
    if (dels) dels->Close();
    return ok;
  }
  if (tombstoned_) return false;  // nothing below a covering deletion is read
  if (!src_.mem.empty()) {
    const std::shared_ptr<FlushableEntry>& e = src_.mem.back();
    // This narrows the read's own view of the list; the caller's list of memtables is untouched.
    src_.mem = src_.mem.first(src_.mem.size() - 1);
    owned_ = e->flushable->NewIter(nullptr);
    iter_ = owned_.get();
    keyspan::FragmentIteratorPtr dels = e->flushable->NewRangeDelIter(nullptr);
    bool ok = MaybeSetTombstone(dels.get());
    if (dels) dels->Close();
    return ok;
  }
  Result<IterSet> set = IterSet{};
  if (level_ == 0) {
    if (l0_left_ > 0) {
      // Sub-levels go from the highest index down: with three, the calls visit 2, 1 and 0. The
      // call that finds none left moves on to level 1 at once.
      l0_left_--;
      set = OpenLayer(src_.version->l0_sublevel_files[l0_left_].Iter(),
                      manifest::L0Sublevel(int(l0_left_)));
    } else {
      level_ = 1;
    }
  }
  if (level_ > 0) {
    // A null version makes each level count as empty, so the read ends here; l0_left_ was left at
    // 0 as well, which keeps the branch above from using it.
    while (level_ < manifest::kNumLevels &&
           (src_.version == nullptr || src_.version->levels[level_].Empty())) {
      level_++;
    }
    if (level_ >= manifest::kNumLevels) return false;
    set = OpenLayer(src_.version->levels[level_].Iter(), manifest::Level(level_));
    level_++;
  }
  if (!set) {
    SetErr(set.error());
    return false;
  }
  bool ok = MaybeSetTombstone(set->range_deletion.get());
  if (set->range_deletion) {
    set->range_deletion->Close();
    set->range_deletion.reset();
  }
  if (!ok) {
    // The point iterator was opened too and must be closed. SetErr keeps the first error, so one
    // from this cleanup does not replace the one that caused it.
    SetErr(set->CloseAll());
    return false;
  }
  if (set->point) {
    owned_ = std::move(set->point);
    iter_ = owned_.get();
  } else {
    // No table here can hold the key, or it gave no point iterator. The borrowed empty iterator
    // lets Next seek and close as usual, and owned_ stays empty.
    iter_ = EmptyIter();
  }
  return true;
}

std::string GetIter::String() {
  return "len(l0)=" + std::to_string(l0_left_) + ", len(mem)=" + std::to_string(src_.mem.size()) +
         ", level=" + std::to_string(level_);
}

void GetIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("varnel::GetIter", this));
  if (iter_ != nullptr) iter_->DebugTree(n);
}

// A source is closed once the walk leaves it, so there is no way back; this and the other
// positioning calls panic instead of giving a wrong answer.
InternalKV* GetIter::Last() { platform::ThrowPanic("varnel: Last unimplemented"); }
InternalKV* GetIter::Prev() { platform::ThrowPanic("varnel: Prev unimplemented"); }
InternalKV* GetIter::NextPrefix(std::string_view) {
  platform::ThrowPanic("varnel: NextPrefix unimplemented");
}
InternalKV* GetIter::SeekGE(std::string_view, base::SeekGEFlags) {
  platform::ThrowPanic("varnel: SeekGE unimplemented");
}
InternalKV* GetIter::SeekLT(std::string_view, base::SeekLTFlags) {
  platform::ThrowPanic("varnel: SeekLT unimplemented");
}
InternalKV* GetIter::SeekPrefixGE(std::string_view, std::string_view, base::SeekGEFlags) {
  platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
}
InternalKV* GetIter::SeekPrefixGEStrict(std::string_view, std::string_view, base::SeekGEFlags) {
  platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
}
void GetIter::SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) {
  platform::ThrowPanic("varnel: SetBounds unimplemented");
}

namespace {

// Owns the GetIter, so that it lives as long as the user iterator holding this stack.
class GetStack final : public IterStack {
 public:
  GetStack(GetSources s, std::string_view key) : it_(std::move(s), key) {}
  base::InternalIterator* Top() override { return &it_; }

 private:
  GetIter it_;
};

}  // namespace

Result<std::string_view> PointGet(GetSources sources, std::string_view key,
                                  std::unique_ptr<Iterator>* closer) {
  // Memtables made at or after the read's number cannot hold anything it sees.
  while (!sources.mem.empty() && sources.mem.back()->log_seq_num >= sources.seq_num) {
    // For a read at 50 and memtables starting at 10, 40 and 70, only the last is dropped. The list
    // runs oldest first, so the loop can stop at the first one that qualifies.
    sources.mem = sources.mem.first(sources.mem.size() - 1);
  }
  Iterator::Parts p;
  // The comparer and merger must be copied out before sources is moved into the stack below.
  p.comparer = sources.comparer;
  p.merger = sources.merger;
  p.stack = std::make_unique<GetStack>(std::move(sources), key);
  return GetFromIter(std::make_unique<Iterator>(std::move(p)), closer);
}

namespace {

bool IsSetKind(base::InternalKeyKind k) {
  return k == base::InternalKeyKind::kSet || k == base::InternalKeyKind::kSetWithDelete;
}

bool IsDeleteKind(base::InternalKeyKind k) {
  return k == base::InternalKeyKind::kDelete || k == base::InternalKeyKind::kSingleDelete ||
         k == base::InternalKeyKind::kDeleteSized;
}

// What the newest visible entry of the key makes of the read.
FastGetResult Settle(base::InternalKeyKind k) {
  if (IsSetKind(k)) return FastGetResult::kFound;
  if (IsDeleteKind(k)) return FastGetResult::kNotFound;
  // A merge, for one, needs the older entries of the key as well, and the iterators do that
  // combining.
  return FastGetResult::kFallback;
}

// The sequence number of the newest deletion in spans visible at seq that covers key; closes
// spans.
Result<std::optional<base::SeqNum>> CoveringDeletion(const base::Comparer* cmp,
                                                     keyspan::FragmentIteratorPtr spans,
                                                     std::string_view key, base::SeqNum seq) {
  auto r = keyspan::Get(cmp->Compare, spans.get(), key);
  std::optional<base::SeqNum> out;
  if (r && *r != nullptr) {
    const keyspan::Span* s = *r;
    if (s->keys.empty()) platform::ThrowPanic("varnel: Span contains no keys");
    if (s->keys_order != keyspan::KeysOrder::kTrailerOrder) {
      platform::ThrowPanic("varnel: span's keys unexpectedly not in trailer order");
    }
    for (const keyspan::Key& k : s->keys) {
      if (k.VisibleAt(seq)) {
        out = k.SeqNum();
        break;
      }
    }
  }
  // Closing comes before the error check so that the spans are closed on both paths; out holds a
  // copied number and does not depend on them.
  spans->Close();
  if (!r) return platform::Unexpected(r.error());
  return out;
}

// One memtable's answer; nullopt when it leaves the key to older sources.
Result<std::optional<FastGetResult>> GetFromMemtable(const GetSources& src, Flushable* f,
                                                     std::string_view key, std::string_view prefix,
                                                     std::string* value) {
  std::optional<base::SeqNum> tomb;
  if (keyspan::FragmentIteratorPtr dels = f->NewRangeDelIter(nullptr)) {
    auto t = CoveringDeletion(src.comparer, std::move(dels), key, src.seq_num);
    if (!t) return platform::Unexpected(t.error());
    tomb = *t;
  }
  std::unique_ptr<base::InternalIterator> it = f->NewIter(nullptr);
  std::optional<FastGetResult> out;
  for (InternalKV* kv = it->SeekPrefixGE(prefix, key, base::kSeekGEFlagsNone);
       kv != nullptr && src.comparer->Equal(key, kv->k.user_key); kv = it->Next()) {
    // The entries run from newest to oldest, so once one is older than the deletion the rest are
    // too.
    if (tomb && *tomb > kv->SeqNum()) break;
    if (!base::Visible(kv->SeqNum(), src.seq_num, base::kSeqNumMax)) continue;
    out = Settle(kv->Kind());
    if (*out == FastGetResult::kFound) {
      if (kv->v.IsInPlaceValue()) {
        value->assign(kv->v.InPlaceValue());
      } else {
        out = FastGetResult::kFallback;
      }
    }
    break;
  }
  // A failed read can look like a missing key, so an error from Close overrides the answer, even
  // when a value was already copied.
  if (platform::Error err = it->Close(); err) return platform::Unexpected(err);
  // A covered key with no newer visible entry is settled as not found, which stops the walk.
  // Without a deletion the empty result sends the caller on to older sources.
  if (!out && tomb) out = FastGetResult::kNotFound;
  return out;
}

// The table of a layer whose point-key bounds may hold key, or nullptr.
manifest::TableMetadata* CandidateTable(const base::Comparer* cmp, manifest::LevelIterator files,
                                        std::string_view key) {
  files = files.Filter(manifest::KeyType::kPoint);
  manifest::TableMetadata* t = files.SeekGE(cmp->Compare, key);
  if (t == nullptr || !t->HasPointKeys() ||
      cmp->Compare(t->PointKeyBounds().SmallestUserKey(), key) > 0) {
    return nullptr;
  }
  return t;
}

// CandidateTable for a whole tree of tables that do not overlap (a level or an L0 sub-level),
// found by descending the tree in place: an iterator holds its own reference on the tree's
// root, and that count is one cache line every reader of the level would write. *settled is
// false where the answer needs the iterator's filtering (the table found lacks point keys or
// ends before key), and the caller asks CandidateTable.
const manifest::TableMetadata* LevelCandidate(const base::Comparer* cmp,
                                              const manifest::BTreeNode<manifest::TablePtr>* root,
                                              std::string_view key, bool* settled) {
  *settled = true;
  // The default order compares inline: the search makes a handful of compares per read, each
  // an indirect call otherwise.
  const bool bytewise = cmp == base::DefaultComparer();
  auto compare = [cmp, bytewise](std::string_view a, std::string_view b) {
    return bytewise ? base::BytewiseCompare(a, b) : cmp->Compare(a, b);
  };
  using Node = manifest::BTreeNode<manifest::TablePtr>;
  // The first table whose largest key is at or after key, as LevelIterator::SeekGE positions.
  const manifest::TableMetadata* t = nullptr;
  for (const Node* n = root; n != nullptr;) {
    int lo = 0, hi = n->count;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      const base::InternalKey l = n->items[mid]->Largest();
      const int c = compare(key, l.user_key);
      // An exclusive sentinel means the table ends just before that key, so an equal key belongs
      // to a later table and the search moves right.
      if (c > 0 || (c == 0 && base::TrailerIsExclusiveSentinel(l.trailer))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Everything below child lo sorts before items[lo].
    if (lo < n->count) t = n->items[lo].get();
    if (n->leaf) break;
    // A match in the child is an earlier table and rightly replaces t; otherwise t stands. For key
    // f and items ending at d and m, t is first the table ending at m, then one ending at h if
    // child 1 has it.
    n = n->child(lo).get();
  }
  if (t == nullptr) return nullptr;
  if (!t->HasPointKeys()) {
    *settled = false;
    return nullptr;
  }
  const manifest::InternalKeyBounds& b = t->PointKeyBounds();
  const base::InternalKey largest = b.Largest();
  // The descent compared against the table's overall largest key; this repeats the test against
  // the bounds of its point keys alone.
  const int c = compare(key, largest.user_key);
  if (c > 0 || (c == 0 && base::TrailerIsExclusiveSentinel(largest.trailer))) {
    *settled = false;
    return nullptr;
  }
  // The key falls in the gap before this table. As the tables do not overlap, no other can hold
  // it, so the null answer is settled.
  if (compare(b.SmallestUserKey(), key) > 0) return nullptr;
  return t;
}

// One table's answer, as GetFromMemtable's.
Result<std::optional<FastGetResult>> GetFromTable(const GetSources& src, FileCacheHandle* fc,
                                                  const manifest::TableMetadata& t,
                                                  std::string_view key, std::string_view prefix,
                                                  std::string* value) {
  // The lookup fills *value itself, before the deletion is weighed, so the value means something
  // only when the result is kFound.
  auto got = fc->PointGet(nullptr, t, key, prefix, src.seq_num, value, src.pins);
  if (!got) [[unlikely]] {
    return platform::Unexpected(got.error());
  }
  std::optional<base::SeqNum> tomb;
  if (got->range_deletion) {
    auto d = CoveringDeletion(src.comparer, std::move(got->range_deletion), key, src.seq_num);
    if (!d) return platform::Unexpected(d.error());
    tomb = *d;
  }
  using Status = sstable::PointLookupResult::Status;
  const sstable::PointLookupResult& p = got->point;
  // This comes before the deletion is considered, because the table may hold an entry newer than
  // it that the lookup could not report.
  if (p.status == Status::kUnsupported) return FastGetResult::kFallback;
  if (p.status == Status::kFound && !(tomb && *tomb > p.seq_num)) return Settle(p.kind);
  if (tomb) return FastGetResult::kNotFound;
  return std::optional<FastGetResult>();
}

}  // namespace

Result<FastGetResult> FastPointGet(const GetSources& src, FileCacheHandle* fc, std::string_view key,
                                   std::string* value) {
  const base::Split& split = src.comparer->Split;
  const std::string_view prefix = key.substr(0, split ? split(key) : key.size());
  // Memtables too new for the read are not dropped as in PointGet; their entries and deletions
  // fail the visibility checks instead.
  for (size_t i = src.mem.size(); i-- > 0;) {
    auto r = GetFromMemtable(src, src.mem[i]->flushable.get(), key, prefix, value);
    if (!r) [[unlikely]] {
      return platform::Unexpected(r.error());
    }
    if (*r) return **r;
  }
  const manifest::Version* v = src.version;
  if (v == nullptr) return FastGetResult::kNotFound;
  for (size_t s = v->l0_sublevel_files.size(); s-- > 0;) {
    const manifest::LevelSlice& sub = v->l0_sublevel_files[s];
    const manifest::TableMetadata* t = nullptr;
    // Starting at false sends a sub-level without a whole-tree root straight to CandidateTable.
    bool settled = false;
    if (const auto* root = sub.WholeTreeRoot())
      t = LevelCandidate(src.comparer, root, key, &settled);
    if (!settled) t = CandidateTable(src.comparer, sub.Iter(), key);
    if (t == nullptr) continue;
    auto r = GetFromTable(src, fc, *t, key, prefix, value);
    if (!r) [[unlikely]] {
      return platform::Unexpected(r.error());
    }
    if (*r) return **r;
  }
  for (int l = 1; l < manifest::kNumLevels; l++) {
    if (v->levels[l].Empty()) continue;
    // LevelCandidate sets this before it does anything else, so it needs no initial value.
    bool settled;
    const manifest::TableMetadata* t =
        LevelCandidate(src.comparer, v->levels[l].tree().root().get(), key, &settled);
    if (!settled) t = CandidateTable(src.comparer, v->levels[l].Iter(), key);
    if (t == nullptr) continue;
    auto r = GetFromTable(src, fc, *t, key, prefix, value);
    if (!r) [[unlikely]] {
      return platform::Unexpected(r.error());
    }
    if (*r) return **r;
  }
  return FastGetResult::kNotFound;
}

// The closer has no entries to offer; it exists to keep the stack, and with it the copied bytes,
// alive until the caller closes it.
std::unique_ptr<Iterator> NewValueCloser(std::unique_ptr<ValueCloserStack> stack) {
  return Iterator::NewCloser(std::move(stack));
}

Result<std::string_view> GetFromIter(std::unique_ptr<Iterator> it,
                                     std::unique_ptr<Iterator>* closer) {
  if (!it->First()) {
    // First also returns nothing when the read failed, so the error from Close is checked before
    // the key is reported as missing.
    if (platform::Error err = it->Close(); err) return platform::Unexpected(err);
    return platform::Unexpected(base::ErrNotFound());
  }
  // A value that cannot be read is a failed read, never an empty value.
  auto v = it->ValueAndErr();
  if (!v) {
    (void)it->Close();
    return platform::Unexpected(v.error());
  }
  *closer = std::move(it);
  // Moving the unique_ptr hands over ownership without moving the iterator itself, so the view
  // taken above is still good.
  return *v;
}

}  // namespace varnel
