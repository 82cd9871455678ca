// A random run of writes, deletes and re-creations by three tokens on 50 records under a clock
// that crosses windows and steps back, checked against a model of every record state: history
// pages give every before/after pair, GetAt at every write's time (and a millisecond either
// side) gives the modelled state, and so does everything still available after retention,
// whose folds join only entries that may be joined.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

constexpr int64_t kH = 1700002800000;
constexpr int kRecords = 50;
constexpr int kWrites = 1500;

using Fields = std::map<std::string, int>;
using State = std::optional<Fields>;  // nullopt: the record does not exist

struct Write {
  int64_t at;  // the time the history keeps: never before the record's previous write
  State after;
};

struct Model {
  std::vector<Write> writes;
  int64_t last = 0;
  State now;
  State Before(size_t i) const { return i == 0 ? State() : writes[i - 1].after; }
};

State StateOf(const std::optional<pb::Record>& r) {
  if (!r) return std::nullopt;
  Fields f;
  for (const auto& [k, v] : r->fields()) f[k] = v.int_value();
  return f;
}

std::string Show(const State& s) {
  if (!s) return "absent";
  std::string out = "{";
  for (const auto& [k, v] : *s) out += k + ":" + std::to_string(v) + " ";
  return out + "}";
}

// An entry of a record's history and the model writes it covers, [first, last].
struct Span {
  pb::HistoryEntry e;
  size_t first = 0, last = 0;
};

