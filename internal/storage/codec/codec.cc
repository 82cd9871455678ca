/*
 * Turns stored changes into bytes and back, with the first byte of a value choosing the path.
 * Decode sends a compact change to DecodeCompact and 01 to the protobuf parser, while
 * ChangeIsAbout reads only the front of a compact change. EncodeChange and AppendRecordChange
 * write the same compact layout from different inputs, so a new section order or flag bit has to
 * reach both writers and the readers. A group is built by StartChangeGroup and then one
 * AppendGroupEntry per announced change, and ChangeEntries walks it back.
 */
#include "internal/storage/codec/codec.h"

#include <google/protobuf/message.h>

#include <climits>

#include "internal/storage/codec/pbwire.h"
#include "internal/storage/codec/record_codec.h"
#include "platform/text/text.h"

namespace korvane::storage {
namespace {

namespace errors = platform::errors;
using pbwire::PutVarint;
using pbwire::VarintSize;

// These bits are part of the stored format and cannot be renumbered. Removed, transaction and
// imported each announce a section after the fields, in that order.
constexpr uint64_t kFlagPlayerKey = 1;
constexpr uint64_t kFlagDeleted = 2;
constexpr uint64_t kFlagRemoved = 4;
constexpr uint64_t kFlagTransaction = 8;
constexpr uint64_t kFlagImported = 16;

void PutBytes(std::string& out, std::string_view b) {
  PutVarint(out, b.size());
  out.append(b);
}

// Size estimate of a compact change before its fields and removed names.
size_t BaseEstimate(std::string_view ns, std::string_view coll, std::string_view key,
                    std::string_view txn) {
  return 91 + ns.size() + coll.size() + key.size() + txn.size();
}

void PutField(std::string& out, std::string_view name, const pb::Value& value, size_t s,
              Error& err) {
  PutBytes(out, name);
  PutVarint(out, s);
  // The first failure sticks and later values are skipped, though names and lengths still go out,
  // so a caller that sees err must discard what was written.
  if (!err) err = AppendValue(out, &value);
}

// The compact form's body, read back into change (reset first).
Error DecodeCompact(std::string_view data, spb::StoredChange& change) {
  change.Clear();
  pbwire::Reader r(data);
  if (r.empty()) return ErrTruncated();
  bool truncated = false;
  uint64_t flags = 0, version = 0, time = 0, count = 0;
  std::string_view ns, coll, key;
  if (!r.Varint(flags)) return ErrTruncated();
  // Only the low eight bits count, and an unassigned bit among them is ignored; bytes that such a
  // bit announced would fail below as bytes after the entry.
  flags &= 0xFF;
  change.set_player_key((flags & kFlagPlayerKey) != 0);
  change.set_deleted((flags & kFlagDeleted) != 0);
  if (!r.Bytes(ns) || !r.Bytes(coll) || !r.Bytes(key) || !r.Varint(version) || !r.Varint(time) ||
      !r.Varint(count)) {
    return ErrTruncated();
  }
  change.set_namespace_(std::string(ns));
  change.set_collection(std::string(coll));
  change.set_key(std::string(key));
  change.set_version(version);
  change.set_time_ms(static_cast<int64_t>(time));
  // A field takes at least two length bytes, so a count above the bytes left cannot be met.
  // Zeroing it skips the loop, and truncated then skips the flagged sections too.
  if (count > r.left()) {
    count = 0;
    truncated = true;
  }
  auto& fields = *change.mutable_fields();
  for (uint64_t i = 0; i < count; i++) {
    std::string_view name, value;
    if (!r.Bytes(name) || !r.Bytes(value)) {
      truncated = true;
      break;
    }
    pb::Value v;
    // A value that is whole but does not parse is reported at once under its field name, not as
    // truncated; change keeps the fields read so far.
    if (!v.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
      return errors::Wrapf(errors::New("invalid protobuf encoding of a value"), "field %s",
                           platform::text::Quote(name).c_str());
    }
    // A repeated name overwrites the earlier value.
    fields[std::string(name)] = std::move(v);
  }
  if (!truncated && (flags & kFlagRemoved) != 0) {
    uint64_t m = 0;
    if (!r.Varint(m)) {
      truncated = true;
    } else {
      if (m > r.left()) {
        m = 0;
        truncated = true;
      }
      for (uint64_t i = 0; i < m; i++) {
        std::string_view name;
        if (!r.Bytes(name)) {
          truncated = true;
          break;
        }
        change.add_removed(std::string(name));
      }
    }
  }
  if (!truncated && (flags & kFlagTransaction) != 0) {
    std::string_view txn;
    if (r.Bytes(txn)) {
      change.set_transaction_id(std::string(txn));
    } else {
      truncated = true;
    }
  }
  if (!truncated && (flags & kFlagImported) != 0) {
    uint64_t n = 0;
    if (r.Varint(n)) {
      change.set_imported(static_cast<uint32_t>(n));
    } else {
      truncated = true;
    }
  }
  if (truncated) return ErrTruncated();
  if (!r.empty()) return errors::Newf("%zu bytes after the entry", r.left());
  return Error();
}

}  // namespace

const Error& ErrTruncated() {
  // One shared instance, so that errors::Is can recognise it through the wrapping that Decode and
  // ChangeEntries add.
  static const Error e = errors::New("truncated");
  return e;
}

Result<std::string> Encode(const google::protobuf::Message& message) {
  size_t n = message.ByteSizeLong();
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
  // message must not change between the two calls. The limit is checked before anything is
  // allocated.
  if (n > INT_MAX) return platform::Unexpected(errors::Newf("storage: message of %zu bytes", n));
  std::string out(1 + n, '\0');
  out[0] = kEncodingProto;
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + 1));
  return out;
}

