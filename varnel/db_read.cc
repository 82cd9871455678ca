// The store's reads: point reads and iterators over an optional batch, the memtables and the
// tables of the read state's version.
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "varnel/batch.h"
#include "varnel/db_impl.h"
#include "varnel/errors.h"
#include "varnel/get_iter.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/recycled.h"
#include "varnel/internal/rangekeystack/rangekeystack.h"
#include "varnel/level_iter.h"
#include "varnel/merging_iter.h"

namespace varnel {

using platform::Error;
using platform::Result;

namespace {

// A point read's miss: ErrNotFound by identity and text, one error per thread. Handing out the
// sentinel itself would make every miss of every thread write its one reference count.
const Error& NotFound() {
  thread_local const Error err = [] {
    Error e = platform::errors::WrapWithMessage(base::ErrNotFound(), base::ErrNotFound().Message());
    // Looked at once: the thread's copy at its exit is no failure that anyone dropped.
    (void)static_cast<bool>(e);
    return e;
  }();
  return err;
}

// The iterator over what rs or v holds (one of them, or neither for a batch-only iterator);
// takes over the caller's reference on it.
Result<std::unique_ptr<Iterator>> FinishIter(DBImpl* d, base::Context* ctx, Batch* batch,
                                             ReadState* rs, manifest::Version* v, base::SeqNum seq,
                                             base::SeqNum batch_seq, bool batch_only,
                                             bool at_snapshot, IterOptions io);
class DBIterStack;
// The stack FinishIter builds, with the store's settings applied to io.
std::unique_ptr<DBIterStack> MakeStack(DBImpl* d, base::Context* ctx, Batch* batch, ReadState* rs,
                                       manifest::Version* v, base::SeqNum seq,
                                       base::SeqNum batch_seq, bool batch_only, IterOptions& io);

// The parts of a store iterator's stack that every iterator builds anew: a thread keeps a
// few between its iterators, so that the next one reuses the vectors' room, the level
// iterators and the merging iterator's buffers instead of allocating them. Only the parts of
// a stack that was closed come back; each build sets every field it reads.
struct StackParts {
  CombinedIterState combined;
  // The options the range-key sources read with (their filters and bounds); set only for a
  // stack that reads range keys, the only one to build range-key sources.
  IterOptions range_opts;
  std::vector<MergingIterLevel> levels;
  // The first live_level_iters are in use; the rest wait for a later stack.
  std::vector<std::unique_ptr<LevelIter>> level_iters;
  size_t live_level_iters = 0;
  base::InternalIteratorStats stats;
  MergingIter merging;
};

class StackPartsPool {
 public:
  static std::unique_ptr<StackParts> Take() {
    if (kEnabled) {
      StackPartsPool& p = pool_;
      if (p.n_ > 0) return std::move(p.parts_[--p.n_]);
    }
    return std::make_unique<StackParts>();
  }
  // parts must have been closed: none of its iterators holds a table or a span.
  static void Give(std::unique_ptr<StackParts> parts) {
    StackPartsPool& p = pool_;
    if (!kEnabled || p.n_ == kKeep) return;
    parts->levels.clear();
    parts->live_level_iters = 0;
    p.parts_[p.n_++] = std::move(parts);
  }

 private:
  static constexpr bool kEnabled = base::kPoolFreedMemory;
  // An iterator and a clone or a rebuilt stack beside it.
  static constexpr int kKeep = 2;
  std::unique_ptr<StackParts> parts_[kKeep];
  int n_ = 0;
  static thread_local StackPartsPool pool_;
};

thread_local StackPartsPool StackPartsPool::pool_;

// What an iterator over the store reads: a merging iterator over the batch, the memtables
// newest first, one level iterator per L0 sub-level newest first and per non-empty level, and
// the read state or version that keeps them alive until the iterator closes.
class DBIterStack final : public IterStack, public base::Recycled<DBIterStack> {
 public:
  // Takes over the reference on rs or v. Over a pinned version (an eventually-file-only
  // snapshot's) the stack also pins the store's record, as a read state does, since it may be
  // the version's last holder and must then queue the deletion of its obsolete files.
  DBIterStack(DBImpl* d, ReadState* rs, manifest::Version* v)
      : read_state_(rs), version_(v), d_(d), p_(StackPartsPool::Take()) {
    if (version_ != nullptr) d_->RefHandle();
  }
  ~DBIterStack() override {
    // A destructor has no one to report the close to.
    (void)static_cast<bool>(blob_fetcher_.Close());
    Release();
    if (closed_) StackPartsPool::Give(std::move(p_));
  }

