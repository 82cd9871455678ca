// Random writes through a store (points, deletions, single deletions, merges, range deletions,
// range keys, batches) that flushes and compacts small memtables and tables as it goes, read
// back through Get, iterators, snapshots (eventually-file-only ones too) and indexed batches and
// compared with an in-memory model of what must be visible.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "varnel/iterator.h"
#include "varnel/iterator_test_util.h"
#include "varnel/model_test_util.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using modeltest::Reader;
using modeltest::UserIterUnderTest;
using platform::testutil::IterEntry;
using platform::testutil::IterPos;

// f only ever bounds a range.
using itertest::PrefixedKeys;

enum class OpKind {
  kSet,
  kDelete,
  kSingleDelete,
  kMerge,
  kDeleteRange,
  kRKSet,
  kRKUnset,
  kRKDelete
};

struct Op {
  OpKind kind;
  std::string key;  // the start of a range
  std::string end;
  std::string suffix;
  std::string value;
  std::string Text() const {
    static const char* names[] = {"set",      "del",   "singledel", "merge",
                                  "delrange", "rkset", "rkunset",   "rkdel"};
    std::string s = names[int(kind)] + std::string(" ") + key;
    if (!end.empty()) s += "-" + end;
    if (!suffix.empty()) s += " @" + suffix;
    if (!value.empty()) s += " =" + value.substr(0, 8) + (value.size() > 8 ? "..." : "");
    return s;
  }
};

using RangeKeyMap = std::map<std::string, std::string>;  // suffix -> value
struct Fragment {
  std::string start, end;
  RangeKeyMap keys;
};

// The writes in commit order; a view of the first n of them is what a read at that moment sees.
class Model {
 public:
  void Add(const Op& op) {
    if (op.kind == OpKind::kSet || op.kind == OpKind::kMerge) {
      writes_since_delete_[op.key].push_back(op.kind);
    } else if (op.kind == OpKind::kDelete || op.kind == OpKind::kSingleDelete) {
      writes_since_delete_[op.key].clear();
    }
    ops_.push_back(op);
  }
  size_t Size() const { return ops_.size(); }
  // A single deletion is defined only over exactly one set since the key was last deleted.
  bool SingleDeletable(const std::string& key) const {
    auto it = writes_since_delete_.find(key);
    return it != writes_since_delete_.end() && it->second.size() == 1 &&
           it->second[0] == OpKind::kSet;
  }
  const std::vector<Op>& ops() const { return ops_; }

  // Visible points after the first n writes.
  std::map<std::string, std::string> Points(size_t n) const {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < n; i++) {
      const Op& op = ops_[i];
      switch (op.kind) {
        case OpKind::kSet:
          out[op.key] = op.value;
          break;
        case OpKind::kMerge: {
          auto it = out.find(op.key);
          if (it == out.end()) {
            out[op.key] = op.value;
          } else {
            it->second += op.value;
          }
          break;
        }
        case OpKind::kDelete:
        case OpKind::kSingleDelete:
          out.erase(op.key);
          break;
        case OpKind::kDeleteRange:
          out.erase(out.lower_bound(op.key), out.lower_bound(op.end));
          break;
        default:
          break;
      }
    }
    return out;
  }

  // The range keys after the first n writes, as the user sees them: maximal fragments of
  // equal suffixes and values.
  std::vector<Fragment> RangeKeys(size_t n) const {
    std::vector<std::string> bounds;
    for (size_t i = 0; i < n; i++) {
      if (ops_[i].kind >= OpKind::kRKSet) {
        bounds.push_back(ops_[i].key);
        bounds.push_back(ops_[i].end);
      }
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<Fragment> out;
    for (size_t b = 0; b + 1 < bounds.size(); b++) {
      RangeKeyMap m;
      for (size_t i = 0; i < n; i++) {
        const Op& op = ops_[i];
        if (op.kind < OpKind::kRKSet || op.key > bounds[b] || op.end < bounds[b + 1]) continue;
        if (op.kind == OpKind::kRKSet) m[op.suffix] = op.value;
        if (op.kind == OpKind::kRKUnset) m.erase(op.suffix);
        if (op.kind == OpKind::kRKDelete) m.clear();
      }
      if (m.empty()) continue;
      if (!out.empty() && out.back().end == bounds[b] && out.back().keys == m) {
        out.back().end = bounds[b + 1];
      } else {
        out.push_back({bounds[b], bounds[b + 1], m});
      }
    }
    return out;
  }

 private:
  std::vector<Op> ops_;
  std::map<std::string, std::vector<OpKind>> writes_since_delete_;
};

