/*
 * Commits transactions in rounds agreed with the holders of online players. TransactBy locks the
 * transaction id, looks for an earlier commit and calls RunRound, repeating it while a player
 * turns out to be online. RunRound publishes a Round in running_, sends the PREPARE events and
 * blocks on the round's mailbox, which Prepared fills from other threads. A published round ends
 * in Decide, directly or through Abort, and leaves running_ only after its decision is in
 * decided_, so Outcome finds one or the other. mu_ guards these maps and is released before sends,
 * waits and engine calls.
 */
#include "internal/coord/coordinator.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/dberr/dberr.h"
#include "platform/defer/defer.h"

namespace korvane::coord {

using dberr::Kind;
using platform::Unexpected;
using platform::sync::Clock;
using platform::sync::MutexLock;
namespace logging = platform::logging;

// One attempt: the holders asked, and the mailbox their answers arrive in. prepare_id and
// holders are fixed before the attempt is published in running_.
struct Coordinator::Round {
  std::string prepare_id;
  std::map<uint32_t, std::string> holders;  // write index -> holder id asked for it

  // Guards answers and timed_out. prepare_id and holders no longer change once other threads can
  // see the round, so Prepared reads holders without it.
  platform::sync::Mutex mu;
  platform::sync::CondVar cv;
  std::deque<pb::PreparedRequest> answers;  // at most one per holder waiting to be taken
  bool timed_out = false;