  base::InternalIterator* Top() override { return top_; }
  base::InternalIteratorStats* Stats() override { return &p_->stats; }
  Error Close() override {
    // The caller closed the top already and had its error; closing it again (a no-op then)
    // makes sure that the parts go back to the pool with nothing open.
    (void)static_cast<bool>(p_->merging.Close());
    if (read_state_ != nullptr && pending_reads_.Size() > 0) {
      d_->HandOverReadCompactions(pending_reads_);
    }
    // The fetcher's readers go back before the version that names their files.
    Error err = blob_fetcher_.Close();
    Release();
    closed_ = true;
    return err;
  }

  // mem: the memtables the stack reads, oldest first; they outlive the stack (the read
  // state's list).
  void Build(DBImpl* d, base::Context* ctx, const IterOptions& o,
             std::span<const std::shared_ptr<FlushableEntry>> mem, Batch* batch,
             base::SeqNum batch_seq_num, bool batch_only, base::SeqNum seq_num) {
    StackParts& p = *p_;
    d_ = d;
    ctx_ = ctx;
    seq_num_ = seq_num;
    mem_ = mem;
    batch_ = batch;
    batch_seq_num_ = batch_seq_num;
    batch_only_ = batch_only;
    if (o.key_types != IterKeyType::kPointsOnly) p.range_opts = o;
    p.combined = CombinedIterState();
    p.stats = base::InternalIteratorStats();
    const manifest::Version* v = version_ != nullptr      ? version_
                                 : read_state_ != nullptr ? read_state_->current()
                                                          : nullptr;
    size_t n = batch != nullptr ? 1 : 0;
    if (!batch_only) {
      n += mem.size();
      if (v != nullptr) {
        n += v->l0_sublevel_files.size();
        for (int l = 1; l < manifest::kNumLevels; l++) n += v->levels[l].Empty() ? 0 : 1;
      }
    }
    p.levels.clear();
    p.levels.resize(n);
    p.live_level_iters = 0;
    size_t i = 0;
    if (batch != nullptr) {
      if (!batch->Indexed()) {
        platform::ThrowPanic("creating an iterator over an unindexed batch");
      }
      MergingIterLevel& l = p.levels[i++];
      l.owned_iter = batch->NewInternalIter(&o);
      l.iter = l.owned_iter.get();
      keyspan::FragmentIteratorPtr dels = batch->NewRangeDelIter(&o, batch_seq_num);
      if (dels && HasSpans(dels.get())) {
        l.range_del_iter = std::move(dels);
      } else if (dels) {
        dels->Close();
      }
    }
    if (!batch_only) {
      for (auto it = mem.rbegin(); it != mem.rend(); ++it) {
        MergingIterLevel& l = p.levels[i++];
        l.owned_iter = (*it)->flushable->NewIter(&o);
        l.iter = l.owned_iter.get();
        l.range_del_iter = (*it)->flushable->NewRangeDelIter(&o);
      }
      if (v != nullptr) {
        blob_fetcher_.Init(&v->blob_files, d->file_cache);
        InternalIterOpts internal;
        internal.blob_value_fetcher = blob_fetcher_.Get();
        auto add = [&](manifest::LevelIterator files, manifest::Layer layer) {
          MergingIterLevel& l = p.levels[i++];
          if (p.live_level_iters == p.level_iters.size()) {
            p.level_iters.push_back(std::make_unique<LevelIter>());
          }
          LevelIter* li = p.level_iters[p.live_level_iters++].get();
          li->Init(ctx, o, d->opts.comparer.get(), d->new_iters, std::move(files), layer, internal);
          li->SetSnapshotForHideObsoletePoints(seq_num);
          li->InitRangeDel(&l);
          li->InitCombinedIterState(&p.combined);
          l.iter = li;
          l.level_iter = li;
        };
        for (size_t s = v->l0_sublevel_files.size(); s-- > 0;) {
          add(v->l0_sublevel_files[s].Iter(), manifest::L0Sublevel(int(s)));
        }
        for (int lv = 1; lv < manifest::kNumLevels; lv++) {
          if (!v->levels[lv].Empty()) add(v->levels[lv].Iter(), manifest::Level(lv));
        }
      }
    }
    const base::Comparer* c = d->opts.comparer.get();
    p.merging.Init(&o, &p.stats, c->Compare, c->Split, p.levels);
    p.merging.SetSnapshot(seq_num);
    p.merging.SetBatchSnapshot(batch_seq_num);
    p.merging.SetCombinedIterState(batch_only ? nullptr : &p.combined);
    top_ = &p.merging;
  }

