// The HTTP/JSON API under /v1 and the host of the WebSocket protocol at /v1/ws.
//
// The API is independent of the HTTP library: the server (server.h) parses requests into
// Request values and hands them here in two steps. Route answers what needs no token (health,
// info, CORS preflights, the JSON 404 of every unknown method and path) and says how the rest
// runs: on the I/O threads (short reads), on the blocking pool (synced writes and other calls
// that may wait), as a change-feed poll that waits without a thread, or as a WebSocket upgrade.
// Run answers an authenticated route: it authenticates the bearer token through the gate,
// calls the endpoint, counts the request in the metrics and shapes its answer or refusal.
// Finish adds the headers every answer carries.
//
// Thread-safety: everything but Shutdown is called from many request threads at once; the API
// is not changed after New except for its WebSocket slots and its wait group.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/httpapi/frame.h"
#include "internal/api/httpapi/json_writer.h"
#include "internal/auth/gate.h"
#include "internal/auth/principal.h"
#include "internal/metrics/metrics.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::engine {
class Engine;
}
namespace korvane::authz {
class Data;
}
namespace korvane::pubsub {
class Broker;
}
namespace korvane::players {
class Directory;
}
namespace korvane::lease {
class Manager;
}
namespace korvane::rollback {
class Service;
}
namespace korvane::coord {
class Coordinator;
}
namespace korvane::v1 {
class RecordRef;
}

namespace korvane::httpapi {

inline constexpr std::string_view kVersion = "0.1.0";

struct Options {
  engine::Engine* engine = nullptr;  // required
  pubsub::Broker* broker = nullptr;  // required
  auth::Gate* gate = nullptr;        // required
  // Whether a token id is still held: WebSocket connections end within 5 s of their token's
  // revocation. Empty: never checked.
  std::function<bool(std::string_view id)> token_exists;
  std::shared_ptr<platform::logging::Logger> log;  // internal errors; may be null
  std::string instance_id;
  std::vector<std::string> cors_origins;     // "*" or scheme://host[:port]
  std::vector<std::string> trusted_proxies;  // addresses or CIDR prefixes
  int max_websockets = 0;                    // 0: 10000
  players::Directory* players = nullptr;     // may be absent
  lease::Manager* leases = nullptr;          // online players; may be absent
  rollback::Service* rollback = nullptr;     // "POST /v1/rollback"; may be absent
  // Transactions ask the game servers that own online players; absent: the engine commits
  // them without asking.
  coord::Coordinator* coordinator = nullptr;
  metrics::Requests* requests = nullptr;       // may be absent
  std::function<metrics::Snapshot()> metrics;  // may be absent
  // The clock of waits (WebSocket ticks, poll deadlines); nullptr: the steady clock.
  platform::sync::TimeSource* time = nullptr;
};

class ChangesPoll;
class ChangeWaiter;

class API {
 public:
  enum class Mode {
    kAnswered,   // the answer is complete
    kInline,     // Run on the calling I/O thread
    kBlocking,   // Run on the blocking pool
    kPoll,       // StartPoll, then wait for changes between its steps
    kWebSocket,  // upgrade
  };
  struct Routed {
    Mode mode = Mode::kAnswered;
    int route = -1;
    Response answer;  // kAnswered
  };

  // Fails for a trusted proxy that is no address or prefix.
  static Result<std::unique_ptr<API>> New(Options opts);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  Routed Route(Request& req);
  // REQUIRES: mode kInline or kBlocking from Route.
  Response Run(Request& req, int route);
  // The headers of every answer, CORS ones included.
  void Finish(const Request& req, Response& res) const;

  // A change-feed request: its answer at once (a refusal, or changes already there), or a poll.
  struct Polled {
    std::optional<Response> answer;
    std::unique_ptr<ChangesPoll> poll;
  };
  Polled StartPoll(Request& req);

  // Calls wake (on the waiter's thread, quickly) once a change after `after` is durable, or
  // at shutdown. Returns an id for Unwatch; wake may run before Watch returns.
  uint64_t WatchChanges(uint64_t after, std::function<void()> wake);
  void Unwatch(uint64_t id);
  // How many wake-ups are registered now (waiting polls and feeds).
  size_t Watching() const;

  // Cancels the context every request inherits: waiting polls end, WebSocket connections
  // close with 1001 "SHUTTING_DOWN".
  void Shutdown();
  const platform::sync::Context& base() const { return base_; }
  // Returns when every WebSocket connection has ended.
  void WaitWebSockets() { ws_running_.Wait(); }

