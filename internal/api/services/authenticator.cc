/*
 * Decides whether a caller may run an RPC method, runs it if so, and turns errors into what the
 * client sees. The full method name selects an access level; unless that is public, the gate turns
 * the bearer token and peer address into a principal, whose role must fit the level. Unary calls,
 * blocking or asynchronous, are timed and counted whether they are refused or run, while streams
 * and unknown methods are checked but not counted here. Errors leave as a status with trailers, or
 * as a WriteError message, and an error without a known code is reduced to a fixed text.
 */
#include "internal/api/services/authenticator.h"

#include <chrono>
#include <string>
#include <unordered_map>

#include "internal/dberr/dberr.h"
#include "platform/text/text.h"

namespace korvane::services {
namespace {

using dberr::Kind;
using rpc::StatusCode;

// A method missing here is refused by Check, so a new RPC needs a line before anyone can call it.
// The map is built on first use and never destroyed, so it stays readable while the program shuts
// down. Its keys are views of string literals, which live as long as the program.
const std::unordered_map<std::string_view, Access>& AccessTable() {
  static const auto* table = new std::unordered_map<std::string_view, Access>{
      {"/grpc.health.v1.Health/Check", Access::kPublic},
      {"/grpc.health.v1.Health/Watch", Access::kPublic},
      {"/grpc.health.v1.Health/List", Access::kPublic},
      {"/korvane.v1.ServerService/GetInfo", Access::kPublic},
      {"/korvane.v1.DataService/Get", Access::kRead},
      {"/korvane.v1.DataService/Scan", Access::kRead},
      {"/korvane.v1.DataService/ListCollections", Access::kRead},
      {"/korvane.v1.DataService/Top", Access::kRead},
      {"/korvane.v1.DataService/Rank", Access::kRead},
      {"/korvane.v1.DataService/WatchChanges", Access::kRead},
      {"/korvane.v1.MessageService/Subscribe", Access::kRead},
      {"/korvane.v1.HistoryService/GetAt", Access::kRead},
      {"/korvane.v1.HistoryService/ListHistory", Access::kRead},
      {"/korvane.v1.MessageService/Publish", Access::kWrite},
      {"/korvane.v1.DataService/Apply", Access::kWrite},
      {"/korvane.v1.DataService/ApplyMany", Access::kWrite},
      {"/korvane.v1.DataService/Import", Access::kWrite},
      {"/korvane.v1.DataService/BeginBulkImport", Access::kWrite},
      {"/korvane.v1.DataService/BulkImport", Access::kWrite},
      {"/korvane.v1.DataService/CommitBulkImport", Access::kWrite},
      {"/korvane.v1.DataService/AbortBulkImport", Access::kWrite},
      {"/korvane.v1.DataService/Delete", Access::kWrite},
      {"/korvane.v1.DataService/Transact", Access::kWrite},
      {"/korvane.v1.DataService/EnsureCollection", Access::kServer},
      {"/korvane.v1.LeaseService/Acquire", Access::kServer},
      {"/korvane.v1.LeaseService/TakeBack", Access::kServer},
      {"/korvane.v1.LeaseService/Renew", Access::kServer},
      {"/korvane.v1.LeaseService/Release", Access::kServer},
      {"/korvane.v1.LeaseService/Watch", Access::kServer},
      {"/korvane.v1.LeaseService/Prepared", Access::kServer},
      {"/korvane.v1.LeaseService/GetTransactionOutcome", Access::kServer},
      {"/korvane.v1.LeaseService/Joined", Access::kServer},
      {"/korvane.v1.LeaseService/GetOwner", Access::kServer},
      {"/korvane.v1.HistoryService/Rollback", Access::kServer},
      {"/korvane.v1.AdminService/CreateToken", Access::kAdmin},
      {"/korvane.v1.AdminService/ListTokens", Access::kAdmin},
      {"/korvane.v1.AdminService/RevokeToken", Access::kAdmin},
      {"/korvane.v1.AdminService/PurgePlayer", Access::kAdmin},
      {"/korvane.v1.AdminService/CreateBackup", Access::kAdmin},
      {"/korvane.v1.AdminService/ListBackups", Access::kAdmin},
      {"/korvane.v1.AdminService/GetBackupStatus", Access::kAdmin},
      {"/korvane.v1.LeaseService/Expect", Access::kProxy},
  };
  return *table;
}

// Lists fewer methods than the access table; KindOf counts the others, such as Import or
// CreateToken, as kOther.
const std::unordered_map<std::string_view, metrics::Kind>& KindTable() {
  using metrics::Kind;
  static const auto* table = new std::unordered_map<std::string_view, Kind>{
      {"/korvane.v1.DataService/Get", Kind::kRead},
      {"/korvane.v1.DataService/Scan", Kind::kRead},
      {"/korvane.v1.DataService/Top", Kind::kRead},
      {"/korvane.v1.DataService/Rank", Kind::kRead},
      {"/korvane.v1.DataService/ListCollections", Kind::kRead},
      {"/korvane.v1.HistoryService/GetAt", Kind::kRead},
      {"/korvane.v1.HistoryService/ListHistory", Kind::kRead},
      {"/korvane.v1.DataService/Apply", Kind::kWrite},
      {"/korvane.v1.DataService/ApplyMany", Kind::kWrite},
      {"/korvane.v1.DataService/Delete", Kind::kWrite},
      {"/korvane.v1.MessageService/Publish", Kind::kWrite},
      {"/korvane.v1.DataService/Transact", Kind::kTransaction},
      {"/korvane.v1.LeaseService/Acquire", Kind::kSwitch},
  };
  return *table;
}

// Code 0 means OK in gRPC, so a kind that maps to it yields nothing here, and ToStatus falls back
// to kInternal instead of reporting an error as a success.
std::optional<StatusCode> CodeOf(Kind kind) {
  uint32_t code = dberr::GrpcCode(kind);
  if (code == 0) return std::nullopt;
  return static_cast<StatusCode>(code);
}

// The text goes in as an argument and not as the format, so a percent sign in a token name is
// printed as it stands.
Error Denied(const std::string& msg) {
  return dberr::New(Kind::PermissionDenied, "PERMISSION_DENIED", "%s", msg.c_str());
}

}  // namespace

// An empty result means the name is not in the table and must not be taken for kPublic. The match
// is exact, leading slash included.
std::optional<Access> AccessOf(std::string_view full_method) {
  auto it = AccessTable().find(full_method);
  if (it == AccessTable().end()) return std::nullopt;
  return it->second;
}

// The levels are not a ladder, so each one names its roles: ROLE_PROXY passes kProxy but not
// kRead, and ROLE_API passes kWrite but neither kServer nor kProxy. A new role is refused
// everywhere but at kPublic until it is added here.
bool Allowed(Access level, pb::Role role) {
  switch (level) {
    case Access::kPublic:
      return true;
    case Access::kRead:
      return role == pb::ROLE_ADMIN || role == pb::ROLE_SERVER || role == pb::ROLE_READ_ONLY ||
             role == pb::ROLE_API;
    case Access::kWrite:
      return role == pb::ROLE_ADMIN || role == pb::ROLE_SERVER || role == pb::ROLE_API;
    case Access::kServer:
      return role == pb::ROLE_ADMIN || role == pb::ROLE_SERVER;
    case Access::kAdmin:
      return role == pb::ROLE_ADMIN;
    case Access::kProxy:
      return role == pb::ROLE_ADMIN || role == pb::ROLE_SERVER || role == pb::ROLE_PROXY;
  }
  // Reached only by a level without a case above, which is refused.
  return false;
}

metrics::Kind KindOf(std::string_view full_method) {
  auto it = KindTable().find(full_method);
  return it == KindTable().end() ? metrics::Kind::kOther : it->second;
}

// Both prefixes are five characters long, so one cut serves either. The test for empty comes after
// it, so a bare "ipv4:" also gives "unknown". Without the port, connections from one host look the
// same to the gate.
std::string PeerAddress(std::string_view peer) {
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) peer.remove_prefix(5);
  if (peer.empty()) return "unknown";
  return rpc::ClientHost(std::string(peer));
}