Error Decode(std::string_view value, google::protobuf::Message& message) {
  if (value.empty()) return errors::New("storage: empty value");
  auto first = static_cast<uint8_t>(value[0]);
  if (first == kEncodingChange) {
    // Another message type falls through to the unknown-encoding error, so 02 read into a
    // StoredRecord reports encoding 2.
    if (auto* change = dynamic_cast<spb::StoredChange*>(&message)) {
      if (Error err = DecodeCompact(value.substr(1), *change); err) {
        return errors::Wrap(err, "storage: corrupt change");
      }
      return Error();
    }
  }
  if (first == kEncodingProto) {
    if (!message.ParseFromArray(value.data() + 1, static_cast<int>(value.size() - 1))) {
      return errors::Wrap(errors::New("invalid protobuf encoding of " + message.GetTypeName()),
                          "storage: corrupt value");
    }
    return Error();
  }
  return errors::Newf("storage: unknown value encoding %d", first);
}

Result<bool> ChangeIsAbout(std::string_view change, std::string_view player) {
  // The protobuf form promises no field order to stop at, so it is decoded whole; an empty value
  // takes this path too and gets Decode's error.
  if (change.empty() || static_cast<uint8_t>(change[0]) != kEncodingChange) {
    spb::StoredChange c;
    if (Error err = Decode(change, c); err) return platform::Unexpected(err);
    return c.player_key() && c.key() == player;
  }
  pbwire::Reader r(change.substr(1));
  uint64_t flags = 0;
  std::string_view ns, coll, key;
  if (!r.Varint(flags) || !r.Bytes(ns) || !r.Bytes(coll) || !r.Bytes(key)) {
    return platform::Unexpected(errors::Wrap(ErrTruncated(), "storage: corrupt change"));
  }
  return (flags & kFlagPlayerKey) != 0 && key == player;
}

Result<std::string> EncodeChange(const spb::StoredChange& c) {
  // Unknown fields inside a single value do not force this path, because the value's own encoding
  // keeps them.
  if (!pbwire::UnknownFields(c).empty()) return Encode(c);
  size_t estimate = BaseEstimate(c.namespace_(), c.collection(), c.key(), c.transaction_id());
  for (const auto& [name, value] : c.fields()) estimate += name.size() + ValueSize(value) + 20;
  for (const std::string& name : c.removed()) estimate += name.size() + 10;
  std::string out;
  out.reserve(estimate);
  out.push_back(kEncodingChange);
  // The flags go out before the sections they announce, so each condition here must match the one
  // that guards its section below, or a reader would lose its place.
  uint64_t flags = (c.player_key() ? kFlagPlayerKey : 0) | (c.deleted() ? kFlagDeleted : 0) |
                   (c.removed_size() > 0 ? kFlagRemoved : 0) |
                   (!c.transaction_id().empty() ? kFlagTransaction : 0) |
                   (c.imported() != 0 ? kFlagImported : 0);
  PutVarint(out, flags);
  PutBytes(out, c.namespace_());
  PutBytes(out, c.collection());
  PutBytes(out, c.key());
  PutVarint(out, c.version());
  PutVarint(out, static_cast<uint64_t>(c.time_ms()));
  PutVarint(out, c.fields_size());
  Error err;
  for (const auto& [name, value] : c.fields()) PutField(out, name, value, ValueSize(value), err);
  if (err) return platform::Unexpected(err);
  if (c.removed_size() > 0) {
    PutVarint(out, c.removed_size());
    for (const std::string& name : c.removed()) PutBytes(out, name);
  }
  if (!c.transaction_id().empty()) PutBytes(out, c.transaction_id());
  if (c.imported() != 0) PutVarint(out, c.imported());
  return out;
}

