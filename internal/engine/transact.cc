// Transactions: every write of a request is tested first, under the record locks of all of
// them, and then all commit in one synced batch, or none does. A request with an id leaves
// its outcome in the store, so that a retry is answered from there instead of applied twice.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/hash.h"
#include "internal/keys/keys.h"
#include "internal/record/condition.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::errors::Newf;
using platform::errors::Wrap;

namespace {

// Comes to 86,400,000 ms. An outcome answers retries for at least this long and goes with the
// first ExpireTransactions call after that; from then on its id counts as new.
constexpr int64_t kTransactionTTLMs = int64_t{24} * 60 * 60 * 1000;
// Bounds one commit of ExpireTransactions: a full page of 1000 entries makes 2000 deletes, the
// outcome and its expiry key for each.
constexpr int kExpiryPage = 1000;

// SHA-256 over each write's deterministic encoding (map entries in key order), each preceded
// by its decimal length and ":". Stored outcomes are compared by it for 24 hours, so the
// encoding must not change between releases that share a store within that time.
Result<std::string> TransactionHash(const pb::TransactRequest& req) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Registered before the null check, so that each return below frees the context; EVP_MD_CTX_free
  // accepts null.
  platform::Defer free_ctx([ctx] { EVP_MD_CTX_free(ctx); });
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    return Unexpected(Newf("engine: hash transaction: no SHA-256"));
  }
  std::string enc;
  for (const pb::TransactionWrite& w : req.writes()) {
    enc.clear();
    {
      // Both streams must be gone before enc is read: their destructors flush and trim the
      // buffered bytes, and without this inner scope enc.size() below could be wrong.
      google::protobuf::io::StringOutputStream out(&enc);
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.SetSerializationDeterministic(true);
      if (!w.SerializeToCodedStream(&coded) || coded.HadError()) {
        return Unexpected(Newf("engine: hash transaction: a write does not encode"));
      }
    }
    // The length marks where one write ends. Without it the encodings "ab", "c" and "a", "bc"
    // would hash alike; with it the digest sees "2:ab1:c" and "1:a2:bc".
    std::string len = std::to_string(enc.size()) + ":";
    if (EVP_DigestUpdate(ctx, len.data(), len.size()) != 1 ||
        EVP_DigestUpdate(ctx, enc.data(), enc.size()) != 1) {
      return Unexpected(Newf("engine: hash transaction: digest failed"));
    }
  }
  // The buffer has room for the largest digest OpenSSL knows; the resize below cuts it to the 32
  // bytes that SHA-256 fills in.
  std::string sum(EVP_MAX_MD_SIZE, '\0');
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(sum.data()), &n) != 1) {
    return Unexpected(Newf("engine: hash transaction: digest failed"));
  }
  sum.resize(n);
  return sum;
}

// Names a record for error messages. The hex of a player is cut at digits 8, 12, 16 and 20, so 16
// bytes print as groups of 8-4-4-4-12 digits. Call it with a ref that Resolve has accepted, since
// substr throws when the hex is shorter than 20 digits.
std::string DescribeRef(const Collection& col, const pb::RecordRef& ref) {
  if (ref.has_player()) {
    std::string h = platform::text::Hex(ref.player());
    return col.Namespace + "." + col.Name + " of player " + h.substr(0, 8) + "-" + h.substr(8, 4) +
           "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  }
  return col.Namespace + "." + col.Name + " " + platform::text::Quote(ref.id());
}

// Returns null both for a missing record and for a missing field, so conditions see the two alike.
// The pointer leads into rec and lives no longer than it does.
const pb::Value* FieldOf(const spb::StoredRecord* rec, const std::string& name) {
  if (rec == nullptr) return nullptr;
  auto it = rec->fields().find(name);
  return it == rec->fields().end() ? nullptr : &it->second;
}

}  // namespace

// Decides which epoch test a write gets: the lease guard in TransactBy, or the record's own epoch
// in TransactLocked. PrepareWrite asks once and keeps the answer in the write, so that both places
// act on the same one.
bool Engine::Impl::LeaseProtected(const Collection& col) const {
  // Without a lease manager the record's own fence epoch guards every collection.
  return leases != nullptr && col.IsPlayer();
}

