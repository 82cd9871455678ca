/*
 * Builds and parses the byte-string keys of the store. A builder writes left to right into one
 * string: the keyspace byte, in some forms a second byte, then fixed-width integers, then
 * variable-length bytes. A variable part that is followed by more data is marked by a length
 * before it or a zero byte after it, unless it is read back by position. Parsers check length and
 * leading bytes first, because the integer readers they call do no bounds checks. No function
 * changes shared state.
 */
#include "internal/keys/keys.h"

namespace korvane::keys {
namespace {

namespace errors = platform::errors;

// A function-local static is built on first use, under the language's thread-safe initialization,
// so it does not depend on the initialization order of other globals. The other error accessors
// work the same way.
const Error& ErrNotRecord() {
  static const Error e = errors::New("keys: not a record key");
  return e;
}
const Error& ErrShortIndex() {
  static const Error e = errors::New("keys: short index entry");
  return e;
}
const Error& ErrNotChange() {
  static const Error e = errors::New("keys: not a change log key");
  return e;
}
const Error& ErrNotHistory() {
  static const Error e = errors::New("keys: not a history key");
  return e;
}
const Error& ErrNotHour() {
  static const Error e = errors::New("keys: not a history hour mark");
  return e;
}
const Error& ErrNotExpiry() {
  static const Error e = errors::New("keys: not a transaction expiry key");
  return e;
}
const Error& ErrEmptyRecordKey() {
  static const Error e = errors::New("keys: empty record key");
  return e;
}

// The reserve size counts the whole key, including this first byte. It is only a capacity: a wrong
// number costs a reallocation, not a wrong key.
std::string Start(size_t reserve, char first) {
  std::string k;
  k.reserve(reserve);
  k.push_back(first);
  return k;
}

std::string Start2(size_t reserve, char first, char second) {
  std::string k = Start(reserve, first);
  k.push_back(second);
  return k;
}

void PutUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// 0x?? | ns | coll | suffix length | suffix: the shared head of history and large-field keys.
std::string SuffixedPrefix(char space, uint32_t ns, uint32_t coll, std::string_view suffix,
                           size_t extra) {
  // 11 is 1 keyspace byte, two 4-byte ids and a 2-byte length; extra is what the caller appends
  // afterwards.
  std::string k = Start(11 + suffix.size() + extra, space);
  PutUint32(k, ns);
  PutUint32(k, coll);
  // Without the length, a scan of suffix "a" would also return the keys of "ab". The cast keeps
  // the low 16 bits, so a 65536-byte suffix would be recorded as length 0.
  PutUint16(k, static_cast<uint16_t>(suffix.size()));
  k.append(suffix);
  return k;
}

void AppendLower(std::string& out, std::string_view s) {
  // Compares against ASCII letters directly, so the result does not depend on locale, bytes of
  // 0x80 and above pass unchanged, and the output length equals the input length that callers
  // reserve.
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

void PutUint32(std::string& out, uint32_t v) {
  // The shift must be signed, since the loop ends when it reaches -8. 256 is written as 00 00 01
  // 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void PutUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The caller must make sure that off + 4 does not pass the end of b; Uint64At needs off + 8.
uint32_t Uint32At(std::string_view b, size_t off) {
  uint32_t v = 0;
  // The cast to unsigned comes before widening; a signed char holding FF would otherwise set all
  // the higher bits of v.
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

uint64_t Uint64At(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

std::string NamespacePrefix() { return Start2(2, kCatalog, 'n'); }

std::string Namespace(std::string_view name) {
  std::string k = Start2(2 + name.size(), kCatalog, 'n');
  k.append(name);
  return k;
}

std::string CollectionPrefix() { return Start2(2, kCatalog, 'c'); }

std::string Collection(uint32_t ns, std::string_view name) {
  std::string k = Start2(6 + name.size(), kCatalog, 'c');
  PutUint32(k, ns);
  k.append(name);
  return k;
}

// A record with an empty suffix is exactly the 9-byte prefix that its collection's records share.
std::string RecordPrefix(uint32_t ns, uint32_t coll) { return Record(ns, coll, {}); }

std::string Record(uint32_t ns, uint32_t coll, std::string_view suffix) {
  std::string k = Start(kRecordPrefixLen + suffix.size(), kRecords);
  PutUint32(k, ns);
  PutUint32(k, coll);
  k.append(suffix);
  return k;
}

std::string IndexPrefix(uint32_t ns, uint32_t coll, std::string_view field) {
  std::string k = Start(10 + field.size(), kIndex);
  PutUint32(k, ns);
  PutUint32(k, coll);
  // A single length byte separates field "co" from "coins"; a size of 256 would wrap to 0.
  k.push_back(static_cast<char>(field.size()));
  k.append(field);
  return k;
}

std::string IndexEntry(uint32_t ns, uint32_t coll, std::string_view field, uint64_t value,
                       std::string_view suffix) {
  std::string k = IndexPrefix(ns, coll, field);
  // IndexPrefix reserved only its own length, so room for the 8-byte value and the suffix is added
  // here.
  k.reserve(k.size() + 8 + suffix.size());
  // The value precedes the suffix, so the entries of one field sort by value and equal values sort
  // by suffix.
  PutUint64(k, value);
  k.append(suffix);
  return k;
}

std::string TokenPrefix() { return std::string(1, kTokens); }

std::string Token(std::string_view id) {
  std::string k = Start(1 + id.size(), kTokens);
  k.append(id);
  return k;
}

std::string Meta(std::string_view name) {
  std::string k = Start(1 + name.size(), kMeta);
  k.append(name);
  return k;
}

std::string LeasePrefix() { return std::string(1, kLeases); }

std::string Lease(std::string_view player) {
  std::string k = Start(1 + player.size(), kLeases);
  k.append(player);
  return k;
}

std::string Transaction(std::string_view id) {
  std::string k = Start2(2 + id.size(), kTransactions, 't');
  k.append(id);
  return k;
}

std::string TransactionExpiryPrefix() { return Start2(2, kTransactions, 'e'); }

// Time comes before the id, so a scan of the 'e' keys meets the earliest commit first. A negative
// time would become a large unsigned number and sort last.
std::string TransactionExpiry(int64_t commit_ms, std::string_view id) {
  std::string k = Start2(10 + id.size(), kTransactions, 'e');
  PutUint64(k, static_cast<uint64_t>(commit_ms));
  k.append(id);
  return k;
}

std::string ChangePrefix() { return std::string(1, kChanges); }

std::string Change(uint64_t seq) { return AppendChange(std::string(), seq); }

// Taking buf by value lets a caller move a string in and reuse its capacity; the bytes already
// there stay in front.
std::string AppendChange(std::string buf, uint64_t seq) {
  buf.reserve(buf.size() + 9);
  buf.push_back(kChanges);
  PutUint64(buf, seq);
  return buf;
}

std::string HistoryPrefix(uint32_t ns, uint32_t coll, std::string_view suffix) {
  return SuffixedPrefix(kHistory, ns, coll, suffix, 0);
}

std::string HistoryEntry(uint32_t ns, uint32_t coll, std::string_view suffix, uint64_t entry) {
  std::string k = SuffixedPrefix(kHistory, ns, coll, suffix, 8);
  PutUint64(k, entry);
  return k;
}

Result<std::string> HistoryHour(uint8_t tier, int64_t hour_ms, std::string_view record_key) {
  if (record_key.empty()) return platform::Unexpected(ErrEmptyRecordKey());
  // Two leading bytes, 8 for the hour and the record key less its first byte. The empty check must
  // stay above, because substr(1) throws on an empty view.
  std::string k = Start2(10 + record_key.size() - 1, kHistoryHours, static_cast<char>(tier));
  PutUint64(k, static_cast<uint64_t>(hour_ms));
  k.append(record_key.substr(1));
  return k;
}

// The same layout as HistoryHour without the record tail, so it sorts before each mark of that
// tier and time and can bound a scan.
std::string HistoryHours(uint8_t tier, int64_t time_ms) {
  std::string k = Start2(10, kHistoryHours, static_cast<char>(tier));
  PutUint64(k, static_cast<uint64_t>(time_ms));
  return k;
}

std::string HistoryHeadPrefix() { return std::string(1, kHistoryHeads); }

Result<std::string> HistoryHead(std::string_view record_key) {
  if (record_key.empty()) return platform::Unexpected(ErrEmptyRecordKey());
  // One keyspace byte replaces another, so the head key is as long as the record key.
  std::string k = Start(record_key.size(), kHistoryHeads);
  k.append(record_key.substr(1));
  return k;
}

std::string FieldPrefix(uint32_t ns, uint32_t coll, std::string_view suffix) {
  return SuffixedPrefix(kFields, ns, coll, suffix, 0);
}

std::string Field(uint32_t ns, uint32_t coll, std::string_view suffix, std::string_view name) {
  std::string k = SuffixedPrefix(kFields, ns, coll, suffix, name.size());
  k.append(name);
  return k;
}

std::string PlayerEntry(std::string_view player) {
  std::string k = Start2(2 + player.size(), kPlayers, 'p');
  k.append(player);
  return k;
}

std::string PlayerName(std::string_view name, std::string_view player) {
  std::string k = Start2(3 + name.size() + player.size(), kPlayers, 'n');
  AppendLower(k, name);
  // The zero byte ends the name, so "steve" and "steve2" stay distinct whatever player bytes
  // follow; the player then separates equal names.
  k.push_back('\0');
  k.append(player);
  return k;
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendLower(out, name);
  return out;
}

// No zero byte is added, so the result also matches longer names: "STe" finds "steve".
std::string PlayerNamePrefix(std::string_view prefix) {
  std::string k = Start2(2 + prefix.size(), kPlayers, 'n');
  AppendLower(k, prefix);
  return k;
}

// Raises the last byte that is not FF and drops the FF bytes after it, since they cannot be
// raised: 05 72 FF becomes 05 73.
std::optional<std::string> PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<uint8_t>(end.back());
    if (last != 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

Result<std::string_view> RecordKeyFrom(std::string_view key) {
  if (key.size() < kRecordPrefixLen || key[0] != kRecords) {
    return platform::Unexpected(ErrNotRecord());
  }
  return key.substr(kRecordPrefixLen);
}

Result<RecordParts> SplitRecord(std::string_view key) {
  if (key.size() < kRecordPrefixLen || key[0] != kRecords) {
    return platform::Unexpected(ErrNotRecord());
  }
  return RecordParts{Uint32At(key, 1), Uint32At(key, 5), key.substr(kRecordPrefixLen)};
}

Result<IndexParts> ParseIndexEntry(size_t prefix_len, std::string_view key) {
  // The first test must come first: sizes are unsigned, and the subtraction would wrap for a key
  // shorter than the prefix.
  if (key.size() < prefix_len || key.size() - prefix_len < 8) {
    return platform::Unexpected(ErrShortIndex());
  }
  return IndexParts{Uint64At(key, prefix_len), key.substr(prefix_len + 8)};
}

Result<uint64_t> ChangeSeq(std::string_view key) {
  if (key.size() != 9 || key[0] != kChanges) return platform::Unexpected(ErrNotChange());
  return Uint64At(key, 1);
}

Result<uint64_t> HistoryEntryNumber(std::string_view key) {
  // 19 is the 11-byte head with an empty suffix plus the 8-byte number, which is read from the end
  // so the suffix length need not be decoded.
  if (key.size() < 19 || key[0] != kHistory) return platform::Unexpected(ErrNotHistory());
  return Uint64At(key, key.size() - 8);
}

Result<HourParts> ParseHistoryHour(std::string_view key) {
  // 18 is two leading bytes, the 8-byte hour and the two 4-byte ids of a record key with an empty
  // suffix.
  if (key.size() < 18 || key[0] != kHistoryHours) return platform::Unexpected(ErrNotHour());
  HourParts parts;
  parts.hour_ms = static_cast<int64_t>(Uint64At(key, 2));
  // The mark does not hold the record keyspace byte, so the record key cannot be a view and is
  // rebuilt in an owned string.
  parts.record_key.reserve(1 + key.size() - 10);
  parts.record_key.push_back(kRecords);
  parts.record_key.append(key.substr(10));
  return parts;
}

Result<std::string_view> TransactionIDFromExpiry(std::string_view key) {
  // The second byte tells expiry keys from the 't' keys of the same keyspace.
  if (key.size() < 10 || key[0] != kTransactions || key[1] != 'e') {
    return platform::Unexpected(ErrNotExpiry());
  }
  return key.substr(10);
}

}  // namespace korvane::keys
