/*
 * Rolls records back to their state at an earlier time, for one record, one player or one
 * collection. Run turns the request into a function that visits the records concerned, and each
 * visit asks the engine for a plan of what to undo. When the request says to apply, the plan is
 * written through the coordinator, and planned afresh if the write lost a race. Results gather in
 * one progress message that is sent in batches and once more at the end. Without apply, the same
 * path yields a preview.
 */
#include "internal/rollback/service.h"

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace korvane::rollback {

using dberr::Kind;
using platform::Result;
using platform::Unexpected;
namespace logging = platform::logging;
namespace sync = platform::sync;

namespace {

// Counts the first try as well, so a record is planned at most eight times with seven waits
// between.
constexpr int kAttempts = 8;
// A report goes out at this many collected records or after kReportInterval, whichever comes
// first.
constexpr size_t kReportRecords = 100;
constexpr auto kReportInterval = std::chrono::seconds(1);

Error Refuse(const char* msg) {
  return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "%s", msg);
}

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id is 16 raw random bytes, not text, so it needs encoding before it can be printed.
std::string NewID() {
  std::array<uint8_t, 16> id;
  platform::random::FillSecure(id);
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// The run's progress and who it undoes.
struct RunState {
  // The counters add up over the whole run, while the records in it are only those since the last
  // report.
  pb::RollbackProgress progress;
  std::unordered_map<std::string, std::string> names;  // token id -> name
  std::vector<std::string> order;                      // token ids, first seen first
  // When the last report was sent, or when the run began if there was none yet.
  sync::Clock::time_point last;
};

}  // namespace

// Only dberr errors with one of these reasons are worth another try: they speak of a passing state
// of the record or player. Anything else would be expected to fail again.
bool Retryable(const Error& err) {
  std::shared_ptr<const dberr::Error> e = dberr::As(err);
  if (e == nullptr) return false;
  return e->reason == "VERSION_MISMATCH" || e->reason == "BUSY" ||
         e->reason == "PLAYER_NOT_LOADED" || e->reason == "PLAYER_ONLINE";
}

std::string ErrorMessage(const Error& err) {
  if (std::shared_ptr<const dberr::Error> e = dberr::As(err)) return e->reason + ": " + e->msg;
  if (platform::errors::Is(err, platform::errors::Canceled()) ||
      platform::errors::Is(err, platform::errors::DeadlineExceeded())) {
    return "cancelled";
  }
  // Errors that are neither dberr nor a cancellation are hidden behind a fixed text; Run logs the
  // full error instead.
  return "internal error";
}

std::string Describe(const pb::RecordRef& ref) {
  std::string out = ref.namespace_() + "." + ref.collection();
  if (ref.has_player()) {
    std::string hex = platform::text::Hex(ref.player());
    out += " player ";
    for (size_t i = 0; i < hex.size(); i++) {
      // A 16-byte key gives 32 hex digits, and hyphens before digits 8, 12, 16 and 20 produce the
      // usual 8-4-4-4-12 UUID form.
      if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
      out.push_back(hex[i]);
    }
  } else {
    out += " " + ref.id();
  }
  return out;
}

struct Service::Outcome {
  // Read together with err. No plan and no error means nothing to undo; no plan with an error
  // means planning failed. A plan with an error is a record that could not be written, and a plan
  // alone was previewed or written.
  std::optional<engine::RollbackPlan> plan;
  Error err;
};

Service::Service(engine::Engine* eng, Coordinator* coord,
                 std::shared_ptr<platform::logging::Logger> log)
    : eng_(eng), coord_(coord), log_(std::move(log)), now_ms_(SystemMillis), mono_([] {
        return sync::Clock::now();
      }) {}

// Replaces the clocks for the to_time check and the report interval. The retry wait in One still
// reads sync::Clock directly.
void Service::SetClocks(std::function<int64_t()> now_ms,
                        std::function<sync::Clock::time_point()> mono) {
  now_ms_ = std::move(now_ms);
  mono_ = std::move(mono);
}

// Validates the request and returns a function that enumerates the records, without visiting any
// yet. That function uses this, so the Service must outlive it; the request's values are copied
// into it.
Result<Service::Targets> Service::TargetsOf(const pb::RollbackRequest& req) {
  bool record = req.has_record();
  bool player = !req.player().empty();
  // A collection counts as the target only without a record or player. Requests that mix it with
  // one of those pass the sum check and get a more specific refusal further down.
  bool collection = !req.collection().empty() && !record && !player;
  if (int(record) + int(player) + int(collection) != 1) {
    return Unexpected(
        Refuse("name exactly one of: a record, a player, or a collection (namespace and "
               "collection)"));
  }
  if (req.to_time() <= 0) return Unexpected(Refuse("to_time is missing"));
  // A to_time equal to the current millisecond is still accepted.
  if (req.to_time() > now_ms_()) return Unexpected(Refuse("to_time is in the future"));
  for (const std::string& f : req.fields()) {
    if (Error err = record::ValidateField(f); err) return Unexpected(err);
  }
  if (player) {
    if (Error err = record::ValidatePlayer(req.player()); err) return Unexpected(err);
    if (!req.collection().empty()) {
      return Unexpected(Refuse("to roll back one collection of a player, name the record instead"));
    }
    std::string ns = req.namespace_(), who = req.player();
    return Targets([this, ns, who](const Visit& visit) -> Error {
      std::vector<catalog::CollectionPtr> cols = eng_->Catalog()->List(ns);
      // Sorting makes the order of the records the same from run to run, whatever order the
      // catalog returns.
      std::sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) {
        return std::tie(a->Namespace, a->Name) < std::tie(b->Namespace, b->Name);
      });
      for (const catalog::CollectionPtr& c : cols) {
        if (!c->IsPlayer()) continue;
        pb::RecordRef ref;
        ref.set_namespace_(c->Namespace);
        ref.set_collection(c->Name);
        ref.set_player(who);
        // An error from the visitor ends the enumeration at once; this is how Run stops early.
        if (Error err = visit(ref); err) return err;
      }
      return Error();
    });
  }
  if (collection) {
    if (req.namespace_().empty()) {
      return Unexpected(Refuse("a collection rollback needs the namespace"));
    }
    std::string ns = req.namespace_(), coll = req.collection();
    int64_t t = req.to_time();
    return Targets(
        [this, ns, coll, t](const Visit& visit) { return eng_->ChangedSince(ns, coll, t, visit); });
  }
  if (!req.namespace_().empty() || !req.collection().empty()) {
    return Unexpected(Refuse("a record rollback names its collection in the record reference"));
  }
  pb::RecordRef ref = req.record();
  return Targets([ref](const Visit& visit) { return visit(ref); });
}