// Runs req but identifies it by hash_req, so a caller may execute a request that differs from the
// one a retry is compared with. Locks are taken in a fixed order: the id lock, then the lease
// guard, then the record locks inside TransactLocked. prepare_id is stored with the outcome and
// has no part in the comparison.
Result<TransactResult> Engine::TransactBy(const Actor& actor, const pb::TransactRequest& req,
                                          const pb::TransactRequest& hash_req,
                                          std::string_view prepare_id) {
  AssertNotInWatcher();
  auto gate = impl_->Writing();
  // The prepared writes point into req, which must stay unchanged until this call returns.
  // Preparation comes before the lookup of a stored outcome, so a retry has to pass validation
  // too.
  Result<std::vector<TxnWrite>> writes = impl_->PrepareTransaction(req);
  if (!writes) return Unexpected(writes.error());
  const std::string& id = req.transaction_id();
  std::string hash;
  // Declared outside the block so that it is held until the function returns. A second request
  // with the same id then waits for the first to finish and finds its outcome, instead of missing
  // it and applying the writes again.
  std::unique_lock<std::mutex> id_lock;
  if (!id.empty()) {
    Result<std::string> h = TransactionHash(hash_req);
    if (!h) return Unexpected(h.error());
    hash = std::move(*h);
    // Ids share a fixed set of mutexes, and two ids that fall on the same one merely wait for each
    // other. The mask picks a valid index over the whole set only while kTxnLocks is a power of
    // two.
    id_lock = std::unique_lock<std::mutex>(
        impl_->txn_locks[SeededHash(impl_->seed, id) & (Impl::kTxnLocks - 1)]);
    Result<std::optional<TransactResult>> done =
        impl_->CommittedTransactionLocked(id, hash, writes->size());
    if (!done) return Unexpected(done.error());
    if (done->has_value()) return std::move(**done);
  }
  std::vector<lease::Fence> fences;
  // Maps a position in fences back to the write it came from. If writes 1 and 2 of three are lease
  // protected, fenced_write is {1, 2}, and a guard error with Index 1 is reported for write 2.
  std::vector<int> fenced_write;
  for (size_t i = 0; i < writes->size(); i++) {
    const TxnWrite& w = (*writes)[i];
    if (!w.lease_protected) continue;
    fences.push_back(lease::Fence{lease::Player::From(w.w->ref().player()), w.w->epoch()});
    fenced_write.push_back(static_cast<int>(i));
  }
  TimingPtr t = impl_->Timing();
  auto run = [&] {
    Mark(t, kGuarded);
    return impl_->TransactLocked(*writes, id, t, hash, prepare_id, actor);
  };
  std::optional<Result<TransactResult>> res;
  if (fences.empty()) {
    res.emplace(run());
  } else {
    // The callback reports success even when the transaction is refused, because that outcome
    // travels in res. g.Err therefore speaks of the guard alone, and a negative Index means that
    // the error belongs to no single write.
    lease::Guarded g = impl_->leases->GuardAll(fences, [&] {
      res.emplace(run());
      return Error();
    });
    if (g.Err) {
      res.emplace(Unexpected(g.Index >= 0 ? dberr::AtWrite(g.Err, fenced_write[g.Index]) : g.Err));
    }
  }
  impl_->ReportSlow(t, "transaction");
  return std::move(*res);
}

// Does the checks that need no record contents, before any lock on records or ids is taken. Errors
// about the request as a whole carry no write number; those found in one write get its index
// through AtWrite.
Result<std::vector<TxnWrite>> Engine::Impl::PrepareTransaction(const pb::TransactRequest& req) {
  if (req.writes().empty()) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "a transaction needs at least one write"));
  }
  if (static_cast<size_t>(req.writes_size()) > kMaxTransactionWrites) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %zu writes per transaction", kMaxTransactionWrites));
  }
  const size_t id_len = req.transaction_id().size();
  if (id_len != 0 && id_len != kTransactionIDLen) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "a transaction id must be %zu bytes, not %zu", kTransactionIDLen,
                                 id_len));
  }
  std::vector<TxnWrite> out;
  out.reserve(req.writes_size());
  int ops = 0;
  for (int i = 0; i < req.writes_size(); i++) {
    Result<TxnWrite> w = PrepareWrite(req.writes(i));
    if (!w) return Unexpected(dberr::AtWrite(w.error(), i));
    // Keys are compared after resolving, so the check works on records and not on how the refs are
    // written. It must hold because TransactLocked tests each write against the stored record, and
    // a second write to it would not see the first one's result. With 100 writes this is at most
    // 4950 comparisons.
    for (int j = 0; j < i; j++) {
      if (out[j].p.key == w->p.key) {
        return Unexpected(dberr::AtWrite(
            dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                       "the record is also written by write %d; put all changes to one record "
                       "in one write",
                       j),
            i));
      }
    }
    ops += req.writes(i).operations_size();
    out.push_back(std::move(*w));
  }
  if (ops > kMaxTransactionOps) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %d operations per transaction", kMaxTransactionOps));
  }
  return out;
}

