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
#include "internal/engine/history_impl.h"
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

// One accepted write waiting to be encoded. ops points into the writes given to Add, which must
// stay in place until encoding ends; at is the write's position there and in the outcomes.
struct Pending {
  std::string key;
  const record::Operations* ops = nullptr;
  size_t at = 0;
};

// What one partition produced. Each partition's task fills its own element, so no lock is needed.
struct PartOut {
  ImportRun run;
  int64_t accepted = 0;
  Error err;
};

// The key spaces an import may write. Encode turns a key outside them into an error that fails the
// call, rather than let it into a run.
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
  ImportEncoder(Engine::Impl& m, storage::DB& db, ImportSession& s, bool direct,
                size_t stream_hours)
      : m_(m),
        s_(s),
        direct_(direct),
        stream_hours_(stream_hours),
        batch_(db.NewBatch()),
        block_(new char[kArenaBlock]),
        arena_(Options()) {}
  // Hands the hours seen to the session. Encoders are gone before Add hands its runs over, so the
  // session knows an hour before it holds a run with marks in it. A call that fails later leaves
  // its hours behind, so the list may name hours without records.
  ~ImportEncoder() {
    batch_.Discard();
    if (hours_.empty() && !many_hours_) return;
    MutexLock l(s_.mu);
    for (uint64_t h : hours_) NoteHour(s_.hours, s_.many_hours, h, stream_hours_);
    s_.many_hours = s_.many_hours || many_hours_;
  }

  // Appends the run record (header, key, work record) of a new record with ops to out; a
  // refusal of the record goes to *refused and leaves out as it was.
  Error Encode(const std::string& key, const record::Operations& ops, std::string& out,
               Error* refused) {
    // Both paths must give the same bytes for the same record. A returned error fails the whole
    // call, while *refused concerns this one write.
    if (direct_ && Plain(ops)) return Direct(key, ops, out, refused);
    // Frees the previous record's message, so nothing may point into the arena from one record to
    // the next.
    arena_.Reset();
    auto* rec = google::protobuf::Arena::Create<spb::StoredRecord>(&arena_);
    Result<std::vector<std::string>> touched = record::Apply(rec->mutable_fields(), ops);
    if (!touched) {
      *refused = touched.error();
      return Error();
    }
    // The record is new, with no earlier state to count from, hence version 1 and the null old
    // values passed below.
    rec->set_version(1);
    rec->set_updated_at_ms(m_.now_ms());
    if (int64_t size = storage::RecordSize(*rec); size > kMaxRecordSize) {
      *refused = dberr::New(Kind::InvalidArgument, "RECORD_TOO_LARGE",
                            "record would be %lld bytes, the limit is %lld",
                            static_cast<long long>(size), static_cast<long long>(kMaxRecordSize));
      return Error();
    }
    // The run header has two bytes for the key length, so 65535 is the longest key it can hold.
    if (key.size() > 65535) {
      return errors::Newf("engine: an import key of %zu bytes", key.size());
    }
    batch_.Reset();
    std::vector<index::Change> changes = m_.IndexChanges(*s_.col, key, nullptr, &rec->fields());
    if (changes.size() >= kImportMaxIndexes) {
      return errors::Newf("engine: an import record changes %zu index entries", changes.size());
    }
    // With no old record there is nothing to take out of an index, so a change that is not a plain
    // add means a wrong assumption and stops the call.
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
    // Both paths leave the pairs in key order, whatever order they were produced in.
    std::sort(pairs_.begin(), pairs_.end(),
              [](const WorkPair& a, const WorkPair& b) { return a.key < b.key; });
    // Index entries are kept twice: as full pairs, through the batch, and here as index number,
    // value and key. The number fits a byte because IndexNumber gives out 0 to 255.
    entries_.clear();
    for (const index::Change& c : changes) {
      Result<int> num = IndexNumber(c.index);
      if (!num) return num.error();
      entries_.push_back(WorkEntry{static_cast<uint8_t>(*num), *c.add, *c.key});
    }
    return Append(key, out);
  }

 private:
  static constexpr size_t kDirectOps = 64;

  // Sets of distinct fields only: what a new record made of them holds follows from the
  // values alone, so Direct can write it.
  bool Plain(const record::Operations& ops) {
    // An empty list or one longer than kDirectOps takes the general path; the bound also keeps the
    // quadratic sort below cheap.
    if (ops.empty() || static_cast<size_t>(ops.size()) > kDirectOps) return false;
    fields_.clear();
    for (const pb::Operation& op : ops) {
      if (op.op_case() != pb::Operation::kSet) return false;
      // The entries point at the values inside ops, so they hold only as long as the write does.
      fields_.push_back(storage::NewField{op.field(), &op.set()});
    }
    // Few fields: an insertion sort, which also meets every pair of equal names.
    sorted_.assign(fields_.begin(), fields_.end());
    for (size_t i = 1; i < sorted_.size(); i++) {
      for (size_t j = i; j > 0; j--) {
        int c = sorted_[j].name.compare(sorted_[j - 1].name);
        // Two sets of one field depend on their order, which the general path works out. For b, a,
        // b the third name meets the first b after the swap and ends the attempt.
        if (c == 0) return false;
        if (c > 0) break;
        std::swap(sorted_[j], sorted_[j - 1]);
      }
    }
    return true;
  }

  // The run record of a new record of plain sets (fields_ in write order, sorted_ by name),
  // written straight from the values: the same pairs as the general path, with no record
  // message, history message or batch in between.
  Error Direct(const std::string& key, const record::Operations& ops, std::string& out,
               Error* refused) {
    // The clock is read once, so the record's time, its history entry and its hour mark agree.
    const int64_t now = m_.now_ms();
    storage::NewRecord r;
    r.updated_at_ms = now;
    r.fields = sorted_;
    if (int64_t size = storage::NewRecordSize(r); size > kMaxRecordSize) {
      *refused = dberr::New(Kind::InvalidArgument, "RECORD_TOO_LARGE",
                            "record would be %lld bytes, the limit is %lld",
                            static_cast<long long>(size), static_cast<long long>(kMaxRecordSize));
      return Error();
    }
    if (key.size() > 65535) {
      return errors::Newf("engine: an import key of %zu bytes", key.size());
    }
    // A record key is one space byte, eight bytes of ids and the suffix. The cuts below rely on
    // that, and a key with an empty suffix is refused.
    if (key.size() <= keys::kRecordPrefixLen || key[0] != keys::kRecords) {
      return errors::New("keys: not a record key");
    }
    const std::string_view rk(key);
    const std::string_view suffix = rk.substr(keys::kRecordPrefixLen);
    const std::string_view ids = rk.substr(1, 8);  // namespace and collection ids

    entries_.clear();
    ix_at_.clear();
    // A field without an index, or whose value index::Encode gives nothing for, adds no entry.
    // ix_at_ grows in step with entries_, so position i in both means the same index entry.
    for (const storage::NewField& f : sorted_) {
      const index::IndexPtr& ix = IndexOf(f.name);
      if (ix == nullptr) continue;
      std::optional<uint64_t> v = index::Encode(*f.value);
      if (!v) continue;
      Result<int> num = IndexNumber(ix);
      if (!num) return num.error();
      entries_.push_back(WorkEntry{static_cast<uint8_t>(*num), *v, suffix});
      ix_at_.push_back(ix.get());
    }
    if (entries_.size() >= kImportMaxIndexes) {
      return errors::Newf("engine: an import record changes %zu index entries", entries_.size());
    }

    // A clock before the epoch counts as 0 in the history, as the hour is stored unsigned: at -5
    // the record keeps -5 as its update time while h is 0.
    const int64_t h = std::max<int64_t>(now, 0);
    // One transactional field makes the entry exact, and the merge limit below is then 0 instead
    // of the end of the time window around h.
    bool exact = false;
    for (const storage::NewField& f : fields_) {
      const pb::FieldSchema* fs = s_.col->Field(f.name);
      if (fs != nullptr && fs->transactional()) exact = true;
    }
    const int64_t gran = m_.history.policy().granularity.count();
    r.history_entry = 1;
    r.history_last_ms = h;
    r.history_merge_until_ms = exact || gran < 1 ? 0 : hist::WindowEnd(h, gran);
    r.history_actor = s_.actor.id;

    // Keys and values go into kv_ first and become views once it no longer grows.
    kv_.clear();
    spans_.clear();
    auto begin = [&] { spans_.push_back(Span{kv_.size(), 0, 0}); };
    auto key_done = [&] { spans_.back().v = kv_.size(); };
    auto value_done = [&] { spans_.back().end = kv_.size(); };
    auto put_u16 = [&](size_t v) {
      kv_.push_back(static_cast<char>(v >> 8));
      kv_.push_back(static_cast<char>(v));
    };
    auto put_u64 = [&](uint64_t v) { keys::PutUint64(kv_, v); };
    // Shared start of the history and large-field keys: space, ids, suffix length in two bytes,
    // suffix. The length marks where the suffix ends, since an entry number or field name follows.
    // A 16-byte suffix is preceded by 00 10.
    auto suffixed = [&](char space) {
      kv_.push_back(space);
      kv_.append(ids);
      put_u16(suffix.size());
      kv_.append(suffix);
    };

    begin();
    kv_.append(rk);
    key_done();
    if (Error err = storage::AppendNewRecord(kv_, r, kLargeField, large_); err) {
      return errors::Wrap(err, "engine: encode record");
    }
    value_done();
    // An index entry is all key: prefix, eight-byte value, suffix. Closing key and value at the
    // same offset gives the pair an empty value.
    for (size_t i = 0; i < entries_.size(); i++) {
      begin();
      kv_.append(ix_at_[i]->Prefix());
      put_u64(entries_[i].value);
      kv_.append(suffix);
      key_done();
      value_done();
    }
    begin();
    suffixed(keys::kHistory);
    put_u64(1);
    key_done();
    // History takes the fields in the order they were written, unlike the record above, which
    // takes them sorted by name.
    storage::AppendNewHistory(kv_, h, exact, s_.actor.id, s_.actor.name, fields_);
    value_done();
    // The hour mark: space, tier, eight-byte hour, then the record key without its space byte. Its
    // value is entry number 1. Append reads the hour back from bytes 2 to 9, so the two must
    // change together.
    begin();
    kv_.push_back(keys::kHistoryHours);
    kv_.push_back(static_cast<char>(keys::kTierFresh));
    put_u64(static_cast<uint64_t>(hist::HourOf(h)));
    kv_.append(rk.substr(1));
    key_done();
    put_u64(1);
    value_done();
    // large_ holds positions in the field list given to AppendNewRecord, which is sorted_, so they
    // must not be looked up in fields_.
    for (uint32_t i : large_) {
      const storage::NewField& f = sorted_[i];
      begin();
      suffixed(keys::kFields);
      kv_.append(f.name);
      key_done();
      kv_.push_back('\x01');
      if (Error err = storage::AppendValue(kv_, f.value); err) {
        return errors::Wrap(err, "engine: encode field " + std::string(f.name));
      }
      value_done();
    }
    (void)ops;

    pairs_.clear();
    const std::string_view kv(kv_);
    for (const Span& sp : spans_) {
      pairs_.push_back(WorkPair{kv.substr(sp.k, sp.v - sp.k), kv.substr(sp.v, sp.end - sp.v)});
    }
    // A handful of pairs, nearly in order already.
    for (size_t i = 1; i < pairs_.size(); i++) {
      for (size_t j = i; j > 0 && pairs_[j].key < pairs_[j - 1].key; j--) {
        std::swap(pairs_[j], pairs_[j - 1]);
      }
    }
    return Append(key, out);
  }

  // Collects up to most distinct hours; one more sets many, and from then on the list is
  // incomplete and stays as it is. With most = 1, the hours 10, 10, 11 leave {10} and many set.
  static void NoteHour(std::vector<uint64_t>& hours, bool& many, uint64_t h, size_t most) {
    if (many || std::find(hours.begin(), hours.end(), h) != hours.end()) return;
    if (hours.size() >= most) {
      many = true;
      return;
    }
    hours.push_back(h);
  }

  // The run record of key: header, key, and the work record of entries_ and pairs_.
  Error Append(const std::string& key, std::string& out) {
    // Notes the hours of both encoding paths. last_hour_ spares the search for the usual case of
    // many records in the same hour.
    for (const WorkPair& p : pairs_) {
      if (p.key[0] != keys::kHistoryHours || p.key.size() < 10) continue;
      uint64_t h = 0;
      for (size_t i = 2; i < 10; i++) h = (h << 8) | static_cast<uint8_t>(p.key[i]);
      if (h != last_hour_) {
        NoteHour(hours_, many_hours_, h, stream_hours_);
        last_hour_ = h;
      }
    }
    // The header's place is reserved first and filled in at the end, because the length of the
    // work record is known only once it has been written behind the key.
    size_t at = out.size();
    out.resize(at + kRunHeader);
    out.append(key);
    size_t data = out.size();
    EncodeWorkRecord(out, entries_, pairs_);
    if (out.size() - data > UINT32_MAX) {
      // Cuts off the partial record, so that out again ends with the last whole one.
      out.resize(at);
      return errors::New("engine: an import record is too large");
    }
    PutRunHeader(out, at, key.size(), out.size() - data);
    return Error();
  }

  // The collection's index on a field, looked up once per encoder.
  const index::IndexPtr& IndexOf(std::string_view name) {
    // Fields without an index are remembered too, as null. The returned reference points into a
    // vector that a later call may grow, so use it before asking for another name.
    for (const auto& [n, ix] : ix_of_) {
      if (n == name) return ix;
    }
    index::IndexPtr ix = m_.indexes != nullptr ? m_.indexes->Get(*s_.col, name) : nullptr;
    ix_of_.emplace_back(std::string(name), std::move(ix));
    return ix_of_.back().second;
  }

  static constexpr size_t kArenaBlock = size_t{64} << 10;
  google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions o;
    // The arena does not own this first block and keeps it across Reset. block_ must therefore
    // outlive the arena and be built before it, which the order of the members ensures.
    o.initial_block = block_.get();
    o.initial_block_size = kArenaBlock;
    o.max_block_size = kArenaBlock;
    return o;
  }

  // An index's number is its position in the session's ixs, the same for all calls of the import.
  // known_ answers repeats without the session's lock. The session keeps the pointer itself, so an
  // address used as a map key cannot be reused for another index.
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

  struct Span {
    size_t k, v, end;  // key at k, value at v, both ending where the next begins
  };

  Engine::Impl& m_;
  ImportSession& s_;
  const bool direct_;
  const size_t stream_hours_;
  storage::Batch batch_;
  std::unique_ptr<char[]> block_;
  google::protobuf::Arena arena_;
  std::string buf_;
  std::vector<WorkPair> pairs_;
  std::vector<WorkEntry> entries_;
  std::unordered_map<const index::Index*, int> known_;  // the session's numbers, seen before
  std::vector<storage::NewField> fields_, sorted_;
  std::vector<uint32_t> large_;
  std::vector<const index::Index*> ix_at_;
  std::vector<std::pair<std::string, index::IndexPtr>> ix_of_;
  std::string kv_;
  std::vector<Span> spans_;
  std::vector<uint64_t> hours_;
  bool many_hours_ = false;
  uint64_t last_hour_ = UINT64_MAX;
};

