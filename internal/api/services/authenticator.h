// The one door of every RPC, on gRPC and on the wire protocol alike.
//
// Each method has an access level in a fixed table; a method the table does not name is refused
// before anything else. Public methods read no token. Every other call presents a bearer token
// in its "authorization" metadata, which the gate authenticates with the caller's host (so the
// failed-attempt and rate limits agree across transports); the token's role must be admitted by
// the level, and the principal then rides in the call. Unary calls are counted in the request
// metrics; streams are not.
//
// Errors reach clients as statuses: the kind of a client error picks the code and its message
// becomes the status message; its reason, retry time and write index travel as trailers.
// Anything else is code 13 "internal error", logged with its cause where a logger is given.
//
// Thread-safety: the tables are built once; one Authenticator serves every call at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/rpc/method_table.h"
#include "internal/api/rpc/status.h"
#include "internal/auth/gate.h"
#include "internal/auth/principal.h"
#include "internal/metrics/metrics.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"

namespace korvane::services {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;
using rpc::CallContext;
using rpc::Status;
using Logger = platform::logging::Logger;

enum class Access : int {
  kPublic = 1,
  kRead = 2,
  kWrite = 3,
  kServer = 4,
  kAdmin = 5,
  kProxy = 6,
};

// The access level of a full method name; nullopt for a method the table does not name.
std::optional<Access> AccessOf(std::string_view full_method);
// Whether the level admits the role.
bool Allowed(Access level, pb::Role role);
// The metrics kind of a full method name.
metrics::Kind KindOf(std::string_view full_method);

// The host of a transport's peer text: "ipv4:1.2.3.4:5", "ipv6:[::1]:5", "1.2.3.4:5" and
// "[::1]:5" give the bare address; an empty peer gives "unknown".
std::string PeerAddress(std::string_view peer);

// The bearer token of the call's metadata: the one "authorization" value without its
// "Bearer " prefix (a value without that exact prefix whole); empty without a value or with two.
std::string BearerToken(const CallContext& call);

class Authenticator final : public rpc::Interceptor {
 public:
  // gate must outlive the authenticator; requests may be nullptr (nothing is recorded).
  Authenticator(auth::Gate* gate, metrics::Requests* requests) : gate_(gate), requests_(requests) {}

  // The access test, authentication and role test; on success the principal is in the call.
  [[nodiscard]] Error Check(CallContext& call) const;

  Status Unary(CallContext& call, const rpc::Method& method, const rpc::Message& request,
               rpc::Message& response) override;
  void UnaryAsync(CallContext& call, const rpc::Method& method, const rpc::Message& request,
                  rpc::Message& response, rpc::UnaryDone done) override;
  Status Stream(CallContext& call, const rpc::Method& method, const rpc::Message& request,
                rpc::ServerStream& out) override;
  Status Unknown(CallContext& call) override;

 private:
  std::optional<Status> Refuse(CallContext& call, metrics::Kind kind,
                               std::chrono::steady_clock::time_point start);

  auth::Gate* const gate_;
  metrics::Requests* const requests_;
};

// The caller of the call, or an empty principal (no token id, no name, role 0) without one.
const auth::Principal& PrincipalOf(const CallContext& call);
// The caller's name for admin log lines, "unknown" without a principal.
std::string Caller(const CallContext& call);

// The trailers of an error: empty unless it carries a client error with a reason.
std::map<std::string, std::string> ReasonTrailer(const Error& err);
// The status of an error; an internal one is logged when log is given.
Status ToStatus(const Error& err, Logger* log);
inline Status StatusOf(const Error& err) { return ToStatus(err, nullptr); }
// The per-write error of a batch reply.
pb::WriteError WriteError(const Error& err, Logger* log);

// The end of every handler that fails: sets the error's trailers on the call and gives its
// status.
Status Fail(CallContext& call, Logger* log, const Error& err);

// Fail as the error side of a handler's result.
inline std::unexpected<Status> Reply(CallContext& call, Logger* log, const Error& err) {
  return std::unexpected<Status>(Fail(call, log, err));
}

}  // namespace korvane::services
