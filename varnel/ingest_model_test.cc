// Random writes, ingestions (with and without range deletions, over the memtables or not),
// excises and ingest-and-excises through a store that flushes and compacts small tables in the
// background, read back at plain snapshots through Get and bounded iterators and compared
// with an in-memory model. KORVANE_INGEST_MODEL_SEEDS runs more seeds (and steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/testutil/iter_conformance.h"
#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/ingested_flushable.h"
#include "varnel/iterator.h"
#include "varnel/model_test_util.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using modeltest::Reader;

constexpr int kKeys = 60;

std::string KeyOf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%03d", i);
  return b;
}

enum class Kind { kSet, kMerge, kDelete, kDeleteRange, kExcise };

struct Op {
  Kind kind;
  std::string key, end, value;
};

// The writes in commit order. A read at n (after the first n) sees them replayed, minus what
// every later excise removed: an excise drops whatever older reads would find in its span.
class Model {
 public:
  void Add(Op op) { ops_.push_back(std::move(op)); }
  size_t Size() const { return ops_.size(); }

  // Without excises_after, the later excises stay out (what a file-only snapshot reads).
  std::map<std::string, std::string> Points(size_t n, bool excises_after = true) const {
    std::map<std::string, std::string> out;
    auto erase = [&](const Op& op) { out.erase(out.lower_bound(op.key), out.lower_bound(op.end)); };
    for (size_t i = 0; i < n; i++) {
      const Op& op = ops_[i];
      switch (op.kind) {
        case Kind::kSet:
          out[op.key] = op.value;
          break;
        case Kind::kMerge:
          out[op.key] += op.value;
          break;
        case Kind::kDelete:
          out.erase(op.key);
          break;
        case Kind::kDeleteRange:
        case Kind::kExcise:
          erase(op);
          break;
      }
    }
    for (size_t i = n; excises_after && i < ops_.size(); i++) {
      if (ops_[i].kind == Kind::kExcise) erase(ops_[i]);
    }
    return out;
  }

 private:
  std::vector<Op> ops_;
};

class IngestModel : public modeltest::ModelStore {
 public:
  explicit IngestModel(uint32_t seed) : ModelStore(seed) {
    EXPECT_OK(fs_->MkdirAll("ext", 0700));
    opts_.fs = fs_;
    static base::NoopLoggerAndTracer quiet;
    opts_.logger = &quiet;
    opts_.format_major_version = FormatMajorVersion::kNewest;
    // Small memtables and shallow L0 in some seeds; in others memtables that stay unflushed
    // under many ingestions and an L0 of many sub-levels.
    const bool deep = seed % 2 == 0;
    opts_.mem_table_size = deep ? 256 << 10 : kMinMemTableSize;
    opts_.mem_table_stop_writes_threshold = 4;
    opts_.l0_compaction_threshold = deep ? 8 : 2;
    opts_.l0_stop_writes_threshold = deep ? 16 : 12;
    opts_.lbase_max_bytes = 8 << 10;
    opts_.target_file_sizes[0] = 2 << 10;
    for (LevelOptions& l : opts_.levels) l.block_size = 256;
    opts_.experimental.remote_storage = objstorage::remote::NewSingleStorageFactory(remote_);
    Result<DB*> db = Open("db", &opts_);
    EXPECT_OK(db);
    db_ = db ? *db : nullptr;
    opts_.EnsureDefaults();
  }
  void Step() {
    const int r = int(rng_() % 100);
    if (r == 0) {
      // Snapshots end with the process; queued ingestions come back from the log.
      Log("reopen");
      CloseSnapshots();
      if (::testing::Test::HasFailure()) return;
      ASSERT_OK(db_->Close());
      db_ = nullptr;
      Result<DB*> db = Open("db", &opts_);
      ASSERT_OK(db);
      db_ = *db;
    } else if (r < 3) {
      Log("flush");
      ASSERT_OK(Impl()->Flush());
    } else if (r < 7) {
      Log("async flush");
      ASSERT_OK(Impl()->AsyncFlush());
    } else if (r < 11 && snaps_.size() < 4) {
      Log("snapshot at " + std::to_string(model_.Size()));
      snaps_.push_back({db_->NewSnapshot(), model_.Size()});
    } else if (r < 12 && efos_.size() < 2) {
      // Over the whole key space: every excise meets it.
      Log("eventually-file-only snapshot at " + std::to_string(model_.Size()));
      const std::string lo = KeyOf(0), hi = KeyOf(kKeys);  // the ranges only view their keys
      const std::vector<base::KeyRange> all = {{lo, hi}};
      efos_.push_back({db_->NewEventuallyFileOnlySnapshot(all), model_.Size()});
    } else if (r < 13 && !efos_.empty()) {
      const size_t i = rng_() % efos_.size();
      Log("close eventually-file-only snapshot at " + std::to_string(efos_[i].at));
      ASSERT_OK(efos_[i].snap->Close());
      efos_.erase(efos_.begin() + long(i));
    } else if (r < 15 && !snaps_.empty()) {
      const size_t i = rng_() % snaps_.size();
      Log("close snapshot at " + std::to_string(snaps_[i].at));
      ASSERT_OK(snaps_[i].snap->Close());
      snaps_.erase(snaps_.begin() + long(i));
    } else if (r < 20) {
      Ingest(How::kLocal);
    } else if (r < 23) {
      Ingest(How::kExternal);
    } else if (r < 28) {
      Ingest(How::kExcise);
    } else if (r < 32) {
      auto [a, b] = Span();
      Log("excise [" + a + ", " + b + ")");
      ASSERT_OK(db_->Excise(a, b));
      WaitForQueuedExcises();
      model_.Add({Kind::kExcise, a, b, ""});
    } else if (r < 40) {
      auto [a, b] = Span();
      Log("delete range [" + a + ", " + b + ")");
      ASSERT_OK(db_->DeleteRange(a, b, &no_sync_));
      model_.Add({Kind::kDeleteRange, a, b, ""});
    } else {
      Point();
    }
  }

