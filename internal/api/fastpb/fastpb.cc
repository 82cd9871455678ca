/*
 * Decodes three write requests and encodes two replies by hand, leaving whatever the short path
 * does not cover to protobuf itself. Unmarshal picks a decoder by descriptor. A decoder that
 * returns false says "not handled here", not "bad input": the whole message is then parsed again
 * by the standard decoder, whose verdict is the one reported. The short path may therefore refuse
 * freely, but must not accept bytes that the standard decoder would refuse or read differently.
 * AppendMarshal adds to the caller's buffer and writes replies that carry just a version directly.
 */
#include "internal/api/fastpb/fastpb.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <thread>
#include <vector>

#include "korvane/v1/data.pb.h"
#include "platform/sync/processors.h"
#include "platform/text/text.h"

namespace korvane::fastpb {
namespace {

namespace pb = ::korvane::v1;
namespace errors = platform::errors;

enum : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

// One field as the fast path reads it.
struct Field {
  // ReadField fills value or content depending on type and leaves the other as the previous read
  // left it, so callers must check type first. content points into the input and is valid only as
  // long as that is.
  uint32_t number = 0;
  uint8_t type = 0;
  uint64_t value = 0;        // varint or fixed64
  std::string_view content;  // length-delimited
};

// A varint of at most max_len bytes.
bool Varint(std::string_view& in, uint64_t& v, int max_len = 10) {
  v = 0;
  for (int i = 0; i < max_len; i++) {
    if (i >= static_cast<int>(in.size())) return false;
    auto b = static_cast<uint8_t>(in[i]);
    // Nine bytes carry 63 bits, so the tenth may add one bit only; more would not fit in 64.
    if (i == 9 && b > 1) return false;
    // The lowest seven bits come first: AC 02 gives 0x2C | 2 << 7 = 44 + 256 = 300. The input is
    // advanced only on success.
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Numbers 1 to 15 with wire types 0, 1 and 2 only: their tags are one byte.
bool ReadField(std::string_view& in, Field& f) {
  if (in.empty()) return false;
  auto tag = static_cast<uint8_t>(in[0]);
  // A set high bit means that the tag goes on in a second byte.
  if (tag >= 0x80) return false;
  f.number = tag >> 3;
  f.type = tag & 7;
  if (f.number == 0) return false;
  in.remove_prefix(1);
  switch (f.type) {
    case kVarint:
      return Varint(in, f.value);
    case kFixed64:
      if (in.size() < 8) return false;
      f.value = 0;
      // Built from the last byte down to the first, so the little-endian value comes out right on
      // a host of any byte order.
      for (int i = 7; i >= 0; i--) f.value = (f.value << 8) | static_cast<uint8_t>(in[i]);
      in.remove_prefix(8);
      return true;
    case kLen: {
      // The standard decoder reads a length in at most five bytes and refuses a longer one,
      // even one that pads a small value.
      uint64_t n;
      // Varint has already removed the length bytes, so n is compared with what really remains for
      // the content.
      if (!Varint(in, n, 5) || n > in.size()) return false;
      f.content = in.substr(0, n);
      in.remove_prefix(n);
      return true;
    }
    default:
      return false;
  }
}

// Protobuf strings must be UTF-8, so other bytes are left to the standard decoder. Assigning
// replaces earlier text, which gives a repeated singular field its last value.
bool Text(std::string_view b, std::string* out) {
  if (!platform::text::ValidUTF8(b)) return false;
  out->assign(b.data(), b.size());
  return true;
}

bool DecodeValue(std::string_view content, pb::Value* v) {
  // An empty message is a valid Value with no kind set.
  if (content.empty()) return true;
  std::string_view in = content;
  Field f;
  // Exactly one field is accepted; several would have to replace or merge with each other.
  if (!ReadField(in, f) || !in.empty()) return false;
  // Number and wire type are matched together, as in the tag byte: 5 << 3 | kLen is 42. A known
  // number with the wrong wire type thus reaches the default case.
  switch (f.number << 3 | f.type) {
    case 1 << 3 | kVarint:
      // A negative int32 travels sign-extended to 64 bits, so only the low half counts: -1 arrives
      // as sixteen F digits, is cut to 0xFFFFFFFF and becomes -1 again.
      v->set_int_value(static_cast<int32_t>(static_cast<uint32_t>(f.value)));
      return true;
    case 2 << 3 | kVarint:
      v->set_long_value(static_cast<int64_t>(f.value));
      return true;
    case 3 << 3 | kFixed64:
      v->set_double_value(std::bit_cast<double>(f.value));
      return true;
    case 4 << 3 | kVarint:
      v->set_bool_value(f.value != 0);
      return true;
    case 5 << 3 | kLen:
      return Text(f.content, v->mutable_string_value());
    case 6 << 3 | kLen:
      v->set_uuid_value(f.content.data(), f.content.size());
      return true;
    case 7 << 3 | kVarint:
      v->set_timestamp_value(static_cast<int64_t>(f.value));
      return true;
    case 13 << 3 | kLen:
      v->set_bytes_value(f.content.data(), f.content.size());
      return true;
    default:
      // Composite kinds, and wire types the schema does not give these numbers: the value
      // alone goes through the standard decoder.
      return v->ParseFromArray(content.data(), static_cast<int>(content.size()));
  }
}

bool DecodeRef(std::string_view in, pb::RecordRef* ref) {
  Field f;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.type != kLen) return false;
    switch (f.number) {
      case 1:
        if (!Text(f.content, ref->mutable_namespace_())) return false;
        break;
      case 2:
        if (!Text(f.content, ref->mutable_collection())) return false;
        break;
      case 3:
        ref->set_player(f.content.data(), f.content.size());
        break;
      case 4:
        if (!Text(f.content, ref->mutable_id())) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool DecodeOperation(std::string_view in, pb::Operation* op) {
  Field f;
  bool set = false, increment = false;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.type != kLen) return false;
    switch (f.number) {
      case 1:
        if (!Text(f.content, op->mutable_field())) return false;
        break;
      case 2:
        // A second occurrence merges into the first: the standard decoder's business.
        if (set) return false;
        set = true;
        // mutable_set marks the field as present even when the content is empty and DecodeValue
        // stores nothing.
        if (!DecodeValue(f.content, op->mutable_set())) return false;
        break;
      case 3:
        if (increment) return false;
        increment = true;
        if (!DecodeValue(f.content, op->mutable_increment())) return false;
        break;
      case 4:
        // Content here would be fields this path does not read, so the standard decoder gets them.
        if (!f.content.empty()) return false;
        op->mutable_unset();
        break;
      default:
        return false;
    }
  }
  return true;
}

bool DecodeApply(std::string_view in, pb::ApplyRequest* req) {
  Field f;
  // A repeated scalar simply takes its last value, but a second ref would have to merge with the
  // first, so it is refused.
  bool ref = false;
  while (!in.empty()) {
    if (!ReadField(in, f)) return false;
    switch (f.number << 3 | f.type) {
      case 1 << 3 | kLen:
        if (ref) return false;
        ref = true;
        if (!DecodeRef(f.content, req->mutable_ref())) return false;
        break;
      case 2 << 3 | kLen:
        if (!DecodeOperation(f.content, req->add_operations())) return false;
        break;
      case 3 << 3 | kVarint:
        req->set_epoch(f.value);
        break;
      case 4 << 3 | kVarint:
        req->set_expected_version(f.value);
        break;
      case 5 << 3 | kVarint:
        req->set_omit_fields(f.value != 0);
        break;
      default:
        return false;
    }
  }
  return true;
}

bool DecodeApplyMany(std::string_view in, pb::ApplyManyRequest* req) {
  Field f;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.number != 1 || f.type != kLen) return false;
    if (!DecodeApply(f.content, req->add_writes())) return false;
  }
  return true;
}

// A map entry is a small message with the key as field 1 and the value as field 2. Either may be
// missing, which leaves an empty key or a Value with no kind. A key that occurs again replaces the
// earlier entry.
bool DecodeEntry(std::string_view in, google::protobuf::Map<std::string, pb::Value>* fields) {
  Field f;
  std::string name;
  pb::Value value;
  bool has_value = false;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.type != kLen) return false;
    if (f.number == 1) {
      if (!Text(f.content, &name)) return false;
    } else if (f.number == 2) {
      if (has_value) return false;
      has_value = true;
      if (!DecodeValue(f.content, &value)) return false;
    } else {
      return false;
    }
  }
  (*fields)[name] = std::move(value);
  return true;
}

