// WebSocket connections at /v1/ws: the upgrade, authentication, the read and write loops,
// requests and replies, the bounded send queue, pings, revocation checks, subscriptions and
// closing.
//
// A connection's read loop, write loop and final close run as coroutines on the connection's
// loop, so the stream sees at most one read and one write at a time. Watch callbacks (on the
// engine's writing threads) and broker notifications (on publishing threads) only take the
// connection's mutex briefly and signal the write loop; they never write or wait.
#include "internal/api/httpapi/websocket.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "internal/api/httpapi/records.h"
#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/pubsub/broker.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

namespace websocket = beast::websocket;
namespace sync = platform::sync;
using auth::Principal;
using platform::Unexpected;
using platform::text::Quote;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing it, so each
// caller must look at ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMessage = 65536;
// Bounds the messages waiting in queue_; those Flush has already taken out to write are not
// counted.
constexpr size_t kMaxQueued = 256;
constexpr size_t kMaxSubscriptions = 100;
constexpr auto kAuthWait = std::chrono::seconds(10);
constexpr auto kWriteWait = std::chrono::seconds(10);
constexpr auto kPingEvery = std::chrono::seconds(30);
constexpr auto kPongWait = std::chrono::seconds(10);
constexpr auto kTokenCheckEvery = std::chrono::seconds(5);
constexpr auto kLeaderboardEvery = std::chrono::milliseconds(250);

using Stream = websocket::stream<ConnStream>;

// A message too long for the read limit; closed with 1009 and a reason of our own.
const Error& TooBig() {
  // One shared object for each of these two errors, so that CloseWith can recognise them with Is
  // and choose the close code.
  static const Error e = platform::errors::New("websocket: read limit exceeded");
  return e;
}
const Error& PeerClosed() {
  static const Error e = platform::errors::New("websocket: closed by the peer");
  return e;
}

Error Client(dberr::Kind kind, std::string_view reason, std::string msg) {
  return dberr::ToError(dberr::Error(kind, std::string(reason), std::move(msg)));
}

// A client message: member names match without regard to case, unknown ones are ignored.
struct WsRequest {
  // Zero means the client sent no id. Send then leaves "id" out of the reply, and Subscribe
  // refuses the request.
  int64_t id = 0;
  std::string type, token, ns, collection, key, field, order, channel;
  uint32_t limit = 0, offset = 0;
  // Kept optional so that an absent member differs from false; TopQueryOf turns absent into true.
  std::optional<bool> records;
  bool has_leaderboard = false;
  std::string lb_field, lb_order;
  uint32_t lb_limit = 0, lb_offset = 0;
  std::optional<bool> lb_records;
  int64_t subscription = 0;
};

