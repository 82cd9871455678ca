/*
 * Implements the server information, channel message and admin calls as thin handlers over the
 * broker, token store, engine and backups. Each handler turns a component's error into an RPC
 * reply, and the admin calls that change something log who asked for it. Subscribe is the
 * long-running one: it forwards messages until the client leaves, a send fails or its token is
 * gone. Backups are optional, and each admin call that touches them has its own answer for when
 * they are absent.
 */
#include "internal/api/services/services.h"

#include "internal/api/services/authenticator.h"
#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/defer/defer.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace korvane::services {
namespace {

using rpc::CallContext;
namespace logging = platform::logging;
namespace sync = platform::sync;

// Returned where a call makes no sense without backups, namely creating and listing them. Purging
// a player and asking for the status work without them and do not use this.
Error NotConfigured() {
  return dberr::New(dberr::Kind::FailedPrecondition, "INVALID_OPERATION",
                    "backups are not configured: set backups.dir in the server configuration");
}

Error Revoked() {
  return dberr::New(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "token revoked");
}

}  // namespace

rpc::StatusOr<v1::GetInfoResponse> ServerService::GetInfo(CallContext&, const v1::GetInfoRequest&) {
  v1::GetInfoResponse resp;
  resp.set_server_version(version_);
  resp.set_build_commit(commit_);
  // Minimum and maximum are equal: clients must speak protocol version 1.
  resp.set_min_protocol_version(1);
  resp.set_max_protocol_version(1);
  resp.set_instance_id(instance_id_);
  // Relaxed order is enough because the port is read on its own and no other data depends on
  // seeing it.
  resp.set_wire_port(wire_port_.load(std::memory_order_relaxed));
  return resp;
}

rpc::StatusOr<v1::PublishResponse> MessageService::Publish(CallContext& call,
                                                           const v1::PublishRequest& request) {
  const auth::Principal& p = PrincipalOf(call);
  // The last argument tells publishing (true) from subscribing, where Subscribe passes false.
  if (Error err = authz::CheckChannel(p, request.channel(), true); err) {
    return Reply(call, log_.get(), err);
  }
  // An API token cannot speak for someone else: its messages carry its own name.
  const std::string& sender = p.role == pb::ROLE_API ? p.name : request.sender();
  auto n = broker_->Publish(request.channel(), request.text(), sender);
  if (!n) return Reply(call, log_.get(), n.error());
  v1::PublishResponse resp;
  resp.set_delivered(static_cast<uint32_t>(*n));
  return resp;
}

rpc::Status MessageService::Subscribe(CallContext& call, const v1::SubscribeRequest& request,
                                      rpc::ServerWriter<v1::ChannelMessage>& stream) {
  const auth::Principal& p = PrincipalOf(call);
  // Every channel is checked before the broker is asked, so one forbidden channel refuses the
  // whole request and no partial subscription arises.
  for (const std::string& ch : request.channels()) {
    if (Error err = authz::CheckChannel(p, ch, false); err) return Fail(call, log_.get(), err);
  }
  std::vector<std::string> channels(request.channels().begin(), request.channels().end());
  auto sub = broker_->Subscribe(channels);
  if (!sub) return Fail(call, log_.get(), sub.error());
  // Set once the subscription exists, so that each return below cancels it and none outlasts its
  // stream.
  platform::Defer cancel([fn = sub->cancel] { fn(); });
  const rpc::Status closed(rpc::StatusCode::kCancelled, "the stream is closed");
  // Sent after subscribing and before the first message: a client that waits for the header knows
  // its subscription is in place, even on a silent channel.
  if (!stream.SendHeader()) return closed;
  auto next_check = sync::Clock::now() + tick_;
  for (;;) {
    // Waits at most one tick; a null message means that none came, and the loop goes on to the
    // token check.
    pubsub::Message m = sub->subscriber->Next(sync::Context::WithTimeout(call.ctx, tick_));
    if (call.ctx.Done()) return rpc::Status();
    if (m != nullptr && !stream.Send(*m)) return closed;
    // Measured against the clock and not against empty waits: with a message every 10 ms no wait
    // would ever run out, yet the check still comes due.
    if (sync::Clock::now() >= next_check) {
      next_check = sync::Clock::now() + tick_;
      if (!p.token_id.empty() && tokens_ != nullptr && !tokens_->Exists(p.token_id)) {
        return Fail(call, log_.get(), Revoked());
      }
    }
  }
}

rpc::StatusOr<v1::CreateTokenResponse> AdminService::CreateToken(
    CallContext& call, const v1::CreateTokenRequest& request) {
  auth::TokenSpec spec;
  spec.name = request.name();
  spec.role = request.role();
  spec.grants.assign(request.grants().begin(), request.grants().end());
  spec.rate_limit = request.rate_limit();
  auto t = tokens_->CreateSpec(spec);
  if (!t) return Reply(call, log_.get(), t.error());
  // Logs the id, name and role but never the token's text, which this handler puts only into the
  // response.
  if (log_) {
    log_->Info(
        "token created",
        {logging::Str("id", t->token.id()), logging::Str("name", t->token.name()),
         logging::Str("role", pb::Role_Name(t->token.role())), logging::Str("by", Caller(call))});
  }
  v1::CreateTokenResponse resp;
  *resp.mutable_token() = t->token;
  resp.set_secret(t->text);
  return resp;
}