bool DecodeRecord(std::string_view in, pb::ImportRecord* rec) {
  Field f;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.type != kLen) return false;
    switch (f.number) {
      case 1:
        rec->set_player(f.content.data(), f.content.size());
        break;
      case 2:
        if (!Text(f.content, rec->mutable_id())) return false;
        break;
      case 3:
        if (!DecodeEntry(f.content, rec->mutable_fields())) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool DecodeBulkImport(std::string_view in, pb::BulkImportRequest* req) {
  Field f;
  // The first pass only collects views of the records, because their number must be known before
  // the work can be divided.
  std::vector<std::string_view> records;
  while (!in.empty()) {
    if (!ReadField(in, f) || f.type != kLen) return false;
    if (f.number == 1) {
      if (!Text(f.content, req->mutable_import_id())) return false;
    } else if (f.number == 2) {
      records.push_back(f.content);
    } else {
      return false;
    }
  }
  const size_t n = records.size();
  auto* out = req->mutable_records();
  out->Reserve(static_cast<int>(n));
  std::vector<pb::ImportRecord*> targets(n);
  // Adding to a repeated field is not thread-safe, so this thread creates every record up front
  // and the workers only fill them in.
  for (size_t i = 0; i < n; i++) targets[i] = out->Add();
  const size_t workers = BulkWorkers(n, platform::sync::ProcessorCount());
  auto run = [&](size_t w) {
    // One range ends where the next begins, so no record is missed or decoded twice. With 1000
    // records and 7 workers the first takes 0 to 141, the second 142 to 284 and the last 857 to
    // 999.
    for (size_t i = w * n / workers; i < (w + 1) * n / workers; i++) {
      if (!DecodeRecord(records[i], targets[i])) return false;
    }
    return true;
  };
  if (workers == 1) return run(0);
  // Each worker decodes its own index range into records of its own; nothing else is shared.
  std::vector<char> ok(workers, 0);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  // ok holds char because vector<bool> packs its flags into shared words, and writing neighbouring
  // ones from several threads would be a race. The calling thread does the work of worker 0
  // itself.
  for (size_t w = 1; w < workers; w++) threads.emplace_back([&, w] { ok[w] = run(w); });
  ok[0] = run(0);
  // The threads refer to local variables, so all must be joined before the results are read or the
  // function returns, even when a range has failed.
  for (auto& t : threads) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Fields a decoded message kept without knowing them. The reflection of a type is looked up
// once: the lookup itself costs more than the check.
template <class M>
bool HasUnknown(const M& m) {
  static const google::protobuf::Reflection* const reflection = M::GetReflection();
  return !reflection->GetUnknownFields(m).empty();
}

// Seven bits per byte, rounded up: 127 has 7 bits and takes one byte, 128 has 8 and takes two. The
// | 1 makes zero count as one bit, since it still takes a byte.
size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendVersion(std::string& buf, uint64_t version) {
  // Protobuf leaves a zero scalar out; the reader fills it in. 0x08 is the tag of field 1 as a
  // varint.
  if (version == 0) return;
  buf.push_back(0x08);
  PutVarint(buf, version);
}

Error AppendStandard(std::string& buf, const google::protobuf::Message& m) {
  // ByteSizeLong also caches the sizes of nested messages, which the serializer below relies on,
  // so the message must not change in between.
  size_t n = m.ByteSizeLong();
  if (n > INT_MAX) return errors::Newf("fastpb: %s of %zu bytes", m.GetTypeName().c_str(), n);
  size_t old = buf.size();
  buf.resize(old + n);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data() + old));
  return Error();
}