// The member of that name: an exact match first, then one that differs only in case.
const Json* Member(const Json& obj, std::string_view name) {
  // The exact match has to be tried first: with both "Type" and "type" present, a search by folded
  // case alone could return the wrong one.
  if (const Json* v = obj.Find(name)) return v;
  for (const auto& [k, v] : obj.object()) {
    if (platform::text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

Error Decode(const Json& obj, WsRequest* r);

// Leaves the target at its default when the member is absent or null. The number's text must be
// consumed whole and fit Int, so "1.5" and "1e3" fail at the first character that is no digit, and
// 4294967296 or -1 fails for a uint32_t limit.
template <class Int>
Error ReadInt(const Json& obj, std::string_view name, Int* out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (v->type() == Json::Type::kNumber) {
    const std::string& t = v->text();
    auto res = std::from_chars(t.data(), t.data() + t.size(), *out, 10);
    if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return Error();
  }
  return platform::errors::New("member " + Quote(name) + " must be a whole number in range");
}

Error ReadString(const Json& obj, std::string_view name, std::string* out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (v->type() != Json::Type::kString) {
    return platform::errors::New("member " + Quote(name) + " must be a string");
  }
  *out = v->text();
  return Error();
}

Error ReadBool(const Json& obj, std::string_view name, std::optional<bool>* out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (v->type() != Json::Type::kBool) {
    return platform::errors::New("member " + Quote(name) + " must be true or false");
  }
  *out = v->boolean();
  return Error();
}

Error Decode(const Json& obj, WsRequest* r) {
  if (obj.type() != Json::Type::kObject)
    return platform::errors::New("a message must be an object");
  // All members are read, in this order, and the first failure in the list is the one reported, so
  // the message does not depend on the order of members in the JSON.
  Error errs[] = {ReadInt(obj, "id", &r->id),
                  ReadString(obj, "type", &r->type),
                  ReadString(obj, "token", &r->token),
                  ReadString(obj, "namespace", &r->ns),
                  ReadString(obj, "collection", &r->collection),
                  ReadString(obj, "key", &r->key),
                  ReadString(obj, "field", &r->field),
                  ReadInt(obj, "limit", &r->limit),
                  ReadInt(obj, "offset", &r->offset),
                  ReadString(obj, "order", &r->order),
                  ReadBool(obj, "records", &r->records),
                  ReadInt(obj, "subscription", &r->subscription),
                  ReadString(obj, "channel", &r->channel)};
  Error first;
  for (Error& e : errs) {
    // The error is tested before first is, so every element gets looked at; an error dropped
    // unread would be reported as lost.
    if (e && !first) first = e;
  }
  if (first) return first;
  if (const Json* lb = Member(obj, "leaderboard"); lb != nullptr && !lb->is_null()) {
    if (lb->type() != Json::Type::kObject) {
      return platform::errors::New("member \"leaderboard\" must be an object");
    }
    // Set even for an empty object, which makes a "subscribe" a leaderboard subscription unless it
    // also names a channel.
    r->has_leaderboard = true;
    Error lerrs[] = {ReadString(*lb, "field", &r->lb_field), ReadInt(*lb, "limit", &r->lb_limit),
                     ReadInt(*lb, "offset", &r->lb_offset), ReadString(*lb, "order", &r->lb_order),
                     ReadBool(*lb, "records", &r->lb_records)};
    for (Error& e : lerrs) {
      if (e && !first) first = e;
    }
    if (first) return first;
  }
  return Error();
}

// Watchers and subscribers hold their subscription only weakly: it holds their cancel function,
// which holds them, and a strong reference back would keep both alive for ever.
struct Subscription {
  int64_t id = 0;
  // Called without the connection's mutex held, because the callbacks it ends take that mutex
  // themselves.
  std::function<void()> cancel;
  // Record subscriptions.
  pb::RecordRef ref;
  auth::FieldAccess read = auth::FieldAccess::None();
  // Holds only the newest state. Three writes before the next flush overwrite each other here and
  // reach the client as one update with the third.
  std::optional<pb::Record> latest;
  bool exists = false;
  // Leaderboard subscriptions.
  std::optional<API::TopQuery> top;
  // Touched only by Flush, on the connection's loop, so it needs no lock even though the watch
  // callbacks share this object.
  sync::Clock::time_point last_sent{};
  std::string last_body;
  // Channel subscriptions.
  std::string channel;
  std::shared_ptr<pubsub::Subscriber> subscriber;
  std::mutex drain_mu;  // keeps a channel's messages in order across publishing threads
  // Guarded by the connection's mutex.
  bool ready = false;
  // Set by the watch callbacks and cleared by Flush when it takes the state to send. While ready
  // is still false it stays set and waits.
  bool dirty = false;
};

void WriteChannelMessage(JsonWriter& w, const pb::ChannelMessage& m) {
  w.BeginObject();
  w.Key("channel").String(m.channel());
  // A notice of dropped messages carries their count as decimal text: "12" becomes "dropped": 12.
  // If the text does not start with a number n stays 0 and the member is left out.
  if (m.dropped()) {
    w.Key("time").String(FormatTime(m.time()));
    int64_t n = 0;
    std::from_chars(m.text().data(), m.text().data() + m.text().size(), n);
    if (n != 0) w.Key("dropped").Int(n);
  } else {
    if (!m.text().empty()) w.Key("text").String(m.text());
    if (!m.sender().empty()) w.Key("sender").String(m.sender());
    w.Key("time").String(FormatTime(m.time()));
  }
  w.EndObject();
}

// Must be owned by a shared_ptr, since handlers and posted work take shared_from_this() to keep
// the connection alive until they have run.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(API* api, Stream ws, std::string client, std::optional<Principal> p)
      : api_(api),
        ws_(std::move(ws)),
        client_(std::move(client)),
        p_(std::move(p)),
        wake_timer_(ws_.get_executor()),
        serve_timer_(ws_.get_executor()),
        write_guard_(ws_.get_executor()) {}

  asio::awaitable<void> Serve();

 private:
  asio::awaitable<Error> Authenticate();
  asio::awaitable<Error> ReadMessage(beast::flat_buffer& buf);
  asio::awaitable<Error> ReadLoop();
  asio::awaitable<Error> WriteLoop();
  asio::awaitable<Error> Write(const std::string& text);
  asio::awaitable<void> CloseWith(const Error& err, sync::Clock::time_point until);
  asio::awaitable<Error> Flush(sync::Clock::duration* wait);

  Error Handle(const WsRequest& r);
  Result<pb::RecordRef> Ref(const WsRequest& r);
  Result<API::TopQuery> TopQueryOf(const WsRequest& r, std::string_view field, uint32_t limit,
                                   uint32_t offset, std::string_view order,
                                   std::optional<bool> records);
  Error Subscribe(const WsRequest& r);
  void Drain(const std::shared_ptr<Subscription>& s);
  void CancelAll();

  // Queues one message; over the bound the connection is marked to close. Any thread.
  void Send(int64_t id, std::string_view type, int64_t sub, std::string_view data,
            const ErrorBody* error);
  void SendLocked(std::string text);
  // Wakes the write loop without waiting; any thread.
  void Signal();
  void Changed() { serve_timer_.cancel(); }

  // Not owned; it has to outlive the connection.
  API* const api_;
  // Declared before the timers because the constructor takes their executor from it, and members
  // are built in the order of declaration.
  Stream ws_;
  const std::string client_;
  std::optional<Principal> p_;

  // Guards the queue, the subscription map, closing_ and the subscriptions' shared state. It must
  // not be held across a co_await, since other threads wait for it.
  std::mutex mu_;
  std::deque<std::string> queue_;
  std::map<int64_t, std::shared_ptr<Subscription>> subs_;
  // Once set it stays set: SendLocked then drops further messages, and both loops return it as
  // their result.
  Error closing_;

  // True from the first Signal until the write loop picks it up, which folds a burst of signals
  // into a single posted wake.
  std::atomic<bool> signalled_{false};
  asio::steady_timer wake_timer_;   // the write loop's wait
  asio::steady_timer serve_timer_;  // Serve's wait for the loops
  asio::steady_timer write_guard_;  // ends a write that takes too long
  // Strand-only state.
  bool shutting_down_ = false;
  // Set when a close is under way or about to start. It makes the write loop return at its next
  // pass and keeps later loop results from replacing the reason for the close.
  bool ending_ = false;
  // Cleared just before a ping goes out and set by the control callback, which runs inside reads,
  // so a pong is noticed only while the read loop is reading.
  bool pong_ = true;
  int loops_running_ = 0;
  bool write_loop_done_ = false, read_loop_done_ = false;
  // The result of whichever loop ended first; it decides the close code sent to the client.
  Error first_loop_error_;
  bool have_loop_error_ = false;
};

void WsConn::Signal() {
  // If the flag was already up, a wake is pending and the write loop will still see the new work.
  // The cancel is posted because the timer belongs to the connection's loop and this may run on
  // another thread.
  if (signalled_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] { self->wake_timer_.cancel(); });
}

// REQUIRES: mu_ is held. The caller must call Signal afterwards, also when the message was
// dropped, so that the write loop notices closing_.
void WsConn::SendLocked(std::string text) {
  if (closing_) return;
  // With 256 messages waiting, the 257th is not queued but marks the connection to close. The
  // write loop returns closing_ before its next flush, so the waiting messages are not sent
  // either.
  if (queue_.size() >= kMaxQueued) {
    closing_ = Client(dberr::Kind::ResourceExhausted, "LIMIT_EXCEEDED",
                      "client is not reading its messages");
    return;
  }
  queue_.push_back(std::move(text));
}

void WsConn::Send(int64_t id, std::string_view type, int64_t sub, std::string_view data,
                  const ErrorBody* error) {
  // Builds the envelope outside the lock. A zero id or subscription, empty data and a null error
  // are left out; data must already be valid JSON, because it is inserted as it stands.
  JsonWriter w;
  w.BeginObject();
  if (id != 0) w.Key("id").Int(id);
  w.Key("type").String(type);
  if (sub != 0) w.Key("subscription").Int(sub);
  if (!data.empty()) w.Key("data").Raw(data);
  if (error != nullptr) {
    w.Key("error");
    WriteErrorBody(w, *error);
  }
  w.EndObject();
  {
    std::lock_guard<std::mutex> l(mu_);
    SendLocked(w.Take());
  }
  Signal();
}

asio::awaitable<Error> WsConn::ReadMessage(beast::flat_buffer& buf) {
  buf.clear();
  do {
    // Asks for at most one byte more than the limit, which is enough to notice an overrun: with
    // 65000 bytes buffered the room is 537. It cannot reach zero, since the check below returns as
    // soon as the buffer holds 65537.
    size_t room = kMaxMessage + 1 - std::min(buf.size(), kMaxMessage + 1);
    auto [ec, n] = co_await ws_.async_read_some(buf, room, kTuple);
    // A close by the peer is kept apart from other failures so that it is answered as a normal
    // end.
    if (ec == websocket::error::closed) co_return PeerClosed();
    if (ec) co_return platform::errors::New("websocket read: " + ec.message());
    if (buf.size() > kMaxMessage) co_return TooBig();
  } while (!ws_.is_message_done());
  co_return Error();
}

asio::awaitable<Error> WsConn::Authenticate() {
  // Made when needed: a failure made and then dropped unread would be reported as lost.
  auto unauth = [] {
    return Client(dberr::Kind::Unauthenticated, "UNAUTHENTICATED",
                  "send {\"type\":\"auth\",\"token\":\"...\"} first");
  };
  // The read has 10 s; after that the close goes out while the read still waits, and the
  // peer's answer to it ends the read.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_after(kAuthWait);
  auto self = shared_from_this();
  timer.async_wait([self, timed_out, unauth](beast::error_code ec) {
    // A cancelled timer also runs its handler, with an error set; only a real expiry may start the
    // close.
    if (ec) return;
    *timed_out = true;
    asio::co_spawn(
        self->ws_.get_executor(),
        [self, unauth]() -> asio::awaitable<void> {
          Error err = unauth();
          co_await self->CloseWith(err, sync::Clock::now() + std::chrono::seconds(5));
        },
        asio::detached);
  });
  beast::flat_buffer buf;
  Error err = co_await ReadMessage(buf);
  timer.cancel();
  // Tested before the branches so that the error counts as read even when the timeout decides the
  // outcome.
  bool failed = static_cast<bool>(err);
  if (*timed_out) {
    // Tells Serve not to send a second close.
    ending_ = true;  // the close is on its way
    co_return unauth();
  }
  if (failed) co_return unauth();
  auto bad = [] {
    return Client(dberr::Kind::Unauthenticated, "UNAUTHENTICATED",
                  "the first message must be {\"type\":\"auth\",\"token\":\"...\"}");
  };
  std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  Result<Json> j = jsonvalue::Parse(text);
  if (!j) co_return bad();
  WsRequest r;
  // The first message must decode and be of type "auth"; other types get the same refusal as
  // broken JSON.
  if (Error e = Decode(*j, &r); e || r.type != "auth") co_return bad();
  Result<Principal> p = api_->gate()->Authenticate(r.token, client_);
  if (!p) co_return p.error();
  // From here on p_ is set. The loops dereference it without a check, so they may start only after
  // this or after authentication by header.
  p_ = std::move(*p);
  co_return Error();
}

// REQUIRES: text outlives the write (a named object of the caller's frame).
asio::awaitable<Error> WsConn::Write(const std::string& text) {
  // A peer that stops reading would leave the write pending for ever. After 10 s the handler
  // closes the socket, which makes the pending write fail and so ends the write loop.
  write_guard_.expires_after(kWriteWait);
  auto self = shared_from_this();
  write_guard_.async_wait([self](beast::error_code ec) {
    if (ec) return;
    beast::close_socket(self->ws_.next_layer());
  });
  ws_.text(true);
  asio::const_buffer out = asio::buffer(text);
  auto [ec, n] = co_await ws_.async_write(out, kTuple);
  write_guard_.cancel();
  if (ec) co_return platform::errors::New("websocket write: " + ec.message());
  co_return Error();
}

// Sends what is queued, then one update for each subscription that is ready and dirty. State is
// copied out under the mutex and written after it is released. On return, wait is the shortest
// time until a held-back leaderboard is due, or zero if none is.
asio::awaitable<Error> WsConn::Flush(sync::Clock::duration* wait) {
  *wait = sync::Clock::duration::zero();
  std::deque<std::string> msgs;
  struct Due {
    // A strong reference, so that an unsubscribe during one of the writes below cannot free the
    // subscription while it is in use.
    std::shared_ptr<Subscription> sub;
    std::optional<pb::Record> latest;
    bool exists;
  };
  std::vector<Due> due;
  auto now = sync::Clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    msgs.swap(queue_);
    for (auto& [id, s] : subs_) {
      if (!s->ready || !s->dirty) continue;
      // Limits each leaderboard to one query in 250 ms. If the last was at 0 ms and a change comes
      // at 100 ms, left is 150 ms and dirty stays set, so the change is sent later rather than
      // lost.
      if (s->top && now - s->last_sent < kLeaderboardEvery) {
        auto left = kLeaderboardEvery - (now - s->last_sent);
        if (*wait == sync::Clock::duration::zero() || left < *wait) *wait = left;
        continue;
      }
      // Cleared while the lock is still held: a change that arrives during the writes sets it
      // again and is picked up by the next flush.
      s->dirty = false;
      due.push_back({s, s->latest, s->exists});
    }
  }
  // Queued messages go before updates. The "subscribed" reply is queued in the same locked step
  // that sets ready, so it reaches the client ahead of that subscription's first update.
  for (std::string& m : msgs) {
    Error err = co_await Write(m);
    if (err) co_return err;
  }
  for (Due& d : due) {
    JsonWriter w;
    w.BeginObject().Key("type").String("update").Key("subscription").Int(d.sub->id);
    if (d.sub->top) {
      // Taken before the query, so a page that fails or turns out unchanged uses up the 250 ms as
      // well.
      d.sub->last_sent = sync::Clock::now();
      JsonWriter page;
      // A failed query does not end the subscription: the client gets an error with the
      // subscription's id, and the next change tries again.
      if (Error err = api_->TopPage(*p_, *d.sub->top, page); err) {
        ErrorBody b = ToErrorBody(err, api_->log());
        JsonWriter e;
        e.BeginObject().Key("type").String("error").Key("subscription").Int(d.sub->id);
        e.Key("error");
        WriteErrorBody(e, b);
        e.EndObject();
        std::string text = e.Take();
        Error werr = co_await Write(text);
        if (werr) co_return werr;
        continue;
      }
      // A change outside the visible page gives the same text as before, and nothing is sent.
      if (page.text() == d.sub->last_body) continue;
      d.sub->last_body = page.text();
      w.Key("data").Raw(page.text());
    } else if (!d.sub->channel.empty()) {
      // Channel messages are queued by Drain and do not pass through the dirty state.
      continue;
    } else {
      w.Key("data").BeginObject().Key("exists").Bool(d.exists && d.latest.has_value());
      if (d.exists && d.latest) {
        w.Key("record");
        // Uses the access worked out at subscribe time; a token that may read only some fields
        // gets a filtered copy.
        if (d.sub->read.all()) {
          WriteRecord(w, *d.latest);
        } else {
          WriteRecord(w, authz::FilterRecord(*d.latest, d.sub->read));
        }
      }
      w.EndObject();
    }
    w.EndObject();
    std::string text = w.Take();
    Error err = co_await Write(text);
    if (err) co_return err;
  }
  co_return Error();
}

