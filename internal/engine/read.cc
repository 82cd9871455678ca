#include <google/protobuf/io/coded_stream.h>

#include <algorithm>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"
#include "platform/text/text.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::errors::Wrap;
using platform::text::Hex;

pb::Record ToRecord(const pb::RecordRef& ref, const spb::StoredRecord& rec) {
  pb::Record out;
  *out.mutable_ref() = ref;
  *out.mutable_fields() = rec.fields();
  out.set_version(rec.version());
  out.set_updated_at(rec.updated_at_ms());
  return out;
}

pb::RecordRef RefFor(const Collection& col, std::string_view suffix) {
  pb::RecordRef ref;
  ref.set_namespace_(col.Namespace);
  ref.set_collection(col.Name);
  if (col.IsPlayer()) {
    ref.set_player(std::string(suffix));
  } else {
    ref.set_id(std::string(suffix));
  }
  return ref;
}

namespace {

// Joins the large fields the record lists, read from view.
Error LoadExternal(std::string_view key, spb::StoredRecord& rec, storage::Snapshot& view) {
  if (rec.external().empty()) return Error();
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return parts.error();
  for (const std::string& name : rec.external()) {
    Result<std::optional<std::string>> v =
        view.Get(keys::Field(parts->ns, parts->coll, parts->suffix, name));
    if (!v) return v.error();
    if (!v->has_value()) {
      return platform::errors::Newf("engine: record %s: field %s is missing", Hex(key).c_str(),
                                    name.c_str());
    }
    pb::Value value;
    if (Error err = storage::Decode(**v, value); err) {
      return Wrap(err, "engine: record " + Hex(key) + ": field " + name);
    }
    (*rec.mutable_fields())[name] = std::move(value);
  }
  return Error();
}

// Records read by the first store scan of a page, before their sizes are known.
constexpr size_t kFirstScanChunk = 16;

// The bytes a record adds to a page's encoded message: its tag, length and body.
size_t EncodedInPage(const pb::Record& rec) {
  size_t n = rec.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

Result<std::shared_ptr<spb::StoredRecord>> DecodeStored(std::string_view key,
                                                        std::string_view value) {
  // The entry count is unknown before the parse; a small field's entry takes about 10 bytes.
  std::shared_ptr<spb::StoredRecord> rec = NewRecord(value.size() / 10, value.size());
  if (Error err = storage::Decode(value, *rec); err) {
    return Unexpected(Wrap(err, "engine: record " + Hex(key)));
  }
  return rec;
}

}  // namespace

Result<std::shared_ptr<spb::StoredRecord>> Engine::Impl::DecodeRecord(std::string_view key,
                                                                      std::string_view value,
                                                                      storage::Snapshot* view) {
  Result<std::shared_ptr<spb::StoredRecord>> rec = DecodeStored(key, value);
  if (!rec) return rec;
  if (Error err = LoadExternal(key, **rec, *view); err) return Unexpected(err);
  return rec;
}

Result<Loaded> Engine::Impl::LoadEncoded(std::string_view key) {
  if (cache) {
    if (CachedPtr c = cache->Get(key); c != nullptr) return Loaded{c->rec, {}, c};
  }
  Result<std::optional<std::string>> v = db->Get(key);
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return Loaded{};
  Result<std::shared_ptr<spb::StoredRecord>> rec = DecodeStored(key, **v);
  if (!rec) return Unexpected(rec.error());
  if (!(*rec)->external().empty()) {
    // The record and its large fields must come from one state of the store: a write between
    // two point reads would pair old small fields with new large ones.
    std::unique_ptr<storage::Snapshot> snap = db->NewSnapshot();
    v = snap->Get(key);
    if (!v) return Unexpected(v.error());
    if (!v->has_value()) return Loaded{};
    rec = DecodeRecord(key, **v, snap.get());
    if (!rec) return Unexpected(rec.error());
  }
  storage::Stored stored;
  stored.data = std::move(**v);
  return Loaded{std::move(*rec), std::move(stored), nullptr};
}

Result<RecordPtr> Engine::Impl::Load(std::string_view key) {
  Result<Loaded> l = LoadEncoded(key);
  if (!l) return Unexpected(l.error());
  return std::move(l->rec);
}

Result<std::optional<pb::Record>> Engine::Get(const pb::RecordRef& ref) {
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  Result<RecordPtr> rec = impl_->Load(r->key);
  if (!rec) return Unexpected(rec.error());
  if (*rec == nullptr) return std::optional<pb::Record>();
  return std::optional<pb::Record>(ToRecord(ref, **rec));
}

Result<Engine::Page> Engine::Scan(std::string_view ns, std::string_view collection,
                                  uint32_t page_size, std::string_view token) {
  Result<CollectionPtr> c = impl_->CollectionFor(ns, collection);
  if (!c) return Unexpected(c.error());
  if (page_size == 0) page_size = 100;
  if (page_size > kMaxPageSize) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "page size must be at most %d", kMaxPageSize));
  }
  if (token.size() > kMaxTokenLen) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_KEY", "invalid page token"));
  }
  const Collection& col = **c;
  std::string prefix = keys::RecordPrefix(col.NamespaceID, col.ID);
  std::string start = prefix;
  if (!token.empty()) {
    start.append(token);
    start.push_back('\0');
  }
  const std::optional<std::string> end = keys::PrefixEnd(prefix);
  // One view for the page and its records' large fields.
  std::unique_ptr<storage::Snapshot> snap = db_->NewSnapshot();
  Page page;
  size_t bytes = 0;
  std::string last;  // key suffix of the page's last record
  // The store is read in chunks sized from the records seen so far: a page of large records
  // holds only a few, and reading page_size + 1 of them at once would hold far more than it.
  size_t chunk = std::min<size_t>(page_size + 1, kFirstScanChunk);
  for (;;) {
    Result<std::vector<storage::KV>> kvs = snap->Scan(start, end, static_cast<int>(chunk));
    if (!kvs) return Unexpected(kvs.error());
    for (const storage::KV& kv : *kvs) {
      // A record beyond a full page: the page ends before it and the token goes on after it.
      if (page.records.size() == page_size || bytes >= kMaxPageBytes) {
        page.next = std::move(last);
        return page;
      }
      Result<keys::RecordParts> parts = keys::SplitRecord(kv.key);
      if (!parts) return Unexpected(parts.error());
      Result<std::shared_ptr<spb::StoredRecord>> rec =
          impl_->DecodeRecord(kv.key, kv.value, snap.get());
      if (!rec) return Unexpected(rec.error());
      page.records.push_back(ToRecord(RefFor(col, parts->suffix), **rec));
      bytes += EncodedInPage(page.records.back());
      last.assign(parts->suffix);
    }
    if (kvs->size() < chunk) return page;  // the collection ends on this page
    start = kvs->back().key;
    start.push_back('\0');
    size_t left = page_size + 1 - page.records.size();
    size_t average = std::max<size_t>(1, bytes / page.records.size());
    size_t fit = bytes >= kMaxPageBytes ? 0 : (kMaxPageBytes - bytes) / average;
    chunk = std::min(left, fit + 1);
  }
}

}  // namespace korvane::engine
