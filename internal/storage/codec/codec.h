// The encodings of the store's message values. The first byte of a value names its encoding:
//
//   01  the Protocol Buffers encoding of one message
//   02  one change-log entry in the compact form below
//   03  a group of changes under one change-log key
//
// Compact change, after 02: flags (varint; bit 0 player key, 1 deleted, 2 removed names
// follow, 3 a transaction id follows, 4 an import count follows), namespace, collection and
// key (each a varint length and the bytes), version, time (varints; the time's two's
// complement), the field count n and n fields (name as length and bytes, the value's length,
// the value's protobuf encoding), then as flagged: a count and the removed names, the
// transaction id, the import count.
//
// Change group, after 03: a varint count, then per entry a varint step and the change as
// length and bytes; an entry's offset is the sum of the steps up to its own, and every step
// after the first is at least 1. Each entry is a complete value (02, or 01 for a change that
// carries fields of a newer schema).
//
// Decoders never trust a length or a count: a count larger than the bytes left fails as
// "truncated" before anything of that size is allocated. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/storage/storagepb/storage.pb.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace google::protobuf {
class Message;
}

namespace korvane::storage {

namespace pb = ::korvane::v1;
namespace spb = ::korvane::storage::v1;
using platform::Error;
using platform::Result;

inline constexpr char kEncodingProto = 0x01;
inline constexpr char kEncodingChange = 0x02;
inline constexpr char kEncodingGroup = 0x03;

// The sentinel of a value that ends before its counts and lengths say: "truncated".
const Error& ErrTruncated();

// 01 and the message's encoding.
Result<std::string> Encode(const google::protobuf::Message& message);

// Fills message from a value of encoding 01 (or 02 into a StoredChange).
[[nodiscard]] Error Decode(std::string_view value, google::protobuf::Message& message);

// The compact form (02) of a change, or Encode(change) when it carries fields of a newer
// schema, which only the protobuf encoding keeps.
Result<std::string> EncodeChange(const spb::StoredChange& change);

// One record's change, described without building a StoredChange.
struct RecordChange {
  std::string_view ns{};
  std::string_view collection{};
  std::string_view key{};  // the key suffix
  bool player_key = false;
  bool deleted = false;
  uint64_t version = 0;  // after the write; 0 for a delete
  int64_t time_ms = 0;
  // The record's fields after the write; nullptr for none.
  const google::protobuf::Map<std::string, pb::Value>* fields = nullptr;
  // The fields the write touched, each once, in the order of their first operation.
  std::span<const std::string> touched{};
  std::string_view transaction_id{};
};

// Appends 02 and the compact change to buf. Touched fields present after the write are
// written with their values, absent ones as removed names, both in touched order; a delete
// writes neither. On failure buf is as it was given.
[[nodiscard]] Error AppendRecordChange(std::string& buf, const RecordChange& change);

// Whether an encoded change (a group member or a whole single value) is a player's change of
// the record keyed player. The compact form is read only as far as its key; the rest is not
// checked. Errors: "storage: corrupt change: %w" for a front that does not read, Decode's for
// the other encodings.
Result<bool> ChangeIsAbout(std::string_view change, std::string_view player);

void StartChangeGroup(std::string& buf, uint64_t count);
void AppendGroupEntry(std::string& buf, uint64_t step, std::string_view change);

// Calls fn with each change of a change-log value and its offset from the key's number; a
// value that is not a group is one change at offset 0 (passed whole, encoding byte included).
// fn's error stops the walk and is returned.
[[nodiscard]] Error ChangeEntries(std::string_view value,
                                  const std::function<Error(uint64_t, std::string_view)>& fn);

}  // namespace korvane::storage