// Does one thing at each pass and then looks at all conditions again: flush, token check, pong
// deadline, ping, or sleep until the earliest deadline. It is the only writer while it runs, and
// returns an empty Error when ending_ asks it to stop, or else the reason for closing.
asio::awaitable<Error> WsConn::WriteLoop() {
  auto now = sync::Clock::now();
  auto next_ping = now + kPingEvery;
  auto next_check = now + kTokenCheckEvery;
  std::optional<sync::Clock::time_point> flush_at, pong_by;
  for (;;) {
    if (ending_) co_return Error();
    now = sync::Clock::now();
    bool flush_due = flush_at && now >= *flush_at;
    // The flag is lowered before the flush, so a signal that comes during it raises the flag again
    // and causes another pass.
    if (signalled_.exchange(false) || flush_due) {
      if (flush_due) flush_at.reset();
      {
        std::lock_guard<std::mutex> l(mu_);
        // Checked before flushing: a client that does not read its messages must not hold up the
        // close with more writes.
        if (closing_) co_return closing_;
      }
      sync::Clock::duration wait;
      if (Error err = co_await Flush(&wait); err) co_return err;
      // A time already set is kept, so repeated changes cannot keep pushing a waiting leaderboard
      // back.
      if (wait > sync::Clock::duration::zero() && !flush_at) flush_at = sync::Clock::now() + wait;
      continue;
    }
    if (now >= next_check) {
      next_check = now + kTokenCheckEvery;
      const auto& exists = api_->options().token_exists;
      // The check is optional; without the callback an open connection is not tested for
      // revocation here. With it, a revoked token is noticed about 5 s later at the soonest
      // possible pass.
      if (exists && !exists(p_->token_id)) {
        co_return Client(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "token revoked");
      }
    }
    // The deadline counts only while the pong is outstanding. For a ping at 30 s the limit is 40
    // s; a pong at 31 s clears it at the next pass.
    if (pong_by && !pong_) {
      if (now >= *pong_by) co_return platform::errors::New("websocket: no pong within 10s");
    } else {
      pong_by.reset();
    }
    if (now >= next_ping) {
      next_ping = now + kPingEvery;
      // Must come before the ping is awaited: the pong can arrive before the coroutine resumes,
      // and clearing the flag afterwards would erase it.
      pong_ = false;
      pong_by = now + kPongWait;
      websocket::ping_data payload;
      auto [ec] = co_await ws_.async_ping(payload, kTuple);
      if (ec) co_return platform::errors::New("websocket ping: " + ec.message());
      continue;
    }
    auto until = std::min(next_ping, next_check);
    if (flush_at) until = std::min(until, *flush_at);
    if (pong_by && !pong_) until = std::min(until, *pong_by);
    // Catches a signal raised since the top of the pass. One raised after this check posts its
    // cancel to this same loop, where it can run only once the wait below has begun, so no wake is
    // lost.
    if (signalled_.load()) continue;
    wake_timer_.expires_at(until);
    co_await wake_timer_.async_wait(kTuple);
  }
}

