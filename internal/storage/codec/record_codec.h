// Hand-written writers of the bulk of the store: stored records, history entries and large
// field values, in the Protocol Buffers wire encoding behind the encoding byte 01, so that any
// protobuf decoder (and Decode) reads them.
//
// A stored record leaves out fields whose value encodes to more than a limit; their names go
// into the record's `external` list and the engine keeps their values under keys of their own.
// A write re-encodes a record by splicing: the untouched field entries are copied from its
// previous encoding and only the touched ones are written, so that the result equals a full
// encoding of the new record byte for byte.
//
// Stored record body, in this order: 1 version, 2 fence epoch, 3 update time (varints, left
// out when 0), 4 one map entry per inline field in ascending byte order of the names (the
// order protobuf's deterministic serialisation uses; stores written earlier may hold any
// order, which decoders accept), 5 history entry, 6 last history time, 7 history merge limit
// (varints), 8 history actor (text), 9 one text per large field name, sorted, 10 history
// writes, 11 history dirty, then the fields the message kept from decoding without knowing
// them. A map entry is: tag, length, 0A, name length, name, 12,
// value length, the value's encoding.
//
// All functions are pure and thread-safe for distinct arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/storagepb/storage.pb.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::storage {

namespace pb = ::korvane::v1;
namespace spb = ::korvane::storage::v1;
using platform::Error;
using platform::Result;

// An encoded stored record as the record engine keeps it.
struct Stored {
  std::string data;  // 01 and the record's encoding
  int64_t size = 0;  // the encoding's size with every field inline, without the 01; 0: unknown
};

struct EncodedRecord {
  std::string data;
  std::vector<std::string> large;  // names of the fields left out, ascending
  int64_t size = 0;                // as Stored::size
};

using ReencodedRecord = EncodedRecord;

// Size of a value's Protocol Buffers encoding; 0 for nullptr.
size_t ValueSize(const pb::Value* value);
inline size_t ValueSize(const pb::Value& value) { return ValueSize(&value); }
// Appends a value's encoding to out; nothing for nullptr. On failure out is unchanged.
[[nodiscard]] Error AppendValue(std::string& out, const pb::Value* value);

// 01 and the value's encoding: the value of a large-field key.
Result<std::string> EncodeValue(const pb::Value& value);

// The encoded size of record with every field inline and `external` as the record holds it,
// without the encoding byte.
int64_t RecordSize(const spb::StoredRecord& record);

// The full encoding. buffer's capacity is reused (its contents are overwritten). limit: the
// largest value encoding kept inline.
Result<EncodedRecord> EncodeStoredRecord(std::string buffer, const spb::StoredRecord& record,
                                         size_t limit);

// The re-encoding after a write that touched `touched` (each once, in any order), spliced
// into prev's encoding; old_large: the previous record's large-field names. nullopt when the
// splice is not possible and the caller encodes in full: a touched field that is or becomes
// large, fields the schema does not know, or a previous encoding that is not in field order
// (a store written before the order was kept). buffer must not share memory with prev.data.
Result<std::optional<ReencodedRecord>> ReencodeStoredRecord(std::string buffer,
                                                            std::span<const std::string> old_large,
                                                            const spb::StoredRecord& record,
                                                            size_t limit, const Stored& prev,
                                                            std::span<const std::string> touched);

// 01 and the history entry's encoding.
Result<std::string> EncodeHistory(const spb::StoredHistory& history);

// A record created by one write, for the writers below that skip the message: what
// EncodeStoredRecord and EncodeHistory would write for it, byte for byte, with no allocation
// beyond out's growth.
struct NewField {
  std::string_view name;
  const pb::Value* value = nullptr;
};
struct NewRecord {
  int64_t updated_at_ms = 0;
  std::span<const NewField> fields;  // ascending by name, distinct
  // The history head the record carries; version 1, fence epoch 0, one write, not dirty.
  uint64_t history_entry = 0;
  int64_t history_last_ms = 0;
  int64_t history_merge_until_ms = 0;
  std::string_view history_actor;
};
// RecordSize of the record with only its version, update time and fields set.
int64_t NewRecordSize(const NewRecord& record);
// Appends 01 and the encoding; the positions in fields of the values left out (encoding over
// limit) go to large, ascending. On failure out may hold a partial encoding.
[[nodiscard]] Error AppendNewRecord(std::string& out, const NewRecord& record, size_t limit,
                                    std::vector<uint32_t>& large);
// Appends 01 and the encoding of the history entry of a record made from nothing at ms:
// versions 0 to 1, one write, the touched fields absent before.
void AppendNewHistory(std::string& out, int64_t ms, bool exact, std::string_view actor_id,
                      std::string_view actor_name, std::span<const NewField> touched);

}  // namespace korvane::storage