Error AppendRecordChange(std::string& buf, const RecordChange& c) {
  const size_t start = buf.size();
  const auto* fields = c.fields;
  auto find = [&](const std::string& name) -> const pb::Value* {
    if (fields == nullptr) return nullptr;
    auto it = fields->find(name);
    return it == fields->end() ? nullptr : &it->second;
  };
  // Both counts are written ahead of their lists, so a first pass over touched settles them, and
  // the later passes must sort the names the same way. For touched b, gone, a with only a and b
  // set, present is 2 and removed is 1.
  size_t present = 0, removed = 0;
  size_t estimate = BaseEstimate(c.ns, c.collection, c.key, c.transaction_id);
  if (!c.deleted) {
    for (const std::string& name : c.touched) {
      if (const pb::Value* v = find(name)) {
        present++;
        estimate += name.size() + ValueSize(v) + 20;
      } else {
        removed++;
        estimate += name.size() + 10;
      }
    }
  }
  buf.reserve(start + estimate);
  buf.push_back(kEncodingChange);
  uint64_t flags = (c.player_key ? kFlagPlayerKey : 0) | (c.deleted ? kFlagDeleted : 0) |
                   (removed > 0 ? kFlagRemoved : 0) |
                   (!c.transaction_id.empty() ? kFlagTransaction : 0);
  PutVarint(buf, flags);
  PutBytes(buf, c.ns);
  PutBytes(buf, c.collection);
  PutBytes(buf, c.key);
  PutVarint(buf, c.version);
  PutVarint(buf, static_cast<uint64_t>(c.time_ms));
  PutVarint(buf, present);
  if (!c.deleted) {
    Error err;
    for (const std::string& name : c.touched) {
      if (const pb::Value* v = find(name)) PutField(buf, name, *v, ValueSize(v), err);
    }
    if (err) {
      // Drops the partial entry, so the earlier contents of a buffer shared by several changes
      // survive.
      buf.resize(start);
      return err;
    }
    if (removed > 0) {
      PutVarint(buf, removed);
      for (const std::string& name : c.touched) {
        if (find(name) == nullptr) PutBytes(buf, name);
      }
    }
  }
  if (!c.transaction_id.empty()) PutBytes(buf, c.transaction_id);
  return Error();
}

// count must equal the number of AppendGroupEntry calls that follow: too high reads as truncated,
// too low as bytes after the changes.
void StartChangeGroup(std::string& buf, uint64_t count) {
  buf.push_back(kEncodingGroup);
  PutVarint(buf, count);
}

void AppendGroupEntry(std::string& buf, uint64_t step, std::string_view change) {
  PutVarint(buf, step);
  PutBytes(buf, change);
}

Error ChangeEntries(std::string_view value,
                    const std::function<Error(uint64_t, std::string_view)>& fn) {
  if (value.empty() || value[0] != kEncodingGroup) return fn(0, value);
  pbwire::Reader r(value.substr(1));
  auto truncated = [] { return errors::Wrap(ErrTruncated(), "storage: change group"); };
  uint64_t count;
  if (!r.Varint(count)) return truncated();
  uint64_t offset = 0;
  // Entries are handed out as they are read, so fn may have seen several before a later fault ends
  // the walk. count needs no check beforehand because nothing is allocated from it; a group of
  // count 0 does not call fn.
  for (uint64_t i = 0; i < count; i++) {
    uint64_t step;
    std::string_view change;
    if (!r.Varint(step) || !r.Bytes(change)) return truncated();
    if (i > 0 && step == 0) {
      return errors::New("storage: change group: two changes with one number");
    }
    offset += step;
    if (Error err = fn(offset, change); err) return err;
  }
  if (!r.empty()) return errors::New("storage: change group: bytes after its changes");
  return Error();
}

}  // namespace korvane::storage