class ModelTest : public EngineFixture {
 protected:
  std::vector<pb::HistoryEntry> All(const pb::RecordRef& ref) {
    std::vector<pb::HistoryEntry> out;
    uint64_t before = 0;
    for (;;) {
      Result<HistoryPage> p = eng_->History(ref, before, 0, 7);
      EXPECT_OK(p);
      if (!p) break;
      EXPECT_LE(p->entries.size(), 7u);
      out.insert(out.end(), p->entries.begin(), p->entries.end());
      if (p->next_before == 0) break;
      before = p->next_before;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Lays the entries (oldest first) over the newest model writes they account for.
  static std::vector<Span> Spans(const std::vector<pb::HistoryEntry>& es, const Model& m) {
    std::vector<Span> out(es.size());
    size_t end = m.writes.size();
    for (size_t i = es.size(); i-- > 0;) {
      out[i].e = es[i];
      out[i].last = end - 1;
      end -= es[i].writes();
      out[i].first = end;
    }
    return out;
  }

  // GetAt at t against the model under the as-of rule: the state after the newest entry that
  // ended by t, exact for t unless t falls inside the next entry.
  void CheckAt(const pb::RecordRef& ref, const Model& m, const std::vector<Span>& spans,
               int64_t t) {
    State want = spans.empty() ? m.now : m.Before(spans.front().first);
    int64_t as_of = t;
    for (size_t i = 0; i < spans.size(); i++) {
      if (spans[i].e.last_time() <= t) {
        want = m.writes[spans[i].last].after;
      } else {
        if (spans[i].e.first_time() <= t) as_of = spans[i].e.first_time() - 1;
        break;
      }
    }
    Result<At> at = eng_->GetAt(ref, t);
    ASSERT_OK(at);
    EXPECT_EQ(Show(StateOf(at->record)), Show(want)) << ref.id() << " at " << t;
    EXPECT_EQ(at->as_of, as_of) << ref.id() << " at " << t;
  }
};

TEST_F(ModelTest, RandomWritesAgainstTheModel) {
  const Actor tokens[] = {{"t1", "one"}, {"t2", "two"}, {"t3", "three"}};
  const char* names[] = {"a", "b", "c", "d"};
  std::mt19937_64 rng(46);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::vector<Model> models(kRecords);
  int64_t now = kH;
  now_ms_ = now;

  for (int step = 0; step < kWrites; step++) {
    int roll = pick(100);
    if (roll < 3) {
      now -= pick(30000);  // the clock steps back
    } else if (roll < 5) {
      now += 20 * 60000;
    } else {
      now += pick(40000);
    }
    now_ms_ = now;
    int i = pick(kRecords);
    Model& m = models[i];
    pb::RecordRef ref = IDRef("r" + std::to_string(i));
    const Actor& who = tokens[pick(3)];
    int kind = pick(100);
    State next = m.now;
    if (kind < 10 && m.now) {
      Result<bool> d = eng_->DeleteBy(who, ref, 0, std::nullopt);
      ASSERT_OK(d);
      next = std::nullopt;
    } else {
      record::Operations ops;
      if (!next) next = Fields{};
      int n = 1 + pick(2);
      for (int k = 0; k < n; k++) {
        std::string f = names[pick(4)];
        bool dup = false;
        for (const auto& op : ops) dup = dup || op.field() == f;
        if (dup) continue;
        if (kind < 25) {
          *ops.Add() = Unset(f);
          next->erase(f);
        } else {
          int v = pick(3);
          *ops.Add() = Set(f, Int(v));
          (*next)[f] = v;
        }
      }
      ASSERT_OK(eng_->ApplyBy(who, ref, ops, 0, std::nullopt));
    }
    m.last = std::max(now, m.last);
    m.writes.push_back(Write{m.last, next});
    m.now = next;
  }

  // The default policy keeps everything written so far.
  Result<int64_t> since = eng_->HistoryAvailableSince();
  ASSERT_OK(since);
  std::vector<std::vector<pb::HistoryEntry>> before_retention(kRecords);
  for (int i = 0; i < kRecords; i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Model& m = models[i];
    pb::RecordRef ref = IDRef("r" + std::to_string(i));
    std::vector<pb::HistoryEntry> es = All(ref);
    before_retention[i] = es;
    uint64_t writes = 0;
    for (size_t k = 0; k < es.size(); k++) {
      ASSERT_EQ(es[k].entry(), k + 1);
      writes += es[k].writes();
    }
    ASSERT_EQ(writes, m.writes.size());
    std::vector<Span> spans = Spans(es, m);
    for (const Span& s : spans) {
      SCOPED_TRACE("entry " + std::to_string(s.e.entry()));
      State was = m.Before(s.first), is = m.writes[s.last].after;
      EXPECT_EQ(s.e.first_time(), m.writes[s.first].at);
      EXPECT_EQ(s.e.last_time(), m.writes[s.last].at);
      EXPECT_EQ(s.e.created(), !was.has_value());
      EXPECT_EQ(s.e.deleted(), !is.has_value());
      if (s.e.deleted()) {
        EXPECT_TRUE(s.e.exact());
      }
      std::set<std::string> listed;
      for (const pb::FieldChange& c : s.e.changes()) {
        listed.insert(c.field());
        bool had = was && was->contains(c.field()), has = is && is->contains(c.field());
        ASSERT_EQ(c.has_before(), had) << c.field();
        ASSERT_EQ(c.has_after(), has) << c.field();
        if (had) {
          EXPECT_EQ(c.before().int_value(), was->at(c.field()));
        }
        if (has) {
          EXPECT_EQ(c.after().int_value(), is->at(c.field()));
        }
      }
      for (const char* f : names) {
        std::optional<int> a, b;
        if (was && was->contains(f)) a = was->at(f);
        if (is && is->contains(f)) b = is->at(f);
        if (a != b) {
          EXPECT_TRUE(listed.contains(f)) << f << " changed but is not listed";
        }
      }
    }
    for (const Write& w : m.writes) {
      for (int64_t t : {w.at - 1, w.at, w.at + 1}) {
        if (t >= *since) CheckAt(ref, m, spans, t);
      }
    }
  }

  HistoryPolicy policy;
  policy.retention = std::chrono::hours(2);
  policy.downsampled = std::chrono::hours(6);
  opts_.history = policy;
  RestartEngine();
  now += 10 * 60000;
  now_ms_ = now;
  CompactCounts c = eng_->CompactHistory(platform::sync::Context::Background());
  ASSERT_OK(c.err);
  EXPECT_GT(c.merged, 0);
  EXPECT_GT(c.removed, 0);
  Result<int64_t> avail = eng_->HistoryAvailableSince();
  ASSERT_OK(avail);
  for (int i = 0; i < kRecords; i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Model& m = models[i];
    pb::RecordRef ref = IDRef("r" + std::to_string(i));
    std::vector<pb::HistoryEntry> es = All(ref);
    const std::vector<pb::HistoryEntry>& pre = before_retention[i];
    // Each entry left is a kept entry, alone or with the following ones of its hour folded in.
    for (size_t k = 0; k < es.size(); k++) {
      uint64_t n = es[k].entry();
      uint64_t end = k + 1 < es.size() ? es[k + 1].entry() : pre.size() + 1;
      const pb::HistoryEntry& lead = pre[n - 1];
      uint32_t writes = 0;
      for (uint64_t j = n; j < end; j++) {
        const pb::HistoryEntry& e = pre[j - 1];
        writes += e.writes();
        EXPECT_EQ(e.first_time() - e.first_time() % 3600000,
                  lead.first_time() - lead.first_time() % 3600000);
        if (j == n) continue;
        const pb::HistoryEntry& prev = pre[j - 2];
        EXPECT_TRUE(!prev.exact() && !e.exact() && !prev.deleted() && !e.created() &&
                    prev.version_after() == e.version_before() && prev.actor_id() == e.actor_id())
            << "entry " << j << " folded into " << n << " where it may not be";
      }
      EXPECT_EQ(es[k].writes(), writes);
      EXPECT_EQ(es[k].last_time(), pre[end - 2].last_time());
      if (end - n > 1) {
        EXPECT_TRUE(es[k].downsampled());
      }
    }
    std::vector<Span> spans = Spans(es, m);
    for (const Write& w : m.writes) {
      for (int64_t t : {w.at - 1, w.at, w.at + 1}) {
        if (t >= *avail) CheckAt(ref, m, spans, t);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::engine