// Handles one request at a time; the next message is not read until Handle has returned. Errors in
// a request are answered and the loop goes on. It ends on a failed read, a binary message or
// closing_.
asio::awaitable<Error> WsConn::ReadLoop() {
  beast::flat_buffer buf;
  for (;;) {
    if (Error err = co_await ReadMessage(buf); err) co_return err;
    if (ws_.got_binary()) {
      co_return Client(dberr::Kind::InvalidArgument, "INVALID_JSON", "messages must be JSON text");
    }
    // Charged before parsing, so malformed messages count too. A refusal is answered without an
    // id, because the message has not been decoded yet, and leaves the connection open.
    if (Error err = api_->gate()->Charge(*p_, client_); err) {
      ErrorBody b = ToErrorBody(err, api_->log());
      Send(0, "error", 0, {}, &b);
      continue;
    }
    // A view into buf, valid until the next ReadMessage clears it.
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    WsRequest r;
    Result<Json> j = jsonvalue::Parse(text);
    Error derr = j ? Decode(*j, &r) : j.error();
    if (derr) {
      std::string why = derr.Message();
      // The parser's message may already start with this text of 14 characters; it is removed so
      // that the prefix added below does not appear twice.
      if (why.starts_with("invalid JSON: ")) why.erase(0, 14);
      ErrorBody b = ToErrorBody(
          Client(dberr::Kind::InvalidArgument, "INVALID_JSON", "invalid JSON: " + why), nullptr);
      Send(0, "error", 0, {}, &b);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Stops before more work is done for a client whose queue has overflowed.
      if (closing_) co_return closing_;
    }
    if (Error err = Handle(r); err) {
      ErrorBody b = ToErrorBody(err, api_->log());
      Send(r.id, "error", 0, {}, &b);
    }
  }
}