// What one read sees: the model's points and range keys at that moment.
struct View {
  std::map<std::string, std::string> points;
  std::vector<Fragment> range_keys;
};

// One position of an iterator over points and range keys, as text: "key:P=value R[s-e)1=v".
struct RangePos {
  std::string key;
  std::optional<std::string> point;
  std::optional<Fragment> span;
  std::string Text() const {
    std::string out = key + ":";
    if (point) out += "P=" + *point;
    if (span) {
      out += "R[" + span->start + "-" + span->end + ")";
      for (auto& [s, v] : span->keys) out += s + "=" + v;
    }
    return out;
  }
};

std::string PosText(Iterator* it) {
  if (!it->Valid()) {
    Error err = it->Error();
    return err ? "err(" + err.Message() + ")" : ".";
  }
  RangePos p;
  p.key = std::string(it->Key());
  auto [has_p, has_r] = it->HasPointAndRange();
  if (has_p) p.point = std::string(it->Value());
  if (has_r) {
    Fragment f{std::string(*it->RangeStart()), std::string(*it->RangeEnd()), {}};
    for (const RangeKeyData& k : it->RangeKeys()) f.keys[std::string(k.suffix)] = k.value;
    p.span = f;
  }
  return p.Text();
}

// The positions an iterator over points and range keys within [lo, hi) stops at.
std::vector<RangePos> Positions(const View& v, const std::string& lo, const std::string& hi) {
  std::map<std::string, RangePos> at;
  std::vector<Fragment> clipped;
  for (const Fragment& f : v.range_keys) {
    Fragment c = f;
    c.start = std::max(c.start, lo);
    c.end = std::min(c.end, hi);
    if (c.start < c.end) clipped.push_back(c);
  }
  auto covering = [&](const std::string& k) -> std::optional<Fragment> {
    for (const Fragment& f : clipped) {
      if (f.start <= k && k < f.end) return f;
    }
    return std::nullopt;
  };
  for (auto& [k, val] : v.points) {
    if (k < lo || k >= hi) continue;
    at[k] = RangePos{k, val, covering(k)};
  }
  for (const Fragment& f : clipped) {
    RangePos& p = at[f.start];
    p.key = f.start;
    p.span = f;
  }
  std::vector<RangePos> out;
  for (auto& [k, p] : at) out.push_back(p);
  return out;
}

std::string Pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

// A random key, or a key between keys, as a seek target or a bound.
std::string Target(std::mt19937& rng) {
  static const std::vector<std::string> extra = {"", "a0", "b15", "c4", "d", "e9", "f", "z"};
  return rng() % 4 == 0 ? Pick(rng, extra) : Pick(rng, PrefixedKeys());
}

