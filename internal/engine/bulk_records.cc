// The batch call of a bulk import: records checked, split into key partitions, turned into work
// records and kept as one sorted run per partition, in memory or in a run file.
#include <algorithm>
#include <functional>
#include <iterator>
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
using dberr::Kind;
using platform::Unexpected;
using platform::sync::MutexLock;

Error ErrImportCommitting();

namespace {

struct Pending {
  std::string key;
  const record::Operations* ops = nullptr;
  size_t at = 0;
};

struct PartOut {
  ImportRun run;
  int64_t accepted = 0;
  Error err;
};

bool ImportKey(char prefix) {
  return prefix == keys::kRecords || prefix == keys::kIndex || prefix == keys::kHistory ||
         prefix == keys::kHistoryHours || prefix == keys::kFields;
}

}  // namespace

// Turns the records of one partition into work records. Owns its batch, which it empties for
// every record.
class ImportEncoder {
 public:
  ImportEncoder(Engine::Impl& m, storage::DB& db, ImportSession& s)
      : m_(m), s_(s), batch_(db.NewBatch()) {}
  ~ImportEncoder() { batch_.Discard(); }

  // The work record of a new record with ops; a refusal of the record goes to *refused.
  Result<std::string> Encode(const std::string& key, const record::Operations& ops,
                             Error* refused) {
    static const spb::StoredRecord kEmpty;
    Result<Engine::Impl::Changed> ch = m_.ChangeRecord(kEmpty, 1, ops, 0);
    if (!ch) {
      *refused = ch.error();
      return std::string();
    }
    batch_.Reset();
    std::vector<index::Change> changes =
        m_.IndexChanges(*s_.col, key, nullptr, &ch->next->fields());
    if (changes.size() >= kImportMaxIndexes) {
      return Unexpected(
          errors::Newf("engine: an import record changes %zu index entries", changes.size()));
    }
    for (const index::Change& c : changes) {
      if (c.del || !c.add) {
        return Unexpected(errors::New("engine: an imported record removes an index entry"));
      }
      c.AddToBatch(batch_);
    }
    HistoryOptions hopts{ch->touched, &s_.actor, {}, false};
    Result<HistoryEntry> hist =
        m_.history.Record(batch_, *s_.col, key, nullptr, ch->next.get(), false, hopts, nullptr);
    if (!hist) return Unexpected(hist.error());
    storage::Stored stored;
    if (Error err = m_.StoreRecord(batch_, key, nullptr, *ch->next, buf_, storage::Stored{},
                                   ch->touched, &stored);
        err) {
      return Unexpected(err);
    }
    // The views point into the batch, which stays as it is until the next record.
    pairs_.clear();
    Error err = batch_.Sets([&](std::string_view k, std::string_view v) -> Error {
      if (k.empty() || !ImportKey(k[0])) {
        return errors::Newf("engine: import wrote an unexpected key %s",
                            platform::text::Hex(k).c_str());
      }
      pairs_.push_back(WorkPair{k, v});
      return Error();
    });
    if (err) return Unexpected(err);
    std::sort(pairs_.begin(), pairs_.end(),
              [](const WorkPair& a, const WorkPair& b) { return a.key < b.key; });
    entries_.clear();
    for (const index::Change& c : changes) {
      Result<int> num = IndexNumber(c.index);
      if (!num) return Unexpected(num.error());
      entries_.push_back(WorkEntry{static_cast<uint8_t>(*num), *c.add, *c.key});
    }
    std::string out;
    EncodeWorkRecord(out, entries_, pairs_);
    return out;
  }

 private:
  Result<int> IndexNumber(const index::IndexPtr& ix) {
    MutexLock l(s_.mu);
    auto it = s_.ix_num.find(ix.get());
    if (it != s_.ix_num.end()) return it->second;
    if (s_.ixs.size() >= kImportMaxIndexes) {
      return Unexpected(errors::New("engine: an import uses more than 256 indexes"));
    }
    int n = static_cast<int>(s_.ixs.size());
    s_.ixs.push_back(ix);
    s_.ix_num.emplace(ix.get(), n);
    return n;
  }