  // For the WebSocket connections (websocket.h).
  WebSocketSlots& ws_slots() { return ws_; }
  platform::sync::WaitGroup& ws_running() { return ws_running_; }
  auth::Gate* gate() const { return opts_.gate; }
  const Options& options() const { return opts_; }
  platform::logging::Logger* log() const { return opts_.log.get(); }
  const authz::Data& data() const { return *data_; }
  std::string ClientAddressOf(const Request& req) const { return ClientAddress(req, proxies_); }
  bool AnyOrigin() const { return any_origin_; }
  const std::vector<std::string>& origin_list() const { return opts_.cors_origins; }
  platform::sync::TimeSource* time() const { return time_; }

  // Endpoint pieces shared with the WebSocket protocol.
  // The leaderboard object of a page.
  struct TopQuery {
    std::string ns, collection, field;
    uint32_t limit = 0, offset = 0;
    bool ascending = false, records = true;
  };
  Error TopPage(const auth::Principal& p, const TopQuery& q, JsonWriter& out) const;

  // Endpoint handlers; each writes its result into out (nothing written: 204).
  using Handler = Error (API::*)(Request& req, const auth::Principal& p, JsonWriter& out);

 private:
  explicit API(Options opts);
  bool AllowedOrigin(std::string_view origin) const;
  metrics::Kind RequestKind(const Request& req) const;

  Error ServerMetrics(Request& req, const auth::Principal& p, JsonWriter& out);
  Error ListCollections(Request& req, const auth::Principal& p, JsonWriter& out);
  Error GetCollection(Request& req, const auth::Principal& p, JsonWriter& out);
  Error Scan(Request& req, const auth::Principal& p, JsonWriter& out);
  Error GetRecord(Request& req, const auth::Principal& p, JsonWriter& out);
  Error GetRecordAt(Request& req, const auth::Principal& p, const v1::RecordRef& ref,
                    JsonWriter& out);
  Error History(Request& req, const auth::Principal& p, JsonWriter& out);
  Error RollbackRecords(Request& req, const auth::Principal& p, JsonWriter& out);
  Error Transact(Request& req, const auth::Principal& p, JsonWriter& out);
  Error PatchRecord(Request& req, const auth::Principal& p, JsonWriter& out);
  Error DeleteRecord(Request& req, const auth::Principal& p, JsonWriter& out);
  Error Top(Request& req, const auth::Principal& p, JsonWriter& out);
  Error Rank(Request& req, const auth::Principal& p, JsonWriter& out);
  Error Publish(Request& req, const auth::Principal& p, JsonWriter& out);
  Error SearchPlayers(Request& req, const auth::Principal& p, JsonWriter& out);
  Error OnlinePlayers(Request& req, const auth::Principal& p, JsonWriter& out);
  Error GetPlayer(Request& req, const auth::Principal& p, JsonWriter& out);

  friend class ChangesPoll;

  struct RouteEntry {
    std::string pattern;
    Mode mode;
    Handler handler;  // nullptr for the ones Route answers itself
  };

  Options opts_;
  platform::sync::TimeSource* time_;
  std::unique_ptr<authz::Data> data_;
  bool any_origin_ = false;
  std::set<std::string, std::less<>> origins_;  // lower-cased
  std::vector<IPPrefix> proxies_;
  Router router_;
  std::vector<RouteEntry> routes_;
  WebSocketSlots ws_;
  platform::sync::WaitGroup ws_running_;
  platform::sync::Context base_;
  std::unique_ptr<ChangeWaiter> waiter_;
};

// A change-feed request between its steps; owned by the server's connection while it waits.
class ChangesPoll {
 public:
  ~ChangesPoll();
  ChangesPoll(const ChangesPoll&) = delete;
  ChangesPoll& operator=(const ChangesPoll&) = delete;

  // Reads once more: the answer when there is something to say (changes, a missed start, the
  // deadline passed, the server shutting down), else nullopt: wait for a change after
  // position(), at most until deadline().
  std::optional<Response> Step();
  uint64_t position() const { return position_; }
  platform::sync::Clock::time_point deadline() const { return deadline_; }

 private:
  friend class API;
  ChangesPoll() = default;
  Response Done(const Error& err, JsonWriter* out);

  API* api_ = nullptr;
  Request* req_ = nullptr;
  auth::Principal principal_;
  std::string ns_, collection_;
  uint64_t position_ = 0;
  int limit_ = 100;
  bool missed_ = false;
  platform::sync::Clock::time_point deadline_;
  platform::sync::Clock::time_point start_;
  metrics::Kind kind_ = metrics::Kind::kRead;
};

}  // namespace korvane::httpapi
