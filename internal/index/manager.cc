#include "internal/index/manager.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/keys/keys.h"
#include "platform/sync/futex.h"

namespace korvane::index {

using platform::Unexpected;
using platform::sync::MutexLock;
namespace logging = platform::logging;

namespace {

constexpr int kLoadPage = 10000;
// With defer_large, what Load reads of each list before it leaves the rest for later: small
// lists are ready at the start, and a start with many large ones is not held up by them.
constexpr int kProbePage = 1000;

std::string EndOf(std::string_view prefix) {
  // An index prefix ends in a field name and so never consists of FF bytes only.
  return *keys::PrefixEnd(prefix);
}

// The number of an indexable field value; nullopt for a missing field, a non-numeric value or
// a NaN double.
std::optional<uint64_t> EncodeField(const FieldMap* fields, const std::string& name) {
  if (fields == nullptr) return std::nullopt;
  auto it = fields->find(name);
  if (it == fields->end()) return std::nullopt;
  return Encode(it->second);
}

}  // namespace

std::string StateKey(const ID& id) {
  return keys::Meta("index/" + std::to_string(id.NamespaceID) + "/" +
                    std::to_string(id.CollectionID) + "/" + id.Field);
}

const Error& Manager::ErrDropped() {
  static const Error err = platform::errors::New("index: the index was dropped");
  return err;
}

// ---- Index

Index::Index(ID id, pb::FieldType type)
    : id_(std::move(id)),
      type_(type),
      prefix_(keys::IndexPrefix(id_.NamespaceID, id_.CollectionID, id_.Field)),
      state_key_(StateKey(id_)),
      list_(std::make_unique<SkipList>()) {}

bool Index::AwaitLoaded(std::chrono::milliseconds limit) const {
  if (Ready()) return true;
  std::unique_lock l(load_mu_);
  load_cv_.wait_for(l, limit, [this] { return !Loading(); });
  return Ready();
}

void Index::AddSorted(Sorted sorted) {
  ListLock l(*this, true);
  if (buffering_) {
    pending_.push_back(Pending{std::nullopt, std::nullopt, nullptr, std::move(sorted.entries)});
    return;
  }
  if (list_->Len() == 0 && sorted.list != nullptr) {
    list_ = std::move(sorted.list);
    return;
  }
  for (const Entry& e : sorted.entries) (void)list_->Insert(e);
}

// ---- Change

std::optional<Entry> Change::Del() const {
  if (!del) return std::nullopt;
  return Entry{*del, *key};
}

std::optional<Entry> Change::Add() const {
  if (!add) return std::nullopt;
  return Entry{*add, *key};
}

void Change::AddToBatch(storage::Batch& b) const {
  // The index's prefix, the value and the record key, as keys::IndexEntry lays them out, built
  // in one buffer reused by the thread: the batch copies the key.
  thread_local std::string k;
  auto entry = [&](uint64_t value) -> std::string_view {
    k.assign(index->prefix_);
    keys::PutUint64(k, value);
    k.append(*key);
    return k;
  };
  if (del) b.Delete(entry(*del));
  if (add) b.Set(entry(*add), "");
}

void Change::ApplyInMemory() const { index->ApplyInMemory({this, 1}); }

void Index::ApplyLocked(const Change& c) {
  if (buffering_) {
    pending_.push_back(Pending{c.del, c.add, c.key, {}});
    return;
  }
  if (c.del) list_->Delete(*c.del, *c.key);
  // An insert fails only when the live keys outgrow the key arena (4 GiB in one index); the
  // stored entries stay right and the next start loads them.
  if (c.add) (void)list_->Insert(*c.add, *c.key);
}

Index::ListLock::ListLock(Index& index, bool exclusive) : index_(index), exclusive_(exclusive) {
  if (exclusive_) {
    index_.mu_.lock();
  } else {
    index_.mu_.lock_shared();
  }
}

Index::ListLock::~ListLock() {
  if (exclusive_) {
    index_.DrainLocked();
    index_.mu_.unlock();
  } else {
    index_.mu_.unlock_shared();
  }
  index_.DrainQueued();
}

void Index::DrainLocked() {
  // Acquire: the changes a writer pushed are complete before its entry was published.
  Queued* q = queue_.exchange(nullptr, std::memory_order_acquire);
  Queued* fifo = nullptr;
  while (q != nullptr) {
    Queued* next = q->next;
    q->next = fifo;
    fifo = q;
    q = next;
  }
  while (fifo != nullptr) {
    Queued* next = fifo->next;
    for (const Change& c : fifo->changes) ApplyLocked(c);
    // Release: the writer sees the list's new state before it answers. The entry lives on the
    // writer's stack and may be gone once kDone is stored; waking its address is still safe.
    std::atomic<uint32_t>* word = &fifo->state;
    if (word->exchange(Queued::kDone, std::memory_order_acq_rel) == Queued::kSleeping) {
      platform::sync::FutexWake(word, 1);
    }
    fifo = next;
  }
}

void Index::DrainQueued() {
  // A writer queues, then finds the lock taken; the holder looks at the queue only after its
  // release. Sequential consistency orders the two, so one of them sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (queue_.load(std::memory_order_relaxed) != nullptr) {
    // A failed attempt leaves the queue to the holder that won, which drains on its release.
    if (!mu_.try_lock()) return;
    DrainLocked();
    mu_.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void Index::ApplyInMemory(std::span<const Change> changes) {
  if (changes.empty()) return;
  // The group commit releases its writers together. Handing the changes to one holder of the
  // lock spares them a chain of sleeps and wake-ups, each of which would follow the last
  // writer's hold of a few microseconds.
  Queued me;
  me.changes = changes;
  me.next = queue_.load(std::memory_order_relaxed);
  while (!queue_.compare_exchange_weak(me.next, &me, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
  }
  DrainQueued();
  uint32_t st = me.state.load(std::memory_order_acquire);
  if (st == Queued::kDone) return;
  if (me.state.compare_exchange_strong(st, Queued::kSleeping, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    while (me.state.load(std::memory_order_acquire) != Queued::kDone) {
      platform::sync::FutexWait(&me.state, Queued::kSleeping);
    }
  }
}

// ---- Manager

Manager::Manager(storage::DB* db, std::shared_ptr<logging::Logger> log)
    : db_(db), log_(std::move(log)) {}

Result<Manager::Loaded> Manager::Load(storage::DB* db, const catalog::Catalog& cat,
                                      std::shared_ptr<logging::Logger> log, LoadOptions opts) {
  Loaded out;
  out.manager = std::unique_ptr<Manager>(new Manager(db, std::move(log)));
  Manager& m = *out.manager;
  for (const catalog::CollectionPtr& col : cat.List("")) {
    for (const pb::FieldSchema& f : col->Fields) {
      if (!f.indexed()) continue;
      IndexPtr idx = m.Add(*col, f);
      Result<std::optional<std::string>> state = db->Get(idx->state_key_);
      if (!state) return Unexpected(state.error());
      if (!*state || state->value().size() != 1 || state->value()[0] != kStateReady) {
        out.unbuilt.push_back(idx);
        continue;
      }
      // Nothing else sees the manager yet: the list needs no lock.
      idx->load_ = std::move(idx->list_);
      idx->load_from_ = idx->prefix_;
      bool complete = false;
      if (Error err = m.LoadEntries(*idx, opts.defer_large ? 1 : -1, &complete,
                                    opts.defer_large ? kProbePage : kLoadPage);
          err) {
        return Unexpected(err);
      }
      out.ready++;
      out.entries += idx->load_->Len();
      if (complete) {
        idx->list_ = std::move(idx->load_);
        idx->load_from_.clear();
        idx->ready_.store(true, std::memory_order_release);
        continue;
      }
      // Not ready until LoadDeferred finishes it; writes from now on are kept for then.
      idx->list_ = std::make_unique<SkipList>();
      idx->buffering_ = true;
      idx->loading_.store(true, std::memory_order_release);
      out.deferred.push_back(idx);
    }
  }
  return out;
}

Error Manager::LoadEntries(Index& index, int pages, bool* complete, int page_size,
                           const std::stop_token* stop) {
  // The store returns the entries in entry order, so each goes at the end of the list without a
  // search.
  SkipList::Appender append(*index.load_);
  const std::string end = EndOf(index.prefix_);
  std::string last;
  *complete = false;
  for (int n = 0; pages < 0 || n < pages; n++) {
    if (stop != nullptr && stop->stop_requested()) return Error();
    if (index.Dropped()) return Error();
    Result<int> page = db_->ScanKeys(index.load_from_, end, page_size, [&](std::string_view key) {
      Result<keys::IndexParts> p = keys::ParseIndexEntry(index.prefix_.size(), key);
      if (!p) return p.error();
      if (Result<bool> ok = append.Add(p->value, p->suffix); !ok) return ok.error();
      last.assign(key);  // reuses its buffer: no allocation per entry
      return Error();
    });
    if (!page) return page.error();
    if (*page < page_size) {
      *complete = true;
      return Error();
    }
    index.load_from_ = last;
    index.load_from_.push_back('\0');
  }
  return Error();
}

void Manager::FinishLoad(Index& index, bool complete) {
  {
    Index::ListLock l(index, true);
    if (complete) {
      index.list_ = std::move(index.load_);
      for (const Index::Pending& p : index.pending_) {
        if (!p.entries.empty()) {
          for (const Entry& e : p.entries) (void)index.list_->Insert(e);
          continue;
        }
        if (p.del) index.list_->Delete(*p.del, *p.key);
        if (p.add) (void)index.list_->Insert(*p.add, *p.key);
      }
      index.ready_.store(true, std::memory_order_release);
    }
    // An unfinished list stays empty and not ready; the next start loads the stored entries.
    index.buffering_ = false;
    std::vector<Index::Pending>().swap(index.pending_);
  }
  index.load_.reset();
  std::string().swap(index.load_from_);
  {
    std::lock_guard l(index.load_mu_);
    index.loading_.store(false, std::memory_order_release);
  }
  index.load_cv_.notify_all();
}

Manager::DeferredLoad Manager::LoadDeferred(const std::vector<IndexPtr>& indexes, int threads,
                                            std::stop_token stop) {
  DeferredLoad out;
  std::mutex mu;
  size_t next = 0;
  auto work = [&] {
    for (;;) {
      IndexPtr idx;
      {
        std::lock_guard l(mu);
        if (next == indexes.size()) return;
        idx = indexes[next++];
      }
      bool complete = false;
      Error err = LoadEntries(*idx, -1, &complete, kLoadPage, &stop);
      const int64_t n = complete ? idx->load_->Len() : 0;
      FinishLoad(*idx, complete && !err && !idx->Dropped());
      std::lock_guard l(mu);
      if (err && !out.err) out.err = err;
      if (complete && !err) {
        out.entries += n;
        out.finished++;
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t n = std::min(indexes.size(), static_cast<size_t>(std::max(threads, 1)));
  for (size_t i = 1; i < n; i++) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

IndexPtr Manager::Add(const Collection& col, const pb::FieldSchema& field) {
  std::unique_lock<platform::sync::RWMutex> l(mu_);
  FieldIndexes& fields = by_coll_[{col.NamespaceID, col.ID}];
  auto it = fields.find(field.name());
  if (it != fields.end()) return it->second;
  auto idx = std::make_shared<Index>(ID{col.NamespaceID, col.ID, field.name()}, field.type());
  fields.emplace(field.name(), idx);
  return idx;
}

IndexPtr Manager::Get(const Collection& col, std::string_view field) const {
  std::shared_lock<platform::sync::RWMutex> l(mu_);
  auto c = by_coll_.find({col.NamespaceID, col.ID});
  if (c == by_coll_.end()) return nullptr;
  auto it = c->second.find(field);
  return it == c->second.end() ? nullptr : it->second;
}

bool Manager::HasIndexes(const Collection& col) const {
  std::shared_lock<platform::sync::RWMutex> l(mu_);
  auto c = by_coll_.find({col.NamespaceID, col.ID});
  return c != by_coll_.end() && !c->second.empty();
}

bool Manager::RegisteredLocked(const Index& index) const {
  auto c = by_coll_.find({index.id_.NamespaceID, index.id_.CollectionID});
  if (c == by_coll_.end()) return false;
  auto it = c->second.find(index.id_.Field);
  return it != c->second.end() && it->second.get() == &index;
}

Error Manager::SetState(const Index& index, char state) {
  storage::Batch b = db_->NewBatch();
  b.Set(index.state_key_, std::string_view(&state, 1));
  return b.Commit();
}

Result<std::vector<IndexPtr>> Manager::Sync(const Collection& col) {
  MutexLock state(state_mu_);
  catalog::StringMap<const pb::FieldSchema*> wanted;
  for (const pb::FieldSchema& f : col.Fields) {
    if (f.indexed()) wanted.emplace(f.name(), &f);
  }
  FieldIndexes current;
  {
    std::shared_lock<platform::sync::RWMutex> l(mu_);
    auto c = by_coll_.find({col.NamespaceID, col.ID});
    if (c != by_coll_.end()) current = c->second;
  }
  std::vector<IndexPtr> created;
  for (const pb::FieldSchema& f : col.Fields) {
    if (!f.indexed() || current.contains(f.name())) continue;
    IndexPtr idx = Add(col, f);
    if (Error err = SetState(*idx, kStateBuilding); err) return Unexpected(err);
    created.push_back(std::move(idx));
  }
  for (const auto& [name, idx] : current) {
    if (wanted.contains(name)) continue;
    if (Error err = Drop(idx); err) return Unexpected(err);
  }
  return created;
}

Error Manager::Drop(const IndexPtr& index) {
  state_mu_.AssertHeld();
  {
    std::unique_lock<platform::sync::RWMutex> l(mu_);
    auto c = by_coll_.find({index->id_.NamespaceID, index->id_.CollectionID});
    if (c != by_coll_.end()) {
      c->second.erase(index->id_.Field);
      if (c->second.empty()) by_coll_.erase(c);
    }
  }
  index->dropped_.store(true, std::memory_order_release);
  storage::Batch b = db_->NewBatch();
  b.Delete(index->state_key_);
  b.DeleteRange(index->prefix_, EndOf(index->prefix_));
  if (Error err = b.Commit(); err) return platform::errors::Wrap(err, "index: drop");
  if (log_) log_->Info("index dropped", {logging::Str("field", index->id_.Field)});
  return Error();
}

std::vector<Change> Manager::Changes(const Collection& col, std::string_view key,
                                     const FieldMap* before, const FieldMap* after) const {
  std::vector<Change> out;
  std::shared_lock<platform::sync::RWMutex> l(mu_);
  auto c = by_coll_.find({col.NamespaceID, col.ID});
  if (c == by_coll_.end()) return out;
  std::shared_ptr<const std::string> shared_key;
  for (const auto& [name, idx] : c->second) {
    std::optional<uint64_t> was = EncodeField(before, name);
    std::optional<uint64_t> now = EncodeField(after, name);
    if (was == now) continue;
    if (shared_key == nullptr) shared_key = std::make_shared<const std::string>(key);
    out.push_back(Change{idx, was, now, shared_key});
  }
  return out;
}

Error Manager::BeginBuild(Index& index) {
  MutexLock state(state_mu_);
  {
    std::shared_lock<platform::sync::RWMutex> l(mu_);
    if (!RegisteredLocked(index)) return ErrDropped();
  }
  {
    Index::ListLock l(index, true);
    index.list_ = std::make_unique<SkipList>();
  }
  storage::Batch b = db_->NewBatch();
  b.DeleteRange(index.prefix_, EndOf(index.prefix_));
  char s = kStateBuilding;
  b.Set(index.state_key_, std::string_view(&s, 1));
  return b.Commit();
}

Error Manager::FinishBuild(Index& index) {
  MutexLock state(state_mu_);
  {
    std::shared_lock<platform::sync::RWMutex> l(mu_);
    if (!RegisteredLocked(index)) return ErrDropped();
  }
  if (Error err = SetState(index, kStateReady); err) return err;
  index.ready_.store(true, std::memory_order_release);
  return Error();
}

Change Manager::AddEntry(storage::Batch& b, const IndexPtr& index, uint64_t value,
                         std::string_view key) {
  Change c{index, std::nullopt, value, std::make_shared<const std::string>(key)};
  c.AddToBatch(b);
  return c;
}

Result<Sorted> Manager::PrepareSorted(std::vector<Entry> entries) {
  Sorted s;
  s.list = std::make_unique<SkipList>();
  if (Error err = s.list->AppendSorted(entries); err) return Unexpected(err);
  s.entries = std::move(entries);
  return s;
}

}  // namespace korvane::index
