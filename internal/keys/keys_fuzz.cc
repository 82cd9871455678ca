// Store keys. Input: one key. Checked: every parser that accepts the key gives parts that
// the matching builder turns back into the same key.
#include "fuzz/fuzz.h"
#include "internal/keys/keys.h"

namespace keys = korvane::keys;

std::vector<std::string> fuzz::Seeds() {
  auto hour = keys::HistoryHour(keys::kTierFresh, 3600000, keys::Record(1, 2, "id"));
  return {keys::Record(1, 2, std::string(16, '\x01')),
          keys::Change(77),
          keys::TransactionExpiry(1700000000000, "tx"),
          keys::HistoryEntry(3, 4, "player", 9),
          hour ? *hour : std::string(),
          keys::IndexEntry(1, 2, "coins", 42, "k")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key = fuzz::AsString(data, size);
  if (auto r = keys::SplitRecord(key)) {
    FUZZ_CHECK(keys::Record(r->ns, r->coll, r->suffix) == key);
    // Dereferenced without a check because RecordKeyFrom accepts under the same condition as
    // SplitRecord.
    FUZZ_CHECK(*keys::RecordKeyFrom(key) == r->suffix);
  }
  if (auto seq = keys::ChangeSeq(key)) FUZZ_CHECK(keys::Change(*seq) == key);
  if (auto n = keys::HistoryEntryNumber(key)) {
    // The parser returns only the number, so there are no parts to rebuild a whole key from.
    FUZZ_CHECK(keys::Uint64At(key, key.size() - 8) == *n);
  }
  if (auto h = keys::ParseHistoryHour(key)) {
    // ParseHistoryHour does not return the tier, so it is taken from the input's second byte.
    auto again = keys::HistoryHour(static_cast<uint8_t>(key[1]), h->hour_ms, h->record_key);
    FUZZ_CHECK(again.has_value() && *again == key);
  }
  if (auto id = keys::TransactionIDFromExpiry(key)) {
    FUZZ_CHECK(keys::TransactionExpiry(static_cast<int64_t>(keys::Uint64At(key, 2)), *id) == key);
  }
  // The input picks its own prefix length from 0 to 31: a first byte of 37 gives 5. Lengths beyond
  // the key exercise the refusal.
  size_t prefix_len = size > 0 ? static_cast<uint8_t>(key[0]) % 32 : 0;
  if (auto e = keys::ParseIndexEntry(prefix_len, key)) {
    std::string rebuilt(key.substr(0, prefix_len));
    keys::PutUint64(rebuilt, e->value);
    rebuilt.append(e->suffix);
    FUZZ_CHECK(rebuilt == key);
  }
  if (auto end = keys::PrefixEnd(key)) {
    // A bound must lie above the key and outside its prefix range, or a scan ending there would
    // miss keys.
    FUZZ_CHECK(*end > key && !end->starts_with(key));
  }
  return 0;
}
