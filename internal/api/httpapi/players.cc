// The player directory's endpoints.
#include "internal/players/players.h"

#include "internal/api/httpapi/api.h"
#include "internal/dberr/dberr.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/lease/manager.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

using auth::Principal;

namespace {

// Admin, server and read-only roles pass outright. An API token passes when one single grant
// covers everything; grants are not added together, so two that each cover half the namespaces
// still end in the refusal.
Error MayListPlayers(const Principal& p) {
  switch (p.role) {
    case auth::pb::ROLE_ADMIN:
    case auth::pb::ROLE_SERVER:
    case auth::pb::ROLE_READ_ONLY:
      return Error();
    case auth::pb::ROLE_API:
      // A token without a grant list falls through to the refusal.
      if (p.grants != nullptr) {
        for (const auth::pb::Grant& g : *p.grants) {
          // A grant narrowed to certain fields does not count, even with both wildcards, and
          // neither does one whose access lacks reading.
          if (g.namespace_() == "*" && g.collection() == "*" && g.fields().empty() &&
              (g.access() == auth::pb::ACCESS_READ || g.access() == auth::pb::ACCESS_READ_WRITE)) {
            return Error();
          }
        }
      }
      break;
    default:
      break;
  }
  return dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                    "the player directory needs a token that may read every collection");
}

// The holder of the player's lease, when a game server holds it.
std::optional<std::string> OnlineAt(lease::Manager* leases, std::string_view player) {
  // The player is the 16 raw bytes of a UUID, not its text. Other lengths are turned away before a
  // lease key is made from them.
  if (leases == nullptr || player.size() != 16) return std::nullopt;
  lease::Owned o = leases->Owner(lease::Player::From(player));
  if (!o.IsOwned) return std::nullopt;
  return o.HolderName;
}

// Writes "uuid" and "online" for each player and leaves the other members out when there is
// nothing to say, so a client must treat them as optional. "server" appears exactly when "online"
// is true.
void WritePlayer(JsonWriter& w, const players::Entry& e, const std::optional<std::string>& at) {
  w.BeginObject();
  w.Key("uuid").String(jsonvalue::FormatUUID(e.player));
  if (!e.name.empty()) w.Key("name").String(e.name);
  w.Key("online").Bool(at.has_value());
  if (at) w.Key("server").String(*at);
  if (e.last_seen_ms > 0) w.Key("last_seen").String(FormatTime(e.last_seen_ms));
  if (!e.last_server.empty()) w.Key("last_server").String(e.last_server);
  w.EndObject();
}

Error NoDirectory() {
  return dberr::New(dberr::Kind::Unavailable, "INVALID_OPERATION",
                    "this server keeps no player directory");
}

}  // namespace

// Serves two exclusive lookups: a list of UUIDs, or the start of a name with a limit. Both fill
// the same list, which is written after the last step that can fail, so an error leaves the writer
// untouched.
Error API::SearchPlayers(Request& req, const Principal& p, JsonWriter& w) {
  if (Error err = MayListPlayers(p); err) return err;
  if (opts_.players == nullptr) return NoDirectory();
  std::vector<std::string> uuids = req.QueryAll("uuid");
  std::optional<std::string> name = req.Query("name");
  std::vector<players::Entry> found;
  if (!uuids.empty()) {
    // An empty "name=" still counts as given here, because the test is for presence. A "limit"
    // beside UUIDs is ignored.
    if (uuids.size() > 100 || name) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "uuid: at most %d, and not together with name", 100);
    }
    for (const std::string& u : uuids) {
      Result<std::string> player = jsonvalue::ParseUUID(u);
      if (!player) {
        return dberr::New(dberr::Kind::InvalidArgument, "INVALID_KEY",
                          "uuid %s is not a player UUID", platform::text::Quote(u).c_str());
      }
      Result<std::optional<players::Entry>> e = opts_.players->Get(*player);
      if (!e) return e.error();
      // An unknown UUID is skipped without an error, so the answer can be shorter than the
      // request; a UUID sent twice is looked up and listed twice.
      if (*e) found.push_back(std::move(**e));
    }
  } else {
    if (!name || name->empty() || name->size() > 32) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "name: give the start of a name, at most %d characters", 32);
    }
    int limit = 20;
    // An empty "limit=" keeps the default of 20. The value below is dereferenced without a check
    // for absence, so this branch must be entered only when the parameter has text.
    if (std::optional<std::string> l = req.Query("limit"); l && !l->empty()) {
      Result<std::optional<uint64_t>> n = QueryUint(req, "limit", 100);
      if (!n || **n < 1) {
        return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION", "limit: 1 to 100");
      }
      limit = static_cast<int>(**n);
    }
    Result<std::vector<players::Entry>> list = opts_.players->Search(*name, limit);
    if (!list) return list.error();
    found = std::move(*list);
  }
  w.BeginObject().Key("players").BeginArray();
  // Each player found costs one lease lookup, which the bounds above keep to about a hundred per
  // request.
  for (const players::Entry& e : found) WritePlayer(w, e, OnlineAt(opts_.leases, e.player));
  w.EndArray().EndObject();
  return Error();
}

// Without a lease manager the count is 0, not an error.
Error API::OnlinePlayers(Request&, const Principal& p, JsonWriter& w) {
  if (Error err = MayListPlayers(p); err) return err;
  w.BeginObject().Key("count").Int(opts_.leases ? opts_.leases->Online() : 0).EndObject();
  return Error();
}

Error API::GetPlayer(Request& req, const Principal& p, JsonWriter& w) {
  if (Error err = MayListPlayers(p); err) return err;
  Result<std::string> player = jsonvalue::ParseUUID(req.params[0]);
  if (!player) {
    return dberr::New(dberr::Kind::InvalidArgument, "INVALID_KEY", "not a player UUID");
  }
  players::Entry entry;
  // The UUID is set up front so that a player with no directory entry can still be looked up in
  // the leases and written.
  entry.player = *player;
  bool found = false;
  if (opts_.players != nullptr) {
    Result<std::optional<players::Entry>> e = opts_.players->Get(*player);
    // A failed directory read ends the request even if a lease could have shown the player online.
    if (!e) return e.error();
    if (*e) {
      entry = std::move(**e);
      found = true;
    }
  }
  std::optional<std::string> at = OnlineAt(opts_.leases, entry.player);
  // Either source is enough: a directory entry without a lease gives an offline player, and a
  // lease without an entry gives just the UUID, "online" and the server.
  if (!found && !at) {
    return dberr::New(dberr::Kind::NotFound, "PLAYER_NOT_FOUND",
                      "Korvane has not seen this player");
  }
  WritePlayer(w, entry, at);
  return Error();
}

}  // namespace korvane::httpapi