  // The store and every snapshot, through Get and iterators; then the levels' invariants.
  void CheckAll() {
    Check("store", Reader::Of(db_), model_.Points(model_.Size()));
    for (auto& s : snaps_) {
      Check("snapshot at " + std::to_string(s.at), Reader::Of(s.snap.get()), model_.Points(s.at));
    }
    // An excise leaves what an older eventually-file-only snapshot over it reads.
    for (auto& s : efos_) {
      Check("eventually-file-only snapshot at " + std::to_string(s.at), Reader::Of(s.snap.get()),
            model_.Points(s.at, /*excises_after=*/false));
    }
    CheckStoreLevels();
    CheckDeletionsAreNewerThanWhatLiesBelow();
    Tally();
  }

  using ModelStore::Log;
  std::string Shape() const { return db_ != nullptr ? db_->DebugString() : ""; }
  // What the reads met: virtual tables in L0 and below, and ingestions queued as flushables.
  struct Seen {
    int64_t l0_virtual = 0, lower_virtual = 0, flushed_ingests = 0;
  };
  Seen seen;
  void Tally() {
    DBImpl* d = Impl();
    std::lock_guard g(d->mu.mutex);
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    for (int l = 0; l < manifest::kNumLevels; l++) {
      v->levels[l].All([&](manifest::TableMetadata* t) {
        if (t->is_virtual) (l == 0 ? seen.l0_virtual : seen.lower_virtual)++;
        return true;
      });
    }
    seen.flushed_ingests = int64_t(d->mu.versions->metrics.flush.as_ingest_count);
  }

 private:
  void Log(const std::string& s) { log_ += s + "\n"; }

  std::pair<std::string, std::string> Span() {
    const int a = int(rng_() % kKeys);
    const int b = std::min(kKeys, a + 1 + int(rng_() % 12));
    return {KeyOf(a), KeyOf(b)};
  }

  void Point() {
    Op op;
    op.key = KeyOf(int(rng_() % kKeys));
    const int r = int(rng_() % 10);
    if (r < 6) {
      op.kind = Kind::kSet;
      op.value =
          "v" + std::to_string(model_.Size()) + std::string(rng_() % 8 == 0 ? 3000 : 40, 'x');
      ASSERT_OK(db_->Set(op.key, op.value, &no_sync_));
    } else if (r < 8) {
      op.kind = Kind::kMerge;
      op.value = "+" + std::to_string(model_.Size());
      ASSERT_OK(db_->Merge(op.key, op.value, &no_sync_));
    } else {
      op.kind = Kind::kDelete;
      ASSERT_OK(db_->Delete(op.key, &no_sync_));
    }
    Log((op.kind == Kind::kSet ? "set " : op.kind == Kind::kMerge ? "merge " : "del ") + op.key);
    model_.Add(op);
  }

  enum class How { kLocal, kExternal, kExcise };

