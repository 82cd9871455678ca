/*
 * Registers the HTTP routes, answers the ones that need no token, and runs the rest through
 * authentication and a member-function handler. Each pattern is added under a RouteID that is also
 * its index in routes_, so a match leads directly to a mode and a handler. A handler returns an
 * Error and fills a JsonWriter, and Run turns that pair into the response and a metrics sample.
 * Requests waiting for the change log register callbacks with ChangeWaiter, whose single thread
 * compares their positions with the newest change. The base context ties the waits together:
 * cancelling it is how shutdown reaches them.
 */
#include "internal/api/httpapi/api.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

namespace sync = platform::sync;
using auth::Principal;

namespace {

// The values index API::routes_, so kRoutes must stay last: it is the table's size. A new id also
// needs an add() call in New, or its table entry stays empty.
enum RouteID : int {
  kFallback,
  kHealth,
  kInfo,
  kListCollections,
  kGetCollection,
  kScan,
  kGetRecord,
  kHistory,
  kPatchRecord,
  kDeleteRecord,
  kTop,
  kRank,
  kTransact,
  kRollback,
  kChanges,
  kPublish,
  kSearchPlayers,
  kOnlinePlayers,
  kGetPlayer,
  kServerMetrics,
  kWebSocket,
  kRoutes,
};

}  // namespace

// One thread that waits for the change log on behalf of every waiting poll and WebSocket feed,
// and wakes those whose position a new durable change passed.
class ChangeWaiter {
 public:
  ChangeWaiter(engine::Engine* engine, sync::Context base) : engine_(engine), base_(base) {}
  // Cancels before joining, because Loop returns only once it sees the context done. The thread is
  // not joinable when Watch was never called.
  ~ChangeWaiter() {
    base_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Registers wake for the first change above after. If that change is already known, or the
  // context is done, wake runs on the calling thread and the result is 0.
  uint64_t Watch(uint64_t after, std::function<void()> wake) {
    std::unique_lock<std::mutex> l(mu_);
    // The first Watch starts the thread. known_ is set before that, so Loop waits from the current
    // end of the log and not from its beginning.
    if (!thread_.joinable() && !base_.Done()) {
      Result<uint64_t> latest = engine_->LatestChange();
      known_ = latest ? *latest : 0;
      thread_ = std::thread([this] { Loop(); });
    }
    // With known_ at 7, a caller at 6 is woken now and a caller at 7 waits for 8. The lock is
    // released first, so wake may call back into this class without deadlocking.
    if (after < known_ || base_.Done()) {
      l.unlock();
      wake();
      return 0;
    }
    // Ids start at 1, which leaves 0 free to mean that nothing was registered.
    uint64_t id = ++next_id_;
    waiting_.emplace(id, Waiting{after, std::move(wake)});
    return id;
  }

  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_.size();
  }

  // An id whose wake was already taken out by Loop is ignored. Such a wake may still run after
  // this returns, because Loop calls it without holding the lock.
  void Unwatch(uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> l(mu_);
    waiting_.erase(id);
  }

 private:
  struct Waiting {
    uint64_t after;
    std::function<void()> wake;
  };

