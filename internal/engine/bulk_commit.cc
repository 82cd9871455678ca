// The commit of a bulk import. A player collection's partitions are merged into sorted tables
// at once, hour marks and index entries into two side tables, and the change-log entry into a
// table of its own, all ingested in one step: the records and the entry that announces them
// become visible together, or (a failed commit, a crash) neither does. A global collection goes
// through the ordinary multi-write path in groups of 5000.
#include <algorithm>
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

struct IndexAdd {
  int index = 0;
  uint64_t value = 0;
  std::string key;
};

struct PartResult {
  std::vector<std::string> tables;  // 0x02, 0x09, 0x0c, those that exist
  std::vector<storage::KV> hours;
  std::vector<storage::KV> index;
  std::vector<IndexAdd> changes;
  std::vector<std::string> keys;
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

bool ByKey(const storage::KV& a, const storage::KV& b) { return a.key < b.key; }

// Writes the merge of sorted lists (earlier lists first on equal keys, repeated keys once) as
// one table at path; an empty path when there is no key.
Result<std::string> WriteTable(storage::DB& db, const std::string& path,
                               std::span<const std::vector<storage::KV>*> lists) {
  std::vector<size_t> pos(lists.size(), 0);
  std::optional<storage::TableWriter> w;
  std::string last;
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < lists.size(); i++) {
      if (pos[i] == lists[i]->size()) continue;
      if (best < 0 || (*lists[i])[pos[i]].key < (*lists[best])[pos[best]].key) {
        best = static_cast<int>(i);
      }
    }
    if (best < 0) break;
    const storage::KV& kv = (*lists[best])[pos[best]++];
    if (w && kv.key == last) continue;
    if (!w) {
      Result<storage::TableWriter> tw = db.NewTableWriter(path);
      if (!tw) return Unexpected(tw.error());
      w.emplace(std::move(*tw));
    }
    if (Error err = w->Set(kv.key, kv.value); err) {
      (void)w->Close();
      return Unexpected(err);
    }
    last = kv.key;
  }
  if (!w) return std::string();
  if (Error err = w->Close(); err) return Unexpected(err);
  return path;
}