Result<pb::RecordRef> WsConn::Ref(const WsRequest& r) {
  // Checked before the lookup, so that a token without read access gets the permission error even
  // for a collection that does not exist.
  if (Result<auth::FieldAccess> a = p_->CheckRead(r.ns, r.collection); !a) {
    return Unexpected(a.error());
  }
  catalog::CollectionPtr c = api_->options().engine->Catalog()->Lookup(r.ns, r.collection);
  if (c == nullptr) {
    return Unexpected(dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                                 "collection %s.%s does not exist", r.ns.c_str(),
                                 r.collection.c_str()));
  }
  return RefFor(*c, r.key);
}

Result<API::TopQuery> WsConn::TopQueryOf(const WsRequest& r, std::string_view field, uint32_t limit,
                                         uint32_t offset, std::string_view order,
                                         std::optional<bool> records) {
  Result<bool> asc = Ascending(order);
  if (!asc) return Unexpected(asc.error());
  // The limit is inclusive: 1000 passes, 1001 fails. An absent limit arrives as 0 and is passed on
  // unchanged.
  if (limit > 1000) {
    return Unexpected(dberr::New(dberr::Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "limit must be at most %d", 1000));
  }
  // Access to the ranking field itself is checked, not only to the collection, since the order of
  // a page would reveal its values.
  if (Result<auth::FieldAccess> a = p_->CheckReadField(r.ns, r.collection, field); !a) {
    return Unexpected(a.error());
  }
  API::TopQuery q;
  q.ns = r.ns;
  q.collection = r.collection;
  q.field = std::string(field);
  q.limit = limit;
  q.offset = offset;
  q.ascending = *asc;
  q.records = records.value_or(true);
  return q;
}

// Answers one decoded request, either by queuing a reply or by returning an error, which ReadLoop
// sends with the request's id. Replies are queued with Send and written later by the write loop.
Error WsConn::Handle(const WsRequest& r) {
  // The first message or the upgrade's header has settled the principal; it cannot be changed on
  // an open connection.
  if (r.type == "auth") {
    return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION", "already authenticated");
  }
  if (r.type == "ping") {
    Send(r.id, "pong", 0, {}, nullptr);
    return Error();
  }
  if (r.type == "get") {
    Result<pb::RecordRef> ref = Ref(r);
    if (!ref) return ref.error();
    Result<std::optional<pb::Record>> rec = api_->data().Get(*p_, &*ref);
    if (!rec) return rec.error();
    JsonWriter w;
    w.BeginObject().Key("exists").Bool(rec->has_value());
    if (*rec) {
      w.Key("record");
      WriteRecord(w, **rec);
    }
    w.EndObject();
    Send(r.id, "result", 0, w.text(), nullptr);
    return Error();
  }
  if (r.type == "top") {
    Result<API::TopQuery> q = TopQueryOf(r, r.field, r.limit, r.offset, r.order, r.records);
    if (!q) return q.error();
    JsonWriter w;
    if (Error err = api_->TopPage(*p_, *q, w); err) return err;
    Send(r.id, "result", 0, w.text(), nullptr);
    return Error();
  }
  if (r.type == "rank") {
    Result<pb::RecordRef> ref = Ref(r);
    if (!ref) return ref.error();
    Result<bool> asc = Ascending(r.order);
    if (!asc) return asc.error();
    Result<engine::RankResult> rank = api_->data().Rank(*p_, &*ref, r.field, *asc);
    if (!rank) return rank.error();
    JsonWriter w;
    w.BeginObject().Key("ranked").Bool(rank->ranked).Key("total").Uint(rank->total);
    // An unranked record gets only "ranked" and "total"; a rank or value of zero would look like a
    // real one.
    if (rank->ranked) {
      w.Key("rank").Uint(rank->rank);
      w.Key("value").Value(jsonvalue::Encode(rank->value ? &*rank->value : nullptr));
    }
    w.EndObject();
    Send(r.id, "result", 0, w.text(), nullptr);
    return Error();
  }
  if (r.type == "subscribe") return Subscribe(r);
  if (r.type == "unsubscribe") {
    std::shared_ptr<Subscription> s;
    {
      // The entry is taken out under the lock, so later flushes no longer see it, and cancelled
      // after the lock is released.
      std::lock_guard<std::mutex> l(mu_);
      auto it = subs_.find(r.subscription);
      if (it != subs_.end()) {
        s = it->second;
        subs_.erase(it);
      }
    }
    if (s == nullptr) {
      return dberr::New(dberr::Kind::NotFound, "SUBSCRIPTION_NOT_FOUND", "no subscription %lld",
                        static_cast<long long>(r.subscription));
    }
    if (s->cancel) s->cancel();
    // An update that the current flush has already copied goes out before this reply, since the
    // reply waits in queue_ for the next flush.
    Send(r.id, "unsubscribed", r.subscription, {}, nullptr);
    return Error();
  }
  return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION", "unknown message type %s",
                    Quote(r.type).c_str());
}

