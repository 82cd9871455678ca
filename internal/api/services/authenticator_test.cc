/*
 * Checks the access gate twice over: directly through Check, Unary and Stream, and end to end
 * through a real gRPC server and a wire server that share one Authenticator. A fake token store
 * turns the token text into a role, so a test picks its caller by writing the role's name as the
 * token. Levels and kAdmits hold the expected access table independently of the code under test,
 * and both table-driven tests walk them method by method and role by role. The remaining tests pin
 * down token extraction, peer parsing, the mapping of errors to statuses and trailers, and the
 * request counters.
 */
#include "internal/api/services/authenticator.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/api/grpcapi/server.h"
#include "internal/api/rpc/admin_service.h"
#include "internal/api/rpc/data_service.h"
#include "internal/api/rpc/history_service.h"
#include "internal/api/rpc/lease_service.h"
#include "internal/api/rpc/message_service.h"
#include "internal/api/rpc/server_service.h"
#include "internal/api/services/health_service.h"
#include "internal/api/wire/client.h"
#include "internal/api/wire/server.h"
#include "internal/api/wire/tcp.h"
#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::services {
namespace {

using rpc::StatusCode;

// Hands out a principal of the role its text names ("ROLE_API"); anything else is refused.
class Roles final : public auth::TokenAuthenticator {
 public:
  // Parses the text as an enum value name. ROLE_UNSPECIFIED parses too, so it needs the second
  // test to be refused.
  Result<auth::Principal> Authenticate(std::string_view text) const override {
    pb::Role role;
    if (!pb::Role_Parse(std::string(text), &role) || role == pb::ROLE_UNSPECIFIED) {
      return platform::Unexpected(
          dberr::New(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "missing or invalid token"));
    }
    // Recorded only once the token is accepted. An empty seen therefore means either that no token
    // came this far or that the text was refused above.
    seen = std::string(text);
    auth::Principal p;
    p.token_id = "0123456789abcdef";
    p.name = "tok";
    p.role = role;
    return p;
  }
  // Mutable because Authenticate is const in the interface; the tests clear it before a step and
  // read it after.
  mutable std::string seen;
};

// Builds a call with one "authorization" entry per element of auth: none gives an anonymous call,
// two give the ambiguous case that yields no token.
CallContext Call(std::string method, std::vector<std::string> auth = {}) {
  CallContext c;
  c.method = std::move(method);
  c.peer = "ipv4:127.0.0.1:4000";
  for (auto& a : auth) c.metadata.emplace_back("authorization", a);
  return c;
}

// The level of every method served, by service; the health methods are served on gRPC only.
const std::map<std::string, std::string>& Levels() {
  // Built on first use and never deleted, so no destructor runs on it at program exit.
  static const auto* levels = new std::map<std::string, std::string>{
      {"korvane.v1.DataService",
       "EnsureCollection=server ListCollections=read Get=read Apply=write ApplyMany=write "
       "Import=write BeginBulkImport=write BulkImport=write CommitBulkImport=write "
       "AbortBulkImport=write Delete=write Scan=read Top=read Rank=read Transact=write "
       "WatchChanges=read"},
      {"korvane.v1.LeaseService",
       "Acquire=server TakeBack=server Renew=server Release=server Watch=server "
       "Prepared=server GetTransactionOutcome=server Joined=server GetOwner=server "
       "Expect=proxy"},
      {"korvane.v1.AdminService",
       "CreateToken=admin ListTokens=admin RevokeToken=admin PurgePlayer=admin "
       "CreateBackup=admin ListBackups=admin GetBackupStatus=admin"},
      {"korvane.v1.HistoryService", "GetAt=read ListHistory=read Rollback=server"},
      {"korvane.v1.MessageService", "Publish=write Subscribe=read"},
      {"korvane.v1.ServerService", "GetInfo=public"},
      {"grpc.health.v1.Health", "Check=public Watch=public List=public"},
  };
  return *levels;
}

// Which of admin, server, read-only, API and proxy each level admits.
const std::map<std::string, std::string> kAdmits = {
    {"public", "ASRXP"}, {"read", "ASRX-"},  {"write", "AS-X-"},
    {"server", "AS---"}, {"admin", "A----"}, {"proxy", "AS--P"},
};

TEST(AuthenticatorTest, EveryMethodForEveryRole) {
  Roles roles;
  auth::Gate gate(&roles);
  Authenticator a(&gate, nullptr);
  // The order must match the columns of the kAdmits strings, since r indexes both.
  const pb::Role order[] = {pb::ROLE_ADMIN, pb::ROLE_SERVER, pb::ROLE_READ_ONLY, pb::ROLE_API,
                            pb::ROLE_PROXY};
  int rows = 0;
  for (const auto& [service, methods] : Levels()) {
    std::istringstream in(methods);
    std::string entry;
    while (in >> entry) {
      // For example "Get=read" under korvane.v1.DataService gives the method
      // "/korvane.v1.DataService/Get" and the level "read".
      const std::string method = "/" + service + "/" + entry.substr(0, entry.find('='));
      const std::string level = entry.substr(entry.find('=') + 1);
      rows++;
      for (int r = 0; r < 5; r++) {
        CallContext c = Call(method, {"Bearer " + pb::Role_Name(order[r])});
        Error err = a.Check(c);
        // For level "write" the string is "AS-X-": index 2, read-only, is '-' and must be refused,
        // while index 3, API, is 'X' and must pass.
        bool admitted = kAdmits.at(level)[r] != '-';
        EXPECT_EQ(!err, admitted) << method << " " << pb::Role_Name(order[r]) << ": "
                                  << err.Message();
        // Even with a valid token presented, a public call carries no principal, because the token
        // is not read.
        if (level == "public") {
          EXPECT_EQ(c.principal, nullptr) << method;
        } else if (admitted) {
          ASSERT_NE(c.principal, nullptr) << method;
          EXPECT_EQ(c.principal->role, order[r]);
        } else {
          // The refusal names the token, its role and the method, so the principal was known by
          // then: this is the role test failing, not authentication.
          EXPECT_EQ(err.Message(),
                    "token \"tok\" (" + pb::Role_Name(order[r]) + ") may not call " + method);
          EXPECT_EQ(StatusOf(err).code(), StatusCode::kPermissionDenied);
        }
      }
      // Public methods read no token; the others refuse a missing one (from a host of its own,
      // so that the failed attempts do not add up).
      CallContext anon = Call(method);
      anon.peer = "ipv4:10.0.0." + std::to_string(rows) + ":1";
      Error err = a.Check(anon);
      EXPECT_EQ(!err, level == "public") << method;
    }
  }
  // 16 data, 10 lease, 7 admin, 3 history, 2 message, 1 server and 3 health methods. The count
  // catches an entry lost from Levels, which the loop alone would pass over silently.
  EXPECT_EQ(rows, 42);
}

// The code and message that ended a call.
struct Answer {
  // No gRPC status has the code -1, so an Answer left at its default cannot equal the real end of
  // a call.
  int code = -1;
  std::string message;
  bool operator==(const Answer&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints the code and message when a
// comparison fails.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.code << " \"" << a.message << "\""; }

// One call of a method with an empty request over gRPC. A stream that sends a message is
// cancelled after it: reaching the handler is all that is asked.
Answer GrpcCall(grpc::GenericStub& stub, const std::string& method, bool stream,
                const std::string& token) {
  grpc::ClientContext ctx;
  // An empty token sends no metadata at all, which is how the anonymous calls are made.
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  // The deadline bounds the call, so the blocking Next calls below cannot wait forever on a server
  // that does not answer.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::CompletionQueue cq;
  // Zero bytes are a valid protobuf encoding of a message with every field at its default, so the
  // same request fits each method.
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1);
  grpc::Status st;
  void* tag;
  bool ok;
  if (!stream) {
    auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
    call->StartCall();
    grpc::ByteBuffer resp;
    // The tags are only addresses and are not looked at: one operation is pending at a time, so
    // the next event is always the one just started.
    call->Finish(&resp, &st, &st);
    cq.Next(&tag, &ok);
  } else {
    auto call = stub.PrepareCall(&ctx, method, &cq);
    call->StartCall(&ctx);
    // Each step waits for the one before it, as a stream's write must not start until the call has
    // started. If the server has already refused, ok turns false and the later steps still run
    // through to Finish, which fetches the status.
    cq.Next(&tag, &ok);
    call->Write(req, &req);
    cq.Next(&tag, &ok);
    call->WritesDone(&req);
    cq.Next(&tag, &ok);
    grpc::ByteBuffer msg;
    call->Read(&msg, &msg);
    cq.Next(&tag, &ok);
    // A message was read, so the handler is running and may never end by itself. Without the
    // cancel, Finish would wait for the deadline. If ok is false the stream has already ended with
    // its own status.
    if (ok) ctx.TryCancel();
    call->Finish(&st, &st);
    cq.Next(&tag, &ok);
  }
  // A completion queue has to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return {static_cast<int>(st.error_code()), st.error_message()};
}

// The end of a wire call with an empty request.
Answer WireCall(wire::Client& c, uint32_t id, uint16_t index) {
  auto f = c.Call(id, index, nullptr);
  // A failed transport, like an error frame that cannot be read, gives code -1 and so fails the
  // comparison in the caller.
  if (!f) return {};
  // Any response frame counts as success, and its body is not looked at.
  if (f->type == wire::kFrameResponse) return {0, ""};
  auto e = wire::Client::ErrorOf(*f);
  if (!e) return {};
  return {static_cast<int>(e->code()), e->message()};
}

// Every row of the table for every role over both transports: behind the authenticator sit
// services that implement nothing, so an admitted call reaches its handler (code 12, or the
// health service's own answer), a refused one gets the refusal, the same on both.
TEST(AuthenticatorTest, EveryMethodForEveryRoleOverBothTransports) {
#if defined(KORVANE_TSAN)
  // The calls' handlers pass between gRPC's threads through the uninstrumented library, which
  // the thread checker cannot follow; the other cases check the authenticator's own threads.
  GTEST_SKIP() << "makes gRPC calls, which the thread-checked build cannot follow";
#endif
  Roles roles;
  auth::Gate gate(&roles);
  Authenticator a(&gate, nullptr);
  wire::ServerOptions wo;
  wo.interceptor = &a;
  // The handshake asks the same gate as the calls do and turns its error into a status the same
  // way.
  wo.handshake.authenticate = [&gate](const std::string& token, const std::string& host) {
    auto p = gate.Authenticate(token, host);
    return p ? Status() : StatusOf(p.error());
  };
  wire::Server ws(std::move(wo));
  rpc::Registrar reg(ws.methods());
  rpc::RegisterServerServiceServer(reg, std::make_shared<rpc::ServerServiceServer>());
  rpc::RegisterMessageServiceServer(reg, std::make_shared<rpc::MessageServiceServer>());
  rpc::RegisterDataServiceServer(reg, std::make_shared<rpc::DataServiceServer>());
  rpc::RegisterLeaseServiceServer(reg, std::make_shared<rpc::LeaseServiceServer>());
  rpc::RegisterAdminServiceServer(reg, std::make_shared<rpc::AdminServiceServer>());
  rpc::RegisterHistoryServiceServer(reg, std::make_shared<rpc::HistoryServiceServer>());
  // The health service gets a table of its own, because whatever is registered in ws.methods() is
  // served on the wire as well.
  rpc::MethodTable health;
  RegisterHealth(health, std::make_shared<HealthService>(std::set<std::string>{}));
  // Port 0 lets the system choose a free port, which the clients then read back from the server.
  // The listener below does the same.
  auto grpc_server = grpcapi::Server::Start({&ws.methods(), &health}, "127.0.0.1:0", &a);
  ASSERT_OK(grpc_server);
  auto lis = wire::TcpListener::Listen("127.0.0.1:0");
  ASSERT_OK(lis);
  // Written by the serving thread, so it may be read only after that thread has been joined.
  Error serve_err;
  std::jthread serving([&] { serve_err = ws.Serve(**lis); });
  grpc::GenericStub stub(grpc::CreateChannel("127.0.0.1:" + std::to_string((*grpc_server)->port()),
                                             grpc::InsecureChannelCredentials()));

  const pb::Role order[] = {pb::ROLE_ADMIN, pb::ROLE_SERVER, pb::ROLE_READ_ONLY, pb::ROLE_API,
                            pb::ROLE_PROXY};
  // The token is given when a wire connection is opened, not with each call, so each role needs
  // its own connection. wires[r] belongs to order[r].
  std::vector<std::unique_ptr<wire::Client>> wires;
  for (pb::Role r : order) {
    auto c = wire::Client::Connect("127.0.0.1:" + std::to_string((*lis)->Port()), pb::Role_Name(r));
    ASSERT_OK(c);
    wires.push_back(std::move(*c));
  }
  uint32_t id = 0;
  int rows = 0;
  for (const auto& [service, methods] : Levels()) {
    std::istringstream in(methods);
    std::string entry;
    while (in >> entry) {
      const std::string method = "/" + service + "/" + entry.substr(0, entry.find('='));
      const std::string level = entry.substr(entry.find('=') + 1);
      const bool on_wire = service != "grpc.health.v1.Health";
      // The method is looked up in the table that serves it, and its entry also tells GrpcCall
      // whether to use the streaming form.
      const rpc::Method* m = on_wire ? ws.methods().Find(method) : health.Find(method);
      ASSERT_NE(m, nullptr) << method;
      rows++;
      for (int r = 0; r < 5; r++) {
        const std::string role = pb::Role_Name(order[r]);
        const bool admitted = kAdmits.at(level)[r] != '-';
        Answer got = GrpcCall(stub, method, m->server_streaming(), role);
        if (admitted && on_wire) {
          EXPECT_EQ(got.code, 12) << method << " " << role << ": " << got.message;
        } else if (admitted) {
          // The health service is really implemented, so its answer depends on the method; all
          // that matters here is that it is not a permission refusal.
          EXPECT_NE(got.code, 7) << method << " " << role << ": " << got.message;
        } else {
          EXPECT_EQ(got, (Answer{7, "token \"tok\" (" + role + ") may not call " + method}))
              << role;
        }
        if (!on_wire) continue;
        uint16_t index = 0;
        while (ws.methods().methods()[index].full_name != method) index++;
        // Compares code and message with the gRPC answer, so a difference in wording between the
        // transports fails too. Each call takes a fresh id.
        EXPECT_EQ(WireCall(*wires[r], ++id, index), got) << method << " over the wire";
      }
      if (level == "public") {
        Answer anon = GrpcCall(stub, method, m->server_streaming(), "");
        // Neither permission denied (7) nor unauthenticated (16): a public method must work
        // without a token.
        EXPECT_TRUE(anon.code != 7 && anon.code != 16) << method << ": " << anon.message;
      }
    }
  }
  EXPECT_EQ(rows, 42);

  // An unknown method: refused by the authenticator on gRPC, by the table on the wire, before
  // any token is read.
  roles.seen.clear();
  // A valid admin token here and a meaningless one on the next call get the same answer, so the
  // refusal depends on the name alone.
  EXPECT_EQ(GrpcCall(stub, "/korvane.v1.DataService/Nope", false, "ROLE_ADMIN"),
            (Answer{7, "unknown method"}));
  EXPECT_EQ(GrpcCall(stub, "/korvane.v1.DataService/Nope", true, "nonsense"),
            (Answer{7, "unknown method"}));
  EXPECT_TRUE(roles.seen.empty());
  // The wire table holds 39 methods at positions 0 to 38, so 39 is the first position past the end
  // and 65535 the largest the field can carry.
  EXPECT_EQ(WireCall(*wires[0], ++id, 39), (Answer{12, "unknown method"}));
  EXPECT_EQ(WireCall(*wires[0], ++id, 65535), (Answer{12, "unknown method"}));
  EXPECT_EQ(WireCall(*wires[0], ++id, 0).code, 12);  // the connection goes on

  // The order matters: the clients close first, then Stop ends Serve, and only then can the thread
  // be joined.
  wires.clear();
  ws.Stop(platform::sync::Context::Background());
  // Assigning an empty jthread joins the old one, which makes serve_err safe to read on the next
  // line.
  serving = {};
  EXPECT_OK(serve_err);
  (*grpc_server)->Shutdown();
}

TEST(AuthenticatorTest, TheTableCoversEveryServedMethod) {
  rpc::MethodTable table;
  rpc::Registrar reg(table);
  rpc::RegisterServerServiceServer(reg, std::make_shared<rpc::ServerServiceServer>());
  rpc::RegisterMessageServiceServer(reg, std::make_shared<rpc::MessageServiceServer>());
  rpc::RegisterDataServiceServer(reg, std::make_shared<rpc::DataServiceServer>());
  rpc::RegisterLeaseServiceServer(reg, std::make_shared<rpc::LeaseServiceServer>());
  rpc::RegisterAdminServiceServer(reg, std::make_shared<rpc::AdminServiceServer>());
  rpc::RegisterHistoryServiceServer(reg, std::make_shared<rpc::HistoryServiceServer>());
  // The 42 rows of Levels less the 3 health methods, which are not registered here.
  EXPECT_EQ(table.size(), 39u);
  // Looks from the served methods towards the access table, so an RPC added to one of these
  // services without a level fails here instead of being refused at run time.
  for (const rpc::Method& m : table.methods()) EXPECT_TRUE(AccessOf(m.full_name)) << m.full_name;
}

TEST(AuthenticatorTest, TokensFromMetadata) {
  Roles roles;
  auth::Gate gate(&roles);
  Authenticator a(&gate, nullptr);
  const std::string get = "/korvane.v1.DataService/Get";
  struct Case {
    std::vector<std::string> values;
    std::string token;  // what reaches the store; empty: refused before
  } cases[] = {
      {{"Bearer ROLE_ADMIN"}, "ROLE_ADMIN"},
      {{"ROLE_ADMIN"}, "ROLE_ADMIN"},  // without the prefix the value is passed whole
      {{"bearer ROLE_ADMIN"}, ""},
      {{"Bearer "}, ""},
      {{"Bearer ROLE_ADMIN", "Bearer ROLE_ADMIN"}, ""},
  };
  for (const Case& c : cases) {
    CallContext call = Call(get, c.values);
    // "Bearer " is 7 characters long, so "Bearer ROLE_ADMIN" gives "ROLE_ADMIN" and a bare "Bearer
    // " gives an empty token.
    EXPECT_EQ(BearerToken(call), c.values.size() == 1 && c.values[0].starts_with("Bearer ")
                                     ? c.values[0].substr(7)
                                     : (c.values.size() == 1 ? c.values[0] : ""));
    // Without the clear, a refused case would still show the token of the case before it.
    roles.seen.clear();
    Error err = a.Check(call);
    // "bearer ROLE_ADMIN" has the wrong case for the prefix, so it is passed whole, names no role
    // and leaves seen empty.
    EXPECT_EQ(roles.seen, c.token);
    EXPECT_EQ(!err, !c.token.empty()) << c.values[0];
  }
  // An unknown method is refused before any token is read.
  roles.seen.clear();
  // The token is a good one, so only the method name can cause the refusal.
  CallContext unknown = Call("/korvane.v1.DataService/Nope", {"Bearer ROLE_ADMIN"});
  Error err = a.Check(unknown);
  EXPECT_EQ(err.Message(), "unknown method");
  EXPECT_EQ(StatusOf(err).code(), StatusCode::kPermissionDenied);
  EXPECT_TRUE(roles.seen.empty());
}

TEST(AuthenticatorTest, PeerAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"ipv4:1.2.3.4:5", "1.2.3.4"}, {"ipv6:[::1]:5", "::1"}, {"127.0.0.1:9000", "127.0.0.1"},
      {"[::1]:9000", "::1"},         {"", "unknown"},
  };
  // An IPv6 address has colons of its own, so "[::1]:5" shows that the brackets, not the first
  // colon, bound the host.
  for (const auto& [peer, host] : cases) EXPECT_EQ(PeerAddress(peer), host) << peer;
}