  Engine::Impl& m_;
  ImportSession& s_;
  storage::Batch batch_;
  std::string buf_;
  std::vector<WorkPair> pairs_;
  std::vector<WorkEntry> entries_;
};

Result<ImportRun> BulkImports::KeepRun(ImportSession& s, std::span<const RunRecord> records,
                                       const std::string& name) {
  if (records.empty()) return ImportRun{};
  int64_t cost = 0;
  for (const RunRecord& r : records) {
    cost += static_cast<int64_t>(kRunHeader + r.key.size() + r.data.size());
  }
  bool to_file;
  {
    MutexLock l(mu_);
    to_file = mem_used_ + cost > mem_limit_;
    if (!to_file) mem_used_ += cost;
  }
  Result<std::string> run = EncodeRun(records, to_file);
  if (!run) {
    if (!to_file) {
      MutexLock l(mu_);
      mem_used_ -= cost;
    }
    return Unexpected(run.error());
  }
  if (!to_file) return ImportRun{std::move(*run), {}, 0};
  varnel::vfs::FS& fs = *d_.db->FS();
  std::string path = fs.PathJoin({s.dir, name});
  Result<std::unique_ptr<varnel::vfs::File>> f = fs.Create(path, kImportCategory);
  if (!f) return Unexpected(f.error());
  varnel::vfs::IOResult w = (*f)->Write(*run);
  Error closed = (*f)->Close();
  if (w.err) {
    (void)fs.Remove(path);
    return Unexpected(closed ? errors::WithSecondary(w.err, closed) : w.err);
  }
  if (closed) {
    (void)fs.Remove(path);
    return Unexpected(closed);
  }
  return ImportRun{{}, path, static_cast<int64_t>(run->size())};
}