class StoreModel : public modeltest::ModelStore {
 public:
  explicit StoreModel(uint32_t seed) : ModelStore(seed) {
    Options o;
    o.fs = fs_;
    static base::NoopLoggerAndTracer quiet;
    o.logger = &quiet;
    o.comparer = std::shared_ptr<const base::Comparer>(tabletest::PrefixComparer(),
                                                       [](const base::Comparer*) {});
    o.mem_table_size = kMinMemTableSize;
    o.l0_compaction_threshold = 2;
    o.lbase_max_bytes = 4 << 10;
    o.target_file_sizes[0] = 2 << 10;
    for (LevelOptions& l : o.levels) l.block_size = 128;
    Result<DB*> db = Open("db", &o);
    EXPECT_OK(db);
    db_ = db ? *db : nullptr;
  }
  // One random write, batch or flush.
  void Step() {
    int r = int(rng_() % 100);
    if (r < 4) {
      ASSERT_OK(Impl()->AsyncFlush());
      log_ += "flush-async\n";
      return;
    }
    if (r < 7) {
      ASSERT_OK(Impl()->Flush());
      log_ += "flush\n";
      return;
    }
    if (r < 10 && snaps_.size() < 3) {
      snaps_.push_back({db_->NewSnapshot(), model_.Size()});
      log_ += "snapshot at " + std::to_string(model_.Size()) + "\n";
      return;
    }
    if (r < 12 && !snaps_.empty()) {
      size_t i = rng_() % snaps_.size();
      ASSERT_OK(snaps_[i].snap->Close());
      snaps_.erase(snaps_.begin() + long(i));
      log_ += "close snapshot\n";
      return;
    }
    // Eventually-file-only snapshots of the whole key space, made file-only now and then.
    if (r < 14 && efos_.size() < 2) {
      std::vector<base::KeyRange> all = {{"", "z"}};
      efos_.push_back({db_->NewEventuallyFileOnlySnapshot(all), model_.Size()});
      log_ += "eventually-file-only snapshot at " + std::to_string(model_.Size()) + "\n";
      return;
    }
    if (r < 16 && !efos_.empty()) {
      size_t i = rng_() % efos_.size();
      if (rng_() % 3 == 0) {
        ASSERT_OK(efos_[i].snap->Close());
        efos_.erase(efos_.begin() + long(i));
        log_ += "close eventually-file-only snapshot\n";
      } else {
        ASSERT_OK(efos_[i].snap->WaitForFileOnlySnapshot(nullptr, std::chrono::nanoseconds(0)));
        log_ += "wait for file-only snapshot\n";
      }
      return;
    }
    if (r < 22) {
      Batch* b = db_->NewBatch();
      int n = 1 + int(rng_() % 5);
      log_ += "batch:\n";
      for (int i = 0; i < n; i++) {
        Op op = RandomOp();
        ASSERT_OK(ApplyTo(b, op));
        model_.Add(op);
        log_ += "  " + op.Text() + "\n";
      }
      ASSERT_OK(db_->Apply(b, &no_sync_));
      ASSERT_OK(b->Close());
      return;
    }
    Op op = RandomOp();
    ASSERT_OK(ApplyToDB(op));
    model_.Add(op);
    log_ += op.Text() + "\n";
  }

  // Reads the store, every snapshot and an indexed batch over the store.
  void CheckAll() {
    View now{model_.Points(model_.Size()), model_.RangeKeys(model_.Size())};
    Check("store", Reader::Of(db_), now);
    for (auto& s : snaps_) {
      View v{model_.Points(s.at), model_.RangeKeys(s.at)};
      Check("snapshot at " + std::to_string(s.at), Reader::Of(s.snap.get()), v);
    }
    for (auto& s : efos_) {
      View v{model_.Points(s.at), model_.RangeKeys(s.at)};
      Check("eventually-file-only snapshot at " + std::to_string(s.at), Reader::Of(s.snap.get()),
            v);
    }
    // An indexed batch's writes shadow the store's; it is then committed or dropped.
    Batch* b = db_->NewIndexedBatch();
    Model with = model_;
    int n = 1 + int(rng_() % 4);
    std::string text = "indexed batch:";
    for (int i = 0; i < n; i++) {
      Op op = RandomOp(&with);
      ASSERT_OK(ApplyTo(b, op));
      with.Add(op);
      text += " " + op.Text() + ";";
    }
    View bv{with.Points(with.Size()), with.RangeKeys(with.Size())};
    Check(text, Reader::Of(b), bv);
    if (rng_() % 2 == 0) {
      ASSERT_OK(db_->Apply(b, &no_sync_));
      model_ = with;
      log_ += text + " (applied)\n";
    }
    ASSERT_OK(b->Close());
    CheckStoreLevels();
  }