// Sends the plan as a transaction with a single write. Every call makes a new transaction id, so a
// retry is a new transaction.
Error Service::Write(const engine::Actor& actor, const engine::RollbackPlan& plan) {
  pb::TransactRequest req;
  pb::TransactionWrite* w = req.add_writes();
  *w->mutable_ref() = plan.ref;
  *w->mutable_operations() = plan.ops;
  w->set_delete_(plan.deletes);
  // Ties the write to the version the plan was made from, so that a record changed in between is
  // not overwritten from a stale plan.
  w->set_expected_version(plan.version);
  // A player online on a game server is rolled back live by that server.
  if (plan.ref.has_player()) *w->mutable_owner_operations() = plan.ops;
  req.set_transaction_id(NewID());
  return coord_->TransactBy(actor, req);
}

Service::Outcome Service::One(const sync::Context& ctx, const engine::Actor& actor,
                              const pb::RecordRef& ref, const pb::RollbackRequest& req) {
  engine::RollbackFilter filter{{req.fields().begin(), req.fields().end()}, req.token_id()};
  // One generator per thread, so concurrent runs share no random state and need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  for (int attempt = 1;; attempt++) {
    Result<engine::RollbackPlan> plan = eng_->PlanRollback(ref, req.to_time(), filter);
    if (!plan) return Outcome{std::nullopt, plan.error()};
    if (plan->Empty()) return Outcome{};
    // A preview ends here: the plan is returned and nothing is written.
    if (!req.apply()) return Outcome{std::move(*plan), Error()};
    Error err = Write(actor, *plan);
    if (!err) return Outcome{std::move(*plan), Error()};
    // The plan goes back with the error, so the report can still show what would have changed.
    if (!Retryable(err) || attempt == kAttempts) return Outcome{std::move(*plan), err};
    // The record changed under the plan: wait a little, then plan again from its new state.
    auto wait = std::chrono::milliseconds(
        10 + std::uniform_int_distribution<int>(0, 40 * attempt - 1)(rng));
    // The wait is 10 to 49 ms after the first failure and 10 to 289 ms after the seventh. The
    // random part keeps competing writers from retrying in step. If the context ends during the
    // wait, its error is returned with the plan.
    if (ctx.WaitUntil(sync::Clock::now() + wait)) return Outcome{std::move(*plan), ctx.Err()};
  }
}