Result<std::vector<ApplyOutcome>> BulkImports::Add(std::string_view id, const Actor& actor,
                                                   std::vector<ApplyWrite> writes) {
  Engine::Impl& m = *d_.engine;
  Result<SessionPtr> sr = Session(id, actor);
  if (!sr) return Unexpected(sr.error());
  ImportSession& s = **sr;
  if (writes.size() > kMaxImport) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %zu records per call", kMaxImport));
  }
  std::vector<ApplyOutcome> outs(writes.size());
  std::array<std::vector<Pending>, kImportParts> parts;
  for (size_t i = 0; i < writes.size(); i++) {
    const ApplyWrite& w = writes[i];
    Error err = record::ValidateOperations(w.ops);
    Result<Engine::Impl::Resolved> r;
    if (!err) {
      r = m.Resolve(&w.ref);
      if (!r) err = r.error();
    }
    if (!err && (r->col->NamespaceID != s.col->NamespaceID || r->col->ID != s.col->ID)) {
      err = dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "this import is for %s.%s",
                       s.col->Namespace.c_str(), s.col->Name.c_str());
    }
    if (!err) err = m.CheckSchema(*s.col, w.ops);
    if (err) {
      outs[i].err = err;
      continue;
    }
    int p = PartOf(r->key);
    parts[p].push_back(Pending{std::move(r->key), &w.ops, i});
  }

  int64_t run_no;
  {
    MutexLock l(s.mu);
    if (s.finishing) return Unexpected(ErrImportCommitting());
    run_no = s.next_run++;
    s.last_ms = Now();
    s.appending++;
  }
  platform::Defer uncount([&] {
    MutexLock l(s.mu);
    if (--s.appending == 0) s.calls_done.Broadcast();
  });

  // A partition's records are encoded in slices, so that a call whose keys crowd into one or
  // two partitions (a global collection's text ids) still spreads over several tasks. A slice
  // never splits the writes of one record.
  struct Slice {
    int part = 0;
    size_t from = 0, to = 0;
    std::vector<RunRecord> out;  // descending
    Error err;
  };
  std::vector<Slice> slices;
  const size_t slice_len = std::max(kImportParallelFrom, (writes.size() + 7) / 8);
  for (int p = 0; p < kImportParts; p++) {
    std::vector<Pending>& recs = parts[p];
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Pending& a, const Pending& b) { return a.key < b.key; });
    for (size_t from = 0; from < recs.size();) {
      size_t to = std::min(recs.size(), from + slice_len);
      while (to < recs.size() && recs[to].key == recs[to - 1].key) to++;
      slices.push_back(Slice{p, from, to, {}, {}});
      from = to;
    }
  }
  auto encode = [&](Slice& sl) {
    std::vector<Pending>& recs = parts[sl.part];
    ImportEncoder enc(m, *d_.db, s);
    sl.out.reserve(sl.to - sl.from);
    const std::string* last = nullptr;
    for (size_t i = sl.to; i-- > sl.from;) {
      Pending& rec = recs[i];
      // Of several writes to one record in a call, the last one that encodes wins.
      if (last != nullptr && *last == rec.key) {
        ApplyWrite gone = std::move(writes[rec.at]);
        continue;
      }
      Error refused;
      Result<std::string> data = enc.Encode(rec.key, *rec.ops, &refused);
      // Freed here, on the slice's task, rather than all on the caller's after the call.
      { ApplyWrite gone = std::move(writes[rec.at]); }
      if (!data) {
        sl.err = data.error();
        return;
      }
      if (refused) {
        outs[rec.at].err = refused;
        continue;
      }
      sl.out.push_back(RunRecord{rec.key, std::move(*data)});
      last = &rec.key;
    }
  };
  std::array<PartOut, kImportParts> done;
  auto keep = [&](int p) {
    std::vector<RunRecord> out;
    for (auto sl = slices.rbegin(); sl != slices.rend(); ++sl) {
      if (sl->part != p) continue;
      if (sl->err) {
        done[p].err = sl->err;
        return;
      }
      std::move(sl->out.begin(), sl->out.end(), std::back_inserter(out));
      std::vector<RunRecord>().swap(sl->out);
    }
    if (out.empty()) return;
    std::reverse(out.begin(), out.end());
    done[p].accepted = static_cast<int64_t>(out.size());
    Result<ImportRun> run =
        KeepRun(s, out, errors::Format("p%d-%08lld", p, static_cast<long long>(run_no)));
    if (!run) {
      done[p].err = run.error();
      return;
    }
    done[p].run = std::move(*run);
  };
  if (writes.size() >= kImportParallelFrom) {
    {
      std::vector<std::jthread> tasks;
      for (size_t i = 1; i < slices.size(); i++) tasks.emplace_back(encode, std::ref(slices[i]));
      if (!slices.empty()) encode(slices[0]);
    }
    std::vector<std::jthread> tasks;
    for (int p = 0; p < kImportParts; p++) {
      if (!parts[p].empty()) tasks.emplace_back(keep, p);
    }
  } else {
    for (Slice& sl : slices) encode(sl);
    for (int p = 0; p < kImportParts; p++) {
      if (!parts[p].empty()) keep(p);
    }
  }

  if (call_hook) call_hook(run_no);
  auto release = [&] {
    for (PartOut& d : done) ReleaseRuns(std::span<const ImportRun>(&d.run, 1));
  };
  Error first;
  std::string joined;
  for (PartOut& d : done) {
    if (!d.err) continue;
    if (!first) {
      first = d.err;
    } else {
      joined += "\n";
    }
    joined += d.err.Message();
  }
  if (first) {
    release();
    return Unexpected(joined == first.Message() ? first : errors::WrapWithMessage(first, joined));
  }
  {
    MutexLock l(s.mu);
    if (!s.ended) {
      for (int p = 0; p < kImportParts; p++) {
        PartOut& d = done[p];
        s.accepted += d.accepted;
        if (d.run.IsFile() || !d.run.mem.empty()) {
          s.mem += static_cast<int64_t>(d.run.mem.size());
          s.runs[p].push_back(std::move(d.run));
        }
      }
      s.last_ms = Now();
      return outs;
    }
  }
  release();
  return Unexpected(dberr::New(Kind::NotFound, "IMPORT_NOT_FOUND",
                               "no import %s is running for this token",
                               platform::text::Quote(id).c_str()));
}

}  // namespace korvane::engine