  // Tables in L0 and below it, and tables holding range keys: what the seeds must reach.
  struct Shape {
    int64_t l0 = 0, lower = 0, with_range_keys = 0;
  };
  Shape LevelShape() {
    ReadState* rs = Impl()->LoadReadState();
    Shape s;
    const manifest::Version* v = rs->current();
    for (int l = 0; l < manifest::kNumLevels; l++) {
      (l == 0 ? s.l0 : s.lower) += v->levels[l].Len();
      s.with_range_keys += v->range_key_levels[l].Len();
    }
    rs->Unref();
    return s;
  }

 private:
  Op RandomOp(const Model* m = nullptr) {
    if (m == nullptr) m = &model_;
    Op op;
    op.key = Pick(rng_, PrefixedKeys());
    int r = int(rng_() % 100);
    auto range = [&] {
      std::string a = Pick(rng_, PrefixedKeys()), b = Pick(rng_, PrefixedKeys());
      if (rng_() % 4 == 0) b = "f";
      if (a > b) std::swap(a, b);
      if (a == b) b = a + "9";
      op.key = a;
      op.end = b;
    };
    if (r < 35) {
      op.kind = OpKind::kSet;
      // Now and then a large value, so that memtables fill and rotate on their own.
      op.value = rng_() % 20 == 0 ? std::string(6000, char('a' + rng_() % 26))
                                  : "v" + std::to_string(m->Size());
    } else if (r < 45) {
      op.kind = OpKind::kDelete;
    } else if (r < 53) {
      if (m->SingleDeletable(op.key)) {
        op.kind = OpKind::kSingleDelete;
      } else {
        op.kind = OpKind::kSet;
        op.value = "v" + std::to_string(m->Size());
      }
    } else if (r < 65) {
      op.kind = OpKind::kMerge;
      op.value = "+" + std::to_string(m->Size());
    } else if (r < 75) {
      op.kind = OpKind::kDeleteRange;
      range();
    } else if (r < 88) {
      op.kind = OpKind::kRKSet;
      range();
      op.suffix = std::to_string(1 + rng_() % 3);
      op.value = "r" + std::to_string(m->Size());
    } else if (r < 95) {
      op.kind = OpKind::kRKUnset;
      range();
      op.suffix = std::to_string(1 + rng_() % 3);
    } else {
      op.kind = OpKind::kRKDelete;
      range();
    }
    return op;
  }

  Error ApplyTo(Batch* b, const Op& op) {
    switch (op.kind) {
      case OpKind::kSet:
        return b->Set(op.key, op.value);
      case OpKind::kDelete:
        return b->Delete(op.key);
      case OpKind::kSingleDelete:
        return b->SingleDelete(op.key);
      case OpKind::kMerge:
        return b->Merge(op.key, op.value);
      case OpKind::kDeleteRange:
        return b->DeleteRange(op.key, op.end);
      case OpKind::kRKSet:
        return b->RangeKeySet(op.key, op.end, op.suffix, op.value);
      case OpKind::kRKUnset:
        return b->RangeKeyUnset(op.key, op.end, op.suffix);
      case OpKind::kRKDelete:
        return b->RangeKeyDelete(op.key, op.end);
    }
    return Error();
  }