  void Offer(const pb::PreparedRequest& a) {
    MutexLock l(mu);
    // Bounds the mailbox when an owner repeats itself: with two holders, a third answer is dropped
    // while two are waiting.
    if (answers.size() >= holders.size()) return;
    answers.push_back(a);
    cv.Signal();
  }
  void TimeOut() {
    MutexLock l(mu);
    timed_out = true;
    cv.Signal();
  }
  // The next answer, or nullopt once the timeout passed with no answer waiting.
  std::optional<pb::PreparedRequest> Take() {
    MutexLock l(mu);
    cv.Wait(mu, [&] { return !answers.empty() || timed_out; });
    if (answers.empty()) return std::nullopt;
    pb::PreparedRequest a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// Holds the coordinator's lock of one transaction id; the entry goes with its last user.
class Coordinator::IDGuard {
 public:
  IDGuard(Coordinator* c, const std::string& id) : c_(c), id_(id) {
    {
      MutexLock l(c_->mu_);
      std::unique_ptr<IDLock>& e = c_->locks_[id_];
      if (e == nullptr) e = std::make_unique<IDLock>();
      // Counted before waiting for the id's own lock, so the entry stays in locks_ while someone
      // holds or awaits it. With one holder and one waiter users is 2, and the holder's exit
      // leaves 1.
      e->users++;
      lock_ = e.get();
    }
    // Taken after mu_ is released: this wait can last a whole transaction, and the attempt being
    // waited for needs mu_ to receive its answers and finish.
    lock_->mu.lock();
  }
  ~IDGuard() {
    // Unlock comes before the count drops, because erasing the entry destroys the mutex.
    lock_->mu.unlock();
    MutexLock l(c_->mu_);
    if (--lock_->users == 0) c_->locks_.erase(id_);
  }
  IDGuard(const IDGuard&) = delete;
  IDGuard& operator=(const IDGuard&) = delete;

 private:
  Coordinator* c_;
  std::string id_;
  IDLock* lock_;
};

namespace {

bool HasOwnerOperations(const pb::TransactRequest& req) {
  for (const pb::TransactionWrite& w : req.writes()) {
    if (!w.owner_operations().empty()) return true;
  }
  return false;
}

pb::TransactRequest StripOwnerOperations(const pb::TransactRequest& req) {
  pb::TransactRequest out = req;
  for (pb::TransactionWrite& w : *out.mutable_writes()) w.clear_owner_operations();
  return out;
}

// Keeps the order of the results, since Decide indexes this list by write index.
std::vector<uint64_t> VersionsOf(const engine::TransactResult& res) {
  std::vector<uint64_t> v;
  v.reserve(res.results.size());
  for (const pb::TransactionResult& r : res.results) v.push_back(r.version());
  return v;
}

Error Unavailable(const char* msg, int write) {
  return dberr::AtWrite(dberr::New(Kind::FailedPrecondition, "OWNER_UNAVAILABLE", "%s", msg),
                        write);
}

}  // namespace

std::string RandomID() {
  std::string id(engine::kTransactionIDLen, '\0');
  // RAND_bytes reports success with 1. Prepare ids are the keys of running_ and decided_, so going
  // on without random bytes could mix up two rounds.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    platform::Panicf("coord: no randomness: %s", buf);
  }
  return id;
}

Coordinator::Coordinator(engine::Engine* eng, lease::Manager* leases,
                         std::shared_ptr<logging::Logger> log,
                         std::chrono::milliseconds prepare_timeout,
                         platform::sync::TimeSource* time)
    : eng_(eng),
      leases_(leases),
      log_(std::move(log)),
      prepare_timeout_(prepare_timeout),
      time_(time) {}

Coordinator::~Coordinator() = default;

Result<engine::TransactResult> Coordinator::TransactBy(const engine::Actor& actor,
                                                       const pb::TransactRequest& req) {
  // The engine takes the request to run and the caller's request separately; here they are the
  // same. The empty prepare id marks a commit made without asking owners.
  if (leases_ == nullptr || !HasOwnerOperations(req)) return eng_->TransactBy(actor, req, req, {});
  pb::TransactRequest with_id;
  const pb::TransactRequest* r = &req;
  if (req.transaction_id().empty()) {
    // Owners and late callers look the outcome up by the id.
    with_id = req;
    with_id.set_transaction_id(RandomID());
    r = &with_id;
  }
  // Calls with the same id run one after the other, so the second finds the first one's commit in
  // the lookup below instead of asking the owners again.
  IDGuard guard(this, r->transaction_id());
  Result<std::optional<engine::TransactResult>> done = eng_->CommittedTransaction(*r);
  if (!done) return Unexpected(done.error());
  if (done->has_value()) return std::move(**done);
  Result<engine::TransactResult> res;
  // Every round draws a new prepare id, so a late answer to an earlier round finds nothing in
  // running_. When the last round is refused too, its error is returned.
  for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
    res = RunRound(actor, *r);
    if (res) break;
    // The player came online after the owners were looked up: ask the new owner.
    auto e = dberr::As(res.error());
    // Another round helps only a write with owner operations, as no owner is asked about the
    // others. The error counts writes from 1, so write 2 is writes(1), and the range checks keep
    // that index valid.
    if (e == nullptr || e->reason != "PLAYER_ONLINE" || e->write < 1 ||
        e->write > r->writes_size() || r->writes(e->write - 1).owner_operations().empty()) {
      break;
    }
  }
  return res;
}

// Once the round is published, each return goes through Abort or Decide, so that the asked owners
// hear how it ended.
Result<engine::TransactResult> Coordinator::RunRound(const engine::Actor& actor,
                                                     const pb::TransactRequest& req) {
  auto r = std::make_shared<Round>();
  r->prepare_id = RandomID();
  for (int i = 0; i < req.writes_size(); i++) {
    const pb::TransactionWrite& w = req.writes(i);
    // Skipped writes keep their plain operations and are left to the engine to judge.
    if (w.owner_operations().empty() || !w.ref().has_player() ||
        w.ref().player().size() != engine::kTransactionIDLen) {
      continue;
    }
    if (lease::Owned o = leases_->Owner(lease::Player::From(w.ref().player())); o.IsOwned) {
      // Keyed by write, not by holder: a server that owns the players of two writes is asked
      // twice.
      r->holders[static_cast<uint32_t>(i)] = std::move(o.HolderID);
    }
  }
  pb::TransactRequest exec = StripOwnerOperations(req);
  // Offline players get the plain operations; nobody is asked.
  if (r->holders.empty()) return eng_->TransactBy(actor, exec, req, {});

  {
    // Published before the first send, because an owner may answer at once and Prepared drops
    // answers whose prepare id is not in running_.
    MutexLock l(mu_);
    running_.emplace(r->prepare_id, r);
  }
  const std::string& running_id = r->prepare_id;
  // Declared after r and so destroyed before it, which keeps the referenced id alive for the
  // erase.
  platform::Defer leave([&] {
    MutexLock l(mu_);
    running_.erase(running_id);
  });

  for (const auto& [i, holder] : r->holders) {
    const pb::TransactionWrite& w = req.writes(static_cast<int>(i));
    pb::LeaseEvent ev;
    ev.set_kind(pb::LeaseEvent::KIND_PREPARE);
    ev.set_player(w.ref().player());
    ev.set_transaction_id(req.transaction_id());
    ev.set_write_index(i);
    *ev.mutable_ref() = w.ref();
    *ev.mutable_operations() = w.owner_operations();
    *ev.mutable_conditions() = w.conditions();
    ev.set_prepare_id(r->prepare_id);
    // One failed send ends the round. Decide still goes through all holders, so those not yet sent
    // a PREPARE get an abort as well.
    if (!leases_->Send(holder, ev)) {
      return Unexpected(Abort(r, req,
                              Unavailable("the player is online on a server that cannot be "
                                          "reached right now; nothing was changed",
                                          static_cast<int>(i))));
    }
  }

  std::map<uint32_t, pb::PreparedRequest> got;
  {
    // One timer covers the whole round, so several owners share a single prepare timeout. The
    // callback holds its own reference to the round.
    platform::sync::Timer timer(
        prepare_timeout_, [r] { r->TimeOut(); }, time_);
    while (got.size() < r->holders.size()) {
      std::optional<pb::PreparedRequest> a = r->Take();
      if (!a) {
        // Fewer answers than holders means at least one write is open; the lowest is blamed. With
        // holders for writes 1 and 4 and an answer for 1, that is 4.
        uint32_t silent = 0;
        for (const auto& [i, holder] : r->holders) {
          if (got.count(i) == 0) {
            silent = i;
            break;
          }
        }
        return Unexpected(Abort(r, req,
                                Unavailable("the server the player is online on did not answer "
                                            "in time; nothing was changed",
                                            static_cast<int>(silent))));
      }
      // The first refusal ends the round without waiting for the other owners. The message is
      // passed through "%s" so that percent signs in it are not read as a format.
      if (!a->ok()) {
        const std::string& reason =
            a->refusal_reason().empty() ? std::string("REFUSED_BY_OWNER") : a->refusal_reason();
        return Unexpected(Abort(r, req,
                                dberr::AtWrite(dberr::New(Kind::FailedPrecondition, reason, "%s",
                                                          a->refusal_message().c_str()),
                                               static_cast<int>(a->write_index()))));
      }
      // Copied out first because the answer is moved in the next call. A repeated answer replaces
      // the earlier one without growing got, so the loop still waits for every asked write.
      const uint32_t at = a->write_index();
      got.insert_or_assign(at, std::move(*a));
    }
  }

  pb::TransactRequest final_req = std::move(exec);
  for (auto& [i, a] : got) {
    const pb::TransactionWrite& asked = req.writes(static_cast<int>(i));
    // Built afresh, so the caller's epoch and owner operations are not carried over. The ref comes
    // from the request, not from the answer.
    pb::TransactionWrite w;
    *w.mutable_ref() = asked.ref();
    *w.mutable_operations() = std::move(*a.mutable_operations());
    w.set_epoch(a.epoch());
    // The version the owner based its change on replaces the caller's conditions.
    if (a.has_expected_version()) {
      w.set_expected_version(a.expected_version());
    } else {
      *w.mutable_conditions() = asked.conditions();
    }
    *final_req.mutable_writes(static_cast<int>(i)) = std::move(w);
  }
  // The engine also gets the caller's own request, so a retry can be matched with it, and the
  // prepare id, by which Outcome later recognises this round.
  Result<engine::TransactResult> res = eng_->TransactBy(actor, final_req, req, r->prepare_id);
  if (!res) return Unexpected(Abort(r, req, res.error()));
  Decide(r, req, true, VersionsOf(*res));
  return res;
}

Error Coordinator::Abort(const std::shared_ptr<Round>& r, const pb::TransactRequest& req,
                         Error err) {
  Decide(r, req, false, {});
  return err;
}

void Coordinator::Decide(const std::shared_ptr<Round>& r, const pb::TransactRequest& req,
                         bool committed, std::vector<uint64_t> versions) {
  const Clock::time_point now = time_->Now();
  {
    MutexLock l(mu_);
    // A decision made at 10 s stays at 129 s and goes when another is made at 130 s. Outcome may
    // have erased the map entry already, in which case the erase by key does nothing.
    while (!decided_order_.empty() && now - decided_order_.front().first >= kDecisionTTL) {
      decided_.erase(decided_order_.front().second);
      decided_order_.pop_front();
    }
    decided_[r->prepare_id] = Decision{committed, versions, now};
    decided_order_.emplace_back(now, r->prepare_id);
  }
  for (const auto& [i, holder] : r->holders) {
    pb::LeaseEvent ev;
    ev.set_kind(pb::LeaseEvent::KIND_OUTCOME);
    ev.set_player(req.writes(static_cast<int>(i)).ref().player());
    ev.set_transaction_id(req.transaction_id());
    ev.set_write_index(i);
    ev.set_committed(committed);
    ev.set_prepare_id(r->prepare_id);
    // Indexed by write: the holder of write 2 gets versions[2]. An abort leaves the field unset.
    if (committed && i < versions.size()) ev.set_version(versions[i]);
    // A lost event is only logged, because the owner can still ask Outcome for the recorded
    // decision.
    if (!leases_->Send(holder, ev) && log_ != nullptr) {
      log_->Debug("could not send transaction outcome", {logging::Str("holder", holder)});
    }
  }
}

void Coordinator::Prepared(std::string_view token_id, const pb::PreparedRequest& answer) {
  std::shared_ptr<Round> r;
  {
    MutexLock l(mu_);
    auto it = running_.find(answer.prepare_id());
    if (it == running_.end()) return;
    // The copied pointer keeps the round alive after mu_ is released, even if the attempt ends
    // meanwhile.
    r = it->second;
  }
  // RunRound uses the answer's write index on req.writes without checking it again, so an index
  // nobody was asked about has to stop here.
  auto h = r->holders.find(answer.write_index());
  if (h == r->holders.end() || h->second != answer.holder_id()) return;
  // CheckHolder returns an error when the token does not fit the holder, so a true result means
  // the answer is dropped.
  if (leases_->CheckHolder(lease::Caller{std::string(token_id), false}, answer.holder_id())) {
    if (log_ != nullptr) {
      log_->Debug("prepare answer from another token",
                  {logging::Str("holder", answer.holder_id())});
    }
    return;
  }
  r->Offer(answer);
}

Result<pb::GetTransactionOutcomeResponse> Coordinator::Outcome(std::string_view transaction_id,
                                                               std::string_view prepare_id) {
  pb::GetTransactionOutcomeResponse out;
  {
    const std::string pid(prepare_id);
    const Clock::time_point now = time_->Now();
    MutexLock l(mu_);
    // Checked before decided_, because an attempt still sending its outcome events is in both
    // maps.
    if (running_.count(pid) != 0) {
      out.set_outcome(pb::GetTransactionOutcomeResponse::OUTCOME_PENDING);
      return out;
    }
    if (auto it = decided_.find(pid); it != decided_.end()) {
      if (now - it->second.at < kDecisionTTL) {
        if (it->second.committed) {
          out.set_outcome(pb::GetTransactionOutcomeResponse::OUTCOME_COMMITTED);
          for (uint64_t v : it->second.versions) out.add_versions(v);
        } else {
          out.set_outcome(pb::GetTransactionOutcomeResponse::OUTCOME_ABORTED);
        }
        return out;
      }
      decided_.erase(it);
    }
  }
  Result<std::optional<engine::StoredOutcome>> st = eng_->TransactionVersions(transaction_id);
  if (!st) return Unexpected(st.error());
  // Commits made without asking owners are stored with an empty prepare id, so an empty argument
  // must not count as a match. Another stored id means a different round committed, not this one.
  if (st->has_value() && !prepare_id.empty() && (*st)->prepare_id == prepare_id) {
    out.set_outcome(pb::GetTransactionOutcomeResponse::OUTCOME_COMMITTED);
    for (uint64_t v : (*st)->versions) out.add_versions(v);
  } else {
    out.set_outcome(pb::GetTransactionOutcomeResponse::OUTCOME_ABORTED);
  }
  return out;
}

}  // namespace korvane::coord
