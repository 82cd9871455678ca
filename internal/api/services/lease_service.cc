/*
 * Answers the lease calls by checking the shape of each request, handing the work to the lease
 * manager, the coordinator or the engine, and turning their errors into RPC replies. Handlers that
 * act on a holder's leases pass the manager a caller built from the authenticated principal, and
 * the manager decides whether that caller may act. Acquire and TakeBack share one path that
 * validates first, then takes the lease, then reads the requested records, and gives a fresh lease
 * back when a read fails. Watch runs for as long as its stream: it forwards queued events and
 * looks on a timer whether its token still exists.
 */
#include "internal/api/services/lease_service.h"

#include "internal/api/services/authenticator.h"
#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/defer/defer.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace korvane::services {
namespace {

using dberr::Kind;
using rpc::CallContext;
namespace logging = platform::logging;
namespace sync = platform::sync;

// Takes the raw key, not its text: a UUID written out with dashes has 36 bytes and is refused. The
// size is checked first, so From only ever sees 16 bytes.
Result<lease::Player> ToPlayer(const std::string& bytes) {
  if (bytes.size() != 16) {
    return platform::Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_KEY", "player must be a 16-byte UUID"));
  }
  return lease::Player::From(bytes);
}

// Both limits count bytes: an id of 40 two-byte letters has 80 and is refused. An empty name
// passes, so handlers whose request has no holder name can pass a constant and have just the id
// checked.
Error CheckHolder(std::string_view id, std::string_view name) {
  if (id.empty() || id.size() > 64 || name.size() > 64 || !platform::text::ValidUTF8(id) ||
      !platform::text::ValidUTF8(name)) {
    return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                      "holder id must be 1-64 characters, holder name at most 64");
  }
  return Error();
}

// The manager's view of who is calling. Every role other than ROLE_ADMIN yields a false second
// field, so the manager judges those callers by their token id.
lease::Caller CallerOf(const CallContext& call) {
  const auth::Principal& p = PrincipalOf(call);
  return lease::Caller{p.token_id, p.role == pb::ROLE_ADMIN};
}

struct LoadName {
  std::string ns, collection;
};

// Checks every name before the lease is taken, so that a bad list never leaves a lease behind.
Result<std::vector<LoadName>> CheckLoad(
    const google::protobuf::RepeatedPtrField<std::string>& load) {
  // Entries are counted before any is parsed, duplicates included: 1000 pass, 1001 are refused
  // whatever they contain.
  if (static_cast<size_t>(load.size()) > kMaxLoad) {
    return platform::Unexpected(
        dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED", "at most 1000 collections to load"));
  }
  std::vector<LoadName> out;
  for (const std::string& name : load) {
    // Splits at the first dot, so "game.a.b" becomes namespace "game" and collection "a.b". An
    // empty half, as in ".players", is not caught here but goes to ValidateName like any other.
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      return platform::Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_NAME",
                                             "load %s: use namespace.collection",
                                             platform::text::Quote(name).c_str()));
    }
    LoadName n{name.substr(0, dot), name.substr(dot + 1)};
    if (Error err = record::ValidateName("namespace", n.ns); err) return platform::Unexpected(err);
    if (Error err = record::ValidateName("collection", n.collection); err) {
      return platform::Unexpected(err);
    }
    // Keeps the request's order and its duplicates: a collection listed twice is read twice and
    // can add two records.
    out.push_back(std::move(n));
  }
  return out;
}

Error Revoked() { return dberr::New(Kind::Unauthenticated, "UNAUTHENTICATED", "token revoked"); }

}  // namespace

// Watch skips its token check when tokens is null. leases and engine are used without a null test,
// so both must be set.
LeaseService::LeaseService(lease::Manager* leases, PrepareAnswers* coord, engine::Engine* engine,
                           players::Directory* players, const auth::Store* tokens,
                           std::shared_ptr<platform::logging::Logger> log)
    : leases_(leases),
      coord_(coord),
      engine_(engine),
      players_(players),
      tokens_(tokens),
      log_(std::move(log)) {}

