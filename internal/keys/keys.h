// The layout of the server's store: one builder per key form and the parsers that take keys
// apart. Every component that reads or writes the store goes through these functions.
//
// The first byte of a key names its keyspace; integers inside keys are big-endian so that keys
// sort by them. Ids are 4 bytes, sequence numbers, entry numbers and millisecond times 8.
// A key suffix is a record's own key: 16 UUID bytes in a player collection, the id's UTF-8
// bytes in a global one.
//
// Builders return a new string of exactly the key's length and never fail. Parsers return
// views into the key they were given (valid while that key is), except ParseHistoryHour.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace korvane::keys {

using platform::Error;
using platform::Result;

// Keyspace bytes.
inline constexpr char kCatalog = 0x01;
inline constexpr char kRecords = 0x02;
inline constexpr char kIndex = 0x03;
inline constexpr char kTokens = 0x04;
inline constexpr char kMeta = 0x05;
inline constexpr char kLeases = 0x06;
inline constexpr char kTransactions = 0x07;
inline constexpr char kChanges = 0x08;
inline constexpr char kHistory = 0x09;
inline constexpr char kHistoryHours = 0x0A;
inline constexpr char kHistoryHeads = 0x0B;
inline constexpr char kFields = 0x0C;
inline constexpr char kPlayers = 0x0D;

// Tiers of history hour marks.
inline constexpr uint8_t kTierFresh = 0x00;
inline constexpr uint8_t kTierDownsampled = 0x01;

// Length of a record prefix (keyspace byte, namespace id, collection id).
inline constexpr size_t kRecordPrefixLen = 9;

std::string NamespacePrefix();
std::string Namespace(std::string_view name);
std::string CollectionPrefix();
std::string Collection(uint32_t ns, std::string_view name);
std::string RecordPrefix(uint32_t ns, uint32_t coll);
std::string Record(uint32_t ns, uint32_t coll, std::string_view suffix);
// REQUIRES: 1 <= field.size() <= 255 (field names are at most 64 bytes).
std::string IndexPrefix(uint32_t ns, uint32_t coll, std::string_view field);
std::string IndexEntry(uint32_t ns, uint32_t coll, std::string_view field, uint64_t value,
                       std::string_view suffix);
std::string TokenPrefix();
std::string Token(std::string_view id);
std::string Meta(std::string_view name);
std::string LeasePrefix();
std::string Lease(std::string_view player);
std::string Transaction(std::string_view id);
std::string TransactionExpiryPrefix();
std::string TransactionExpiry(int64_t commit_ms, std::string_view id);
std::string ChangePrefix();
std::string Change(uint64_t seq);
// Appends Change(seq) to buf and returns it.
std::string AppendChange(std::string buf, uint64_t seq);
// REQUIRES: suffix.size() <= 65535 (record keys are at most 512 bytes).
std::string HistoryPrefix(uint32_t ns, uint32_t coll, std::string_view suffix);
std::string HistoryEntry(uint32_t ns, uint32_t coll, std::string_view suffix, uint64_t entry);
// Both take a whole record key and keep everything after its keyspace byte; an empty key has
// no such tail and is refused.
Result<std::string> HistoryHour(uint8_t tier, int64_t hour_ms, std::string_view record_key);
std::string HistoryHours(uint8_t tier, int64_t time_ms);
std::string HistoryHeadPrefix();
Result<std::string> HistoryHead(std::string_view record_key);
std::string FieldPrefix(uint32_t ns, uint32_t coll, std::string_view suffix);
std::string Field(uint32_t ns, uint32_t coll, std::string_view suffix, std::string_view name);
std::string PlayerEntry(std::string_view player);
// Player names are folded to lower case (ASCII letters; player names are ASCII in practice,
// and other bytes are kept as they are).
std::string PlayerName(std::string_view name, std::string_view player);
// The folded form of a player name that name keys hold; every comparison and search of names
// uses it, so that two names meet exactly when their keys do.
std::string FoldName(std::string_view name);
std::string PlayerNamePrefix(std::string_view prefix);

// The smallest string greater than every key that begins with prefix; nullopt when there is
// none (prefix empty or all FF bytes), which callers pass as an open upper bound.
std::optional<std::string> PrefixEnd(std::string_view prefix);

struct RecordParts {
  uint32_t ns = 0;
  uint32_t coll = 0;
  std::string_view suffix;
};
struct IndexParts {
  uint64_t value = 0;
  std::string_view suffix;
};
struct HourParts {
  int64_t hour_ms = 0;
  std::string record_key;  // rebuilt with its keyspace byte
};

// "keys: not a record key" unless the key has at least 9 bytes and begins 02.
Result<std::string_view> RecordKeyFrom(std::string_view key);
Result<RecordParts> SplitRecord(std::string_view key);
// prefix_len is the length of the index's IndexPrefix; "keys: short index entry".
Result<IndexParts> ParseIndexEntry(size_t prefix_len, std::string_view key);
// "keys: not a change log key" unless the key is 9 bytes beginning 08.
Result<uint64_t> ChangeSeq(std::string_view key);
// "keys: not a history key".
Result<uint64_t> HistoryEntryNumber(std::string_view key);
// "keys: not a history hour mark"; the tier byte is not examined.
Result<HourParts> ParseHistoryHour(std::string_view key);
// "keys: not a transaction expiry key"; the id may be empty.
Result<std::string_view> TransactionIDFromExpiry(std::string_view key);

// Big-endian helpers shared by the readers of raw-number keyspaces.
void PutUint32(std::string& out, uint32_t v);
void PutUint64(std::string& out, uint64_t v);
uint32_t Uint32At(std::string_view b, size_t off);
uint64_t Uint64At(std::string_view b, size_t off);

}  // namespace korvane::keys
