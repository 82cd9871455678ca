// The commit of a bulk import. The partitions are merged into sorted tables at once, hour marks
// and index entries into side tables, and the change-log entry into a table of its own, all
// ingested in one step: the records and the entry that announces them become visible together,
// or (a failed commit, a crash) neither does.
#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/engine/bulk_imports.h"
#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/vfs/vfs.h"

namespace korvane::engine {

namespace errors = platform::errors;
namespace logging = platform::logging;
using dberr::Kind;
using platform::Unexpected;
using platform::sync::MutexLock;

Error ErrImportCommitting();

namespace {

using Clock = platform::sync::Clock;

// Pairs kept aside in one buffer until they are sorted and merged into a side table: the hour
// marks, which are not in record-key order, and for a global collection its history entries
// and large fields, whose keys sort by the id's length first.
class SideList {
 public:
  void Add(std::string_view k, std::string_view v) {
    at_.push_back(
        Span{buf_.size(), static_cast<uint32_t>(k.size()), static_cast<uint32_t>(v.size())});
    buf_.append(k);
    buf_.append(v);
  }
  // Hour marks mostly arrive sorted already: one hour, records in key order.
  void Sort() {
    auto less = [this](const Span& a, const Span& b) { return KeyOf(a) < KeyOf(b); };
    if (!std::is_sorted(at_.begin(), at_.end(), less)) std::sort(at_.begin(), at_.end(), less);
  }
  size_t size() const { return at_.size(); }
  std::string_view Key(size_t i) const { return KeyOf(at_[i]); }
  std::string_view Value(size_t i) const {
    return std::string_view(buf_).substr(at_[i].at + at_[i].klen, at_[i].vlen);
  }

 private:
  struct Span {
    size_t at;
    uint32_t klen, vlen;
  };
  std::string_view KeyOf(const Span& s) const {
    return std::string_view(buf_).substr(s.at, s.klen);
  }

  std::string buf_;
  std::vector<Span> at_;
};

// The side tables, in the order they are ingested.
enum Side { kSideRecords, kSideHistory, kSideFields, kHours, kSides };
constexpr const char* kSideNames[kSides] = {"records", "history", "fields", "hours"};

struct PartResult {
  std::vector<std::string> tables;  // 0x02, 0x09, 0x0c, those that exist
  std::array<SideList, kSides> side;
  std::vector<std::vector<index::Entry>> entries;  // per index of the session, sorted
  uint64_t keys = 0;
  std::chrono::milliseconds took{0};
  Error err;
};

std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// The commit's log line, written on every way out once the commit has begun.
class CommitLog {
 public:
  CommitLog(const std::shared_ptr<logging::Logger>& log, int64_t records)
      : log_(log), last_(Clock::now()) {
    if (log_) attrs_.push_back(logging::Int("records", records));
  }
  ~CommitLog() {
    if (log_) log_->Log(logging::Level::kInfo, "bulk import commit", attrs_);
  }
  void Stage(std::string_view name) {
    Clock::time_point now = Clock::now();
    if (log_) attrs_.push_back(logging::Dur(name, Ms(now - last_)));
    last_ = now;
  }
  void Add(logging::Attr a) {
    if (log_) attrs_.push_back(std::move(a));
  }
  bool on() const { return log_ != nullptr; }