// Moves waiting channel messages into the send queue. It runs on publishing threads and once from
// Subscribe. Lock order is drain_mu, then mu_; taking them the other way round could deadlock.
void WsConn::Drain(const std::shared_ptr<Subscription>& s) {
  std::lock_guard<std::mutex> d(s->drain_mu);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Until the "subscribed" reply is queued the messages stay with the subscriber; Subscribe
    // drains them itself right after. The check also comes before subscriber is used, which is set
    // before ready.
    if (!s->ready) return;
  }
  bool any = false;
  while (pubsub::Message m = s->subscriber->TryNext()) {
    JsonWriter w;
    w.BeginObject().Key("type").String("message").Key("subscription").Int(s->id);
    w.Key("data");
    WriteChannelMessage(w, *m);
    w.EndObject();
    // Taken for each message rather than for the whole loop, so that other threads are held up
    // only briefly.
    std::lock_guard<std::mutex> l(mu_);
    SendLocked(w.Take());
    any = true;
  }
  if (any) Signal();
}

// Registers one of three kinds, tried in this order: channel, leaderboard, record. Each puts the
// subscription in subs_ and queues the reply through subscribed(), which opens the way for its
// messages or updates.
Error WsConn::Subscribe(const WsRequest& r) {
  if (r.id == 0) {
    return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                      "subscribe needs an id; it becomes the subscription id");
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // The mutex is released between this check and the insertion below. That is enough because
    // only the read loop inserts, one request after another.
    if (subs_.contains(r.id)) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "subscription %lld already exists", static_cast<long long>(r.id));
    }
    if (subs_.size() >= kMaxSubscriptions) {
      return dberr::New(dberr::Kind::ResourceExhausted, "LIMIT_EXCEEDED",
                        "at most %zu subscriptions per connection", kMaxSubscriptions);
    }
  }
  auto s = std::make_shared<Subscription>();
  s->id = r.id;
  // The callbacks get weak references only. One that fires after the connection or the
  // subscription has gone finds nothing to lock and does nothing.
  std::weak_ptr<WsConn> weak = weak_from_this();
  auto subscribed = [&] {
    {
      std::lock_guard<std::mutex> l(mu_);
      JsonWriter w;
      w.BeginObject().Key("id").Int(r.id).Key("type").String("subscribed");
      w.Key("subscription").Int(r.id).EndObject();
      SendLocked(w.Take());
      // Set in the same locked step that queues the reply, so that neither Drain nor Flush can get
      // ahead of it. Send cannot be used here because it takes the mutex itself.
      s->ready = true;
    }
    Signal();
  };
  if (!r.channel.empty()) {
    if (Error err = authz::CheckChannel(*p_, r.channel, false); err) return err;
    std::weak_ptr<Subscription> weak_sub = s;
    Result<pubsub::Subscription> sub =
        api_->options().broker->Subscribe({r.channel}, [weak, weak_sub] {
          auto c = weak.lock();
          auto sub = weak_sub.lock();
          if (c && sub) c->Drain(sub);
        });
    if (!sub) return sub.error();
    s->channel = r.channel;
    s->subscriber = sub->subscriber;
    // Shared by all copies of the cancel function, so the broker's cancel runs at most once.
    auto once = std::make_shared<std::once_flag>();
    s->cancel = [once, cancel = sub->cancel] { std::call_once(*once, cancel); };
    {
      std::lock_guard<std::mutex> l(mu_);
      subs_[r.id] = s;
    }
    subscribed();
    // Picks up messages published between the broker's Subscribe and ready, whose callbacks found
    // ready still false and left them waiting.
    Drain(s);
    return Error();
  }
  if (r.has_leaderboard) {
    Result<API::TopQuery> q =
        TopQueryOf(r, r.lb_field, r.lb_limit, r.lb_offset, r.lb_order, r.lb_records);
    if (!q) return q.error();
    // The page is thrown away; the query runs now so that a bad field or missing access fails the
    // subscribe request itself and not a later update.
    JsonWriter probe;
    if (Error err = api_->TopPage(*p_, *q, probe); err) return err;
    s->top = *q;
    // Makes the first flush send the current page without waiting for a change. No lock is needed,
    // as the subscription is not in the map yet.
    s->dirty = true;
    {
      std::lock_guard<std::mutex> l(mu_);
      subs_[r.id] = s;
    }
    std::string field = q->field;
    Result<engine::CancelFunc> cancel = api_->options().engine->WatchCollection(
        q->ns, q->collection,
        [weak, weak_sub = std::weak_ptr<Subscription>(s), field](const engine::Change& c) {
          auto conn = weak.lock();
          auto s = weak_sub.lock();
          if (!conn || !s) return;
          // A null pointer stands for a field, or a whole record, that is absent on that side of
          // the change.
          const pb::Value* before = nullptr;
          const pb::Value* after = nullptr;
          if (c.before != nullptr) {
            auto it = c.before->find(field);
            if (it != c.before->end()) before = &it->second;
          }
          if (c.after != nullptr) {
            auto it = c.after->find(field);
            if (it != c.after->end()) after = &it->second;
          }
          bool same = (before == nullptr && after == nullptr) ||
                      (before != nullptr && after != nullptr &&
                       before->SerializeAsString() == after->SerializeAsString());
          // Only a change of the ranked field marks the leaderboard. A record whose other fields
          // change while this one stays at 10 causes no new query; going from absent to 10 does.
          if (same) return;
          {
            std::lock_guard<std::mutex> l(conn->mu_);
            s->dirty = true;
          }
          conn->Signal();
        });
    if (!cancel) {
      std::lock_guard<std::mutex> l(mu_);
      // Takes the entry out again so that the id can be used for another attempt and does not
      // count towards the limit.
      subs_.erase(r.id);
      return cancel.error();
    }
    s->cancel = *cancel;
    subscribed();
    return Error();
  }
  Result<pb::RecordRef> ref = Ref(r);
  if (!ref) return ref.error();
  s->ref = *ref;
  // Fixed for the life of the subscription and used by Flush to filter each update.
  s->read = p_->Read(ref->namespace_(), ref->collection());
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_[r.id] = s;
  }
  Result<engine::CancelFunc> cancel = api_->options().engine->WatchRecord(
      *ref, [weak, weak_sub = std::weak_ptr<Subscription>(s)](const engine::Change& c) {
        auto conn = weak.lock();
        auto s = weak_sub.lock();
        if (!conn || !s) return;
        {
          std::lock_guard<std::mutex> l(conn->mu_);
          // The record is copied, so the write loop can send it after the callback has returned. A
          // null record means it does not exist now.
          if (c.record != nullptr) {
            s->latest = *c.record;
          } else {
            s->latest.reset();
          }
          s->exists = c.record != nullptr;
          s->dirty = true;
        }
        conn->Signal();
      });
  if (!cancel) {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(r.id);
    return cancel.error();
  }
  s->cancel = *cancel;
  subscribed();
  return Error();
}