// An empty run costs nothing and comes back as an empty ImportRun, which Add does not hand to the
// session.
Result<ImportRun> BulkImports::KeepRun(ImportSession& s, std::string mem, const std::string& name) {
  if (mem.empty()) return ImportRun{};
  int64_t cost = static_cast<int64_t>(mem.size());
  bool to_file;
  {
    MutexLock l(mu_);
    // Test and reservation happen under one lock, so two calls cannot both take the last bytes.
    // With a limit of 100 and 70 in use, a run of 30 stays in memory and one of 40 goes to a file.
    to_file = mem_used_ + cost > mem_limit_;
    if (!to_file) mem_used_ += cost;
  }
  if (!to_file) return ImportRun{std::move(mem), {}, 0};
  Result<std::string> run = PackRun(mem);
  // Frees the unpacked run before the file is written, as this path is taken when memory is short.
  std::string().swap(mem);
  if (!run) return Unexpected(run.error());
  varnel::vfs::FS& fs = *d_.db->FS();
  std::string path = fs.PathJoin({s.dir, name});
  Result<std::unique_ptr<varnel::vfs::File>> f = fs.Create(path, kImportCategory);
  if (!f) return Unexpected(f.error());
  varnel::vfs::IOResult w = (*f)->Write(*run);
  Error closed = (*f)->Close();
  // The file is closed whether or not the write worked, and a file that failed either step is
  // removed before the error is returned.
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

// A refused record is reported in its own outcome and the others go on, while a failure to encode
// or keep a run fails the call and releases all its runs. The session gets the runs of a
// successful call in one step at the end.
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
  // Checked in chunks on the workers, then dealt out to the partitions in call order.
  std::vector<std::string> rec_keys(writes.size());
  // Several chunks run at once without a lock, since each touches just its own positions of outs
  // and rec_keys. The first check that fails gives the outcome its error.
  auto check = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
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
      rec_keys[i] = std::move(r->key);
    }
  };
  if (writes.size() >= kImportParallelFrom) {
    // From one to eight chunks. The bounds meet without gap or overlap: 10 writes in 3 chunks
    // would give 0 to 3, 3 to 6 and 6 to 10.
    const size_t chunks = std::min<size_t>(8, writes.size() / kImportParallelFrom);
    workers_.Run(chunks, [&](size_t c) {
      check(writes.size() * c / chunks, writes.size() * (c + 1) / chunks);
    });
  } else {
    check(0, writes.size());
  }
  for (size_t i = 0; i < writes.size(); i++) {
    if (outs[i].err) continue;
    int p = PartOf(rec_keys[i]);
    parts[p].push_back(Pending{std::move(rec_keys[i]), &writes[i].ops, i});
  }

  int64_t run_no;
  {
    MutexLock l(s.mu);
    if (s.finishing) return Unexpected(ErrImportCommitting());
    // Numbers calls by their start and serves to name files. Which call wins on a record is
    // decided later, by the order in which runs reach the session.
    run_no = s.next_run++;
    s.last_ms = Now();
    s.appending++;
  }
  // Runs on every way out, after the runs are handed over or released, so a count of zero means no
  // call is still about to add one.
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
  // About an eighth of the call, but no less than kImportParallelFrom: 1000 writes give 125 if
  // that is the larger of the two.
  const size_t slice_len = std::max(kImportParallelFrom, (writes.size() + 7) / 8);
  for (int p = 0; p < kImportParts; p++) {
    std::vector<Pending>& recs = parts[p];
    // The sort must be stable: writes to one record stay in call order, which is how encode knows
    // the last one.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Pending& a, const Pending& b) { return a.key < b.key; });
    for (size_t from = 0; from < recs.size();) {
      // The end then moves past equal keys: for a, b, c, c, d and a length of 3 the slice takes
      // four writes. Otherwise two slices could both emit c, and a run would hold the key twice.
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
    ImportEncoder enc(m, *d_.db, s, direct_encoding, stream_hours);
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
          // Earlier writes to the record are not encoded, and their outcomes stay without an
          // error.
          sl.records++;
          break;
        }
        outs[rec.at].err = refused;
      }
      i = end;
    }
  };
  std::array<PartOut, kImportParts> done;
  // Slices of a partition were made in ascending key order and share no key, so joining them in
  // list order gives one sorted run with distinct keys.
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
      // Takes over the first slice that has bytes instead of copying it; slices whose writes were
      // all refused are empty and leave mem empty.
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
    // All slices must be encoded before a partition is joined, hence two rounds of work rather
    // than one.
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
  // One failure is returned unchanged; several are wrapped around the first, with their messages
  // on separate lines.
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
    // The session may have ended while this call was encoding. Testing that and adding the runs
    // under one lock keeps runs from reaching a session that has already been dropped.
    if (!s.ended) {
      for (int p = 0; p < kImportParts; p++) {
        PartOut& d = done[p];
        s.accepted += d.accepted;
        // Partitions without records, or with all of them refused, have no run to add.
        if (d.run.IsFile() || !d.run.mem.empty()) {
          s.mem += static_cast<int64_t>(d.run.mem.size());
          // Position in this list is age to the merge, so the call that gets here last wins on
          // records that several calls wrote.
          s.runs[p].push_back(std::move(d.run));
        }
      }
      // Set again at the end, so that the time a long call took does not count as idle time.
      s.last_ms = Now();
      return outs;
    }
  }
  // Nobody else knows these runs, so their files and their share of the memory budget are given
  // back here. The caller gets the IMPORT_NOT_FOUND error.
  release();
  return Unexpected(dberr::New(Kind::NotFound, "IMPORT_NOT_FOUND",
                               "no import %s is running for this token",
                               platform::text::Quote(id).c_str()));
}

}  // namespace korvane::engine
