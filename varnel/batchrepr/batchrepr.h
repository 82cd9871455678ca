// Reading a write batch's representation.
//
// Layout, little-endian:
//   offset 0, 8 bytes: sequence number of the first record (set when the commit assigns them)
//   offset 8, 4 bytes: number of records, LOGDATA records not counted
//   offset 12: records back to back, to the end:
//     kind (one byte, at most EXCISE), key (varint32 length + bytes), and for SET, MERGE,
//     RANGEDEL, RANGEKEYDEL, RANGEKEYUNSET, RANGEKEYSET, DELSIZED and EXCISE a value
//     (varint32 length + bytes). For range kinds the key is the start and the value holds the
//     end (and, for range keys, their suffixes and values).
// The records take consecutive sequence numbers from the header's, in order; LOGDATA records
// take none. varint32: 1 to 5 bytes of 7 bits each, least significant first, a set high bit
// meaning another byte follows; of the fifth byte only the low 4 bits count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::batchrepr {

inline constexpr size_t kHeaderLen = 12;

// "varnel: invalid batch", marked as corruption. Every malformed record yields it, wrapped
// with what failed.
const platform::Error& ErrInvalidBatch();

struct Header {
  base::SeqNum seq_num = 0;
  uint32_t count = 0;
};

// The header, or nullopt when repr is shorter than the header.
std::optional<Header> ReadHeader(std::string_view repr);
// REQUIRES: repr holds at least 8 bytes.
base::SeqNum ReadSeqNum(std::string_view repr);
// REQUIRES: repr holds at least the header.
void SetSeqNum(std::span<char> repr, base::SeqNum seq);
void SetCount(std::span<char> repr, uint32_t count);
// True when repr holds no records (header or less).
inline bool IsEmpty(std::string_view repr) { return repr.size() <= kHeaderLen; }

// Whether a record of this kind stores a second string after its key (a value, or for
// kExcise and the range kinds the span's end and payload).
bool KindCarriesValue(base::InternalKeyKind k);

struct DecodedStr {
  std::string_view rest;  // what follows the string
  std::string_view str;
};
// A varint32 length and that many bytes; nullopt when the input ends first.
std::optional<DecodedStr> DecodeStr(std::string_view data);

// One record. Key and value are views into the representation.
struct Entry {
  base::InternalKeyKind kind = base::InternalKeyKind::kInvalid;
  std::string_view key;
  std::optional<std::string_view> value;  // absent for kinds that carry none
};

// Reads records one by one. Views stay valid while the representation does. Callers stop at
// the first failure: after an unknown kind the reader has not moved; after a failed key or
// value it is empty.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view records) : rest_(records) {}

  // The next record, nullopt at the end, or ErrInvalidBatch() with its context.
  [[nodiscard]] platform::Result<std::optional<Entry>> Next();
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A reader over repr's records (empty when repr holds none).
inline Reader Read(std::string_view repr) {
  return IsEmpty(repr) ? Reader() : Reader(repr.substr(kHeaderLen));
}

}  // namespace varnel::batchrepr