void WsConn::CancelAll() {
  // Swapped out under the lock and cancelled outside it, because a callback still running may need
  // the same mutex.
  std::map<int64_t, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard<std::mutex> l(mu_);
    subs.swap(subs_);
  }
  for (auto& [id, s] : subs) {
    if (s->cancel) s->cancel();
  }
}

// Sends the close frame and waits for the peer's answer until the given time. The error is taken
// by reference, so the caller must keep it alive for the whole wait.
asio::awaitable<void> WsConn::CloseWith(const Error& err, sync::Clock::time_point until) {
  websocket::close_reason reason;
  // No error, a cancellation and a close by the peer all count as an ordinary end and carry no
  // reason text.
  if (!err || platform::errors::Is(err, platform::errors::Canceled()) ||
      platform::errors::Is(err, PeerClosed())) {
    reason.code = websocket::close_code::normal;
  } else if (platform::errors::Is(err, TooBig())) {
    reason.code = websocket::close_code::too_big;
    reason.reason = "read limited at " + std::to_string(kMaxMessage + 1) + " bytes";
  } else {
    ErrorBody b = ToErrorBody(err, nullptr);
    // The client can tell from the code whether to come back: 1008 for 401 and 403, 1013 for 429,
    // 1011 for 500 and 1001 for the rest.
    reason.code = b.status == 401 || b.status == 403 ? websocket::close_code::policy_error
                  : b.status == 429                  ? websocket::close_code::try_again_later
                  : b.status == 500                  ? websocket::close_code::internal_error
                                                     : websocket::close_code::going_away;
    reason.reason = b.reason;
  }
  asio::steady_timer guard(ws_.get_executor());
  // An absolute time, so that Serve can spend part of the same allowance waiting for the write
  // loop. When it passes, closing the socket ends the wait for a peer that does not answer.
  guard.expires_at(until);
  auto self = shared_from_this();
  guard.async_wait([self](beast::error_code ec) {
    if (ec) return;
    beast::close_socket(self->ws_.next_layer());
  });
  co_await ws_.async_close(reason, kTuple);
  guard.cancel();
}

// Runs the connection from authentication to the closed socket. It starts both loops, sleeps until
// one of them ends or the server shuts down, sends the close, and returns only when both loops
// have finished and the subscriptions are cancelled.
asio::awaitable<void> WsConn::Serve() {
  auto self = shared_from_this();
  if (!p_) {
    Error err = co_await Authenticate();
    if (err) {
      if (!ending_) co_await CloseWith(err, sync::Clock::now() + std::chrono::seconds(5));
      co_return;
    }
  }
  // Installed before the loops start, so that the first pong is seen. The raw pointer is enough
  // because the connection owns the stream that holds the callback.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong_ = true;
  });
  // Queued before the write loop exists. The signal flag stays raised, so the loop's first pass
  // sends it.
  Send(0, "ready", 0, {}, nullptr);
  auto ex = ws_.get_executor();
  // The callback only posts to the connection's loop, since the fields it changes belong to that
  // loop alone.
  uint64_t after = api_->base().AfterFunc([self, ex] {
    asio::post(ex, [self] {
      self->shutting_down_ = true;
      self->Changed();
    });
  });
  auto loop_done = [self](bool write) {
    return [self, write](std::exception_ptr e, Error err) {
      (write ? self->write_loop_done_ : self->read_loop_done_) = true;
      self->loops_running_--;
      // Only the first result counts. Once the close has begun, the other loop ends as a
      // consequence and its error says nothing about the cause.
      if (!self->have_loop_error_ && !self->ending_) {
        self->have_loop_error_ = true;
        self->first_loop_error_ = err;
      } else {
        (void)static_cast<bool>(err);
      }
      self->Changed();
      if (e) std::rethrow_exception(e);
    };
  };
  // Set before either loop starts, so that one finishing early cannot bring the count to zero
  // while the other still has to run.
  loops_running_ = 2;
  asio::co_spawn(ex, WriteLoop(), loop_done(true));
  asio::co_spawn(ex, ReadLoop(), loop_done(false));
  while (!shutting_down_ && !have_loop_error_) {
    // The timer serves as a condition variable: it is set to never expire, and Changed() cancels
    // it to have the conditions tested again.
    serve_timer_.expires_at(sync::Clock::time_point::max());
    co_await serve_timer_.async_wait(kTuple);
  }
  Error close_err =
      shutting_down_ && !have_loop_error_
          ? Client(dberr::Kind::Unavailable, "SHUTTING_DOWN", "the server is shutting down")
          : first_loop_error_;
  // One deadline covers both the wait for the write loop and the close itself: 1 s at shutdown, so
  // that a slow client cannot hold it up, otherwise 5 s.
  auto until =
      sync::Clock::now() + (shutting_down_ ? std::chrono::seconds(1) : std::chrono::seconds(5));
  // Has to be set before the cancel below, because the write loop tests it as soon as it wakes.
  ending_ = true;
  wake_timer_.cancel();
  // The close is a write: it waits for the write loop to let go of the stream.
  while (!write_loop_done_ && sync::Clock::now() < until) {
    serve_timer_.expires_at(until);
    co_await serve_timer_.async_wait(kTuple);
  }
  // If the write loop is still stuck in a write at the deadline, no close frame is sent and the
  // socket is simply closed.
  if (write_loop_done_) {
    co_await CloseWith(close_err, until);
  }
  // Closing the socket fails whatever read or write is still pending, which lets the wait below
  // end.
  if (!read_loop_done_ || !write_loop_done_) beast::close_socket(ws_.next_layer());
  while (loops_running_ > 0) {
    serve_timer_.expires_at(sync::Clock::time_point::max());
    co_await serve_timer_.async_wait(kTuple);
  }
  api_->base().StopAfterFunc(after);
  // Done after both loops have ended, as the read loop could otherwise add a subscription that
  // nobody cancels.
  CancelAll();
  beast::close_socket(ws_.next_layer());
}