  void AddRangeKeySources(rangekeystack::UserIteratorConfig* cfg) override {
    if (batch_ != nullptr && batch_->count_range_keys() > 0) {
      cfg->AddLevel(batch_->NewRangeKeyIter(&p_->range_opts, batch_seq_num_));
    }
    if (batch_only_) return;
    for (auto it = mem_.rbegin(); it != mem_.rend(); ++it) {
      if (keyspan::FragmentIteratorPtr r = (*it)->flushable->NewRangeKeyIter(&p_->range_opts)) {
        cfg->AddLevel(std::move(r));
      }
    }
    const manifest::Version* v = Current();
    if (v == nullptr) return;
    DBImpl* d = d_;
    const IterOptions* ro = &p_->range_opts;
    keyspanimpl::TableNewSpanIter open =
        [d, ro](const base::Context* ctx, const manifest::TableMetadata* t,
                const keyspan::SpanIterOptions&) -> Result<keyspan::FragmentIteratorPtr> {
      // Through the store's opener, so that the range-key filters can leave a table out.
      auto set =
          d->new_iters(const_cast<base::Context*>(ctx), *t, ro, InternalIterOpts{}, kIterRangeKeys);
      if (!set) return platform::Unexpected(set.error());
      if (set->range_key) return std::move(set->range_key);
      return keyspan::Borrow(set->RangeKey());
    };
    auto add = [&](manifest::LevelIterator files, manifest::Layer layer) {
      keyspanimpl::LevelIter* li = cfg->NewLevelIter();
      li->Init(ctx_, p_->range_opts.SpanIterOptions(), d_->opts.comparer->Compare, open,
               std::move(files), layer, manifest::KeyType::kRange);
      cfg->AddLevel(keyspan::Borrow(li));
    };
    if (!v->range_key_levels[0].Empty()) {
      for (size_t s = v->l0_sublevel_files.size(); s-- > 0;) {
        bool any = false;
        v->l0_sublevel_files[s].All([&](manifest::TableMetadata* t) {
          any = t->HasRangeKeys();
          return !any;
        });
        if (any) add(v->l0_sublevel_files[s].Iter(), manifest::L0Sublevel(int(s)));
      }
    }
    for (int lv = 1; lv < manifest::kNumLevels; lv++) {
      if (!v->range_key_levels[lv].Empty()) {
        add(v->range_key_levels[lv].Iter(), manifest::Level(lv));
      }
    }
  }

