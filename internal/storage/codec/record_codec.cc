/*
 * Encodes values, records and history entries by hand in the protobuf wire format behind the byte
 * 01, leaving to the protobuf runtime the values that Scalar refuses. ValueSize and AppendValue
 * must agree byte for byte, because lengths are written before the values they cover.
 * EncodeStoredRecord writes a record in full and keeps only the names of values over a limit;
 * ReencodeStoredRecord copies untouched entries from the previous encoding and gives up where only
 * a full encoding will do. AppendNewRecord and AppendNewHistory write a first version straight
 * from its parts.
 */
#include "internal/storage/codec/record_codec.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string_view>

#include "internal/storage/codec/pbwire.h"

namespace korvane::storage {
namespace {

namespace errors = platform::errors;
using pbwire::kLen;
using pbwire::kVarint;
using pbwire::VarintSize;

using FieldMap = google::protobuf::Map<std::string, pb::Value>;

// Whether the value takes the hand-written path: a scalar kind and nothing the schema does
// not declare (which only the runtime writes back).
bool Scalar(const pb::Value& v) {
  // A new scalar kind has to be added here, in ValueSize and in AppendValue together; until then
  // the default sends it to the runtime.
  switch (v.kind_case()) {
    case pb::Value::kIntValue:
    case pb::Value::kLongValue:
    case pb::Value::kDoubleValue:
    case pb::Value::kBoolValue:
    case pb::Value::kStringValue:
    case pb::Value::kUuidValue:
    case pb::Value::kTimestampValue:
    case pb::Value::kBytesValue:
      return pbwire::UnknownFields(v).empty();
    default:
      return false;
  }
}

size_t LenFieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// The field-by-field writer. Without an output it only adds up lengths, so that a message
// can be sized and then written into one exact allocation.
class Enc {
 public:
  // out is borrowed and must outlive the writer. With nullptr, size() holds the total; with an
  // output it stays 0.
  explicit Enc(std::string* out) : out_(out) {}

  size_t size() const { return size_; }

  void RawVarint(uint64_t v) {
    if (out_ != nullptr) {
      pbwire::PutVarint(*out_, v);
    } else {
      size_ += VarintSize(v);
    }
  }
  void Raw(std::string_view b) {
    if (out_ != nullptr) {
      out_->append(b);
    } else {
      size_ += b.size();
    }
  }
  void Varint(uint32_t number, uint64_t v) {
    // A missing field reads back as zero, so zero is left out, as are false and empty bytes below.
    // List elements and the kind set inside a Value are written even when empty or zero.
    if (v == 0) return;
    RawVarint(pbwire::Tag(number, kVarint));
    RawVarint(v);
  }
  void Bool(uint32_t number, bool b) {
    if (b) Varint(number, 1);
  }
  void Bytes(uint32_t number, std::string_view b) {
    if (b.empty()) return;
    Len(number, b);
  }
  template <class List>
  void Strings(uint32_t number, const List& list) {
    for (const auto& s : list) Len(number, s);
  }
  // One map entry per field whose value encodes to at most limit bytes (all without a limit).
  Error Fields(uint32_t number, const FieldMap& fields, size_t limit = SIZE_MAX) {
    for (const auto& [name, value] : fields) {
      size_t s = ValueSize(value);
      if (s > limit) continue;
      if (Error err = Entry(number, name, value, s); err) return err;
    }
    return Error();
  }
  Error Entry(uint32_t number, std::string_view name, const pb::Value& value, size_t s) {
    // The 2 is the pair of one-byte tags, 0A for the name and 12 for the value.
    size_t entry = 2 + VarintSize(name.size()) + name.size() + VarintSize(s) + s;
    RawVarint(pbwire::Tag(number, kLen));
    RawVarint(entry);
    RawVarint(0x0A);
    RawVarint(name.size());
    Raw(name);
    RawVarint(0x12);
    RawVarint(s);
    // Sizing adds s without looking at the value, so s must be the ValueSize of this same value.
    if (out_ == nullptr) {
      size_ += s;
      return Error();
    }
    return AppendValue(*out_, &value);
  }
  void Unknown(const google::protobuf::UnknownFieldSet& unknown) {
    if (unknown.empty()) return;
    std::string raw;
    unknown.SerializeToString(&raw);
    Raw(raw);
  }