Error AppendOutcome(std::string& buf, const pb::ApplyOutcome& o) {
  // The tag of field 1, length-delimited: one element of the results list.
  buf.push_back(0x0A);
  // Simple means that nothing but a version can be present: no error, no record fields and no
  // unknown fields, which would otherwise be lost without notice.
  bool simple = !o.has_error() && !HasUnknown(o) &&
                (!o.has_response() || (o.response().fields().empty() && !HasUnknown(o.response())));
  if (!simple) {
    PutVarint(buf, o.ByteSizeLong());
    size_t old = buf.size();
    buf.resize(old + o.GetCachedSize());
    o.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data() + old));
    return Error();
  }
  if (!o.has_response()) {
    buf.push_back(0);
    return Error();
  }
  uint64_t version = o.response().version();
  // Lengths precede contents, so they are worked out from the inside. For version 300, r is 1 + 2
  // = 3 and the outcome 3 + 1 + 1 = 5, giving 0A 05 0A 03 08 AC 02. Version 0 gives 0A 02 0A 00,
  // which still shows that a response is present.
  uint64_t r = version == 0 ? 0 : 1 + VarintSize(version);
  PutVarint(buf, r + VarintSize(r) + 1);
  buf.push_back(0x0A);
  PutVarint(buf, r);
  AppendVersion(buf, version);
  return Error();
}

}  // namespace

