/*
 * Builds the engine and supplies the steps its writes share. A reference is resolved to a
 * collection and a store key, the operations are checked against the schema, the stored record
 * against the writer's epoch and expected version, and a changed copy of the record is made with a
 * bound on its size. Refusals come back as typed errors, and none of these steps writes to the
 * store. Optional timings follow a write through its stages and feed a rate-limited log of slow
 * ones.
 */
#include <algorithm>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/hash.h"
#include "internal/keys/keys.h"
#include "internal/record/value.h"
#include "platform/sync/processors.h"
#include "platform/text/text.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::sync::MutexLock;
using platform::text::Quote;

namespace {

// Wall-clock milliseconds, the default when the options bring no clock. The system clock can be
// set back, so later calls may return smaller values.
int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so seed must be
// declared before locks, procs before preparing and completions, cache before history and imports,
// and slow before imports. The callbacks are moved out of opts, which is why it is taken by
// non-const reference. The load callbacks capture this, so an Impl must stay at its address.
Engine::Impl::Impl(Engine* eng, Options& opts)
    : e(eng),
      db(eng->db_),
      leases(eng->leases_),
      indexes(eng->indexes_),
      seed(NewSeed()),
      locks(seed),
      cache(opts.record_cache > 0 ? std::make_unique<RecordCache>(opts.record_cache) : nullptr),
      procs(platform::sync::ProcessorCount()),
      preparing(procs),
      // A queue per processor: the answers of one sync round (the cache, the response, its
      // socket write) are written in parallel rather than one after the other, which at 64
      // writers measured faster than a queue per two processors.
      completions(std::clamp(procs, 1, 32)),
      slow(opts.slow_write.count() > 0 && opts.slow_write_log != nullptr
               ? std::make_unique<SlowWrites>(opts.slow_write, std::move(opts.slow_write_log))
               : nullptr),
      now_ms(opts.now_ms ? std::move(opts.now_ms) : SystemMillis),
      history(
          RecordHistory::Deps{
              .db = db,
              .now_ms = &now_ms,
              .cache = cache.get(),
              .locks = &locks,
              .load = [this](std::string_view key) { return Load(key); },
              .stopping = &stopping,
              .log = std::move(opts.history_log),
          },
          opts.history),
      builds(IndexBuilds::Deps{
          .db = db,
          .indexes = indexes,
          .locks = &locks,
          .load = [this](std::string_view key) { return Load(key); },
          .stopping = &stopping,
      }),
      imports(
          BulkImports::Deps{
              .db = db,
              .leases = leases,
              .cache = cache.get(),
              .now_ms = &now_ms,
              .write_gate = &write_gate,
              .log = slow ? slow->log : nullptr,
              .engine = this,
          },
          opts.import_memory) {}

// Impl's constructor reads db_, leases_ and indexes_ through the engine pointer, so these must be
// declared, and thus set, before impl_.
Engine::Engine(storage::DB* db, catalog::Catalog* cat, Options opts)
    : db_(db),
      catalog_(cat),
      leases_(opts.leases),
      indexes_(opts.indexes),
      impl_(std::make_unique<Impl>(this, opts)) {}

Result<std::unique_ptr<Engine>> Engine::Open(storage::DB* db, catalog::Catalog* cat, Options opts) {
  std::unique_ptr<Engine> e(new Engine(db, cat, std::move(opts)));
  // On failure the half-opened engine is destroyed here, which runs Stop, so Stop must cope with a
  // history that did not open.
  if (Error err = e->impl_->history.Open(); err) return Unexpected(err);
  return e;
}

Engine::~Engine() { Stop(); }

// History and imports hold a pointer to this same function object, so they follow the new clock
// too. The assignment takes no lock: no other thread may be using the clock meanwhile.
void Engine::SetClock(std::function<int64_t()> now_ms) { impl_->now_ms = std::move(now_ms); }

std::string Engine::LatencyText() const {
  return impl_->lat_apply.Describe("apply") + impl_->lat_commit.Describe("apply commit");
}

// ---- references and checks

Result<CollectionPtr> Engine::Impl::CollectionFor(std::string_view ns, std::string_view name) {
  // Names are validated before the lookup, so a malformed one gets its own error rather than
  // COLLECTION_NOT_FOUND.
  if (Error err = record::ValidateName("namespace", ns); err) return Unexpected(err);
  if (Error err = record::ValidateName("collection", name); err) return Unexpected(err);
  CollectionPtr c = e->catalog_->Lookup(ns, name);
  if (c == nullptr) {
    // A string_view need not end in a null byte, which %s requires, hence the copies.
    std::string n(ns), cn(name);
    return Unexpected(dberr::New(Kind::NotFound, "COLLECTION_NOT_FOUND",
                                 "collection %s.%s does not exist", n.c_str(), cn.c_str()));
  }
  return c;
}

// Checks the collection first, then that the kind of key fits it: a player key for a player
// collection, a string id for a global one. The store key is built from the collection's numeric
// or internal identifiers plus the key text, not from the names.
Result<Engine::Impl::Resolved> Engine::Impl::Resolve(const pb::RecordRef* ref) {
  if (ref == nullptr) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_KEY", "record reference is missing"));
  }
  Result<CollectionPtr> c = CollectionFor(ref->namespace_(), ref->collection());
  if (!c) return Unexpected(c.error());
  const Collection& col = **c;
  auto kind_refusal = [&](const char* words) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_KEY",
                                 "%s.%s is a %s collection; its records are not keyed by %s",
                                 col.Namespace.c_str(), col.Name.c_str(),
                                 col.IsPlayer() ? "player" : "global", words));
  };
  std::string_view suffix;
  switch (ref->key_case()) {
    case pb::RecordRef::kPlayer:
      if (!col.IsPlayer()) return kind_refusal("a player UUID");
      if (Error err = record::ValidatePlayer(ref->player()); err) return Unexpected(err);
      suffix = ref->player();
      break;
    case pb::RecordRef::kId:
      if (col.IsPlayer()) return kind_refusal("a string id");
      if (Error err = record::ValidateID(ref->id()); err) return Unexpected(err);
      suffix = ref->id();
      break;
    default:
      return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_KEY", "record key is missing"));
  }
  return Resolved{*c, keys::Record(col.NamespaceID, col.ID, suffix)};
}