  Result<std::unique_ptr<Iterator>> Clone(base::Context* ctx, const IterOptions& o,
                                          bool refresh_batch_view) override {
    if (batch_only_) {
      return platform::Unexpected(platform::errors::New("cannot Clone a batch-only Iterator"));
    }
    if (read_state_ == nullptr && version_ == nullptr) {
      return platform::Unexpected(platform::errors::New("cannot Clone a closed Iterator"));
    }
    if (o.range_key_masking.suffix.has_value() && o.key_types != IterKeyType::kPointsAndRanges) {
      platform::ThrowPanic("varnel: range key masking requires IterKeyTypePointsAndRanges");
    }
    if (Error err = CheckOptions(o); err) return platform::Unexpected(err);
    if (read_state_ != nullptr) read_state_->Ref();
    if (version_ != nullptr) version_->Ref();
    const base::SeqNum batch_seq =
        batch_ != nullptr && refresh_batch_view ? batch_->NextSeqNum() : batch_seq_num_;
    return FinishIter(d_, ctx, batch_, read_state_, version_, seq_num_, batch_seq, false,
                      at_snapshot, o);
  }

  std::unique_ptr<IterStack> Rebuild(base::Context* ctx, const IterOptions& o) override {
    if (read_state_ != nullptr) read_state_->Ref();
    if (version_ != nullptr) version_->Ref();
    IterOptions io = o;
    const base::SeqNum batch_seq = batch_ != nullptr ? batch_->NextSeqNum() : batch_seq_num_;
    auto next =
        MakeStack(d_, ctx, batch_, read_state_, version_, seq_num_, batch_seq, batch_only_, io);
    next->at_snapshot = at_snapshot;
    return next;
  }

  Error CheckOptions(const IterOptions& o) override {
    if (o.only_read_guaranteed_durable && (batch_ != nullptr || at_snapshot)) {
      return platform::errors::New(
          "OnlyReadGuaranteedDurable is not supported for batches or snapshots");
    }
    return Error();
  }

  bool BatchGrew() override { return batch_ != nullptr && batch_->NextSeqNum() != batch_seq_num_; }

  int MergedLevels() override { return int(p_->levels.size()); }

  int64_t ReadSamplingPeriod() override {
    // Reads at an eventually-file-only snapshot's version queue no compactions.
    if (read_state_ == nullptr || batch_only_) return 0;
    // Wraps as a 32-bit value, so that a huge multiplier turns sampling off.
    return int32_t(uint32_t(uint64_t(kReadBytesPeriod) *
                            uint64_t(d_->opts.experimental.read_sampling_multiplier)));
  }