size_t BulkWorkers(size_t records, int processors) {
  if (records < 256) return 1;
  // Gives each worker at least 128 records: 1000 records on 4 processors make min(7, 4) = 4. The
  // result is never 0, which DecodeBulkImport needs because it divides by it.
  return std::min(records / 128, static_cast<size_t>(std::max(processors, 1)));
}

Error Unmarshal(std::string_view data, google::protobuf::Message& message) {
  message.Clear();
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  bool fast = false;
  if (d == pb::ApplyRequest::descriptor()) {
    fast = DecodeApply(data, static_cast<pb::ApplyRequest*>(&message));
  } else if (d == pb::ApplyManyRequest::descriptor()) {
    fast = DecodeApplyMany(data, static_cast<pb::ApplyManyRequest*>(&message));
  } else if (d == pb::BulkImportRequest::descriptor()) {
    fast = DecodeBulkImport(data, static_cast<pb::BulkImportRequest*>(&message));
  }
  if (fast) return Error();
  // ParseFromArray clears the message first, so whatever a decoder stored before giving up does
  // not mix with the second parse.
  if (!message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return errors::Newf("proto: cannot parse invalid wire-format data of %s",
                        message.GetTypeName().c_str());
  }
  return Error();
}

Error AppendMarshal(std::string& buf, const google::protobuf::Message& message) {
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  if (d == pb::ApplyResponse::descriptor()) {
    const auto& r = static_cast<const pb::ApplyResponse&>(message);
    // Record fields or unknown fields send the reply to the standard serializer. A reply with
    // version 0 and neither of them adds no bytes at all, which is the correct encoding of an
    // empty message.
    if (r.fields().empty() && !HasUnknown(r)) {
      AppendVersion(buf, r.version());
      return Error();
    }
  } else if (d == pb::ApplyManyResponse::descriptor()) {
    const auto& r = static_cast<const pb::ApplyManyResponse&>(message);
    if (HasUnknown(r)) return AppendStandard(buf, message);
    for (const pb::ApplyOutcome& o : r.results()) {
      if (Error err = AppendOutcome(buf, o); err) return err;
    }
    return Error();
  }
  return AppendStandard(buf, message);
}

}  // namespace korvane::fastpb