TEST(AuthenticatorTest, StatusesAndTrailers) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The cases fix the edges of the mapping. A retry time is cut to whole milliseconds, so 300
  // microseconds gives "0". An empty reason drops every trailer, even with a retry time and a
  // write index set. Kinds 0 and 9 have no status code and become internal, yet keep their reason
  // trailer. Wrapping text such as "ctx" stays out of the client's message.
  struct Case {
    Error err;
    StatusCode code;
    std::string message;
    std::map<std::string, std::string> trailers;
  } cases[] = {
      {dberr::ToError(dberr::Error(dberr::Kind::ResourceExhausted, "RATE_LIMITED", "slow down",
                                   milliseconds(1500))),
       StatusCode::kResourceExhausted,
       "slow down",
       {{"korvane-error-reason", "RATE_LIMITED"}, {"korvane-retry-after-ms", "1500"}}},
      {dberr::ToError(
           dberr::Error(dberr::Kind::ResourceExhausted, "RATE_LIMITED", "soon", microseconds(300))),
       StatusCode::kResourceExhausted,
       "soon",
       {{"korvane-error-reason", "RATE_LIMITED"}, {"korvane-retry-after-ms", "0"}}},
      {dberr::AtWrite(dberr::New(dberr::Kind::InvalidArgument, "INVALID_KEY", "bad"), 0),
       StatusCode::kInvalidArgument,
       "write 0: bad",
       {{"korvane-error-reason", "INVALID_KEY"}, {"korvane-write-index", "0"}}},
      {dberr::ToError(dberr::Error(dberr::Kind::NotFound, "", "gone", milliseconds(5), 2)),
       StatusCode::kNotFound,
       "gone",
       {}},
      {dberr::ToError(dberr::Error(static_cast<dberr::Kind>(0), "X", "zero")),
       StatusCode::kInternal,
       "internal error",
       {{"korvane-error-reason", "X"}}},
      {dberr::ToError(dberr::Error(static_cast<dberr::Kind>(9), "X", "nine")),
       StatusCode::kInternal,
       "internal error",
       {{"korvane-error-reason", "X"}}},
      {platform::errors::Wrap(dberr::New(dberr::Kind::Unavailable, "BUSY", "later"), "ctx"),
       StatusCode::kUnavailable,
       "later",
       {{"korvane-error-reason", "BUSY"}}},
      {platform::errors::New("disk on fire"), StatusCode::kInternal, "internal error", {}},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case, so the entry count below belongs to that case alone.
    platform::logging::Recorder log;
    Status st = ToStatus(c.err, &log);
    EXPECT_EQ(st.code(), c.code) << c.err.Message();
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(ReasonTrailer(c.err), c.trailers) << c.err.Message();
    // Only an error reported as internal is logged, and exactly once; client errors leave no
    // entry.
    EXPECT_EQ(log.Entries().size(), c.code == StatusCode::kInternal ? 1u : 0u);
  }
  // A batch reply carries the code, reason and retry time as fields of each write, since trailers
  // belong to the whole call.
  pb::WriteError we = WriteError(cases[0].err, nullptr);
  EXPECT_EQ(we.code(), 8u);
  EXPECT_EQ(we.reason(), "RATE_LIMITED");
  EXPECT_EQ(we.retry_after_ms(), 1500);
  EXPECT_EQ(we.message(), "slow down");
}