 private:
  void Len(uint32_t number, std::string_view b) {
    RawVarint(pbwire::Tag(number, kLen));
    RawVarint(b.size());
    Raw(b);
  }

  std::string* out_;
  size_t size_ = 0;
};

// Runs fn on a sizing writer, then once more into an exact allocation behind the byte 01.
template <class Fn>
Result<std::string> EncodeWith(Fn&& fn) {
  // fn runs twice and must write the same both times, so it may not change or consume what it
  // captures. The extra 1 in the reserve is the encoding byte.
  Enc sizer(nullptr);
  if (Error err = fn(sizer); err) return platform::Unexpected(err);
  std::string out;
  out.reserve(1 + sizer.size());
  out.push_back('\x01');
  Enc writer(&out);
  if (Error err = fn(writer); err) return platform::Unexpected(err);
  return out;
}

void WriteHead(Enc& e, const spb::StoredRecord& r) {
  e.Varint(1, r.version());
  e.Varint(2, r.fence_epoch());
  e.Varint(3, static_cast<uint64_t>(r.updated_at_ms()));
}

template <class List>
void WriteTail(Enc& e, const spb::StoredRecord& r, const List& external) {
  e.Varint(5, r.history_entry());
  e.Varint(6, static_cast<uint64_t>(r.history_last_ms()));
  e.Varint(7, static_cast<uint64_t>(r.history_merge_until_ms()));
  e.Bytes(8, r.history_actor());
  e.Strings(9, external);
  e.Varint(10, r.history_writes());
  e.Bool(11, r.history_dirty());
}

// The bytes a field of name n and value size s takes inline: tag, entry length and entry.
int64_t InlineEntrySize(std::string_view n, size_t s) {
  // b leaves out the two inner tags. For the name coins and a value of 2 bytes, b = 5 + 1 + 1 + 2
  // = 9 and the entry is 11 long, so the result is 9 + 1 + 3 = 13.
  size_t b = n.size() + VarintSize(n.size()) + VarintSize(s) + s;
  return static_cast<int64_t>(b + VarintSize(b + 2) + 3);
}

// The name and the value of one map-entry payload written as this encoder writes it: field 1,
// then field 2, nothing else. Anything else is left to a full encoding.
bool EntryParts(std::string_view entry, std::string_view& name, std::string_view& value) {
  // Both parts are required even when empty, which is how Enc::Entry writes them. The views point
  // into entry.
  pbwire::Reader r(entry);
  uint64_t tag;
  if (!r.Varint(tag) || tag != pbwire::Tag(1, kLen) || !r.Bytes(name)) return false;
  if (!r.Varint(tag) || tag != pbwire::Tag(2, kLen) || !r.Bytes(value)) return false;
  return r.empty();
}

bool Contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

size_t ValueSize(const pb::Value* value) {
  if (value == nullptr) return 0;
  const pb::Value& v = *value;
  if (!Scalar(v)) return v.ByteSizeLong();
  switch (v.kind_case()) {
    case pb::Value::kIntValue:
      // The wire format extends a negative int32 to 64 bits, so -1 takes 1 + 10 = 11 bytes.
      return 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v.int_value())));
    case pb::Value::kLongValue:
      return 1 + VarintSize(static_cast<uint64_t>(v.long_value()));
    case pb::Value::kDoubleValue:
      return 9;
    case pb::Value::kBoolValue:
      return 2;
    case pb::Value::kStringValue:
      return LenFieldSize(v.string_value().size());
    case pb::Value::kUuidValue:
      return LenFieldSize(v.uuid_value().size());
    case pb::Value::kTimestampValue:
      return 1 + VarintSize(static_cast<uint64_t>(v.timestamp_value()));
    case pb::Value::kBytesValue:
      return LenFieldSize(v.bytes_value().size());
    default:
      return 0;
  }
}