// Turns one write into a resolved key and its flags. The result keeps a pointer to w, so w must
// outlive it.
Result<TxnWrite> Engine::Impl::PrepareWrite(const pb::TransactionWrite& w) {
  Result<Resolved> r = Resolve(w.has_ref() ? &w.ref() : nullptr);
  if (!r) return Unexpected(r.error());
  if (Error err = imports.Blocks(*r->col, nullptr); err) return Unexpected(err);
  // A delete may still carry conditions or an expected version; just operations are ruled out.
  if (w.delete_() && !w.operations().empty()) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "a write either deletes the record or has operations, not both"));
  }
  if (!w.operations().empty()) {
    if (Error err = record::ValidateOperations(w.operations()); err) return Unexpected(err);
    if (Error err = CheckSchema(*r->col, w.operations()); err) return Unexpected(err);
  } else if (!w.delete_() && w.conditions().empty() && !w.has_expected_version()) {
    return Unexpected(dberr::New(
        Kind::InvalidArgument, "INVALID_OPERATION",
        "the write does nothing: give it operations, delete, conditions or an expected version"));
  }
  if (Error err = record::ValidateConditions(w.conditions()); err) return Unexpected(err);
  TxnWrite t;
  t.w = &w;
  t.p.col = r->col;
  t.p.key = std::move(r->key);
  t.p.erase = w.delete_();
  t.lease_protected = LeaseProtected(*t.p.col);
  return t;
}

// Gives an empty optional if the store holds no outcome for the id, and an error if it holds one
// for different writes. Versions and existed flags are restored, but field values are not part of
// the stored outcome, so an answer to a retry has none.
Result<std::optional<TransactResult>> Engine::Impl::CommittedTransactionLocked(
    std::string_view id, std::string_view hash, size_t writes) {
  Result<std::optional<std::string>> v = db->Get(keys::Transaction(id));
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return std::optional<TransactResult>();
  spb::StoredTransaction st;
  if (Error err = storage::Decode(**v, st); err) {
    return Unexpected(Wrap(err, "engine: transaction " + platform::text::Hex(id)));
  }
  if (st.request_hash() != hash || static_cast<size_t>(st.versions_size()) != writes) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "TRANSACTION_ID_REUSED",
                                 "transaction id %s was already used for a different transaction",
                                 platform::text::Hex(id).c_str()));
  }
  TransactResult res;
  res.already_committed = true;
  res.results.resize(writes);
  for (size_t i = 0; i < writes; i++) {
    res.results[i].set_version(st.versions(static_cast<int>(i)));
    // A stored outcome may have fewer existed flags than versions; the results beyond them keep
    // the flag unset.
    if (i < static_cast<size_t>(st.existed_size())) {
      res.results[i].set_existed(st.existed(static_cast<int>(i)));
    }
  }
  return std::optional<TransactResult>(std::move(res));
}