  void Loop() {
    for (;;) {
      uint64_t known;
      {
        // Copied so that the wait below runs without the lock; otherwise Watch and Unwatch would
        // block for as long as the log is quiet.
        std::lock_guard<std::mutex> l(mu_);
        known = known_;
      }
      Error err = engine_->WaitForChanges(base_, known);
      std::vector<std::function<void()>> due;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Once the context is done, entries are due whatever their position, since no later change
        // will be waited for.
        if (base_.Done()) {
          for (auto& [id, w] : waiting_) due.push_back(std::move(w.wake));
          waiting_.clear();
        } else if (!err) {
          Result<uint64_t> latest = engine_->LatestChange();
          // Never lets the known position fall, so an entry judged passed once stays passed.
          if (latest) known_ = std::max(known_, *latest);
          // If known_ rises from 7 to 8, an entry after 7 is taken out and one after 8 stays.
          // Erasing on the way makes each wake run at most once.
          for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.after < known_) {
              due.push_back(std::move(it->second.wake));
              it = waiting_.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      // Called after the lock is released, so a wake can register its next Watch at once.
      for (auto& w : due) w();
      if (base_.Done()) return;
      // A failing wait would return immediately again and again; the pause keeps the loop from
      // spinning.
      if (err) base_.WaitFor(std::chrono::milliseconds(100));
    }
  }

  engine::Engine* const engine_;
  sync::Context base_;
  std::mutex mu_;
  std::thread thread_;
  uint64_t known_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Waiting> waiting_;
};

// opts_ is initialized first, and the later members read it rather than the moved-from parameter.
API::API(Options opts)
    : opts_(std::move(opts)),
      time_(opts_.time != nullptr ? opts_.time : sync::TimeSource::Real()),
      data_(std::make_unique<authz::Data>(opts_.engine, opts_.coordinator)),
      ws_(opts_.max_websockets),
      base_(sync::Context::WithCancel(sync::Context::Background())) {}

API::~API() {
  base_.Cancel();
  // Joins the waiter's thread here, while the other members still exist, so a wake running at that
  // moment does not meet a half-destroyed API.
  waiter_.reset();
}

Result<std::unique_ptr<API>> API::New(Options opts) {
  std::unique_ptr<API> api(new API(std::move(opts)));
  for (const std::string& o : api->opts_.cors_origins) {
    // A "*" anywhere in the list opens the API to every origin, whatever else is listed.
    if (o == "*") api->any_origin_ = true;
    api->origins_.insert(platform::text::Lower(o));
  }
  for (const std::string& p : api->opts_.trusted_proxies) {
    Result<IPPrefix> prefix = IPPrefix::Parse(p);
    if (!prefix) return platform::Unexpected(prefix.error());
    api->proxies_.push_back(*prefix);
  }
  api->waiter_ = std::make_unique<ChangeWaiter>(api->opts_.engine, api->base_);
  // Sized up front so that add can store entries by id in whatever order they are registered.
  api->routes_.resize(kRoutes);
  auto add = [&](RouteID id, std::string pattern, Mode mode, Handler h) {
    api->router_.Add(pattern, id);
    api->routes_[id] = RouteEntry{std::move(pattern), mode, h};
  };
  // Entries with a null handler must not reach Run, which calls the pointer without checking it.
  add(kHealth, "GET /v1/health", Mode::kAnswered, nullptr);
  add(kInfo, "GET /v1/info", Mode::kAnswered, nullptr);
  add(kListCollections, "GET /v1/collections", Mode::kInline, &API::ListCollections);
  add(kGetCollection, "GET /v1/collections/{ns}/{coll}", Mode::kInline, &API::GetCollection);
  add(kScan, "GET /v1/collections/{ns}/{coll}/records", Mode::kBlocking, &API::Scan);
  add(kGetRecord, "GET /v1/collections/{ns}/{coll}/records/{key}", Mode::kInline, &API::GetRecord);
  add(kHistory, "GET /v1/collections/{ns}/{coll}/records/{key}/history", Mode::kBlocking,
      &API::History);
  add(kPatchRecord, "PATCH /v1/collections/{ns}/{coll}/records/{key}", Mode::kBlocking,
      &API::PatchRecord);
  add(kDeleteRecord, "DELETE /v1/collections/{ns}/{coll}/records/{key}", Mode::kBlocking,
      &API::DeleteRecord);
  add(kTop, "GET /v1/collections/{ns}/{coll}/leaderboards/{field}", Mode::kInline, &API::Top);
  add(kRank, "GET /v1/collections/{ns}/{coll}/leaderboards/{field}/{key}", Mode::kInline,
      &API::Rank);
  add(kTransact, "POST /v1/transactions", Mode::kBlocking, &API::Transact);
  add(kRollback, "POST /v1/rollback", Mode::kBlocking, &API::RollbackRecords);
  add(kChanges, "GET /v1/changes", Mode::kPoll, nullptr);
  add(kSearchPlayers, "GET /v1/players", Mode::kBlocking, &API::SearchPlayers);
  add(kOnlinePlayers, "GET /v1/players/online", Mode::kInline, &API::OnlinePlayers);
  add(kGetPlayer, "GET /v1/players/{uuid}", Mode::kBlocking, &API::GetPlayer);
  add(kPublish, "POST /v1/channels/{channel}/messages", Mode::kInline, &API::Publish);
  add(kServerMetrics, "GET /v1/admin/metrics", Mode::kBlocking, &API::ServerMetrics);
  add(kWebSocket, "GET /v1/ws", Mode::kWebSocket, nullptr);
  add(kFallback, "/", Mode::kAnswered, nullptr);
  return api;
}

// An empty origin is refused even under "*", so requests without the header get no CORS headers.
bool API::AllowedOrigin(std::string_view origin) const {
  return !origin.empty() && (any_origin_ || origins_.contains(platform::text::Lower(origin)));
}

void API::Finish(const Request& req, Response& res) const {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Cache-Control", "no-store");
  std::string_view origin = req.HeaderValue("Origin");
  if (!AllowedOrigin(origin)) return;
  // The "*" answer is the same for everyone. A listed origin is echoed as the request spelled it,
  // so Vary tells caches to keep one copy per origin.
  if (any_origin_) {
    res.Set("Access-Control-Allow-Origin", "*");
  } else {
    res.Set("Access-Control-Allow-Origin", origin);
    res.Add("Vary", "Origin");
  }
  res.Set("Access-Control-Expose-Headers", "Retry-After");
}

API::Routed API::Route(Request& req) {
  Routed out;
  // Checked before routing, so a preflight for an unknown path also gets 204. If one of the three
  // conditions fails, the request goes to the router like any other.
  if (req.method == "OPTIONS" && AllowedOrigin(req.HeaderValue("Origin")) &&
      !req.HeaderValue("Access-Control-Request-Method").empty()) {
    out.answer.status = 204;
    // POST need not be listed: browsers accept the CORS-safelisted methods GET, HEAD and POST
    // without it.
    out.answer.Set("Access-Control-Allow-Methods", "GET, PATCH, DELETE");
    out.answer.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    out.answer.Set("Access-Control-Max-Age", "600");
    return out;
  }
  int id = router_.Match(req);
  out.route = id;
  // A negative id means no match and borrows the fallback's entry, which keeps the index in range.
  const RouteEntry& e = routes_[id < 0 ? kFallback : id];
  out.mode = e.mode;
  JsonWriter w;
  switch (id) {
    case kHealth:
      w.BeginObject().Key("status").String("ok").EndObject();
      out.answer = JsonResponse(200, w);
      break;
    case kInfo:
      w.BeginObject();
      w.Key("version").String(kVersion);
      w.Key("instance_id").String(opts_.instance_id);
      w.Key("api_versions").BeginArray().String("v1").EndArray();
      w.EndObject();
      out.answer = JsonResponse(200, w);
      break;
    case kFallback:
    case -1:
      out.mode = Mode::kAnswered;
      out.answer =
          ErrorResponse(dberr::New(dberr::Kind::NotFound, "NOT_FOUND", "no such endpoint: %s %s",
                                   req.method.c_str(), std::string(req.Path()).c_str()),
                        log());
      break;
    default:
      break;
  }
  return out;
}

// The order of the tests matters: a transaction is also a non-GET and would count as a write if it
// were not tested first.
metrics::Kind API::RequestKind(const Request& req) const {
  if (req.pattern == "POST /v1/transactions") return metrics::Kind::kTransaction;
  if (req.pattern.starts_with("GET /v1/admin/")) return metrics::Kind::kOther;
  if (req.method != "GET") return metrics::Kind::kWrite;
  return metrics::Kind::kRead;
}

namespace {

// Returns the empty token for a missing header or another scheme and leaves the refusal to the
// gate. "Bearer  abc " gives "abc".
std::string BearerToken(const Request& req) {
  std::string_view h = req.HeaderValue("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!h.starts_with(kBearer)) return "";
  return std::string(platform::text::TrimSpace(h.substr(kBearer.size())));
}

}  // namespace

Response API::Run(Request& req, int route) {
  // Taken before authentication, so the observed latency includes it, and refused logins are
  // observed too.
  auto start = sync::Clock::now();
  Error err;
  Response res;
  Result<Principal> p = opts_.gate->Authenticate(BearerToken(req), ClientAddressOf(req));
  if (!p) {
    err = p.error();
    res = ErrorResponse(err, log());
  } else {
    JsonWriter out;
    // On an error the text already written to out is dropped, so a handler may fail halfway
    // through its answer.
    err = (this->*routes_[route].handler)(req, *p, out);
    if (err) {
      res = ErrorResponse(err, log());
    } else {
      res = JsonResponse(out.text().empty() ? 204 : 200, out);
    }
  }
  metrics::Observe(opts_.requests, RequestKind(req), sync::Clock::now() - start,
                   metrics::OutcomeOf(err));
  return res;
}

void API::Shutdown() { base_.Cancel(); }

uint64_t API::WatchChanges(uint64_t after, std::function<void()> wake) {
  return waiter_->Watch(after, std::move(wake));
}

void API::Unwatch(uint64_t id) { waiter_->Unwatch(id); }

size_t API::Watching() const { return waiter_->Count(); }

namespace {

// Writes pairs, not an object: a bound of 100 with count 3 becomes [[100,3]].
void WriteBuckets(JsonWriter& w, const metrics::BucketsUS& b) {
  w.BeginArray();
  for (const auto& [bound, count] : b) w.BeginArray().Uint(bound).Uint(count).EndArray();
  w.EndArray();
}

}  // namespace

Error API::ServerMetrics(Request&, const Principal& p, JsonWriter& w) {
  // The role is checked before availability, so other roles get the same refusal whether or not
  // metrics are configured.
  if (p.role != auth::pb::ROLE_ADMIN) {
    return dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                      "token %s may not read the server's metrics: it needs the ADMIN role",
                      platform::text::Quote(p.name).c_str());
  }
  if (!opts_.metrics) {
    return dberr::New(dberr::Kind::Unavailable, "INVALID_OPERATION", "metrics are not available");
  }
  metrics::Snapshot s = opts_.metrics();
  w.BeginObject();
  w.Key("at").Int(s.at);
  w.Key("started_at").Int(s.started_at);
  w.Key("version").String(s.version);
  w.Key("instance_id").String(s.instance_id);
  w.Key("requests").BeginObject();
  // A map: keys in byte order.
  std::vector<int> kinds(metrics::kKinds);
  for (int i = 0; i < metrics::kKinds; i++) kinds[i] = i;
  std::sort(kinds.begin(), kinds.end(), [](int a, int b) {
    return metrics::KindText(static_cast<metrics::Kind>(a)) <
           metrics::KindText(static_cast<metrics::Kind>(b));
  });
  // k is the kind's number, so it still indexes s.requests correctly after the sort by text.
  for (int k : kinds) {
    const metrics::RequestStats& r = s.requests[k];
    w.Key(metrics::KindText(static_cast<metrics::Kind>(k))).BeginObject();
    w.Key("count").Uint(r.count);
    w.Key("failed").Uint(r.failed);
    w.Key("refused").Uint(r.refused);
    w.Key("latency_us");
    WriteBuckets(w, r.latency_us);
    w.Key("total_us").Uint(r.total_us);
    w.EndObject();
  }
  w.EndObject();
  w.Key("players_online").Int(s.players_online);
  w.Key("servers_connected").Int(s.servers_connected);
  w.Key("storage").BeginObject();
  w.Key("data_bytes").Uint(s.storage.data_bytes);
  w.Key("disk_free_bytes").Uint(s.storage.disk_free_bytes);
  w.Key("disk_total_bytes").Uint(s.storage.disk_total_bytes);
  w.Key("cache_bytes").Uint(s.storage.cache_bytes);
  w.Key("cache_hits").Uint(s.storage.cache_hits);
  w.Key("cache_misses").Uint(s.storage.cache_misses);
  w.Key("compaction_debt_bytes").Uint(s.storage.compaction_debt_bytes);
  w.Key("wal_sync_us");
  WriteBuckets(w, s.storage.wal_sync_us);
  w.Key("wal_sync_total_us").Uint(s.storage.wal_sync_total_us);
  w.EndObject();
  w.Key("memory").BeginObject();
  w.Key("used_bytes").Uint(s.memory.used_bytes);
  w.Key("heap_bytes").Uint(s.memory.heap_bytes);
  w.Key("tasks").Uint(s.memory.tasks);
  w.EndObject();
  w.EndObject();
  return Error();
}

}  // namespace korvane::httpapi
