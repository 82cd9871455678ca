// The batch call of a bulk import: records checked, split into key partitions, turned into work
// records and kept as one sorted run per partition, in memory or in a run file.
#include <google/protobuf/arena.h>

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
// every record, and an arena whose first block serves record after record, so that most records
// cost no allocation of their own.
class ImportEncoder {
 public:
  ImportEncoder(Engine::Impl& m, storage::DB& db, ImportSession& s)
      : m_(m), s_(s), batch_(db.NewBatch()), block_(new char[kArenaBlock]), arena_(Options()) {}
  ~ImportEncoder() { batch_.Discard(); }

  // Appends the run record (header, key, work record) of a new record with ops to out; a
  // refusal of the record goes to *refused and leaves out as it was.
  Error Encode(const std::string& key, const record::Operations& ops, std::string& out,
               Error* refused) {
    arena_.Reset();
    auto* rec = google::protobuf::Arena::Create<spb::StoredRecord>(&arena_);
    Result<std::vector<std::string>> touched = record::Apply(rec->mutable_fields(), ops);
    if (!touched) {
      *refused = touched.error();
      return Error();
    }
    rec->set_version(1);
    rec->set_updated_at_ms(m_.now_ms());
    if (int64_t size = storage::RecordSize(*rec); size > kMaxRecordSize) {
      *refused = dberr::New(Kind::InvalidArgument, "RECORD_TOO_LARGE",
                            "record would be %lld bytes, the limit is %lld",
                            static_cast<long long>(size), static_cast<long long>(kMaxRecordSize));
      return Error();
    }
    if (key.size() > 65535) {
      return errors::Newf("engine: an import key of %zu bytes", key.size());
    }
    batch_.Reset();
    std::vector<index::Change> changes = m_.IndexChanges(*s_.col, key, nullptr, &rec->fields());
    if (changes.size() >= kImportMaxIndexes) {
      return errors::Newf("engine: an import record changes %zu index entries", changes.size());
    }
    for (const index::Change& c : changes) {
      if (c.del || !c.add) return errors::New("engine: an imported record removes an index entry");
      c.AddToBatch(batch_);
    }
    HistoryOptions hopts{*touched, &s_.actor, {}, false};
    Result<HistoryEntry> hist =
        m_.history.Record(batch_, *s_.col, key, nullptr, rec, false, hopts, nullptr);
    if (!hist) return hist.error();
    storage::Stored stored;
    if (Error err =
            m_.StoreRecord(batch_, key, nullptr, *rec, buf_, storage::Stored{}, *touched, &stored);
        err) {
      return err;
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
    if (err) return err;
    std::sort(pairs_.begin(), pairs_.end(),
              [](const WorkPair& a, const WorkPair& b) { return a.key < b.key; });
    entries_.clear();
    for (const index::Change& c : changes) {
      Result<int> num = IndexNumber(c.index);
      if (!num) return num.error();
      entries_.push_back(WorkEntry{static_cast<uint8_t>(*num), *c.add, *c.key});
    }
    size_t at = out.size();
    out.resize(at + kRunHeader);
    out.append(key);
    size_t data = out.size();
    EncodeWorkRecord(out, entries_, pairs_);
    if (out.size() - data > UINT32_MAX) {
      out.resize(at);
      return errors::New("engine: an import record is too large");
    }
    PutRunHeader(out, at, key.size(), out.size() - data);
    return Error();
  }

 private:
  static constexpr size_t kArenaBlock = size_t{64} << 10;
  google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions o;
    o.initial_block = block_.get();
    o.initial_block_size = kArenaBlock;
    o.max_block_size = kArenaBlock;
    return o;
  }

  Result<int> IndexNumber(const index::IndexPtr& ix) {
    if (auto it = known_.find(ix.get()); it != known_.end()) return it->second;
    MutexLock l(s_.mu);
    auto it = s_.ix_num.find(ix.get());
    if (it != s_.ix_num.end()) {
      known_.emplace(ix.get(), it->second);
      return it->second;
    }
    if (s_.ixs.size() >= kImportMaxIndexes) {
      return Unexpected(errors::New("engine: an import uses more than 256 indexes"));
    }
    int n = static_cast<int>(s_.ixs.size());
    s_.ixs.push_back(ix);
    s_.ix_num.emplace(ix.get(), n);
    known_.emplace(ix.get(), n);
    return n;
  }

  Engine::Impl& m_;
  ImportSession& s_;
  storage::Batch batch_;
  std::unique_ptr<char[]> block_;
  google::protobuf::Arena arena_;
  std::string buf_;
  std::vector<WorkPair> pairs_;
  std::vector<WorkEntry> entries_;
  std::unordered_map<const index::Index*, int> known_;  // the session's numbers, seen before
};

Result<ImportRun> BulkImports::KeepRun(ImportSession& s, std::string mem, const std::string& name) {
  if (mem.empty()) return ImportRun{};
  int64_t cost = static_cast<int64_t>(mem.size());
  bool to_file;
  {
    MutexLock l(mu_);
    to_file = mem_used_ + cost > mem_limit_;
    if (!to_file) mem_used_ += cost;
  }
  if (!to_file) return ImportRun{std::move(mem), {}, 0};
  Result<std::string> run = PackRun(mem);
  std::string().swap(mem);
  if (!run) return Unexpected(run.error());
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
    std::string run;  // ascending
    int64_t records = 0;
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
      slices.push_back(Slice{p, from, to, {}, 0, {}});
      from = to;
    }
  }
  // The callers' writes are freed when the call returns, on the caller's thread: freed on these
  // tasks, every free contended for the allocator arena of the thread that made them.
  auto encode = [&](Slice& sl) {
    std::vector<Pending>& recs = parts[sl.part];
    ImportEncoder enc(m, *d_.db, s);
    for (size_t i = sl.from; i < sl.to;) {
      size_t end = i + 1;
      while (end < sl.to && recs[end].key == recs[i].key) end++;
      // Of several writes to one record in a call, the last one that encodes wins.
      for (size_t j = end; j-- > i;) {
        Pending& rec = recs[j];
        Error refused;
        if (Error err = enc.Encode(rec.key, *rec.ops, sl.run, &refused); err) {
          sl.err = err;
          return;
        }
        if (!refused) {
          sl.records++;
          break;
        }
        outs[rec.at].err = refused;
      }
      i = end;
    }
  };
  std::array<PartOut, kImportParts> done;
  auto keep = [&](int p) {
    size_t bytes = 0;
    for (Slice& sl : slices) {
      if (sl.part != p) continue;
      if (sl.err) {
        done[p].err = sl.err;
        return;
      }
      bytes += sl.run.size();
      done[p].accepted += sl.records;
    }
    if (bytes == 0) return;
    std::string mem;
    for (Slice& sl : slices) {
      if (sl.part != p) continue;
      if (mem.empty()) {
        mem = std::move(sl.run);
        mem.reserve(bytes);
      } else {
        mem.append(sl.run);
        std::string().swap(sl.run);
      }
    }
    Result<ImportRun> run =
        KeepRun(s, std::move(mem), errors::Format("p%d-%08lld", p, static_cast<long long>(run_no)));
    if (!run) {
      done[p].err = run.error();
      return;
    }
    done[p].run = std::move(*run);
  };
  if (writes.size() >= kImportParallelFrom) {
    workers_.Run(slices.size(), [&](size_t i) { encode(slices[i]); });
    workers_.Run(kImportParts, [&](size_t p) {
      if (!parts[p].empty()) keep(static_cast<int>(p));
    });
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