// One partition of a player import: its merged runs into tables t<p>-02, t<p>-09 and t<p>-0c,
// and the hour marks, index entries and index additions gathered for the side tables.
PartResult ImportPart(storage::DB& db, lease::Manager* leases, const ImportSession& s, int part,
                      RunList runs) {
  PartResult res;
  Clock::time_point start = Clock::now();
  varnel::vfs::FS& fs = *db.FS();
  auto fail = [&](Error err) {
    res.err = std::move(err);
    res.took = Ms(Clock::now() - start);
    return std::move(res);
  };
  Result<RunList> fewer = FewerRuns(fs, s.dir, part, std::move(runs));
  if (!fewer) return fail(fewer.error());
  Result<std::unique_ptr<MergedRuns>> cur = MergedRuns::Open(fs, *fewer);
  if (!cur) return fail(cur.error());
  static constexpr char kTableKinds[] = {keys::kRecords, keys::kHistory, keys::kFields};
  std::array<std::optional<storage::TableWriter>, 3> tables;
  auto close_all = [&] {
    for (auto& t : tables) {
      if (t) (void)t->Close();
    }
  };
  std::vector<WorkEntry> entries;
  std::vector<WorkPair> pairs;
  for (;;) {
    std::string_view key, data;
    Result<bool> ok = (*cur)->Next(&key, &data);
    if (!ok) {
      close_all();
      return fail(ok.error());
    }
    if (!*ok) break;
    if (leases != nullptr && key.size() >= keys::kRecordPrefixLen + 16) {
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
      switch (p.key[0]) {
        case keys::kIndex:
          res.index.push_back(storage::KV{std::string(p.key), std::string(p.value)});
          continue;
        case keys::kHistoryHours:
          res.hours.push_back(storage::KV{std::string(p.key), std::string(p.value)});
          continue;
        default:
          break;
      }
      int t = -1;
      for (int i = 0; i < 3; i++) {
        if (p.key[0] == kTableKinds[i]) t = i;
      }
      if (t < 0) {
        close_all();
        return fail(ErrDamagedWorkFile());
      }
      if (!tables[t]) {
        std::string path = fs.PathJoin(
            {s.dir, errors::Format("t%d-%02x", part, static_cast<unsigned>(kTableKinds[t]))});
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
      res.changes.push_back(IndexAdd{e.index, e.value, std::string(e.key)});
    }
    res.keys.emplace_back(key);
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
  std::sort(res.hours.begin(), res.hours.end(), ByKey);
  std::sort(res.index.begin(), res.index.end(), ByKey);
  std::sort(res.changes.begin(), res.changes.end(), [](const IndexAdd& a, const IndexAdd& b) {
    if (a.index != b.index) return a.index < b.index;
    return index::Less(a.value, a.key, b.value, b.key);
  });
  res.took = Ms(Clock::now() - start);
  return res;
}

// One prepared entry set per index of the session, from the partitions' sorted additions.
std::vector<Result<index::Sorted>> PrepareIndexEntries(
    size_t indexes, const std::array<std::vector<IndexAdd>, kImportParts>& changes) {
  std::vector<Result<index::Sorted>> out;
  std::array<size_t, kImportParts> pos{};
  for (size_t i = 0; i < indexes; i++) {
    std::vector<index::Entry> entries;
    for (;;) {
      int best = -1;
      for (int p = 0; p < kImportParts; p++) {
        if (pos[p] == changes[p].size() || changes[p][pos[p]].index != static_cast<int>(i)) {
          continue;
        }
        const IndexAdd& c = changes[p][pos[p]];
        if (best < 0 || index::Less(c.value, c.key, changes[best][pos[best]].value,
                                    changes[best][pos[best]].key)) {
          best = p;
        }
      }
      if (best < 0) break;
      const IndexAdd& c = changes[best][pos[best]++];
      entries.push_back(index::Entry{c.value, c.key});
    }
    out.push_back(index::Manager::PrepareSorted(std::move(entries)));
  }
  return out;
}

}  // namespace

Result<uint64_t> BulkImports::CommitSlowly(const SessionPtr& s,
                                           std::array<RunList, kImportParts> runs) {
  varnel::vfs::FS& fs = *d_.db->FS();
  uint64_t count = 0;
  std::vector<ApplyWrite> group;
  auto flush = [&]() -> Error {
    if (group.empty()) return Error();
    Result<std::vector<ApplyOutcome>> r =
        d_.engine->ApplyManyAs(s->actor, group, true, s.get());
    group.clear();
    if (!r) return r.error();
    for (const ApplyOutcome& o : *r) count += o.err ? 0 : 1;
    return Error();
  };
  for (int p = 0; p < kImportParts; p++) {
    Result<RunList> fewer = FewerRuns(fs, s->dir, p, std::move(runs[p]));
    if (!fewer) return Unexpected(fewer.error());
    Result<std::unique_ptr<MergedRuns>> cur = MergedRuns::Open(fs, *fewer);
    if (!cur) return Unexpected(cur.error());
    for (;;) {
      std::string_view key, data;
      Result<bool> ok = (*cur)->Next(&key, &data);
      if (!ok) return Unexpected(ok.error());
      if (!*ok) break;
      pb::ApplyRequest req;
      if (!req.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        return Unexpected(ErrDamagedWorkFile());
      }
      Result<std::string_view> suffix = keys::RecordKeyFrom(key);
      if (!suffix) return Unexpected(suffix.error());
      ApplyWrite w;
      w.ref = RefFor(*s->col, *suffix);
      w.ops = std::move(*req.mutable_operations());
      group.push_back(std::move(w));
      if (group.size() == kMaxImport) {
        if (Error err = flush(); err) return Unexpected(err);
      }
    }
    if (Error err = flush(); err) return Unexpected(err);
  }
  return count;
}

Result<uint64_t> BulkImports::Commit(std::string_view id, const Actor& actor) {
  Engine::Impl& m = *d_.engine;
  Result<SessionPtr> sr = Session(id, actor);
  if (!sr) return Unexpected(sr.error());
  SessionPtr s = *sr;
  std::array<RunList, kImportParts> runs;
  int64_t accepted;
  {
    MutexLock l(s->mu);
    if (s->finishing) return Unexpected(ErrImportCommitting());
    s->finishing = true;
    s->calls_done.Wait(s->mu, [&] { return s->appending == 0; });
    runs = std::move(s->runs);
    accepted = s->accepted;
  }
  // Succeeded or failed, the commit ends the session and removes its work files.
  platform::Defer end([this, s] { End(s); });
  if (accepted == 0) return 0;
  if (!s->col->IsPlayer()) return CommitSlowly(s, std::move(runs));

  storage::DB& db = *d_.db;
  CommitLog log(d_.log, accepted);
  std::array<PartResult, kImportParts> parts;
  {
    std::vector<std::jthread> tasks;
    for (int p = 0; p < kImportParts; p++) {
      tasks.emplace_back([&, p] { parts[p] = ImportPart(db, d_.leases, *s, p, std::move(runs[p])); });
    }
  }
  log.Stage("ranges");
  if (log.on()) {
    std::string each = "[";
    for (int p = 0; p < kImportParts; p++) {
      if (p > 0) each += " ";
      each += platform::text::FormatDuration(
          std::chrono::duration_cast<std::chrono::nanoseconds>(parts[p].took).count());
    }
    log.Add(logging::Str("each_range", each + "]"));
  }
  std::vector<std::string> tables;
  uint64_t written = 0;
  for (PartResult& r : parts) {
    if (r.err) return Unexpected(r.err);
  }
  std::array<std::vector<IndexAdd>, kImportParts> changes;
  for (int p = 0; p < kImportParts; p++) {
    tables.insert(tables.end(), parts[p].tables.begin(), parts[p].tables.end());
    written += parts[p].keys.size();
    changes[p] = std::move(parts[p].changes);
  }
  std::vector<Result<index::Sorted>> prepared;
  std::jthread preparing([&] { prepared = PrepareIndexEntries(s->ixs.size(), changes); });

  varnel::vfs::FS& fs = *db.FS();
  Result<std::string> hours, index_table;
  {
    std::array<const std::vector<storage::KV>*, kImportParts> h, x;
    for (int p = 0; p < kImportParts; p++) {
      h[p] = &parts[p].hours;
      x[p] = &parts[p].index;
    }
    std::jthread t([&] { hours = WriteTable(db, fs.PathJoin({s->dir, "hours"}), h); });
    index_table = WriteTable(db, fs.PathJoin({s->dir, "index"}), x);
  }
  log.Stage("side_tables");
  if (!hours) return Unexpected(hours.error());
  if (!index_table) return Unexpected(index_table.error());
  if (!hours->empty()) tables.push_back(*hours);
  if (!index_table->empty()) tables.push_back(*index_table);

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
  std::array<const std::vector<storage::KV>*, 1> fl{&feed};
  Result<std::string> feed_table = WriteTable(db, fs.PathJoin({s->dir, "feed"}), fl);
  if (!feed_table) return Unexpected(feed_table.error());
  tables.push_back(*feed_table);
  log.Stage("feed");

  if (Error err = db.Ingest(tables); err) return Unexpected(err);
  log.Stage("ingest");

  if (d_.cache != nullptr) {
    for (const PartResult& r : parts) {
      for (const std::string& k : r.keys) d_.cache->Evict(k);
    }
  }
  preparing.join();
  for (size_t i = 0; i < prepared.size(); i++) {
    if (!prepared[i]) return Unexpected(prepared[i].error());
    s->ixs[i]->AddSorted(std::move(*prepared[i]));
  }
  log.Stage("leaderboards");
  return written;
}

}  // namespace korvane::engine