  // A table over [a, b): points, and half the time (always with an excise) a range deletion
  // of the whole span, which shares the table's sequence number and so removes only what lies
  // beneath. An external table lies in the remote storage and is ingested as one range or as
  // two ranges of the one object, each with its own sequence number.
  void Ingest(How how) {
    const bool excise = how == How::kExcise;
    auto [a, b] = Span();
    const bool range_del = excise || rng_() % 2 == 0;
    std::vector<Op> ops;
    for (std::string k = a; k < b; k = KeyOf(std::stoi(k.substr(1)) + 1)) {
      const int r = int(rng_() % 8);
      if (r >= 5) continue;
      Op op{r < 3 ? Kind::kSet : r < 4 ? Kind::kMerge : Kind::kDelete, k, "", ""};
      if (op.kind == Kind::kSet) op.value = "i" + std::to_string(model_.Size());
      if (op.kind == Kind::kMerge) op.value = "+i" + std::to_string(model_.Size());
      ops.push_back(op);
    }
    if (ops.empty() && !range_del) return;
    const std::string path = "ext/" + std::to_string(files_++) + ".sst";
    {
      auto f = fs_->Create(path, {});
      ASSERT_OK(f);
      sstable::Writer w(objstorage::objstorageprovider::NewFileWritable(std::move(*f)),
                        opts_.MakeWriterOptions(0, db_->TableFormat()));
      if (range_del) {
        ASSERT_OK(w.DeleteRange(a, b));
      }
      for (const Op& op : ops) {
        if (op.kind == Kind::kSet) {
          ASSERT_OK(w.Set(op.key, op.value));
        }
        if (op.kind == Kind::kMerge) {
          ASSERT_OK(w.Merge(op.key, op.value));
        }
        if (op.kind == Kind::kDelete) {
          ASSERT_OK(w.Delete(op.key));
        }
      }
      ASSERT_OK(w.Close());
    }
    std::string text = std::string(excise ? "ingest-and-excise [" : "ingest [") + a + ", " + b +
                       ")" + (range_del ? " with range deletion:" : ":");
    for (const Op& op : ops)
      text += " " + op.key + (op.kind == Kind::kDelete ? "-" : "=" + op.value);
    if (how == How::kExternal) {
      std::string bytes;
      {
        auto f = fs_->Open(path, {});
        ASSERT_OK(f);
        char buf[4096];
        for (vfs::IOResult r = (*f)->Read(buf); r.n > 0; r = (*f)->Read(buf)) {
          bytes.append(buf, r.n);
        }
        ASSERT_OK((*f)->Close());
      }
      auto w = remote_->CreateObject(path);
      ASSERT_OK(w);
      ASSERT_OK((*w)->Write(bytes));
      ASSERT_OK((*w)->Close());
      std::vector<ExternalFile> files;
      auto add = [&](const std::string& lo, const std::string& hi) {
        ExternalFile e;
        e.obj_name = path;
        e.size = bytes.size();
        e.start_key = lo;
        e.end_key = hi;
        e.has_point_key = true;
        files.push_back(e);
      };
      const int ai = std::stoi(a.substr(1)), bi = std::stoi(b.substr(1));
      if (bi - ai > 1 && rng_() % 2 == 0) {
        const std::string m = KeyOf(ai + 1 + int(rng_() % (bi - ai - 1)));
        add(a, m);
        add(m, b);
        text += " (split at " + m + ")";
      } else {
        add(a, b);
      }
      Log("external " + text);
      ASSERT_OK(db_->IngestExternalFiles(files));
      if (range_del) model_.Add({Kind::kDeleteRange, a, b, ""});
      for (Op& op : ops) model_.Add(std::move(op));
      return;
    }
    Log(text);
    if (excise) {
      ASSERT_OK(db_->IngestAndExcise({path}, a, b));
      WaitForQueuedExcises();
      model_.Add({Kind::kExcise, a, b, ""});
    } else {
      ASSERT_OK(db_->Ingest({path}));
      if (range_del) model_.Add({Kind::kDeleteRange, a, b, ""});
    }
    for (Op& op : ops) model_.Add(std::move(op));
  }

  // An excise queued above the memtables as a flushable reads as a range deletion until its
  // flush cuts the tables, so older snapshots read the span until then: the model's excise
  // holds from that flush on.
  void WaitForQueuedExcises() {
    auto* d = static_cast<DBImpl*>(db_);
    std::lock_guard g(d->mu.mutex);
    auto queued = [&] {
      for (const auto& e : d->mu.mem.queue) {
        auto* f = dynamic_cast<IngestedFlushable*>(e->flushable.get());
        if (f != nullptr && f->ExciseSpan().Valid()) return true;
      }
      return false;
    };
    while (queued()) d->mu.compact.cond.Wait(d->mu.mutex);
  }