// Works in two passes under the record locks: the first loads and tests each record and computes
// its next state, the second stages these states, the change log and the outcome into one batch.
// An early return in the first pass leaves nothing to undo.
Result<TransactResult> Engine::Impl::TransactLocked(std::vector<TxnWrite>& writes,
                                                    std::string_view id, const TimingPtr& t,
                                                    std::string_view hash,
                                                    std::string_view prepare_id,
                                                    const Actor& actor) {
  std::vector<std::string> all;
  all.reserve(writes.size());
  for (const TxnWrite& w : writes) all.push_back(w.p.key);
  // LockAll gets the keys of all writes in one call and the guard lives to the end of the
  // function, so what the tests saw still holds at commit.
  RecordLocks::Guard lock = locks.LockAll(std::move(all));
  Mark(t, kLocked);

  // Every test before anything is written: a refused transaction costs no storage write.
  static const spb::StoredRecord kEmpty;
  int64_t total = 0;
  for (size_t i = 0; i < writes.size(); i++) {
    TxnWrite& w = writes[i];
    PendingWrite& p = w.p;
    const int at = static_cast<int>(i);
    Result<Loaded> cur = LoadEncoded(p.key);
    if (!cur) return Unexpected(cur.error());
    p.cur = std::move(*cur);
    const spb::StoredRecord* rec = p.cur.rec.get();
    std::optional<uint64_t> expected;
    if (w.w->has_expected_version()) expected = w.w->expected_version();
    // Lease protected writes were already fenced by the guard around this call, so the last
    // argument asks for the record's own epoch test just for the others. A missing record passes
    // with an expected version of 0.
    if (Error err = CheckPreconditions(rec, w.w->epoch(), expected, !w.lease_protected); err) {
      return Unexpected(dberr::AtWrite(err, at));
    }
    for (const pb::Condition& c : w.w->conditions()) {
      if (!record::Holds(c, FieldOf(rec, c.field()))) {
        return Unexpected(dberr::AtWrite(
            dberr::New(Kind::FailedPrecondition, "CONDITION_FAILED",
                       "condition %s does not hold for %s", record::DescribeCondition(c).c_str(),
                       DescribeRef(*p.col, w.w->ref()).c_str()),
            at));
      }
    }
    if (!w.w->delete_() && !w.w->operations().empty()) {
      // A record that does not exist yet starts from kEmpty with a size of 1.
      int64_t size = p.cur.exists() ? p.cur.stored().size : 1;
      Result<Changed> ch =
          ChangeRecord(rec != nullptr ? *rec : kEmpty, size, w.w->operations(), w.w->epoch());
      if (!ch) return Unexpected(dberr::AtWrite(ch.error(), at));
      // Sums the sizes that ChangeRecord reports and blames the write that crosses the limit. With
      // 16777216 bytes allowed and five writes of about 4000000 each, the fifth is refused.
      total += ch->size;
      if (total > kMaxTransactionBytes) {
        return Unexpected(
            dberr::AtWrite(dberr::New(Kind::InvalidArgument, "RECORD_TOO_LARGE",
                                      "the transaction would write more than %lld bytes",
                                      static_cast<long long>(kMaxTransactionBytes)),
                           at));
      }
      p.next = std::move(ch->next);
      p.touched = std::move(ch->touched);
    }
  }

  storage::Batch b = db->NewBatch();
  auto fail = [&b](Error err) {
    b.Discard();
    return Unexpected(err);
  };
  TransactResult res;
  res.results.resize(writes.size());
  spb::StoredTransaction st;
  std::string buf;
  HistoryOptions hopts{{}, &actor, id, true};
  const StageOptions stage{.history = &hopts, .exact_history = true};
  std::vector<PendingWrite*> staged;
  // Holds just the writes that alter the store. A test, or a delete of a missing record, is staged
  // and gets a result but no entry in the change log.
  std::vector<const PendingWrite*> logged;
  staged.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); i++) {
    PendingWrite& p = writes[i].p;
    if (Error err = Stage(b, p, stage, buf); err) return fail(err);
    staged.push_back(&p);
    if (p.Stores() || p.Deletes()) logged.push_back(&p);
    pb::TransactionResult& r = res.results[i];
    r.set_existed(p.cur.exists());
    if (p.Stores()) {
      r.set_version(p.next->version());
      auto* fields = r.mutable_fields();
      for (const std::string& name : p.touched) {
        auto it = p.next->fields().find(name);
        // Returns the touched fields as they now stand; a field that was unset is no longer found
        // and is left out.
        if (it != p.next->fields().end()) (*fields)[name] = it->second;
      }
    } else if (!p.erase && p.cur.exists()) {
      r.set_version(p.cur.rec->version());
    }
    st.add_versions(r.version());
    st.add_existed(r.existed());
  }
  // The count passed here must match the indexes the callback serves, and logged keeps the order
  // of the writes. Since it holds stores and deletes alone, !p.Stores() means deleted.
  Result<Reservation> reserved = LogChangesFrom(b, logged.size(), [&](size_t i, std::string& out) {
    const PendingWrite& p = *logged[i];
    return AppendChange(out, *p.col, p.key, p.next.get(), p.touched, !p.Stores(), id);
  });
  if (!reserved) return fail(reserved.error());
  // Covers each return from here on, a failed encode or commit included. Being declared after the
  // record locks, it is destroyed before they are released.
  SettleOnReturn settle{this, *reserved};

  // The outcome joins the batch of the writes, so neither can be stored without the other. It also
  // makes the batch non-empty: a transaction of mere tests commits if it has an id. The expiry key
  // starts with the time so that ExpireTransactions can scan by age.
  if (!id.empty()) {
    int64_t now = now_ms();
    st.set_committed_at_ms(now);
    st.set_request_hash(std::string(hash));
    st.set_prepare_id(std::string(prepare_id));
    Result<std::string> v = storage::Encode(st);
    if (!v) return fail(Wrap(v.error(), "engine: encode transaction"));
    b.Set(keys::Transaction(id), *v);
    b.Set(keys::TransactionExpiry(now, id), "");
  }
  if (b.Empty()) {
    b.Discard();
    return res;
  }

  Error err = CommitStaged(b, t);
  // Called after a failed commit too, with the error, since the cache must then go on showing the
  // old records.
  AfterCommit(staged, err, CacheAfter::kStateOnly);
  if (err) return Unexpected(Wrap(err, "engine: commit transaction"));
  return res;
}