rpc::StatusOr<v1::ListTokensResponse> AdminService::ListTokens(CallContext&,
                                                               const v1::ListTokensRequest&) {
  v1::ListTokensResponse resp;
  for (v1::Token& t : tokens_->List()) *resp.add_tokens() = std::move(t);
  return resp;
}

// Revoking an unknown id is no error: existed is false and nothing is logged. Streams already open
// are not closed from here; they end when their own timed check misses the token.
rpc::StatusOr<v1::RevokeTokenResponse> AdminService::RevokeToken(
    CallContext& call, const v1::RevokeTokenRequest& request) {
  auto existed = tokens_->Revoke(request.id());
  if (!existed) return Reply(call, log_.get(), existed.error());
  if (*existed && log_) {
    log_->Info("token revoked",
               {logging::Str("id", request.id()), logging::Str("by", Caller(call))});
  }
  v1::RevokeTokenResponse resp;
  resp.set_existed(*existed);
  return resp;
}

// With backups, the purge is announced to them before the engine deletes and confirmed afterwards.
// A failed announcement stops the call with nothing deleted. A failed confirmation also fails the
// call, though by then the engine's purge is done.
rpc::StatusOr<v1::PurgePlayerResponse> AdminService::PurgePlayer(
    CallContext& call, const v1::PurgePlayerRequest& request) {
  if (backups_ != nullptr) {
    // Checked here because the backups are told of the player before the engine sees the key; a
    // malformed one must not reach their purge list.
    if (Error err = record::ValidatePlayer(request.player()); err) {
      return Reply(call, log_.get(), err);
    }
    if (Error err = backups_->Purging(request.player()); err) {
      if (log_) {
        log_->Error("could not add the player to the purge list of the backups",
                    {logging::Err(err)});
      }
      return Reply(call, log_.get(), err);
    }
  }
  engine::PurgeResult r = engine_->PurgePlayer(request.player());
  if (r.err) return Reply(call, log_.get(), r.err);
  if (log_) {
    log_->Info(
        "player purged",
        {logging::Str("player", platform::text::Hex(request.player())),
         logging::Uint("records", r.records), logging::Uint("history_entries", r.history_entries),
         logging::Uint("changes", r.changes), logging::Str("by", Caller(call))});
  }
  // The counts in r are returned only if this succeeds; after a failure they are found in the log
  // line above alone.
  if (backups_ != nullptr) {
    if (Error err = backups_->Purged(request.player()); err) {
      if (log_) {
        log_->Error("could not add the player to the purge list of the backups",
                    {logging::Err(err)});
      }
      return Reply(call, log_.get(), err);
    }
  }
  v1::PurgePlayerResponse resp;
  resp.set_records(r.records);
  resp.set_history_entries(r.history_entries);
  resp.set_changes(r.changes);
  return resp;
}

rpc::StatusOr<v1::CreateBackupResponse> AdminService::CreateBackup(CallContext& call,
                                                                   const v1::CreateBackupRequest&) {
  if (backups_ == nullptr) return Reply(call, log_.get(), NotConfigured());
  auto b = backups_->Create(call.ctx);
  if (!b) {
    // Errors that are already database errors keep their own kind and reason. Any other is logged
    // and wrapped as BACKUP_FAILED, its text passed through "%s" so that a percent sign in it is
    // not read as a format.
    if (dberr::As(b.error()) != nullptr) return Reply(call, log_.get(), b.error());
    if (log_) log_->Error("backup on request failed", {logging::Err(b.error())});
    return Reply(
        call, log_.get(),
        dberr::New(dberr::Kind::Unavailable, "BACKUP_FAILED", "%s", b.error().Message().c_str()));
  }
  // Must come before the response is filled, since that moves the backup out of b and its name
  // with it.
  if (log_) {
    log_->Info("backup made on request",
               {logging::Str("name", b->name()), logging::Str("by", Caller(call))});
  }
  v1::CreateBackupResponse resp;
  *resp.mutable_backup() = std::move(*b);
  return resp;
}

rpc::StatusOr<v1::ListBackupsResponse> AdminService::ListBackups(CallContext& call,
                                                                 const v1::ListBackupsRequest&) {
  if (backups_ == nullptr) return Reply(call, log_.get(), NotConfigured());
  auto list = backups_->List(call.ctx);
  if (!list) return Reply(call, log_.get(), list.error());
  v1::ListBackupsResponse resp;
  for (v1::Backup& b : *list) *resp.add_backups() = std::move(b);
  return resp;
}

rpc::StatusOr<v1::GetBackupStatusResponse> AdminService::GetBackupStatus(
    CallContext&, const v1::GetBackupStatusRequest&) {
  v1::GetBackupStatusResponse resp;
  // Touching mutable_status() in the other branch marks the field as present, so clients always
  // find a status, with default values when there are no backups.
  if (backups_ != nullptr)
    *resp.mutable_status() = backups_->Status();
  else
    resp.mutable_status();
  return resp;
}

}  // namespace korvane::services
