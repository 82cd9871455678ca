/*
 * Keeps a directory of players in the key-value store under two kinds of key: an entry holding
 * JSON with the name, last time and last server, and a name key with an empty value that makes
 * names searchable by prefix. Seen replaces both in one batch, Search walks the name keys and
 * loads each entry through Get, and Delete stages the removal of both. The name stored in the
 * entry is the only way back to its name key, so the two must change together.
 */
#include "internal/players/players.h"

#include <charconv>

#include "internal/jsonvalue/json.h"
#include "internal/keys/keys.h"
#include "platform/text/text.h"

namespace korvane::players {

namespace errors = platform::errors;
using platform::Unexpected;

namespace {

std::string EncodeEntry(std::string_view name, int64_t time_ms, std::string_view server) {
  std::string out = "{\"name\":";
  platform::text::AppendJSONString(out, name, /*html_safe=*/true);
  out += ",\"last_seen_ms\":" + std::to_string(time_ms) + ",\"last_server\":";
  platform::text::AppendJSONString(out, server, /*html_safe=*/true);
  out += "}";
  return out;
}

// Members that are null leave the field at its default, and unknown members are skipped.
Result<Entry> DecodeEntry(std::string_view player, std::string_view value) {
  auto json = jsonvalue::Parse(value);
  if (!json) return Unexpected(json.error());
  if (json->type() != jsonvalue::Json::Type::kObject) {
    return Unexpected(errors::New("not a JSON object"));
  }
  Entry e;
  e.player = std::string(player);
  for (const auto& [key, v] : json->object()) {
    if (key == "name" || key == "last_server") {
      if (v.is_null()) continue;
      if (v.type() != jsonvalue::Json::Type::kString) {
        return Unexpected(errors::Newf("member %s is not a string", key.c_str()));
      }
      (key == "name" ? e.name : e.last_server) = v.text();
    } else if (key == "last_seen_ms") {
      if (v.is_null()) continue;
      const std::string& t = v.text();
      // The number must be used up to its last character, so 1.5 and 1e3 are refused, as is a
      // value outside the field's range.
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), e.last_seen_ms);
      if (v.type() != jsonvalue::Json::Type::kNumber || ec != std::errc() ||
          ptr != t.data() + t.size()) {
        return Unexpected(errors::New("member last_seen_ms is not an integer"));
      }
    }
  }
  return e;
}

Error EntryError(std::string_view player, const Error& cause) {
  return errors::Wrapf(cause, "player directory entry %s", platform::text::Hex(player).c_str());
}

}  // namespace

// The limit is 32 bytes, not characters: eleven three-byte characters make 33 and are refused.
bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find('\0') == std::string_view::npos &&
         platform::text::ValidUTF8(name);
}

Error Directory::Seen(std::string_view player, std::string_view name, std::string_view server,
                      int64_t time_ms) {
  // An unacceptable name is not an error, but nothing is written, so the last seen time and server
  // stay as they were too.
  if (!ValidName(name)) return Error();
  uint64_t h = std::hash<std::string_view>{}(player);
  // Held from the read to the commit. Otherwise two calls for one player could both read the same
  // old name, and the name key written by the first would be left behind. Players that share a
  // stripe merely wait for each other.
  std::lock_guard<std::mutex> stripe(stripes_[h % stripes_.size()]);
  auto old = Get(player);
  if (!old) return old.error();
  storage::Batch b = db_->NewBatch();
  std::string folded = keys::FoldName(name);
  // Any old name whose key differs goes, whatever the difference in letters.
  if (*old && keys::FoldName((*old)->name) != folded && !(*old)->name.empty()) {
    b.Delete(keys::PlayerName((*old)->name, player));
  }
  b.Set(keys::PlayerEntry(player), EncodeEntry(name, time_ms, server));
  b.Set(keys::PlayerName(name, player), "");
  return b.CommitNoSync();
}

// An absent player is a success holding an empty optional; errors are kept for failed reads and
// entries that do not decode.
Result<std::optional<Entry>> Directory::Get(std::string_view player) {
  auto v = db_->Get(keys::PlayerEntry(player));
  if (!v) return Unexpected(v.error());
  if (!*v) return std::optional<Entry>();
  auto e = DecodeEntry(player, **v);
  if (!e) return Unexpected(EntryError(player, e.error()));
  return std::optional<Entry>(std::move(*e));
}

Result<std::vector<Entry>> Directory::Search(std::string_view prefix, int limit) {
  std::string start = keys::PlayerNamePrefix(prefix);
  std::optional<std::string> end = keys::PrefixEnd(start);
  // Without an end key the scan has no upper bound. The limit counts name keys, so fewer entries
  // may come back.
  auto kvs = db_->Scan(start, end ? std::optional<std::string_view>(*end) : std::nullopt,
                       limit > 0 ? limit : 0);
  if (!kvs) return Unexpected(kvs.error());
  std::vector<Entry> out;
  for (const storage::KV& kv : *kvs) {
    // The player is the last 16 bytes of the key; a shorter key would make the subtraction below
    // wrap around.
    if (kv.key.size() < 16) continue;
    std::string player = kv.key.substr(kv.key.size() - 16);
    auto e = Get(player);
    if (!e) return Unexpected(e.error());
    // A name key whose entry is gone is passed over, whereas an entry that fails to decode ends
    // the whole search with its error.
    if (*e) out.push_back(std::move(**e));
  }
  return out;
}

// Only adds to the batch, which the caller must commit. The name is read from the database, so an
// entry still pending in the batch is not seen.
Error Delete(storage::DB& db, storage::Batch& batch, std::string_view player) {
  auto v = db.Get(keys::PlayerEntry(player));
  if (!v) return v.error();
  if (!*v) return Error();
  // An entry that does not decode still goes; only its name key cannot be found.
  if (auto e = DecodeEntry(player, **v); e && !e->name.empty()) {
    batch.Delete(keys::PlayerName(e->name, player));
  }
  batch.Delete(keys::PlayerEntry(player));
  return Error();
}

}  // namespace korvane::players