  Error ApplyToDB(const Op& op) {
    const WriteOptions* w = &no_sync_;
    switch (op.kind) {
      case OpKind::kSet:
        return db_->Set(op.key, op.value, w);
      case OpKind::kDelete:
        return db_->Delete(op.key, w);
      case OpKind::kSingleDelete:
        return db_->SingleDelete(op.key, w);
      case OpKind::kMerge:
        return db_->Merge(op.key, op.value, w);
      case OpKind::kDeleteRange:
        return db_->DeleteRange(op.key, op.end, w);
      case OpKind::kRKSet:
        return db_->RangeKeySet(op.key, op.end, op.suffix, op.value, w);
      case OpKind::kRKUnset:
        return db_->RangeKeyUnset(op.key, op.end, op.suffix, w);
      case OpKind::kRKDelete:
        return db_->RangeKeyDelete(op.key, op.end, w);
    }
    return Error();
  }

  void Check(const std::string& what, const Reader& r, const View& v) {
    SCOPED_TRACE(what);
    modeltest::CheckGets(r, PrefixedKeys(), v.points);
    CheckConformance(r, v);
    CheckLimits(r, v);
    CheckRangeKeys(r, v);
  }

  void CheckConformance(const Reader& r, const View& v) {
    auto it = r.new_iter(nullptr);
    ASSERT_OK(it);
    platform::testutil::IterConformanceOptions o;
    o.seed = rng_();
    o.ops = 150;
    o.bounds = true;
    o.split = [](std::string_view k) { return std::min<size_t>(1, k.size()); };
    o.step_off_the_end = true;
    o.targets = {"a0", "b15", "c", "d4", "f", "z"};
    EXPECT_TRUE(modeltest::Conforms(it->get(), v.points, o));
    // A clone, made wherever the source stands, reads the same data, also once the source
    // is closed, and so it does with its bounds changed through SetOptions. (Unbounded: the
    // source keeps the harness's last bounds.)
    IterOptions unbounded;
    auto clone = (*it)->Clone({.iter_options = &unbounded});
    ASSERT_OK(clone);
    EXPECT_OK((*it)->Close());
    o.seed = rng_();
    EXPECT_TRUE(modeltest::Conforms(clone->get(), v.points, o, /*set_options=*/true)) << "clone";
    EXPECT_OK((*clone)->Close());
  }

  // The limited seeks and steps: a key before the limit, else a stop at it (or exhaustion
  // when nothing visible is left at all).
  void CheckLimits(const Reader& r, const View& v) {
    auto it = r.new_iter(nullptr);
    ASSERT_OK(it);
    Iterator* i = it->get();
    std::optional<std::string> at;  // the valid position, when there is one
    for (int n = 0; n < 60; n++) {
      std::string limit = Target(rng_);
      bool forward = rng_() % 2 == 0;
      std::optional<std::string> want;
      IterValidityState got;
      std::string op;
      if (!at || rng_() % 3 == 0) {
        std::string t = Target(rng_);
        if (forward) {
          op = "SeekGEWithLimit(" + t + ", " + limit + ")";
          got = i->SeekGEWithLimit(t, limit);
          auto w = v.points.lower_bound(t);
          if (w != v.points.end()) want = w->first;
        } else {
          op = "SeekLTWithLimit(" + t + ", " + limit + ")";
          got = i->SeekLTWithLimit(t, limit);
          auto w = v.points.lower_bound(t);
          if (w != v.points.begin()) want = std::prev(w)->first;
        }
      } else if (forward) {
        op = "NextWithLimit(" + limit + ") from " + *at;
        got = i->NextWithLimit(limit);
        auto w = v.points.upper_bound(*at);
        if (w != v.points.end()) want = w->first;
      } else {
        op = "PrevWithLimit(" + limit + ") from " + *at;
        got = i->PrevWithLimit(limit);
        auto w = v.points.lower_bound(*at);
        if (w != v.points.begin()) want = std::prev(w)->first;
      }
      bool within = want && (forward ? *want < limit : *want >= limit);
      if (within) {
        ASSERT_EQ(got, IterValidityState::kValid) << op << " wants " << *want;
        ASSERT_EQ(i->Key(), *want) << op;
        ASSERT_EQ(i->Value(), v.points.at(*want)) << op;
        at = *want;
      } else {
        ASSERT_NE(got, IterValidityState::kValid) << op << " gave " << i->Key();
        if (want) {
          ASSERT_EQ(got, IterValidityState::kAtLimit) << op;
        }
        ASSERT_OK(i->Error());
        at.reset();
      }
    }
    EXPECT_OK(i->Close());
  }