TEST(AuthenticatorTest, UnaryCallsAreCountedStreamsAreNot) {
  Roles roles;
  auth::Gate gate(&roles);
  metrics::Requests requests;
  Authenticator a(&gate, &requests);
  rpc::MethodTable table;
  rpc::Registrar reg(table);
  rpc::RegisterDataServiceServer(reg, std::make_shared<rpc::DataServiceServer>());
  const rpc::Method* apply = table.Find("/korvane.v1.DataService/Apply");
  const rpc::Method* watch = table.Find("/korvane.v1.DataService/WatchChanges");
  ASSERT_NE(apply, nullptr);
  ASSERT_NE(watch, nullptr);

  CallContext refused = Call(apply->full_name, {"Bearer ROLE_READ_ONLY"});
  auto resp = apply->NewResponse();
  Status st = a.Unary(refused, *apply, *apply->NewRequest(), *resp);
  EXPECT_EQ(st.code(), StatusCode::kPermissionDenied);
  // The refusal sets its trailers on the call itself, so a transport can send them along with the
  // status.
  EXPECT_EQ(refused.trailers.at("korvane-error-reason"), "PERMISSION_DENIED");

  CallContext served = Call(apply->full_name, {"Bearer ROLE_ADMIN"});
  st = a.Unary(served, *apply, *apply->NewRequest(), *resp);
  EXPECT_EQ(st.code(), StatusCode::kUnimplemented);  // the handler ran

  struct NoStream : rpc::ServerStream {
    // The proxy role is refused before the handler runs, so this Send only has to satisfy the
    // interface.
    bool Send(const rpc::Message&) override { return false; }
  } out;
  CallContext stream = Call(watch->full_name, {"Bearer ROLE_PROXY"});
  EXPECT_EQ(a.Stream(stream, *watch, *watch->NewRequest(), out).code(),
            StatusCode::kPermissionDenied);

  metrics::Sources sources;
  sources.requests = &requests;
  metrics::Snapshot snap = sources.Take();
  const metrics::RequestStats& write = snap.requests[static_cast<int>(metrics::Kind::kWrite)];
  // Of the two unary calls, the read-only one is counted as refused and the admin one as served;
  // neither appears in both counters.
  EXPECT_EQ(write.refused, 1u);
  EXPECT_EQ(write.count, 1u);  // code 12 counts as served
  const metrics::RequestStats& other = snap.requests[static_cast<int>(metrics::Kind::kOther)];
  // The refused stream has added nothing here, nor to the write refusals above, which stay at 1.
  EXPECT_EQ(other.refused, 0u);
}

}  // namespace
}  // namespace korvane::services