// Only set and increment carry a value to check; other operations pass, and so do fields the
// schema does not declare. The first mismatch ends the check, so one error is reported even if
// several fields are wrong.
Error Engine::Impl::CheckSchema(const Collection& col, const record::Operations& ops) {
  for (const pb::Operation& op : ops) {
    const pb::Value* v = nullptr;
    if (op.has_set()) {
      v = &op.set();
    } else if (op.has_increment()) {
      v = &op.increment();
    } else {
      continue;
    }
    const pb::FieldSchema* f = col.Field(op.field());
    if (f == nullptr || record::MatchesType(v, f->type())) continue;
    return dberr::New(Kind::InvalidArgument, "TYPE_MISMATCH",
                      "field %s of %s.%s is declared as %s, but the value is %s",
                      Quote(op.field()).c_str(), col.Namespace.c_str(), col.Name.c_str(),
                      catalog::TypeName(f->type()).c_str(),
                      std::string(record::TypeName(v)).c_str());
  }
  return Error();
}

// A missing record counts as epoch 0 and version 0, so expecting version 0 is how a writer demands
// that the record does not exist yet. Equal epochs pass: against a stored epoch of 5, a write with
// 5 or 6 goes on and one with 4 is refused. The fence comes first, so a stale writer hears
// STALE_EPOCH even when its version is wrong as well.
Error Engine::Impl::CheckPreconditions(const spb::StoredRecord* rec, uint64_t epoch,
                                       std::optional<uint64_t> expected, bool check_fence) {
  uint64_t fence = rec != nullptr ? rec->fence_epoch() : 0;
  if (check_fence && epoch < fence) {
    return dberr::New(Kind::FailedPrecondition, "STALE_EPOCH",
                      "write rejected: epoch %llu is older than the record's epoch %llu "
                      "(another server owns this data now)",
                      static_cast<unsigned long long>(epoch),
                      static_cast<unsigned long long>(fence));
  }
  if (expected) {
    uint64_t current = rec != nullptr ? rec->version() : 0;
    if (current != *expected) {
      return dberr::New(
          Kind::Aborted, "VERSION_MISMATCH", "record is at version %llu, expected %llu",
          static_cast<unsigned long long>(current), static_cast<unsigned long long>(*expected));
    }
  }
  return Error();
}

namespace {

// Estimates how much the operations can add without measuring the whole record. Setting a one-byte
// field name to a value of size 9 gives 512 + 1 + 9 + 16 = 538. Removals subtract nothing, so the
// estimate leans high.
int64_t GrowthBound(const record::Operations& ops) {
  int64_t b = 512;
  for (const pb::Operation& op : ops) {
    if (op.has_set()) {
      b += static_cast<int64_t>(op.field().size() + storage::ValueSize(op.set()) + 16);
    } else if (op.has_increment()) {
      b += static_cast<int64_t>(op.field().size() + 32);
    }
  }
  return b;
}

}  // namespace