  // Points and range keys within random bounds: whole walks both ways, then seeks with a few
  // steps after each.
  void CheckRangeKeys(const Reader& r, const View& v) {
    for (int round = 0; round < 3; round++) {
      std::string lo = Target(rng_), hi = Target(rng_);
      if (lo > hi) std::swap(lo, hi);
      if (round == 0) lo = "", hi = "z";
      IterOptions o;
      o.key_types = IterKeyType::kPointsAndRanges;
      o.lower_bound = lo;
      o.upper_bound = hi;
      SCOPED_TRACE("points and ranges in [" + lo + ", " + hi + ")");
      std::vector<RangePos> pos = Positions(v, lo, hi);
      auto it = r.new_iter(&o);
      ASSERT_OK(it);
      Iterator* i = it->get();
      // Whole walks, with RangeKeyChanged ("!") wherever the range key differs from the one
      // of the step before.
      for (bool forward : {true, false}) {
        std::string want, got;
        const Fragment* prev = nullptr;
        for (size_t n = 0; n < pos.size(); n++) {
          const RangePos& p = pos[forward ? n : pos.size() - 1 - n];
          const Fragment* cur = p.span ? &*p.span : nullptr;
          bool changed = (cur == nullptr) != (prev == nullptr) ||
                         (cur != nullptr && (cur->start != prev->start || cur->end != prev->end));
          want += p.Text() + (changed ? "! " : " ");
          prev = cur;
        }
        want += ".";
        for (bool ok = forward ? i->First() : i->Last(); ok; ok = forward ? i->Next() : i->Prev()) {
          got += PosText(i) + (i->RangeKeyChanged() ? "! " : " ");
        }
        got += PosText(i);
        EXPECT_EQ(got, want) << (forward ? "forward" : "backward");
      }
      // Seeks: SeekGE into a range key stops at the seek key itself.
      for (int n = 0; n < 20; n++) {
        std::string t = std::clamp(Target(rng_), lo, hi);
        bool ge = rng_() % 2 == 0;
        std::optional<RangePos> want;
        if (ge) {
          for (const RangePos& p : pos) {
            if (p.key >= t) {
              want = p;
              break;
            }
            if (p.span && p.span->start <= t && t < p.span->end) {
              bool later_point_at_t = false;
              for (const RangePos& q : pos) later_point_at_t |= q.key == t;
              if (!later_point_at_t) {
                want = RangePos{t, std::nullopt, p.span};
                break;
              }
            }
          }
        } else {
          for (const RangePos& p : pos) {
            if (p.key < t) want = p;
          }
        }
        bool ok = ge ? i->SeekGE(t) : i->SeekLT(t);
        std::string op = std::string(ge ? "SeekGE(" : "SeekLT(") + t + ")";
        (void)ok;
        ASSERT_EQ(PosText(i), want ? want->Text() : ".") << op;
        // A few steps from there, either way.
        std::optional<std::string> at;
        if (want) at = want->key;
        for (int s = 0; s < 3 && at; s++) {
          bool fwd = rng_() % 2 == 0;
          std::optional<RangePos> w;
          for (const RangePos& p : pos) {
            if (fwd && p.key > *at) {
              w = p;
              break;
            }
            if (!fwd && p.key < *at) w = p;
          }
          fwd ? i->Next() : i->Prev();
          op += fwd ? " Next" : " Prev";
          ASSERT_EQ(PosText(i), w ? w->Text() : ".") << op;
          at.reset();
          if (w) at = w->key;
        }
      }
      EXPECT_OK(i->Close());
    }
  }