  void SampleRead(std::string_view key, bool forward) override {
    std::span<const MergingIterLevel> levels = p_->levels;
    if (levels.size() <= 1) return;
    const base::Compare& cmp = d_->opts.comparer->Compare;
    manifest::TableMetadata* top = nullptr;
    int top_level = 0;
    int found = 0;
    for (const MergingIterLevel& l : levels) {
      const LevelIter* li = l.level_iter;
      if (li == nullptr) continue;  // a batch or memtable
      const manifest::Layer layer = li->Layer();
      if (layer.IsFlushableIngests()) continue;
      int level = 0;
      if (layer.kind == manifest::Layer::kLevel) {
        level = int(layer.value);
      } else if (!layer.IsL0Sublevel()) {
        platform::ThrowPanic("invalid layer");
      }
      manifest::TableMetadata* t = li->CurrentTable();
      if (t == nullptr || !t->HasPointKeys()) continue;
      // Only the bound on the side the iterator came from: the key may lie past the other.
      const manifest::InternalKeyBounds& b = t->PointKeyBounds();
      const bool inside =
          forward ? cmp(b.SmallestUserKey(), key) <= 0 : cmp(b.LargestUserKey(), key) >= 0;
      if (!inside) continue;
      if (found == 0) {
        top = t;
        top_level = level;
      }
      if (++found == 2) break;
    }
    // A key read from one level's table only costs no extra reads.
    if (top == nullptr || top_level >= manifest::kNumLevels || found < 2) return;
    // Relaxed: the counter guards no other data, and only the step that reaches 0 refills it.
    if (top->allowed_seeks.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    top->allowed_seeks.fetch_add(top->init_allowed_seeks, std::memory_order_relaxed);
    const manifest::InternalKeyBounds& b = top->PointKeyBounds();
    pending_reads_.Add(ReadCompaction{top_level, std::string(b.SmallestUserKey()),
                                      std::string(b.LargestUserKey()), top->table_num},
                       cmp);
  }

  bool RangeKeysInMemory() override {
    if (batch_ != nullptr && batch_->count_range_keys() > 0) return true;
    if (batch_only_) return false;
    for (const auto& e : mem_) {
      if (e->flushable->ContainsRangeKeys()) return true;
    }
    return false;
  }

  CombinedIterState* LazyCombinedState() override { return batch_only_ ? nullptr : &p_->combined; }

  // Whether the stack reads at a snapshot's sequence number.
  bool at_snapshot = false;

  void SetMaskFilter(sstable::BoundLimitedBlockPropertyFilter* f) override {
    for (size_t i = 0; i < p_->live_level_iters; i++) {
      p_->level_iters[i]->SetBoundLimitedFilter(f);
    }
  }

 private:
  const manifest::Version* Current() const {
    return version_ != nullptr      ? version_
           : read_state_ != nullptr ? read_state_->current()
                                    : nullptr;
  }

  static bool HasSpans(keyspan::FragmentIterator* it) {
    auto s = it->First();
    return s && *s != nullptr;
  }
  void Release() {
    if (ReadState* rs = std::exchange(read_state_, nullptr)) rs->Unref();
    if (manifest::Version* v = std::exchange(version_, nullptr)) {
      v->Unref();
      d_->MaybeScheduleObsoleteObjectDeletion();
      d_->UnrefHandle();  // may free a closed store whose last reader this was
    }
  }

  ReadState* read_state_;
  manifest::Version* version_;
  DBImpl* d_ = nullptr;
  base::Context* ctx_ = nullptr;
  base::SeqNum seq_num_ = 0;
  std::span<const std::shared_ptr<FlushableEntry>> mem_;
  Batch* batch_ = nullptr;
  base::SeqNum batch_seq_num_ = 0;
  bool batch_only_ = false;
  bool closed_ = false;
  std::unique_ptr<StackParts> p_;
  base::InternalIterator* top_ = nullptr;
  BlobValueFetcher blob_fetcher_;
  // Read-triggered compaction requests that sampling made, handed to the store on Close.
  ReadCompactionQueue pending_reads_;
  // Bytes between samples at a read sampling multiplier of 1.
  static constexpr int64_t kReadBytesPeriod = 1 << 16;
};

}  // namespace

void DBImpl::HandOverReadCompactions(const ReadCompactionQueue& q) {
  bool reschedule = false;
  int compacting = 0;
  {
    std::unique_lock l(mu.mutex);
    for (int i = 0; i < q.Size(); i++) mu.compact.read_compactions.Add(q.At(i), cmp);
    reschedule = std::exchange(mu.compact.reschedule_read_compaction, false);
    compacting = mu.compact.compacting_count;
  }
  if (!reschedule || compacting != 0) return;
  compaction_schedulers.Add(1);
  background_tasks.Start([this] {
    {
      std::unique_lock l(mu.mutex);
      MaybeScheduleCompaction();
    }
    compaction_schedulers.Done();
  });
}

namespace {

// A point read's stack: the get iterator and the read state it reads.
class GetStack final : public IterStack, public base::Recycled<GetStack> {
 public:
  GetStack(ReadState* rs, FileCacheHandle* file_cache, GetSources s, std::string_view key)
      : read_state_(rs), it_(BindFetcher(file_cache, std::move(s)), key) {}
  ~GetStack() override {
    // A destructor has no one to report the close to.
    (void)static_cast<bool>(blob_fetcher_.Close());
    Release();
  }
  base::InternalIterator* Top() override { return &it_; }
  Error Close() override {
    // The fetcher's readers go back before the version that names their files.
    Error err = blob_fetcher_.Close();
    Release();
    return err;
  }