// The configured origins that name a host for WebSocket origins: "https://" or "http://"
// removed.
bool OriginAllowed(API* api, const Request& req) {
  std::string_view origin = req.HeaderValue("Origin");
  // A request without an Origin header passes: browsers send it with WebSocket requests, while
  // other clients often do not.
  if (api->AnyOrigin() || origin.empty()) return true;
  std::string_view host = origin;
  // Reduces the origin to its host and port: a scheme followed by "://" and "play.test:8080"
  // becomes "play.test:8080", which matches a Host header of that text in any letter case.
  if (size_t s = host.find("://"); s != std::string_view::npos) host = host.substr(s + 3);
  host = host.substr(0, host.find('/'));
  if (platform::text::EqualFold(host, req.HeaderValue("Host"))) return true;
  for (const std::string& o : api->origin_list()) {
    std::string_view allowed = o;
    if (allowed.starts_with("https://")) {
      allowed.remove_prefix(8);
    } else if (allowed.starts_with("http://")) {
      allowed.remove_prefix(7);
    } else {
      // An entry with neither scheme names no WebSocket origin and is passed over.
      continue;
    }
    if (platform::text::EqualFold(allowed, host)) return true;
  }
  return false;
}

// Answers the upgrade request with a plain HTTP response instead of switching protocols, then ends
// the connection. Finish comes first because it may still add headers to the response.
asio::awaitable<void> Refuse(API* api, ConnStream& stream, const Request& req, Response& res) {
  api->Finish(req, res);
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  for (const Header& h : res.headers) out.insert(h.name, h.value);
  out.body() = std::move(res.body);
  out.prepare_payload();
  out.keep_alive(false);
  // One deadline of 30 s for both sending the response and ending the stream. The result of the
  // write is ignored, as the connection is ending either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  stream.tcp().expires_at(deadline);
  co_await http::async_write(stream, out, kTuple);
  co_await stream.EndSending(deadline);
}

}  // namespace

asio::awaitable<void> ServeWebSocket(API* api, ConnStream stream,
                                     http::request<http::string_body> upgrade, Request req) {
  std::string client = api->ClientAddressOf(req);
  std::optional<Principal> p;
  // With this header the token is checked before the upgrade, and a bad one gets a plain HTTP
  // error. Without it p stays empty and Serve expires the connection unless an "auth" message
  // comes in time.
  if (req.HasHeader("Authorization")) {
    std::string_view token = req.HeaderValue("Authorization");
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    Result<Principal> a = api->gate()->Authenticate(token, client);
    if (!a) {
      Response res = ErrorResponse(a.error(), api->log());
      co_await Refuse(api, stream, req, res);
      co_return;
    }
    p = std::move(*a);
  }
  // Taken after the header's token has been checked, so that a refused token uses no slot, and
  // given back by the Defer below on every way out.
  if (!api->ws_slots().Acquire(client)) {
    Response res = ErrorResponse(
        dberr::New(dberr::Kind::Unavailable, "LIMIT_EXCEEDED", "too many WebSocket connections"),
        api->log());
    co_await Refuse(api, stream, req, res);
    co_return;
  }
  api->ws_running().Add(1);
  // Created only once the slot is held; a refused Acquire must not be followed by a Release.
  platform::Defer release([api, client] {
    api->ws_slots().Release(client);
    api->ws_running().Done();
  });
  if (!OriginAllowed(api, req)) {
    Response res = ErrorResponse(
        dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                   "request origin %s is not allowed", Quote(req.HeaderValue("Origin")).c_str()),
        nullptr);
    co_await Refuse(api, stream, req, res);
    co_return;
  }
  // The WebSocket stream keeps its own timeouts; a deadline left on the TCP stream from the HTTP
  // request would cut the connection off later.
  stream.tcp().expires_never();
  Stream ws(std::move(stream));
  // Allows 30 s for the handshake. The idle timeout and its pings are off because WriteLoop sends
  // pings and watches for pongs itself.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                websocket::stream_base::none(), false});
  // Finish fills an empty response, and the decorator copies the headers it added onto the
  // handshake's answer.
  Response headers;
  api->Finish(req, headers);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const Header& h : headers.headers) res.insert(h.name, h.value);
  }));
  // Our own limit is checked as the message arrives; this one only bounds a single frame.
  ws.read_message_max(kMaxMessage * 4);
  ws.next_layer().DropServerHeader(true);
  auto [ec] = co_await ws.async_accept(upgrade, kTuple);
  ws.next_layer().DropServerHeader(false);
  if (ec) co_return;
  // The stream and the principal move into the connection; neither ws nor p may be used after
  // this.
  auto conn = std::make_shared<WsConn>(api, std::move(ws), client, std::move(p));
  co_await conn->Serve();
}

}  // namespace korvane::httpapi