Error AppendValue(std::string& out, const pb::Value* value) {
  if (value == nullptr) return Error();
  const pb::Value& v = *value;
  if (!Scalar(v)) {
    // Also fills the cached sizes that the serializer below uses. The limit is checked before out
    // grows, so a refused value leaves it unchanged.
    size_t n = v.ByteSizeLong();
    if (n > INT_MAX) return errors::Newf("storage: value of %zu bytes is too large", n);
    size_t old = out.size();
    out.resize(old + n);
    v.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + old));
    return Error();
  }
  auto len = [&](uint8_t tag, const std::string& b) {
    out.push_back(static_cast<char>(tag));
    pbwire::PutVarint(out, b.size());
    out.append(b);
  };
  switch (v.kind_case()) {
    case pb::Value::kIntValue:
      // The literal tags are the field number shifted left by three plus the wire type: 08 is
      // field 1 as a varint, 19 is field 3 as eight fixed bytes, 2A is field 5 with a length.
      out.push_back(0x08);
      pbwire::PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v.int_value())));
      break;
    case pb::Value::kLongValue:
      out.push_back(0x10);
      pbwire::PutVarint(out, static_cast<uint64_t>(v.long_value()));
      break;
    case pb::Value::kDoubleValue: {
      out.push_back(0x19);
      auto bits = std::bit_cast<uint64_t>(v.double_value());
      for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(bits >> (8 * i)));
      break;
    }
    case pb::Value::kBoolValue:
      out.push_back(0x20);
      out.push_back(v.bool_value() ? 1 : 0);
      break;
    case pb::Value::kStringValue:
      len(0x2A, v.string_value());
      break;
    case pb::Value::kUuidValue:
      len(0x32, v.uuid_value());
      break;
    case pb::Value::kTimestampValue:
      out.push_back(0x38);
      pbwire::PutVarint(out, static_cast<uint64_t>(v.timestamp_value()));
      break;
    case pb::Value::kBytesValue:
      len(0x6A, v.bytes_value());
      break;
    default:
      break;
  }
  return Error();
}

Result<std::string> EncodeValue(const pb::Value& value) {
  std::string out;
  out.reserve(1 + ValueSize(value));
  out.push_back('\x01');
  if (Error err = AppendValue(out, &value); err) return platform::Unexpected(err);
  return out;
}

int64_t RecordSize(const spb::StoredRecord& record) {
  Enc e(nullptr);
  WriteHead(e, record);
  (void)e.Fields(4, record.fields());  // sizing never fails
  WriteTail(e, record, record.external());
  e.Unknown(pbwire::UnknownFields(record));
  return static_cast<int64_t>(e.size());
}

Result<EncodedRecord> EncodeStoredRecord(std::string buffer, const spb::StoredRecord& record,
                                         size_t limit) {
  EncodedRecord out;
  buffer.clear();
  buffer.push_back('\x01');
  Enc e(&buffer);
  WriteHead(e, record);
  std::vector<const FieldMap::value_type*> sorted;
  sorted.reserve(record.fields().size());
  // Map iteration order is not stable, so pointers to the entries are sorted by name.
  // ReencodeStoredRecord depends on this order when it merges.
  for (const auto& entry : record.fields()) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  int64_t large_size = 0;
  for (const auto* entry : sorted) {
    const auto& [name, value] = *entry;
    size_t s = ValueSize(value);
    // A value of exactly limit bytes stays inline. Of a larger one only the name is written, in
    // the tail, and the caller learns of it through out.large.
    if (s > limit) {
      out.large.push_back(name);
      large_size += InlineEntrySize(name, s);
      continue;
    }
    if (Error err = e.Entry(4, name, value, s); err) return platform::Unexpected(err);
  }
  WriteTail(e, record, out.large);
  e.Unknown(pbwire::UnknownFields(record));
  // size counts large values as if they were inline and leaves out the encoding byte: a buffer of
  // 101 bytes and 5000 for the large entries give 5100.
  out.size = large_size + static_cast<int64_t>(buffer.size()) - 1;
  out.data = std::move(buffer);
  return out;
}