// An invalid request returns its error before anything is sent. A failed write is only counted
// against its record, but a planning error, a cancelled context or a failed send ends the run
// without a final report.
Error Service::Run(const sync::Context& ctx, const engine::Actor& actor,
                   const pb::RollbackRequest& req, const Send& send) {
  Result<Targets> targets = TargetsOf(req);
  if (!targets) return targets.error();
  RunState run;
  run.last = mono_();
  auto report = [&](bool done) -> Error {
    run.progress.set_done(done);
    // The names are rebuilt from order each time; without the clear, each report would repeat
    // those of the one before.
    run.progress.clear_undone_actors();
    for (const std::string& id : run.order) run.progress.add_undone_actors(run.names[id]);
    Error err = send(run.progress);
    // Each record is sent once, so the list starts empty again while the counters carry on.
    run.progress.clear_records();
    run.last = mono_();
    return err;
  };
  Error stopped;  // what ended the run from inside the enumeration
  Error enum_err = (*targets)([&](const pb::RecordRef& ref) -> Error {
    if (Error err = ctx.Err(); err) return stopped = err;
    pb::RollbackProgress& p = run.progress;
    p.set_records_checked(p.records_checked() + 1);
    Outcome o = One(ctx, actor, ref, req);
    // Also taken when there is nothing to undo: err is then empty, so stopped stays empty and the
    // enumeration goes on. Such a record counts as checked only.
    if (!o.plan) return stopped = o.err;
    p.set_records_to_change(p.records_to_change() + 1);
    for (const engine::Actor& a : o.plan->actors) {
      // emplace succeeds only for a new id, so each token is listed once, in order of appearance,
      // under the first name seen for it.
      if (run.names.emplace(a.id, a.name).second) run.order.push_back(a.id);
    }
    pb::RecordRollback* rr = p.add_records();
    *rr->mutable_ref() = ref;
    for (const pb::FieldChange& c : o.plan->changes) *rr->add_fields() = c;
    rr->set_removed(o.plan->removed);
    rr->set_restored(o.plan->restored);
    if (o.err) {
      p.set_records_failed(p.records_failed() + 1);
      rr->set_error(ErrorMessage(o.err));
      if (log_ != nullptr) {
        log_->Warn("rollback of a record failed",
                   {logging::Str("ref", Describe(ref)), logging::Err(o.err)});
      }
    } else if (req.apply()) {
      p.set_records_changed(p.records_changed() + 1);
    }
    // The time is looked at only after a record with something to undo, so a long stretch of
    // unchanged records sends nothing.
    if (static_cast<size_t>(p.records_size()) >= kReportRecords ||
        mono_() - run.last > kReportInterval) {
      if (Error err = report(false); err) return stopped = err;
    }
    return Error();
  });
  // stopped comes first because it holds the cause from inside the visit, whatever the enumeration
  // made of it.
  if (stopped) return stopped;
  if (enum_err) return enum_err;
  if (req.apply() && log_ != nullptr) {
    // Cuts the time down to a whole second for the log, for example 61234 ms to 61000 ms.
    int64_t s = req.to_time() - req.to_time() % 1000;
    const pb::RollbackProgress& p = run.progress;
    log_->Info("rollback applied",
               {logging::Str("to", platform::text::FormatRFC3339MillisTrimmed(s)),
                logging::Str("by", actor.name), logging::Uint("checked", p.records_checked()),
                logging::Uint("changed", p.records_changed()),
                logging::Uint("failed", p.records_failed())});
  }
  // Sent even if no record needed a change, so a completed run ends with a message marked done
  // that carries the remaining records.
  return report(true);
}

}  // namespace korvane::rollback