  void CheckStoreLevels() { EXPECT_OK(db_->CheckLevels(nullptr)); }

  Model model_;
};

StoreModel::Shape RunSeed(uint32_t seed, int steps) {
  StoreModel m(seed);
  StoreModel::Shape most;
  for (int i = 1; i <= steps && !::testing::Test::HasFailure(); i++) {
    m.Step();
    if (i % 40 == 0 || i == steps) {
      m.CheckAll();
      StoreModel::Shape s = m.LevelShape();
      most.l0 = std::max(most.l0, s.l0);
      most.lower = std::max(most.lower, s.lower);
      most.with_range_keys = std::max(most.with_range_keys, s.with_range_keys);
    }
  }
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "seed " << seed << ":\n" << m.Log();
  return most;
}

TEST(StoreModel, MatchesTheModel) {
  int seeds_with_l0 = 0, seeds_with_lower = 0, seeds_with_tables = 0;
  int seeds_with_range_key_tables = 0;
  for (uint32_t seed = 1; seed <= 40 && !::testing::Test::HasFailure(); seed++) {
    StoreModel::Shape s = RunSeed(seed, 160);
    seeds_with_l0 += s.l0 > 0;
    seeds_with_lower += s.lower > 0;
    seeds_with_tables += s.l0 + s.lower > 0;
    seeds_with_range_key_tables += s.with_range_keys > 0;
  }
  // The reads met tables, some with range keys. Where the tables stand (L0 or below) depends
  // on how fast the background compactions run, so only their presence is required.
  EXPECT_GT(seeds_with_tables, 5);
  EXPECT_GT(seeds_with_range_key_tables, 5);
  std::printf("seeds with L0 tables %d, lower tables %d, range-key tables %d\n", seeds_with_l0,
              seeds_with_lower, seeds_with_range_key_tables);
}