// Merges two lists in name order, the old entries and the touched fields, in one pass. An empty
// optional is not an error but asks for a full encoding; an error comes only from writing a value.
Result<std::optional<ReencodedRecord>> ReencodeStoredRecord(std::string buffer,
                                                            std::span<const std::string> old_large,
                                                            const spb::StoredRecord& record,
                                                            size_t limit, const Stored& prev,
                                                            std::span<const std::string> touched) {
  const std::optional<ReencodedRecord> give_up;
  const std::string_view old = prev.data;
  if (old.empty() || old[0] != '\x01' || !pbwire::UnknownFields(record).empty()) return give_up;
  if (!std::is_sorted(old_large.begin(), old_large.end())) return give_up;

  // The touched fields in name order, each with its new value (nullptr: unset).
  struct Touch {
    std::string_view name;
    const pb::Value* value;
    size_t size;
  };
  constexpr size_t kInline = 8;
  Touch inline_touch[kInline];
  std::vector<Touch> heap_touch;
  std::span<Touch> ts;
  if (touched.size() <= kInline) {
    ts = std::span<Touch>(inline_touch, touched.size());
  } else {
    heap_touch.resize(touched.size());
    ts = heap_touch;
  }
  const FieldMap& fields = record.fields();
  for (size_t i = 0; i < touched.size(); i++) {
    const std::string& name = touched[i];
    // A touched field that was large may now fit inline or have a new large value, so it is left
    // to the full encoding, as is one that now exceeds the limit.
    if (Contains(old_large, name)) return give_up;
    ts[i] = Touch{name, nullptr, 0};
    if (auto it = fields.find(name); it != fields.end()) {
      ts[i].value = &it->second;
      ts[i].size = ValueSize(it->second);
      if (ts[i].size > limit) return give_up;
    }
  }
  std::sort(ts.begin(), ts.end(), [](const Touch& a, const Touch& b) { return a.name < b.name; });
  // Sorting has made duplicates neighbours; one let through would be written and counted twice.
  for (size_t i = 1; i < ts.size(); i++) {
    if (ts[i - 1].name == ts[i].name) return give_up;
  }

  // old is still read below, so buffer must not own the bytes that it views.
  buffer.clear();
  buffer.reserve(old.size() + 64);
  buffer.push_back('\x01');
  Enc e(&buffer);
  WriteHead(e, record);

  int64_t count = 0;  // field entries written
  size_t next = 0;    // the first touched field not yet written
  auto write_touched_below = [&](std::string_view bound, bool all) -> Error {
    for (; next < ts.size() && (all || ts[next].name < bound); next++) {
      const Touch& t = ts[next];
      // An unset field is passed over without output or count, which is how it leaves the
      // encoding.
      if (t.value == nullptr) continue;
      if (Error err = e.Entry(4, t.name, *t.value, t.size); err) return err;
      count++;
    }
    return Error();
  };
  pbwire::Reader r(old.substr(1));
  std::string_view last;
  bool first = true;
  while (!r.empty()) {
    std::string_view field_start = r.rest();
    uint64_t tag;
    if (!r.Varint(tag)) return give_up;
    uint64_t number = tag >> 3;
    auto type = static_cast<uint8_t>(tag & 7);
    if (number == 4 && type == kLen) {
      std::string_view entry, name, value;
      if (!r.Bytes(entry) || !EntryParts(entry, name, value)) return give_up;
      // Out of order: an encoding of an older store, which only a full encoding puts right.
      if (!first && name <= last) return give_up;
      first = false;
      last = name;
      if (Error err = write_touched_below(name, false); err) return platform::Unexpected(err);
      // The old entry is dropped and next stays put, so a new value goes out once a higher name or
      // the end comes. With a, b, c stored and b touched: a is copied, the old b skipped, and the
      // new b written before c is copied.
      if (next < ts.size() && ts[next].name == name) continue;  // written in the next round
      if (value.size() > limit || !fields.contains(std::string(name))) return give_up;
      // Copies the raw bytes from the tag to the end of the entry without encoding the value
      // again; the difference of the two lengths is what r has consumed.
      buffer.append(field_start.substr(0, field_start.size() - r.left()));
      count++;
      continue;
    }
    // A number above 11 is none that WriteTail writes, so it would be lost. The others can be
    // skipped because head and tail are rewritten from record.
    if (number == 0 || number > 11) return give_up;
    if (!r.Skip(type)) return give_up;
  }
  if (Error err = write_touched_below({}, true); err) return platform::Unexpected(err);

  for (const std::string& name : old_large) {
    if (!fields.contains(name)) return give_up;
    count++;
  }
  // Entries written plus large names must cover the record. A field of the record that is neither
  // touched nor in the old encoding leaves count too low.
  if (count != static_cast<int64_t>(fields.size())) return give_up;
  int64_t large_size = 0;
  const auto old_len = static_cast<int64_t>(old.size());
  if (old_large.empty()) {
    large_size = 0;
  } else if (prev.size > 0 && prev.size >= old_len - 1) {
    large_size = prev.size - (old_len - 1);
  } else {
    for (const std::string& name : old_large) {
      large_size += InlineEntrySize(name, ValueSize(fields.at(name)));
    }
  }
  WriteTail(e, record, old_large);

  ReencodedRecord out;
  out.large.assign(old_large.begin(), old_large.end());
  out.size = large_size + static_cast<int64_t>(buffer.size()) - 1;
  out.data = std::move(buffer);
  return std::optional<ReencodedRecord>(std::move(out));
}