// The common body of Acquire and TakeBack; take_back only picks which manager call asks for the
// lease. Every check of the request comes before that call, so a refused request changes no
// ownership.
rpc::StatusOr<v1::AcquireLeaseResponse> LeaseService::Take(CallContext& call,
                                                           const v1::AcquireLeaseRequest& req,
                                                           bool take_back) {
  auto player = ToPlayer(req.player());
  if (!player) return Reply(call, log_.get(), player.error());
  if (Error err = CheckHolder(req.holder_id(), req.holder_name()); err) {
    return Reply(call, log_.get(), err);
  }
  auto names = CheckLoad(req.load());
  if (!names) return Reply(call, log_.get(), names.error());
  const lease::Caller caller = CallerOf(call);
  // Done before the lease is asked for, so a refusal here ends the call with nothing to give back.
  if (req.confirms_join()) {
    if (Error err = leases_->ConfirmsJoins(caller, req.holder_id(), req.holder_name()); err) {
      return Reply(call, log_.get(), err);
    }
  }
  // Must be read before the lease is taken, as afterwards the owner would be this holder either
  // way. If h1 already owns the player and acquires again, held is true and a failed load leaves
  // its lease alone; if h2 acquires a free player, held is false and a failed load releases it.
  const lease::Owned before = leases_->Owner(*player);
  const bool held = before.IsOwned && before.HolderID == req.holder_id();
  const auto wait = std::chrono::milliseconds(req.wait_ms());
  auto epoch =
      take_back
          ? leases_->TakeBack(call.ctx, caller, *player, req.holder_id(), req.holder_name(), wait)
          : leases_->Acquire(call.ctx, caller, *player, req.holder_id(), req.holder_name(), wait);
  // Past this point the holder owns the player, so any new early return has to decide whether to
  // release the lease, as the load loop does.
  if (!epoch) return Reply(call, log_.get(), epoch.error());
  // The sighting is secondary to the lease: a failed update is logged and the call goes on.
  // Requests without a player name record nothing. The time passed is wall-clock milliseconds
  // since the Unix epoch.
  if (players_ != nullptr && !req.player_name().empty()) {
    if (Error err = players_->Seen(req.player(), req.player_name(), req.holder_name(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
        err && log_) {
      log_->Warn("could not update the player directory", {logging::Err(err)});
    }
  }
  v1::AcquireLeaseResponse resp;
  resp.set_epoch(*epoch);
  // The count is sent as it is, with no duration_cast, so TTL() has to be in milliseconds.
  resp.set_ttl_ms(static_cast<uint32_t>(leases_->TTL().count()));
  // Nothing was asked for, so loaded stays false; a client must not take that as a failed load.
  if (names->empty()) return resp;
  for (const LoadName& n : *names) {
    v1::RecordRef ref;
    ref.set_namespace_(n.ns);
    ref.set_collection(n.collection);
    ref.set_player(req.player());
    auto rec = engine_->Get(ref);
    if (!rec) {
      // An unknown collection is skipped, and a known one without a record for this player adds
      // nothing either. The answer can thus hold fewer records than names, and the two cannot be
      // paired by index.
      if (dberr::Is(rec.error(), "COLLECTION_NOT_FOUND")) continue;
      // Drops what was read before the failure, so the client gets either the full result or no
      // records.
      resp.clear_records();
      if (held) return resp;  // the holding it had stays; the records are not loaded
      // A lease this call took must not outlive its failed answer: the client believes it
      // does not own the player. Should the release fail too, the lease lapses at its expiry.
      if (auto released = leases_->Release(caller, *player, req.holder_id(), *epoch);
          !released && log_) {
        log_->Warn(
            "could not release the lease of a failed acquire-and-load; it lapses at its expiry",
            {logging::Str("player", player->Hex()), logging::Err(released.error())});
      }
      return Reply(call, log_.get(), rec.error());
    }
    if (rec->has_value()) *resp.add_records() = std::move(**rec);
  }
  // Set only once every name was read or skipped, which tells a finished load with no records from
  // one that was given up.
  resp.set_loaded(true);
  return resp;
}

rpc::StatusOr<v1::AcquireLeaseResponse> LeaseService::Acquire(
    CallContext& call, const v1::AcquireLeaseRequest& request) {
  return Take(call, request, false);
}

rpc::StatusOr<v1::AcquireLeaseResponse> LeaseService::TakeBack(
    CallContext& call, const v1::AcquireLeaseRequest& request) {
  return Take(call, request, true);
}

// Renews by holder, not by player: one call covers the holder's leases, and the reply names the
// players it lost and those for which a handover is requested.
rpc::StatusOr<v1::RenewLeasesResponse> LeaseService::Renew(CallContext& call,
                                                           const v1::RenewLeasesRequest& req) {
  if (Error err = CheckHolder(req.holder_id(), ""); err) return Reply(call, log_.get(), err);
  auto r = leases_->Renew(CallerOf(call), req.holder_id());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::RenewLeasesResponse resp;
  for (const lease::Player& p : r->Lost) resp.add_lost(p.String());
  for (const lease::Player& p : r->Handover) resp.add_handover_requested(p.String());
  resp.set_ttl_ms(static_cast<uint32_t>(leases_->TTL().count()));
  return resp;
}

rpc::StatusOr<v1::ReleaseLeaseResponse> LeaseService::Release(CallContext& call,
                                                              const v1::ReleaseLeaseRequest& req) {
  auto player = ToPlayer(req.player());
  if (!player) return Reply(call, log_.get(), player.error());
  // The epoch says which holding is meant. A false result is a normal answer, carried in released,
  // and not an error.
  auto r = leases_->Release(CallerOf(call), *player, req.holder_id(), req.epoch());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::ReleaseLeaseResponse resp;
  resp.set_released(*r);
  return resp;
}

rpc::Status LeaseService::Watch(CallContext& call, const v1::WatchLeasesRequest& req,
                                rpc::ServerWriter<v1::LeaseEvent>& stream) {
  if (Error err = CheckHolder(req.holder_id(), req.holder_name()); err) {
    return ToStatus(err, log_.get());
  }
  const auth::Principal& p = PrincipalOf(call);
  auto w = leases_->Watch(CallerOf(call), req.holder_id(), req.holder_name());
  if (!w) return Fail(call, log_.get(), w.error());
  // Registered only after the watch is known to exist, so that every return below, whether from a
  // cancelled call, a failed send or a revoked token, ends the watch.
  platform::Defer stop(w->Stop);
  // The events carry other callers' operations: a revoked token must lose them at the next
  // tick however busy the stream is.
  auto next_check = sync::Clock::now() + tick_;
  for (;;) {
    // Waits at most one tick, so a stream without events still comes round to the token check.
    std::optional<lease::Event> ev = w->Queue->Receive(sync::Context::WithTimeout(call.ctx, tick_));
    // Tested before the event is used: once the call is over, an event that was just received is
    // dropped and the stream ends with an OK status.
    if (call.ctx.Done()) return rpc::Status();
    if (ev) {
      bool sent;
      // An event either carries a complete message, forwarded unchanged, or just its fields, from
      // which the message is built here.
      if (ev->message != nullptr) {
        sent = stream.Send(*ev->message);
      } else {
        v1::LeaseEvent e;
        e.set_kind(ev->kind);
        e.set_player(ev->player.String());
        e.set_requested_by(ev->requested_by);
        sent = stream.Send(e);
      }
      if (!sent) return rpc::Status(rpc::StatusCode::kCancelled, "the stream is closed");
    }
    if (sync::Clock::now() >= next_check) {
      // Counted from now rather than from the old deadline, so a send that blocked for several
      // ticks is followed by one check, not a run of them.
      next_check = sync::Clock::now() + tick_;
      if (!p.token_id.empty() && tokens_ != nullptr && !tokens_->Exists(p.token_id)) {
        return Fail(call, log_.get(), Revoked());
      }
    }
  }
}

// The "-" stands in for the holder name, which this request lacks. The reply is empty whether the
// coordinator used the answer, dropped it or is absent, so the owner learns nothing from it about
// the outcome.
rpc::StatusOr<v1::PreparedResponse> LeaseService::Prepared(CallContext& call,
                                                           const v1::PreparedRequest& req) {
  if (Error err = CheckHolder(req.holder_id(), "-"); err) return Reply(call, log_.get(), err);
  if (coord_ != nullptr) coord_->Prepared(PrincipalOf(call).token_id, req);
  return v1::PreparedResponse();
}

rpc::StatusOr<v1::GetTransactionOutcomeResponse> LeaseService::GetTransactionOutcome(
    CallContext& call, const v1::GetTransactionOutcomeRequest& req) {
  // Without a coordinator the reply is a default message and not an error.
  if (coord_ == nullptr) return v1::GetTransactionOutcomeResponse();
  auto r = coord_->Outcome(req.transaction_id(), req.prepare_id());
  if (!r) return Reply(call, log_.get(), r.error());
  return std::move(*r);
}

rpc::StatusOr<v1::JoinedResponse> LeaseService::Joined(CallContext& call,
                                                       const v1::JoinedRequest& req) {
  auto player = ToPlayer(req.player());
  if (!player) return Reply(call, log_.get(), player.error());
  if (Error err = CheckHolder(req.holder_id(), ""); err) return Reply(call, log_.get(), err);
  auto r = leases_->Joined(CallerOf(call), *player, req.holder_id(), req.epoch());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::JoinedResponse resp;
  // As with a release, false is an answer and not a failure.
  resp.set_confirmed(*r);
  return resp;
}

rpc::StatusOr<v1::GetOwnerResponse> LeaseService::GetOwner(CallContext& call,
                                                           const v1::GetOwnerRequest& req) {
  auto player = ToPlayer(req.player());
  if (!player) return Reply(call, log_.get(), player.error());
  v1::GetOwnerResponse resp;
  std::optional<lease::OwnerInfo> o = leases_->OwnerOf(*player);
  // An unowned player gives a wholly default response, so clients must look at owned before the
  // other fields.
  if (!o) return resp;
  resp.set_owned(true);
  resp.set_holder_id(o->HolderID);
  resp.set_holder_name(o->HolderName);
  resp.set_confirms_join(o->ConfirmsJoin);
  resp.set_joined(o->Joined);
  // Rounds down to whole milliseconds: 1999 microseconds become 1.
  resp.set_joined_ms_ago(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(o->JoinedFor).count()));
  return resp;
}

// Announces a coming switch without taking or moving a lease itself. It tells the present owner,
// then reads the player's records before replying, so the call takes longer the more player
// collections exist.
rpc::StatusOr<v1::ExpectResponse> LeaseService::Expect(CallContext& call,
                                                       const v1::ExpectRequest& req) {
  auto player = ToPlayer(req.player());
  if (!player) return Reply(call, log_.get(), player.error());
  // The limit is in bytes, and an empty target is allowed.
  if (req.target().size() > 64 || !platform::text::ValidUTF8(req.target())) {
    return Reply(call, log_.get(),
                 dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                            "target must be at most 64 characters"));
  }
  bool told = leases_->Expect(*player, req.target());
  // Reading the player's records warms the store's caches for the server taking over.
  for (const catalog::CollectionPtr& c : engine_->Catalog()->List("")) {
    if (!c->IsPlayer()) continue;
    // The result is thrown away, errors included: a read that fails costs only the warming and
    // does not change the reply.
    v1::RecordRef ref;
    ref.set_namespace_(c->Namespace);
    ref.set_collection(c->Name);
    ref.set_player(req.player());
    (void)engine_->Get(ref);
  }
  if (log_) {
    log_->Debug("switch expected",
                {logging::Str("player", player->Hex()), logging::Str("target", req.target()),
                 logging::Bool("owner_told", told)});
  }
  v1::ExpectResponse resp;
  resp.set_owner_told(told);
  return resp;
}

}  // namespace korvane::services