  void Check(const std::string& what, const Reader& reads,
             const std::map<std::string, std::string>& want) {
    SCOPED_TRACE(what);
    std::vector<std::string> keys;
    for (int i = 0; i <= kKeys; i++) keys.push_back(KeyOf(i));
    modeltest::CheckGets(reads, keys, want);
    const auto& new_iter = reads.new_iter;
    {
      auto it = new_iter(nullptr);
      ASSERT_OK(it);
      platform::testutil::IterConformanceOptions o;
      o.seed = rng_();
      o.ops = 120;
      o.bounds = true;
      o.step_off_the_end = true;
      EXPECT_TRUE(modeltest::Conforms(it->get(), want, o));
      EXPECT_OK((*it)->Close());
    }
    // Iterators made with their bounds, as readers of one range make them: a few positioning
    // calls, each checked against the model within the bounds.
    for (int round = 0; round < 4; round++) {
      int lo = int(rng_() % kKeys), hi = int(rng_() % (kKeys + 1));
      if (lo > hi) std::swap(lo, hi);
      IterOptions o;
      const std::string lower = KeyOf(lo), upper = KeyOf(hi);
      o.lower_bound = lower;
      o.upper_bound = upper;
      auto it = new_iter(&o);
      ASSERT_OK(it);
      Iterator* i = it->get();
      std::string ops;
      std::optional<std::string> at;
      auto first_ge = [&](const std::string& t) -> std::optional<std::string> {
        auto p = want.lower_bound(std::max(t, lower));
        if (p == want.end() || p->first >= upper) return std::nullopt;
        return p->first;
      };
      auto last_lt = [&](const std::string& t) -> std::optional<std::string> {
        auto p = want.lower_bound(std::min(t, upper));
        if (p == want.begin()) return std::nullopt;
        --p;
        if (p->first < lower) return std::nullopt;
        return p->first;
      };
      for (int n = 0; n < 12; n++) {
        const int r = int(rng_() % 6);
        const std::string t = KeyOf(lo + int(rng_() % (hi - lo + 1)));
        std::optional<std::string> w;
        bool ok;
        if (r == 0) {
          ops += " First";
          ok = i->First();
          w = first_ge(lower);
        } else if (r == 1) {
          ops += " Last";
          ok = i->Last();
          w = last_lt(upper);
        } else if (r == 2) {
          ops += " SeekGE(" + t + ")";
          ok = i->SeekGE(t);
          w = first_ge(t);
        } else if (r == 3) {
          ops += " SeekLT(" + t + ")";
          ok = i->SeekLT(t);
          w = last_lt(t);
        } else if (!at) {
          continue;
        } else if (r == 4) {
          ops += " Next";
          ok = i->Next();
          w = first_ge(*at + '\0');
        } else {
          ops += " Prev";
          ok = i->Prev();
          w = last_lt(*at);
        }
        const std::string got = ok ? std::string(i->Key()) : std::string(".");
        ASSERT_EQ(got, w ? *w : ".") << "[" << lower << ", " << upper << ")" << ops;
        if (ok) {
          ASSERT_EQ(i->Value(), want.at(*w)) << ops;
        }
        ASSERT_OK(i->Error());
        at = w;
      }
      EXPECT_OK(i->Close());
    }
  }

  void CheckStoreLevels() { EXPECT_OK(db_->CheckLevels(nullptr)); }