Result<std::string> EncodeHistory(const spb::StoredHistory& h) {
  return EncodeWith([&](Enc& e) -> Error {
    e.Varint(1, static_cast<uint64_t>(h.first_ms()));
    e.Varint(2, static_cast<uint64_t>(h.last_ms()));
    e.Varint(3, h.from_version());
    e.Varint(4, h.to_version());
    e.Bool(5, h.existed_before());
    e.Bool(6, h.deleted());
    if (Error err = e.Fields(7, h.before()); err) return err;
    e.Strings(8, h.absent_before());
    e.Bool(9, h.exact());
    e.Varint(10, h.writes());
    e.Bytes(11, h.actor_id());
    e.Bytes(12, h.actor_name());
    e.Bytes(13, h.transaction_id());
    e.Bool(14, h.downsampled());
    e.Unknown(pbwire::UnknownFields(h));
    return Error();
  });
}

int64_t NewRecordSize(const NewRecord& r) {
  Enc e(nullptr);
  // Counts the version, the update time and the fields as if inline; the encoding byte and the
  // history fields are not part of the result.
  e.Varint(1, 1);
  e.Varint(3, static_cast<uint64_t>(r.updated_at_ms));
  int64_t size = static_cast<int64_t>(e.size());
  for (const NewField& f : r.fields) size += InlineEntrySize(f.name, ValueSize(f.value));
  return size;
}

// Fields go out in the order given, so they should be sorted by name, or a later
// ReencodeStoredRecord gives up on the result. Their value pointers must not be null. On failure
// out keeps what was appended, and the caller has to cut it back.
Error AppendNewRecord(std::string& out, const NewRecord& r, size_t limit,
                      std::vector<uint32_t>& large) {
  large.clear();
  out.push_back('\x01');
  Enc e(&out);
  e.Varint(1, 1);
  e.Varint(3, static_cast<uint64_t>(r.updated_at_ms));
  for (uint32_t i = 0; i < r.fields.size(); i++) {
    const NewField& f = r.fields[i];
    size_t s = ValueSize(f.value);
    if (s > limit) {
      // Keeps the index, not the name, so that the caller can find the value again; the name is
      // written as field 9 below.
      large.push_back(i);
      continue;
    }
    if (Error err = e.Entry(4, f.name, *f.value, s); err) return err;
  }
  e.Varint(5, r.history_entry);
  e.Varint(6, static_cast<uint64_t>(r.history_last_ms));
  e.Varint(7, static_cast<uint64_t>(r.history_merge_until_ms));
  e.Bytes(8, r.history_actor);
  for (uint32_t i : large) {
    e.RawVarint(pbwire::Tag(9, kLen));
    e.RawVarint(r.fields[i].name.size());
    e.Raw(r.fields[i].name);
  }
  e.Varint(10, 1);
  return Error();
}

void AppendNewHistory(std::string& out, int64_t ms, bool exact, std::string_view actor_id,
                      std::string_view actor_name, std::span<const NewField> touched) {
  out.push_back('\x01');
  Enc e(&out);
  // The numbers are those of EncodeHistory and must change with them. First and last time are
  // equal, while from_version 0 and existed_before false are left out as defaults.
  e.Varint(1, static_cast<uint64_t>(ms));
  e.Varint(2, static_cast<uint64_t>(ms));
  e.Varint(4, 1);
  // Before its first version the record had none of these fields, so their names go out as
  // absent_before and their values are not used.
  for (const NewField& f : touched) {
    e.RawVarint(pbwire::Tag(8, kLen));
    e.RawVarint(f.name.size());
    e.Raw(f.name);
  }
  e.Bool(9, exact);
  e.Varint(10, 1);
  e.Bytes(11, actor_id);
  e.Bytes(12, actor_name);
}

}  // namespace korvane::storage