// Walks all the metadata instead of taking the first match, because two authorization values are
// ambiguous and count as no token. An empty result therefore stands for none, several or an empty
// value.
std::string BearerToken(const CallContext& call) {
  const std::string* value = nullptr;
  for (const auto& [k, v] : call.metadata) {
    if (k != "authorization") continue;
    if (value != nullptr) return "";  // two values: no token
    value = &v;
  }
  if (value == nullptr) return "";
  // The prefix is 7 characters long and its case matters: "Bearer abc" gives "abc", while "bearer
  // abc" is returned whole, as is a token sent without a prefix.
  if (value->starts_with("Bearer ")) return value->substr(7);
  return *value;
}

// The method is looked up before the token, so an unknown name is denied and a public method
// passes without asking the gate. A public call therefore gets no principal here, and its handler
// must cope with that.
Error Authenticator::Check(CallContext& call) const {
  std::optional<Access> level = AccessOf(call.method);
  if (!level) return Denied("unknown method");
  if (*level == Access::kPublic) return Error();
  Result<std::shared_ptr<const auth::Principal>> p =
      gate_->Admit(BearerToken(call), PeerAddress(call.peer));
  if (!p) return p.error();
  const auth::Principal& who = **p;
  if (!Allowed(*level, who.role)) {
    return Denied(platform::errors::Format("token %s (%s) may not call %s",
                                           platform::text::Quote(who.name).c_str(),
                                           pb::Role_Name(who.role).c_str(), call.method.c_str()));
  }
  // Set only after the role has passed, so a refused call gets no principal. The move hands over
  // the shared pointer, and the call now keeps the principal alive for the handler.
  call.principal = std::move(*p);
  return Error();
}

// A unary call's refusal, counted in the request metrics, or nothing when it may run.
std::optional<Status> Authenticator::Refuse(CallContext& call, metrics::Kind kind,
                                            std::chrono::steady_clock::time_point start) {
  Error err = Check(call);
  if (!err) return std::nullopt;
  call.trailers = ReasonTrailer(err);
  metrics::Observe(requests_, kind, std::chrono::steady_clock::now() - start,
                   metrics::OutcomeOf(err));
  return StatusOf(err);
}