  // What a seek relies on: a range deletion of one layer (memtable, L0 sub-level, level) is
  // newer than every point it covers in the layers below it, so that a seek may carry the
  // layers below past the deletion without comparing sequence numbers.
  void CheckDeletionsAreNewerThanWhatLiesBelow() {
    struct Tombstone {
      size_t layer;
      std::string start, end;
      base::SeqNum smallest;
      std::string where;
    };
    std::vector<Tombstone> dels;
    DBImpl* d = Impl();
    ReadState* rs = d->LoadReadState();
    const base::Compare& cmp = d->opts.comparer->Compare;
    size_t layer = 0;
    auto add_dels = [&](keyspan::FragmentIterator* it, const std::string& where) {
      if (it == nullptr) return;
      for (keyspan::SpanResult r = it->First(); r && *r != nullptr; r = it->Next()) {
        dels.push_back({layer, std::string(*(*r)->start), std::string(*(*r)->end),
                        (*r)->SmallestSeqNum(), where});
      }
    };
    auto check_points = [&](base::InternalIterator* it, const std::string& where) {
      if (it == nullptr) return;
      for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
        if (kv->IsExclusiveSentinel() || kv->Kind() == base::InternalKeyKind::kRangeDelete) {
          continue;
        }
        for (const Tombstone& t : dels) {
          if (t.layer < layer && cmp(t.start, kv->k.user_key) <= 0 &&
              cmp(kv->k.user_key, t.end) < 0 && t.smallest < kv->SeqNum()) {
            ADD_FAILURE() << "range deletion [" << t.start << ", " << t.end << ")#" << t.smallest
                          << " in " << t.where << " lies above " << kv->k.user_key << "#"
                          << kv->SeqNum() << " in " << where;
          }
        }
      }
    };
    const FlushableList& mem = rs->memtables();
    for (auto it = mem.rbegin(); it != mem.rend(); ++it, ++layer) {
      const std::string where = "memtable " + std::to_string(layer);
      std::unique_ptr<base::InternalIterator> points = (*it)->flushable->NewIter(nullptr);
      check_points(points.get(), where);
      EXPECT_OK(points->Close());
      keyspan::FragmentIteratorPtr rd = (*it)->flushable->NewRangeDelIter(nullptr);
      add_dels(rd.get(), where);
      if (rd) rd->Close();
    }
    const manifest::Version* v = rs->current();
    auto add_layer = [&](const manifest::LevelSlice& slice, const std::string& name) {
      if (slice.Empty()) return;
      // Points first: a layer's own deletions may cover its older points.
      for (int pass = 0; pass < 2; pass++) {
        slice.All([&](manifest::TableMetadata* t) {
          const std::string where = name + " table " + std::to_string(uint64_t(t->table_num));
          auto set = d->new_iters(nullptr, *t, nullptr, InternalIterOpts{},
                                  pass == 0 ? kIterPointKeys : kIterRangeDeletions);
          EXPECT_OK(set);
          if (!set) return false;
          if (pass == 0) check_points(set->Point(), where);
          if (pass == 1) add_dels(set->RangeDeletion(), where);
          EXPECT_OK(set->CloseAll());
          return true;
        });
      }
      layer++;
    };
    for (size_t i = v->l0_sublevel_files.size(); i-- > 0;) {
      add_layer(v->l0_sublevel_files[i], "L0." + std::to_string(i));
    }
    for (int l = 1; l < manifest::kNumLevels; l++) {
      add_layer(v->levels[l].Slice(), "L" + std::to_string(l));
    }
    rs->Unref();
  }

  std::shared_ptr<objstorage::remote::Storage> remote_ = objstorage::remote::NewInMem();
  Options opts_;
  Model model_;
  int files_ = 0;
};

TEST(IngestModel, SnapshotsReadWhatTheModelHoldsThroughIngestionsAndExcises) {
  uint32_t first = 1, last = 12;
  int steps = 300;
  if (const char* s = std::getenv("KORVANE_INGEST_MODEL_SEEDS"); s != nullptr) {
    last = uint32_t(std::max(1, std::atoi(s)));
    steps = 1000;
  }
  if (const char* s = std::getenv("KORVANE_INGEST_MODEL_SEED"); s != nullptr) {
    first = last = uint32_t(std::atoi(s));
    steps = 1000;
  }
  int seeds = 0, l0_virtual = 0, lower_virtual = 0, flushed_ingests = 0;
  for (uint32_t seed = first; seed <= last && !::testing::Test::HasFailure(); seed++) {
    IngestModel m(seed);
    for (int i = 1; i <= steps && !::testing::Test::HasFailure(); i++) {
      m.Step();
      if (i % 25 == 0 || i == steps) m.CheckAll();
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << ":\n" << m.Log() << "\n" << m.Shape();
      return;
    }
    seeds++;
    l0_virtual += m.seen.l0_virtual > 0;
    lower_virtual += m.seen.lower_virtual > 0;
    flushed_ingests += m.seen.flushed_ingests > 0;
  }
  // Seeds whose reads met excised remainders in L0 and below, and whose ingestions went
  // through the memtable queue.
  EXPECT_GT(l0_virtual, seeds / 4);
  EXPECT_GT(lower_virtual, seeds / 4);
  EXPECT_GT(flushed_ingests, seeds / 4);
  std::printf("seeds with L0 remainders %d, lower remainders %d, flushed ingestions %d\n",
              l0_virtual, lower_virtual, flushed_ingests);
}

}  // namespace
}  // namespace varnel