// A thread reuses a closed iterator's parts for its next iterator: whatever the last one was
// left with (bounds, a prefix, a direction, range keys, a batch, a failed read, fewer
// memtables), the next one must read the store as a fresh one does.
TEST(StoreIteratorReuse, ANewIteratorSeesNothingOfTheLastOnesState) {
  auto fs = vfs::vfstest::MemFS::New();
  Options o;
  o.fs = fs;
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.disable_table_stats = true;
  o.disable_automatic_compactions = true;
  // Prefixes of one byte, as the harness's prefix seeks expect.
  o.comparer = std::shared_ptr<const base::Comparer>(tabletest::PrefixComparer(),
                                                     [](const base::Comparer*) {});
  Result<DB*> opened = Open("db", &o);
  ASSERT_OK(opened);
  DB* db = *opened;
  tabletest::AddTableToStore(db, 6, {"a.SET.3:a6", "b.SET.3:b6", "c.SET.3:c6", "d.SET.3:d6"}, {},
                             {}, 4096);
  tabletest::AddTableToStore(db, 0, {"c.SET.6:c0"}, {"b-c:{(#5,RANGEDEL)}"},
                             {"a-b:{(#7,RANGEKEYSET,1,r0)}"}, 4096);
  const WriteOptions no_sync = [] {
    WriteOptions w;
    w.sync = false;
    return w;
  }();
  ASSERT_OK(db->Set("e", "e-mem", &no_sync));
  ASSERT_OK(db->Delete("a", &no_sync));
  std::vector<IterEntry> model = {{"c", "", "c0"}, {"d", "", "d6"}, {"e", "", "e-mem"}};
  std::string ranges = "a:R[a-b)1=r0! c:P=c0! d:P=d6 e:P=e-mem";

  // How the next iterator reads: the conformance harness over the points, then every
  // position with range keys.
  auto check_fresh = [&](const std::string& after) {
    SCOPED_TRACE("after " + after);
    auto it = db->NewIter(nullptr);
    ASSERT_OK(it);
    IteratorStats stats;
    (*it)->Stats(&stats);
    EXPECT_EQ(stats.internal_stats.String(), base::InternalIteratorStats().String());
    UserIterUnderTest adapter(it->get());
    platform::testutil::IterConformanceOptions co;
    co.ops = 300;
    co.bounds = true;
    co.step_off_the_end = true;
    co.split = [](std::string_view k) { return std::min<size_t>(1, k.size()); };
    EXPECT_TRUE(platform::testutil::CheckIterator(adapter, model, co));
    EXPECT_OK((*it)->Close());
    IterOptions with_ranges;
    with_ranges.key_types = IterKeyType::kPointsAndRanges;
    auto rit = db->NewIter(&with_ranges);
    ASSERT_OK(rit);
    std::string got;
    for (bool ok = (*rit)->First(); ok; ok = (*rit)->Next()) {
      got += (got.empty() ? "" : " ") + itertest::State(rit->get());
    }
    EXPECT_OK((*rit)->Close());
    EXPECT_EQ(got, ranges);
  };

  auto scan = [](Iterator* it) {
    std::string out;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      out += std::string(it->Key()) + "=" + std::string(it->Value()) + " ";
    }
    EXPECT_OK(it->Error());
    return out;
  };
  check_fresh("nothing");
  {
    IterOptions b;
    b.lower_bound = "c";
    b.upper_bound = "d";
    auto it = db->NewIter(&b);
    ASSERT_OK(it);
    EXPECT_TRUE((*it)->Last());
    EXPECT_FALSE((*it)->Prev());
    EXPECT_OK((*it)->Close());
  }
  check_fresh("bounds and a backward walk");
  {
    auto it = db->NewIter(nullptr);
    ASSERT_OK(it);
    EXPECT_TRUE((*it)->SeekPrefixGE("d"));
    EXPECT_OK((*it)->Close());
  }
  check_fresh("a prefix seek");
  {
    IterOptions r;
    r.key_types = IterKeyType::kRangesOnly;
    auto it = db->NewIter(&r);
    ASSERT_OK(it);
    EXPECT_TRUE((*it)->SeekGE("a"));
    EXPECT_OK((*it)->Close());
  }
  check_fresh("range keys only");
  {
    Batch* batch = db->NewIndexedBatch();
    ASSERT_OK(batch->Set("b", "b-batch"));
    ASSERT_OK(batch->DeleteRange("c", "e"));
    auto it = batch->NewIter(nullptr);
    ASSERT_OK(it);
    EXPECT_EQ(scan(it->get()), "b=b-batch e=e-mem ");
    EXPECT_OK((*it)->Close());
    ASSERT_OK(batch->Close());
  }
  check_fresh("an indexed batch");
  {
    IterOptions durable;
    durable.only_read_guaranteed_durable = true;
    auto it = db->NewIter(&durable);
    ASSERT_OK(it);
    EXPECT_EQ(scan(it->get()), "a=a6 c=c0 d=d6 ");
    EXPECT_OK((*it)->Close());
  }
  check_fresh("tables only");
  {
    // A table that no read has opened yet, so that its open fails.
    tabletest::AddTableToStore(db, 5, {"cc.SET.4:cc5"}, {}, {}, 4096);
    auto open = fs->Inject({.op = vfs::vfstest::Op::kOpen, .path = "*.sst", .persistent = true});
    auto it = db->NewIter(nullptr);
    ASSERT_OK(it);
    EXPECT_FALSE((*it)->SeekGE("b"));
    EXPECT_TRUE(static_cast<bool>((*it)->Error()));
    fs->Clear(open);
    EXPECT_TRUE(static_cast<bool>((*it)->Close()));
  }
  model.insert(model.begin() + 1, {"cc", "", "cc5"});
  ranges = "a:R[a-b)1=r0! c:P=c0! cc:P=cc5 d:P=d6 e:P=e-mem";
  check_fresh("a failed read");
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace varnel