Result<std::optional<TransactResult>> Engine::CommittedTransaction(const pb::TransactRequest& req) {
  // A missing id or one of the wrong length can have no stored outcome, so the answer is empty and
  // not an error.
  if (req.transaction_id().size() != kTransactionIDLen) return std::optional<TransactResult>();
  Result<std::string> hash = TransactionHash(req);
  if (!hash) return Unexpected(hash.error());
  return impl_->CommittedTransactionLocked(req.transaction_id(), *hash,
                                           static_cast<size_t>(req.writes_size()));
}

// Looks an outcome up by id alone, without comparing a request hash.
Result<std::optional<StoredOutcome>> Engine::TransactionVersions(std::string_view id) {
  Result<std::optional<std::string>> v = db_->Get(keys::Transaction(id));
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return std::optional<StoredOutcome>();
  spb::StoredTransaction st;
  if (Error err = storage::Decode(**v, st); err) {
    return Unexpected(Wrap(err, "engine: transaction " + platform::text::Hex(id)));
  }
  StoredOutcome out;
  out.versions.assign(st.versions().begin(), st.versions().end());
  out.prepare_id = st.prepare_id();
  return std::optional<StoredOutcome>(std::move(out));
}

Result<uint64_t> Engine::ExpireTransactions() {
  const std::string prefix = keys::TransactionExpiryPrefix();
  const int64_t cutoff = impl_->now_ms() - kTransactionTTLMs;
  // A cutoff below zero would turn into a huge unsigned number in the key and make the scan cover
  // outcomes that are still needed.
  if (cutoff <= 0) return uint64_t{0};
  std::string end = prefix;
  keys::PutUint64(end, static_cast<uint64_t>(cutoff));
  uint64_t total = 0;
  for (;;) {
    // Starts again at the prefix each time: the commit below has removed the previous page, so the
    // scan finds the next one. 1001 old entries take pages of 1000 and 1, then an empty page ends
    // the loop. After an error, pages already committed stay deleted.
    Result<std::vector<storage::KV>> page = db_->Scan(prefix, end, kExpiryPage);
    if (!page) return Unexpected(page.error());
    if (page->empty()) return total;
    storage::Batch b = db_->NewBatch();
    for (const storage::KV& kv : *page) {
      Result<std::string_view> id = keys::TransactionIDFromExpiry(kv.key);
      if (!id) {
        b.Discard();
        return Unexpected(id.error());
      }
      // Both keys go in one batch, so no outcome is left behind without the expiry key that would
      // find it later.
      b.Delete(keys::Transaction(*id));
      b.Delete(kv.key);
    }
    if (Error err = b.Commit(); err) return Unexpected(Wrap(err, "engine: expire transactions"));
    total += page->size();
  }
}

}  // namespace korvane::engine