 private:
  std::shared_ptr<logging::Logger> log_;
  Clock::time_point last_;
  std::vector<logging::Attr> attrs_;
};

// Writes keys 0 to n-1, ascending, as tables path-0, path-1, ... of kChunkKeys keys or more,
// one task each; at(i, buf) gives key and value i, which may point into buf.
constexpr size_t kChunkKeys = size_t{1} << 17;
constexpr size_t kMaxChunks = 8;
using KeyAt =
    std::function<std::pair<std::string_view, std::string_view>(size_t i, std::string& buf)>;
Result<std::vector<std::string>> WriteChunks(storage::DB& db, const std::string& path, size_t n,
                                             const KeyAt& at) {
  if (n == 0) return std::vector<std::string>();
  size_t chunks = std::clamp<size_t>(n / kChunkKeys, 1, kMaxChunks);
  std::vector<Result<std::string>> out(chunks);
  auto write = [&](size_t c) -> Result<std::string> {
    std::string name = errors::Format("%s-%zu", path.c_str(), c);
    Result<storage::TableWriter> w = db.NewTableWriter(name);
    if (!w) return Unexpected(w.error());
    std::string buf;
    for (size_t i = n * c / chunks, end = n * (c + 1) / chunks; i < end; i++) {
      auto [k, v] = at(i, buf);
      if (Error err = w->Set(k, v); err) {
        (void)w->Close();
        return Unexpected(err);
      }
    }
    if (Error err = w->Close(); err) return Unexpected(err);
    return name;
  };
  {
    std::vector<std::jthread> tasks;
    for (size_t c = 1; c < chunks; c++) tasks.emplace_back([&, c] { out[c] = write(c); });
    out[0] = write(0);
  }
  std::vector<std::string> paths;
  for (Result<std::string>& r : out) {
    if (!r) return Unexpected(r.error());
    paths.push_back(std::move(*r));
  }
  return paths;
}

// Writes the merge of sorted lists (earlier lists first on equal keys, repeated keys once) as
// tables at path-<i>; none when there is no key.
Result<std::vector<std::string>> WriteMerged(storage::DB& db, const std::string& path,
                                             std::span<const SideList* const> lists) {
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (list, position)
  size_t total = 0;
  for (const SideList* l : lists) total += l->size();
  order.reserve(total);
  std::vector<size_t> pos(lists.size(), 0);
  // A min-heap of list numbers by their current key, then by list.
  auto after = [&](uint32_t a, uint32_t b) {
    int c = lists[a]->Key(pos[a]).compare(lists[b]->Key(pos[b]));
    return c > 0 || (c == 0 && a > b);
  };
  std::vector<uint32_t> heap;
  for (uint32_t i = 0; i < lists.size(); i++) {
    if (lists[i]->size() > 0) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    uint32_t best = heap.back();
    size_t at = pos[best]++;
    if (pos[best] < lists[best]->size()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
    if (!order.empty() &&
        lists[order.back().first]->Key(order.back().second) == lists[best]->Key(at)) {
      continue;
    }
    order.emplace_back(best, static_cast<uint32_t>(at));
  }
  return WriteChunks(db, path, order.size(), [&](size_t i, std::string&) {
    const SideList& l = *lists[order[i].first];
    return std::pair(l.Key(order[i].second), l.Value(order[i].second));
  });
}

// The length of the run record at the front of a memory run; 0 when it does not parse.
size_t FrontLen(std::string_view m) {
  if (m.size() < kRunHeader) return 0;
  auto u = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(m[i])); };
  size_t n = kRunHeader + ((u(0) << 8) | u(1)) + ((u(2) << 24) | (u(3) << 16) | (u(4) << 8) | u(5));
  return n <= m.size() ? n : 0;
}
std::string_view FrontKey(std::string_view m) {
  return m.substr(kRunHeader, (static_cast<size_t>(static_cast<uint8_t>(m[0])) << 8) |
                                  static_cast<uint8_t>(m[1]));
}

// The least a key range of a partition held in memory gets its own task and tables for: below
// it, opening and closing its tables costs more than it saves.
constexpr size_t kMinRange = size_t{4} << 20;

// A key range of one partition, merged by one task: views of the partition's memory runs, or
// (runs set) the partition's runs whole, which hold files.
struct Range {
  int part = 0;
  int sub = 0;
  std::vector<std::string_view> views;
  RunList* runs = nullptr;
  bool small = false;         // every pair to the side lists
  bool stream_hours = false;  // history marks to a table per hour rather than the side list
};

// Cuts the memory runs of a partition into up to k ranges of about as many records each, at
// keys sampled from the runs; false when a run does not parse (its reader will say so).
bool SplitRuns(const RunList& runs, size_t k, int part, std::vector<Range>& out) {
  constexpr size_t kEvery = 32;
  std::vector<std::string_view> samples;
  size_t seen = 0;
  for (const ImportRun& r : runs) {
    for (std::string_view m = r.mem; !m.empty(); seen++) {
      size_t n = FrontLen(m);
      if (n == 0) return false;
      if (seen % kEvery == 0) samples.push_back(FrontKey(m));
      m.remove_prefix(n);
    }
  }
  std::sort(samples.begin(), samples.end());
  std::vector<std::string_view> cuts;  // each range begins at its cut, the first at the start
  for (size_t j = 1; j < k; j++) {
    std::string_view c = samples[j * samples.size() / k];
    if (cuts.empty() ? c != samples.front() : c != cuts.back()) cuts.push_back(c);
  }
  size_t first = out.size();
  for (size_t j = 0; j <= cuts.size(); j++) {
    out.push_back(Range{part, static_cast<int>(j), {}, nullptr});
  }
  for (const ImportRun& r : runs) {
    std::string_view m = r.mem;
    size_t at = 0;
    for (size_t j = 0; j <= cuts.size(); j++) {
      size_t from = at;
      if (j < cuts.size()) {
        while (at < m.size() && FrontKey(m.substr(at)) < cuts[j]) at += FrontLen(m.substr(at));
      } else {
        at = m.size();
      }
      if (at > from) out[first + j].views.push_back(m.substr(from, at - from));
    }
  }
  return true;
}

// One key range of a partition: its merged runs into tables t<p>-02-<r>, t<p>-09-<r> and
// t<p>-0c-<r> (a small import's pairs all go to the side lists), and the pairs and index entries
// gathered for the side tables and the leaderboards. The record cache
// forgets each key on the way: nothing can put it back before the ingestion, since the session
// refuses every write to the collection and loads do not fill the cache.
PartResult ImportRange(storage::DB& db, lease::Manager* leases, RecordCache* cache,
                       const ImportSession& s, Range& range) {
  PartResult res;
  res.entries.resize(s.ixs.size());
  Clock::time_point start = Clock::now();
  varnel::vfs::FS& fs = *db.FS();
  auto fail = [&](Error err) {
    res.err = std::move(err);
    res.took = Ms(Clock::now() - start);
    return std::move(res);
  };
  const int part = range.part;
  Result<std::unique_ptr<MergedRuns>> cur;
  if (range.runs != nullptr) {
    Result<RunList> fewer = FewerRuns(fs, s.dir, part, std::move(*range.runs));
    if (!fewer) return fail(fewer.error());
    *range.runs = std::move(*fewer);
    cur = MergedRuns::Open(fs, *range.runs);
  } else {
    cur = MergedRuns::Open(range.views);
  }
  if (!cur) return fail(cur.error());
  static constexpr char kTableKinds[] = {keys::kRecords, keys::kHistory, keys::kFields};
  std::array<std::optional<storage::TableWriter>, 3> tables;
  // Within one hour the marks follow record-key order, so each hour's marks of the range are
  // one sorted table, apart from every other range's and hour's.
  std::vector<std::pair<std::string_view, storage::TableWriter>> hour_tables;
  auto close_all = [&] {
    for (auto& t : tables) {
      if (t) (void)t->Close();
    }
    for (auto& [h, t] : hour_tables) (void)t.Close();
  };
  // A player's keys all have suffixes of 16 bytes, so its history and large-field keys follow
  // record-key order; a global collection's ids differ in length.
  const bool player = s.col->IsPlayer();
  const bool direct = player && !range.small;
  std::vector<WorkEntry> entries;
  std::vector<WorkPair> pairs;
  std::deque<std::string> hour_keys;  // stable, for the views in hour_tables
  for (;;) {
    std::string_view key, data;
    Result<bool> ok = (*cur)->Next(&key, &data);
    if (!ok) {
      close_all();
      return fail(ok.error());
    }
    if (!*ok) break;
    if (player && leases != nullptr && key.size() >= keys::kRecordPrefixLen + 16) {
      lease::Owned o = leases->Owner(lease::Player::From(key.substr(keys::kRecordPrefixLen, 16)));
      if (o.IsOwned) {
        close_all();
        return fail(dberr::New(Kind::FailedPrecondition, "PLAYER_ONLINE",
                               "player %s is online on %s; import while players are offline",
                               platform::text::Hex(key.substr(keys::kRecordPrefixLen, 16)).c_str(),
                               o.HolderName.c_str()));
      }
    }
    if (Error err = DecodeWorkRecord(data, s.ixs.size(), entries, pairs); err) {
      close_all();
      return fail(err);
    }
    for (const WorkPair& p : pairs) {
      int t = -1;
      switch (p.key[0]) {
        case keys::kIndex:
          // Written from the entries of the header, which carry the same keys.
          continue;
        case keys::kHistoryHours: {
          if (!range.stream_hours || range.small || p.key.size() < 10) {
            res.side[kHours].Add(p.key, p.value);
            continue;
          }
          std::string_view hour = p.key.substr(2, 8);
          storage::TableWriter* w = nullptr;
          for (auto& [h, t] : hour_tables) {
            if (h == hour) w = &t;
          }
          if (w == nullptr) {
            if (hour_tables.size() >= kStreamHours) {
              close_all();
              return fail(
                  errors::New("engine: an import's history marks span more hours "
                              "than it noted"));
            }
            std::string path = fs.PathJoin(
                {s.dir, errors::Format("t%d-0a-%02d-%zu", part, range.sub, hour_tables.size())});
            Result<storage::TableWriter> tw = db.NewTableWriter(path);
            if (!tw) {
              close_all();
              return fail(tw.error());
            }
            hour_keys.emplace_back(hour);
            hour_tables.emplace_back(hour_keys.back(), std::move(*tw));
            w = &hour_tables.back().second;
          }
          if (Error err = w->Set(p.key, p.value); err) {
            close_all();
            return fail(err);
          }
          continue;
        }
        case keys::kRecords:
          if (range.small) {
            res.side[kSideRecords].Add(p.key, p.value);
            continue;
          }
          t = 0;
          break;
        case keys::kHistory:
          if (!direct) {
            res.side[kSideHistory].Add(p.key, p.value);
            continue;
          }
          t = 1;
          break;
        case keys::kFields:
          if (!direct) {
            res.side[kSideFields].Add(p.key, p.value);
            continue;
          }
          t = 2;
          break;
        default:
          break;
      }
      if (t < 0) {
        close_all();
        return fail(ErrDamagedWorkFile());
      }
      if (!tables[t]) {
        std::string path =
            fs.PathJoin({s.dir, errors::Format("t%d-%02x-%02d", part,
                                               static_cast<unsigned>(kTableKinds[t]), range.sub)});
        Result<storage::TableWriter> w = db.NewTableWriter(path);
        if (!w) {
          close_all();
          return fail(w.error());
        }
        tables[t].emplace(std::move(*w));
      }
      if (Error err = tables[t]->Set(p.key, p.value); err) {
        close_all();
        return fail(err);
      }
    }
    for (const WorkEntry& e : entries) {
      res.entries[e.index].push_back(index::Entry{e.value, std::string(e.key)});
    }
    if (cache != nullptr) cache->Evict(key);
    res.keys++;
  }
  (*cur)->Close();
  for (auto& t : tables) {
    if (!t) continue;
    Error err = t->Close();
    if (err) {
      close_all();
      return fail(err);
    }
    res.tables.push_back(t->Path());
    t.reset();
  }
  while (!hour_tables.empty()) {
    storage::TableWriter t = std::move(hour_tables.back().second);
    hour_tables.pop_back();
    if (Error err = t.Close(); err) {
      close_all();
      return fail(err);
    }
    res.tables.push_back(t.Path());
  }
  for (SideList& l : res.side) l.Sort();
  for (std::vector<index::Entry>& e : res.entries) {
    std::sort(e.begin(), e.end(),
              [](const index::Entry& a, const index::Entry& b) { return index::Less(a, b); });
  }
  res.took = Ms(Clock::now() - start);
  return res;
}

// One index of the session: the partitions' sorted entries merged, written as the index's
// table of store entries at path (none without entries), and prepared for its leaderboard.
struct IndexOut {
  std::vector<std::string> tables;
  Result<index::Sorted> sorted;
};
IndexOut ImportIndex(storage::DB& db, const index::Index& ix, const std::string& path,
                     std::span<std::vector<index::Entry>* const> parts) {
  IndexOut out;
  std::vector<index::Entry> all;
  size_t n = 0;
  for (auto* p : parts) n += p->size();
  all.reserve(n);
  std::vector<size_t> pos(parts.size(), 0);
  auto after = [&](size_t a, size_t b) {
    return index::Less((*parts[b])[pos[b]], (*parts[a])[pos[a]]);
  };
  std::vector<size_t> heap;
  for (size_t p = 0; p < parts.size(); p++) {
    if (!parts[p]->empty()) heap.push_back(p);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    size_t best = heap.back();
    all.push_back(std::move((*parts[best])[pos[best]++]));
    if (pos[best] < parts[best]->size()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  for (auto* p : parts) std::vector<index::Entry>().swap(*p);
  const std::string& prefix = ix.Prefix();
  Result<std::vector<std::string>> tables =
      WriteChunks(db, path, all.size(), [&](size_t i, std::string& k) {
        k.assign(prefix);
        keys::PutUint64(k, all[i].value);
        k.append(all[i].key);
        return std::pair(std::string_view(k), std::string_view());
      });
  if (!tables) {
    out.sorted = Unexpected(tables.error());
    return out;
  }
  out.tables = std::move(*tables);
  out.sorted = index::Manager::PrepareSorted(std::move(all));
  return out;
}

}  // namespace

Result<uint64_t> BulkImports::Commit(std::string_view id, const Actor& actor) {
  Engine::Impl& m = *d_.engine;
  Result<SessionPtr> sr = Session(id, actor);
  if (!sr) return Unexpected(sr.error());
  SessionPtr s = *sr;
  std::array<RunList, kImportParts> runs;
  int64_t accepted;
  bool stream_hours;
  {
    MutexLock l(s->mu);
    if (s->finishing) return Unexpected(ErrImportCommitting());
    s->finishing = true;
    s->calls_done.Wait(s->mu, [&] { return s->appending == 0; });
    runs = std::move(s->runs);
    accepted = s->accepted;
    stream_hours = !s->many_hours;
  }
  // Succeeded or failed, the commit ends the session and removes its work files.
  platform::Defer end([this, s] { End(s); });
  if (accepted == 0) return 0;

  storage::DB& db = *d_.db;
  CommitLog log(d_.log, accepted);
  // Partitions held in memory are cut into key ranges in proportion to their records, so that
  // every worker has a range; a partition with run files is merged whole.
  std::vector<Range> ranges;
  {
    std::array<size_t, kImportParts> bytes{};
    size_t total = 0;
    bool files = false;
    for (int p = 0; p < kImportParts; p++) {
      for (const ImportRun& r : runs[p]) {
        bytes[p] += r.IsFile() ? 0 : r.mem.size();
        files = files || r.IsFile();
      }
      total += bytes[p];
    }
    const bool small = !files && total <= small_import;
    const size_t slots = workers_.size() + 1;
    for (int p = 0; p < kImportParts; p++) {
      if (runs[p].empty()) continue;
      // A range is worth its own tables and task from twice a small import's size: below that,
      // writing and closing its tables costs more than merging it on another range's task.
      size_t k = small || total == 0
                     ? 1
                     : std::max<size_t>(1, std::min((bytes[p] * slots + total / 2) / total,
                                                    bytes[p] / (kMinRange + 1)));
      bool part_files = std::any_of(runs[p].begin(), runs[p].end(),
                                    [](const ImportRun& r) { return r.IsFile(); });
      if (part_files || k == 1 || !SplitRuns(runs[p], k, p, ranges)) {
        ranges.push_back(Range{p, 0, {}, &runs[p], small});
      }
    }
  }
  for (Range& r : ranges) r.stream_hours = stream_hours;
  std::vector<PartResult> parts(ranges.size());
  workers_.Run(ranges.size(),
               [&](size_t i) { parts[i] = ImportRange(db, d_.leases, d_.cache, *s, ranges[i]); });
  log.Stage("ranges");
  if (log.on()) {
    std::string each = "[";
    for (size_t i = 0; i < parts.size(); i++) {
      if (i > 0) each += " ";
      each += platform::text::FormatDuration(
          std::chrono::duration_cast<std::chrono::nanoseconds>(parts[i].took).count());
    }
    log.Add(logging::Str("each_range", each + "]"));
  }
  std::vector<std::string> tables;
  uint64_t written = 0;
  for (PartResult& r : parts) {
    if (r.err) return Unexpected(r.err);
  }
  for (PartResult& r : parts) {
    tables.insert(tables.end(), r.tables.begin(), r.tables.end());
    written += r.keys;
  }

  // Every side table and every index's table at once; an index's entries are contiguous in
  // the store and apart from any other's.
  varnel::vfs::FS& fs = *db.FS();
  std::array<Result<std::vector<std::string>>, kSides> side;
  std::vector<IndexOut> ixs(s->ixs.size());
  {
    std::vector<std::jthread> tasks;
    for (int k = 0; k < kSides; k++) {
      tasks.emplace_back([&, k] {
        std::vector<const SideList*> lists;
        for (PartResult& r : parts) lists.push_back(&r.side[k]);
        side[k] = WriteMerged(db, fs.PathJoin({s->dir, kSideNames[k]}), lists);
      });
    }
    for (size_t i = 0; i < ixs.size(); i++) {
      tasks.emplace_back([&, i] {
        std::vector<std::vector<index::Entry>*> lists;
        for (PartResult& r : parts) lists.push_back(&r.entries[i]);
        ixs[i] = ImportIndex(db, *s->ixs[i], fs.PathJoin({s->dir, errors::Format("index%zu", i)}),
                             lists);
      });
    }
  }
  log.Stage("side_tables");
  for (const Result<std::vector<std::string>>& t : side) {
    if (!t) return Unexpected(t.error());
    tables.insert(tables.end(), t->begin(), t->end());
  }
  for (const IndexOut& x : ixs) {
    if (!x.sorted) return Unexpected(x.sorted.error());
    tables.insert(tables.end(), x.tables.begin(), x.tables.end());
  }

  // The entry rides in the ingestion itself. Its number is reserved only now, so that later
  // writes' entries wait for it no longer than the ingestion takes.
  storage::Batch b = db.NewBatch();
  Result<Engine::Impl::Reservation> res = m.LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    spb::StoredChange c;
    c.set_namespace_(s->col->Namespace);
    c.set_collection(s->col->Name);
    c.set_time_ms(Now());
    c.set_imported(static_cast<uint32_t>(std::min<uint64_t>(written, kImportedCap)));
    Result<std::string> v = storage::EncodeChange(c);
    if (!v) return v.error();
    out = std::move(*v);
    return Error();
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  Engine::Impl::SettleOnReturn settle{&m, *res};
  std::vector<storage::KV> feed;
  Error err = b.Sets([&](std::string_view k, std::string_view v) {
    feed.push_back(storage::KV{std::string(k), std::string(v)});
    return Error();
  });
  b.Discard();
  if (err) return Unexpected(err);
  Result<std::vector<std::string>> feed_table =
      WriteChunks(db, fs.PathJoin({s->dir, "feed"}), feed.size(), [&](size_t i, std::string&) {
        return std::pair(std::string_view(feed[i].key), std::string_view(feed[i].value));
      });
  if (!feed_table) return Unexpected(feed_table.error());
  tables.insert(tables.end(), feed_table->begin(), feed_table->end());
  log.Stage("feed");

  if (Error err = db.Ingest(tables); err) return Unexpected(err);
  log.Stage("ingest");

  {
    // Each index's own lock; installing one also frees its prepared entries, so they go at once.
    std::vector<std::jthread> tasks;
    for (size_t i = 1; i < ixs.size(); i++) {
      tasks.emplace_back([&, i] { s->ixs[i]->AddSorted(std::move(*ixs[i].sorted)); });
    }
    if (!ixs.empty()) s->ixs[0]->AddSorted(std::move(*ixs[0].sorted));
  }
  log.Stage("leaderboards");
  return written;
}

}  // namespace korvane::engine
