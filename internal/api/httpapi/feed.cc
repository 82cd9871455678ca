// The change feed as a long poll, and channel publishing.
#include <algorithm>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/records.h"
#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/pubsub/broker.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

namespace sync = platform::sync;
using auth::Principal;

namespace {

std::string BearerOf(const Request& req) {
  std::string_view h = req.HeaderValue("Authorization");
  if (!h.starts_with("Bearer ")) return "";
  return std::string(platform::text::TrimSpace(h.substr(7)));
}

}  // namespace

ChangesPoll::~ChangesPoll() = default;

Response ChangesPoll::Done(const Error& err, JsonWriter* out) {
  // A poll cut short by shutdown is no fault worth a log line.
  platform::logging::Logger* log =
      platform::errors::Is(err, platform::errors::Canceled()) ? nullptr : api_->log();
  Response res = err ? ErrorResponse(err, log) : JsonResponse(200, *out);
  metrics::Observe(api_->opts_.requests, kind_, sync::Clock::now() - start_,
                   metrics::OutcomeOf(err));
  return res;
}

API::Polled API::StartPoll(Request& req) {
  Polled out;
  std::unique_ptr<ChangesPoll> poll(new ChangesPoll());
  poll->api_ = this;
  poll->req_ = &req;
  poll->start_ = sync::Clock::now();
  poll->kind_ = RequestKind(req);
  Result<Principal> p = opts_.gate->Authenticate(BearerOf(req), ClientAddressOf(req));
  if (!p) {
    out.answer = poll->Done(p.error(), nullptr);
    return out;
  }
  poll->principal_ = std::move(*p);
  poll->ns_ = req.Query("namespace").value_or("");
  poll->collection_ = req.Query("collection").value_or("");
  auto fail = [&](const Error& err) {
    out.answer = poll->Done(err, nullptr);
    return std::move(out);
  };
  if (Error err = data_->CheckChanges(poll->principal_, {poll->ns_, poll->collection_}); err) {
    return fail(err);
  }
  Result<std::optional<uint64_t>> after = QueryUint(req, "after", 9223372036854775808ull);
  if (!after) return fail(after.error());
  Result<std::optional<uint64_t>> limit = QueryUint(req, "limit", 1000);
  if (!limit) return fail(limit.error());
  Result<std::optional<uint64_t>> wait = QueryUint(req, "wait", 25);
  if (!wait) return fail(wait.error());
  bool from_now = req.Query("from") == "now";
  Result<engine::ChangesStartResult> start =
      opts_.engine->ChangesStart(after->value_or(0), from_now);
  if (!start) return fail(start.error());
  poll->position_ = start->start;
  poll->missed_ = start->reset;
  poll->limit_ = limit->value_or(0) == 0 ? 100 : static_cast<int>(**limit);
  poll->deadline_ = time_->Now() + std::chrono::seconds(wait->value_or(0));
  if (std::optional<Response> r = poll->Step()) {
    out.answer = std::move(*r);
    return out;
  }
  out.poll = std::move(poll);
  return out;
}

std::optional<Response> ChangesPoll::Step() {
  Result<authz::ChangesPage> page =
      api_->data_->Changes(principal_, {ns_, collection_}, position_, limit_);
  if (!page) return Done(page.error(), nullptr);
  bool moved = page->cursor > position_;
  position_ = std::max(position_, page->cursor);
  if (page->events.empty() && !missed_) {
    if (api_->base_.Done()) return Done(api_->base_.Err(), nullptr);
    // A pass that stopped at its bound of examined events, with more of the log behind it,
    // answers the cursor it reached: one request never walks the whole log for a caller that
    // sees little of it.
    bool more = false;
    if (moved) {
      Result<uint64_t> latest = api_->opts_.engine->LatestChange();
      more = latest && *latest > position_;
    }
    if (!more && api_->time_->Now() < deadline_) return std::nullopt;
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("changes").BeginArray();
  for (const pb::ChangeEvent& e : page->events) WriteChange(w, e);
  w.EndArray();
  if (missed_) w.Key("missed").Bool(true);
  w.Key("next").Uint(position_);
  w.EndObject();
  return Done(Error(), &w);
}

Error API::Publish(Request& req, const Principal& p, JsonWriter& w) {
  const std::string& channel = req.params[0];
  if (Error err = authz::CheckChannel(p, channel, true); err) return err;
  Result<Json> body = ReadBody(req);
  if (!body) return body.error();
  Result<ObjectReader> obj = ObjectReader::Of(*body, "body");
  if (!obj) return obj.error();
  if (Error err = obj->Only({"text", "sender"}); err) return err;
  Result<std::optional<std::string>> text = obj->String("text");
  if (!text) return text.error();
  Result<std::optional<std::string>> sender = obj->String("sender");
  if (!sender) return sender.error();
  // An API token speaks only in its own name: game servers trust the senders of their
  // channels, and a web front end's token must not pass for one of them.
  std::string from = sender->value_or("");
  if (from.empty() || p.role == auth::pb::ROLE_API) from = p.name;
  Result<int> n = opts_.broker->Publish(channel, text->value_or(""), from);
  if (!n) return n.error();
  w.BeginObject().Key("delivered").Int(*n).EndObject();
  return Error();
}

}  // namespace korvane::httpapi