 private:
  GetSources BindFetcher(FileCacheHandle* file_cache, GetSources s) {
    if (s.version != nullptr) {
      blob_fetcher_.Init(&s.version->blob_files, file_cache);
      s.blob_value_fetcher = blob_fetcher_.Get();
    }
    return s;
  }
  void Release() {
    if (ReadState* rs = std::exchange(read_state_, nullptr)) rs->Unref();
  }
  ReadState* read_state_;
  BlobValueFetcher blob_fetcher_;  // before it_, which it binds
  GetIter it_;
};

}  // namespace

Result<std::string_view> DBImpl::GetInternal(std::string_view key, Batch* batch,
                                             const base::SeqNum* snapshot,
                                             std::unique_ptr<Iterator>* closer) {
  CheckOpen();
  const ReadStateLease lease = LeaseReadState();
  ReadState* rs = lease.state;
  // Fixed only once the state is pinned: what the state holds is at least that new.
  const base::SeqNum seq = snapshot != nullptr ? *snapshot : mu.versions->visible_seq_num.Load();
  GetSources src;
  src.comparer = opts.comparer.get();
  src.merger = opts.merger.get();
  src.seq_num = seq;
  src.batch = batch;
  // A view of the state's list, which the state keeps until the read is closed.
  const FlushableList& mem = rs->memtables();
  size_t n = mem.size();
  while (n > 0 && mem[n - 1]->log_seq_num >= seq) n--;
  src.mem = std::span(mem).first(n);
  src.version = rs->current();
  src.logger = opts.logger;
  if (batch == nullptr) {
    src.pins = rs->pins();
    // Most reads settle without iterators; the rest read again through them below.
    std::string& room = ValueCloserStack::Room();
    auto r = FastPointGet(src, file_cache, key, &room);
    if (!r || *r != FastGetResult::kFallback) {
      ReturnReadState(lease);
      if (!r) return platform::Unexpected(r.error());
      if (*r == FastGetResult::kNotFound) return platform::Unexpected(NotFound());
      auto stack = std::make_unique<ValueCloserStack>();
      stack->value.swap(room);
      const std::string_view value = stack->value;
      *closer = NewValueCloser(std::move(stack));
      return value;
    }
  }
  // The iterators hold a reference of their own until their read is closed. Only they open
  // tables through the opener: the lookups above ask the file cache directly.
  rs->Ref();
  ReturnReadState(lease);
  src.new_iters = new_iters;
  Iterator::Parts p;
  p.comparer = src.comparer;
  p.merger = src.merger;
  p.stack = std::make_unique<GetStack>(rs, file_cache, std::move(src), key);
  return GetFromIter(std::make_unique<Iterator>(std::move(p)), closer);
}

Result<std::string_view> DBImpl::Get(std::string_view key, std::unique_ptr<Iterator>* closer) {
  return GetInternal(key, nullptr, nullptr, closer);
}

Result<std::unique_ptr<Iterator>> DBImpl::NewIterInternal(base::Context* ctx, Batch* batch,
                                                          SnapshotIterOpts snap, bool batch_only,
                                                          const IterOptions* o) {
  if (batch_only && batch == nullptr) platform::ThrowPanic("batchOnly is true, but batch is nil");
  if (batch_only && snap.version != nullptr) {
    platform::ThrowPanic("batchOnly is true, but snapshotIterOpts is initialized");
  }
  CheckOpen();
  IterOptions io = o != nullptr ? *o : IterOptions{};
  if (io.range_key_masking.suffix.has_value() && io.key_types != IterKeyType::kPointsAndRanges) {
    platform::ThrowPanic("varnel: range key masking requires IterKeyTypePointsAndRanges");
  }
  if (io.only_read_guaranteed_durable && (batch != nullptr || snap.seq_num != 0)) {
    platform::ThrowPanic("OnlyReadGuaranteedDurable is not supported for batches or snapshots");
  }
  ReadState* rs = nullptr;
  manifest::Version* v = nullptr;
  base::SeqNum seq = 0;
  if (!batch_only) {
    if (snap.version != nullptr) {
      v = snap.version;
      v->Ref();
    } else if (snap.read_state != nullptr) {
      rs = snap.read_state;
      rs->Ref();
    } else {
      rs = LoadReadState();
    }
    seq = snap.seq_num != 0 ? snap.seq_num : mu.versions->visible_seq_num.Load();
  }
  // Records appended to the batch later stay invisible to this iterator.
  const base::SeqNum batch_seq = batch != nullptr ? batch->NextSeqNum() : base::kSeqNumMax;
  return FinishIter(this, ctx, batch, rs, v, seq, batch_seq, batch_only, snap.seq_num != 0,
                    std::move(io));
}

namespace {

Result<std::unique_ptr<Iterator>> FinishIter(DBImpl* d, base::Context* ctx, Batch* batch,
                                             ReadState* rs, manifest::Version* v, base::SeqNum seq,
                                             base::SeqNum batch_seq, bool batch_only,
                                             bool at_snapshot, IterOptions io) {
  Iterator::Parts p;
  auto stack = MakeStack(d, ctx, batch, rs, v, seq, batch_seq, batch_only, io);
  stack->at_snapshot = at_snapshot;
  p.stack = std::move(stack);
  p.comparer = d->opts.comparer.get();
  p.merger = d->opts.merger.get();
  p.opts = std::move(io);
  p.ctx = ctx;
  p.seq_num = seq;
  return std::make_unique<Iterator>(std::move(p));
}

std::unique_ptr<DBIterStack> MakeStack(DBImpl* d, base::Context* ctx, Batch* batch, ReadState* rs,
                                       manifest::Version* v, base::SeqNum seq,
                                       base::SeqNum batch_seq, bool batch_only, IterOptions& io) {
  io.logger = d->opts.logger;
  if (d->opts.private_.disable_lazy_combined_iteration) io.disable_lazy_combined_iteration = true;
  // A view of the read state's list, which the stack's reference keeps, less the memtables
  // made at or after seq: they hold nothing a read at seq sees.
  std::span<const std::shared_ptr<FlushableEntry>> mem;
  if (rs != nullptr && !io.only_read_guaranteed_durable) {
    mem = rs->memtables();
    while (!mem.empty() && mem.back()->log_seq_num >= seq) mem = mem.first(mem.size() - 1);
  }
  auto stack = std::make_unique<DBIterStack>(d, rs, v);
  stack->Build(d, ctx, io, mem, batch, batch_seq, batch_only, seq);
  return stack;
}

}  // namespace

Result<std::unique_ptr<Iterator>> DBImpl::NewIter(const IterOptions* o) {
  return NewIterInternal(nullptr, nullptr, SnapshotIterOpts{}, false, o);
}

Result<std::unique_ptr<Iterator>> DBImpl::NewIterWithContext(base::Context* ctx,
                                                             const IterOptions* o) {
  return NewIterInternal(ctx, nullptr, SnapshotIterOpts{}, false, o);
}

}  // namespace varnel

namespace varnel {

namespace {

DBImpl* StoreOf(const Batch* b) {
  if (b->db() == nullptr) platform::ThrowPanic("varnel: batch is not bound to a store");
  return static_cast<DBImpl*>(b->db());
}

}  // namespace

Result<std::string_view> Batch::Get(std::string_view key, std::unique_ptr<Iterator>* closer) {
  if (!Indexed()) return platform::Unexpected(ErrNotIndexed());
  return StoreOf(this)->GetInternal(key, this, nullptr, closer);
}

Result<std::unique_ptr<Iterator>> Batch::NewIter(const IterOptions* o) {
  return NewIterWithContext(nullptr, o);
}

Result<std::unique_ptr<Iterator>> Batch::NewIterWithContext(base::Context* ctx,
                                                            const IterOptions* o) {
  if (!Indexed()) return platform::Unexpected(ErrNotIndexed());
  return StoreOf(this)->NewIterInternal(ctx, this, SnapshotIterOpts{}, false, o);
}

Result<std::unique_ptr<Iterator>> Batch::NewBatchOnlyIter(base::Context* ctx,
                                                          const IterOptions* o) {
  if (!Indexed()) return platform::Unexpected(ErrNotIndexed());
  return StoreOf(this)->NewIterInternal(ctx, this, SnapshotIterOpts{}, true, o);
}

}  // namespace varnel