// The clock starts before the check, so the measured time includes the gate. Each call is observed
// once: in Refuse if it is refused, otherwise after the handler returns.
Status Authenticator::Unary(CallContext& call, const rpc::Method& method,
                            const rpc::Message& request, rpc::Message& response) {
  const auto start = std::chrono::steady_clock::now();
  const metrics::Kind kind = KindOf(call.method);
  if (std::optional<Status> refused = Refuse(call, kind, start)) return *refused;
  Status st = method.CallUnary(call, request, response);
  metrics::Observe(requests_, kind, std::chrono::steady_clock::now() - start,
                   metrics::OutcomeOfStatus(static_cast<uint32_t>(st.code())));
  return st;
}

// A refusal calls done at once on this thread; otherwise the callback calls it when the method
// finishes. The call, request and response are held by reference and have to outlive that moment.
void Authenticator::UnaryAsync(CallContext& call, const rpc::Method& method,
                               const rpc::Message& request, rpc::Message& response,
                               rpc::UnaryDone done) {
  const auto start = std::chrono::steady_clock::now();
  const metrics::Kind kind = KindOf(call.method);
  if (std::optional<Status> refused = Refuse(call, kind, start)) return done(std::move(*refused));
  // The callback holds a copy of requests_ and not this, so it does not touch the Authenticator.
  // It observes before calling done, which keeps the time done takes out of the measurement.
  method.StartUnary(call, request, response,
                    [requests = requests_, kind, start, done = std::move(done)](Status st) mutable {
                      metrics::Observe(requests, kind, std::chrono::steady_clock::now() - start,
                                       metrics::OutcomeOfStatus(static_cast<uint32_t>(st.code())));
                      done(std::move(st));
                    });
}

// The check happens once, before the handler starts; nothing here repeats it while the stream is
// open.
Status Authenticator::Stream(CallContext& call, const rpc::Method& method,
                             const rpc::Message& request, rpc::ServerStream& out) {
  if (Error err = Check(call); err) {
    call.trailers = ReasonTrailer(err);
    return StatusOf(err);
  }
  return method.CallStream(call, request, out);
}

// The check comes first, so a name missing from the access table answers permission denied. Only a
// listed method that the caller may use gets as far as "not implemented".
Status Authenticator::Unknown(CallContext& call) {
  if (Error err = Check(call); err) {
    call.trailers = ReasonTrailer(err);
    return StatusOf(err);
  }
  return rpc::Unimplemented(call.method);
}

// A call without a principal gets one shared blank object that is never freed. Otherwise the
// reference is into the call's principal and is good only while something still holds that.
const auth::Principal& PrincipalOf(const CallContext& call) {
  static const auth::Principal* const empty = new auth::Principal();
  return call.principal != nullptr ? *call.principal : *empty;
}

std::string Caller(const CallContext& call) {
  return call.principal != nullptr ? call.principal->name : "unknown";
}

// An error without a reason gives no trailers at all, even if it has a retry time or a write
// index.
std::map<std::string, std::string> ReasonTrailer(const Error& err) {
  std::map<std::string, std::string> out;
  auto e = dberr::As(err);
  if (e == nullptr || e->reason.empty()) return out;
  out["korvane-error-reason"] = e->reason;
  if (e->retry_after > std::chrono::nanoseconds::zero()) {
    // The cast drops fractions of a millisecond: 1500 microseconds are sent as 1.
    out["korvane-retry-after-ms"] = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(e->retry_after).count());
  }
  // The field holds the index plus one, so that 0 can mean no write: 3 is sent as index 2.
  if (e->write > 0) out["korvane-write-index"] = std::to_string(e->write - 1);
  return out;
}

// Only an error whose kind has a code shows its own message. For any other, the details go to the
// log, if there is one, and the client gets a fixed text.
Status ToStatus(const Error& err, Logger* log) {
  if (auto e = dberr::As(err); e != nullptr) {
    if (std::optional<StatusCode> code = CodeOf(e->kind)) return Status(*code, e->msg);
  }
  if (log != nullptr) log->Error("internal error", {platform::logging::Err(err)});
  return Status(StatusCode::kInternal, "internal error");
}

// Carries in a message what Fail puts into status and trailers, but without the write index. The
// reason and retry time are copied even when empty or zero.
pb::WriteError WriteError(const Error& err, Logger* log) {
  Status st = ToStatus(err, log);
  pb::WriteError out;
  out.set_code(static_cast<uint32_t>(st.code()));
  out.set_message(st.message());
  if (auto e = dberr::As(err); e != nullptr) {
    out.set_reason(e->reason);
    out.set_retry_after_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(e->retry_after).count());
  }
  return out;
}

Status Fail(CallContext& call, Logger* log, const Error& err) {
  // Merged key by key, so trailers the handler has already set stay unless they have the same key.
  for (auto& [k, v] : ReasonTrailer(err)) call.trailers[k] = v;
  return ToStatus(err, log);
}

}  // namespace korvane::services