// Applies the operations to a copy, so a refused operation leaves current as it was. A size above
// 0 is the known bound for current; 0 or less means unknown and forces a measurement.
Result<Engine::Impl::Changed> Engine::Impl::ChangeRecord(const spb::StoredRecord& current,
                                                         int64_t size,
                                                         const record::Operations& ops,
                                                         uint64_t epoch) {
  Changed c;
  // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  c.next = NewRecord(static_cast<size_t>(current.fields_size()) + static_cast<size_t>(ops.size()),
                     static_cast<size_t>(std::max<int64_t>(size, 0)));
  *c.next = current;
  Result<std::vector<std::string>> touched = record::Apply(c.next->mutable_fields(), ops);
  if (!touched) return Unexpected(touched.error());
  c.touched = std::move(*touched);
  c.next->set_version(current.version() + 1);
  // The epoch never goes down, even for a write whose fence check was skipped.
  c.next->set_fence_epoch(std::max(current.fence_epoch(), epoch));
  c.next->set_updated_at_ms(now_ms());
  if (size > 0) {
    // The bound is returned as the new size, so it drifts upwards: 1000 with a growth of 538
    // becomes 1538, and the next write adds at least 512 more. Once it passes the limit, the
    // record is measured, and that exact size either refuses the write or replaces the bound.
    int64_t bound = size + GrowthBound(ops);
    if (bound <= kMaxRecordSize) {
      c.size = bound;
      return c;
    }
  }
  int64_t measured = storage::RecordSize(*c.next);
  if (measured > kMaxRecordSize) {
    return Unexpected(dberr::New(
        Kind::InvalidArgument, "RECORD_TOO_LARGE", "record would be %lld bytes, the limit is %lld",
        static_cast<long long>(measured), static_cast<long long>(kMaxRecordSize)));
  }
  c.size = measured;
  return c;
}

// ---- write gate, import block, slow writes

void WriteTiming::Mark(int i) {
  // The time is read once, before the switch; a stage other than the three named ones counts as
  // committed.
  TimePoint now = platform::sync::Clock::now();
  switch (i) {
    case kGuarded:
      guarded = now;
      break;
    case kLocked:
      locked = now;
      break;
    case kPrepared:
      prepared = now;
      break;
    default:
      committed = now;
  }
}

// Returns null when slow writes are not logged, so such writes skip reading the clock; ReportSlow
// accepts that null.
TimingPtr Engine::Impl::Timing() {
  if (slow == nullptr) return nullptr;
  auto t = std::make_unique<WriteTiming>();
  t->start = platform::sync::Clock::now();
  return t;
}

void Engine::Impl::ReportSlow(const TimingPtr& t, std::string_view what) {
  if (t == nullptr || slow == nullptr) return;
  using std::chrono::microseconds;
  auto now = platform::sync::Clock::now();
  auto total = now - t->start;
  if (total < slow->threshold) return;
  // Asked only after the threshold check, so fast writes use up none of the log's allowance. The
  // limiter counts in whole seconds.
  if (!slow->limit.Allow(now_ms() / 1000)) return;
  auto us = [](auto d) { return std::chrono::round<microseconds>(d); };
  auto diff = [&](WriteTiming::TimePoint a, WriteTiming::TimePoint b) {
    // A stage that was never marked still has the zero time point, and both spans touching it read
    // 0. Without a locked mark, for example, record_lock_wait and prepare are 0 while total still
    // covers the whole write.
    if (a == WriteTiming::TimePoint{} || b == WriteTiming::TimePoint{}) return microseconds(0);
    return us(b - a);
  };
  namespace logging = platform::logging;
  slow->log->Warn("slow write", {logging::Str("what", what), logging::Dur("total", us(total)),
                                 logging::Dur("lease_wait", diff(t->start, t->guarded)),
                                 logging::Dur("record_lock_wait", diff(t->guarded, t->locked)),
                                 logging::Dur("prepare", diff(t->locked, t->prepared)),
                                 logging::Dur("commit", diff(t->prepared, t->committed))});
}

// ---- commit

Error Engine::Impl::Commit(storage::Batch& b) { return b.Commit(); }

}  // namespace korvane::engine
