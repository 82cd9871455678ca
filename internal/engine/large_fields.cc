// Fields whose value encodes to more than 512 bytes live under keys of their own, so that a
// write rewrites only the large fields it touched and the record value itself stays small.
#include <algorithm>

#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"

namespace korvane::engine {

using platform::errors::Wrap;

namespace {

bool Listed(const google::protobuf::RepeatedPtrField<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

bool Touched(std::span<const std::string> touched, std::string_view n) {
  return std::find(touched.begin(), touched.end(), n) != touched.end();
}

}  // namespace

// Puts the record value and its changed large fields into the batch, updates the external list of
// next and hands the new encoding back in out. It reuses the previous encoding where it can. After
// an error out is empty, but b may already hold some field writes, so it must not be committed.
Error Engine::Impl::StoreRecord(storage::Batch& b, std::string_view key,
                                const spb::StoredRecord* prev, spb::StoredRecord& next,
                                std::string& buf, const storage::Stored& prev_stored,
                                std::span<const std::string> touched, storage::Stored* out) {
  *out = storage::Stored{};
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return parts.error();

  std::string data;
  std::vector<std::string> large;
  int64_t size = 0;
  bool done = false;
  if (prev != nullptr && !prev_stored.data.empty()) {
    std::vector<std::string> old_large(prev->external().begin(), prev->external().end());
    auto re = storage::ReencodeStoredRecord(std::move(buf), old_large, next, kLargeField,
                                            prev_stored, touched);
    // buf was moved from, which leaves its content unspecified. Clearing it makes it usable for
    // the full encoding below and for the caller's next record.
    buf.clear();
    if (!re) return Wrap(re.error(), "engine: encode record");
    // No value is not an error: it means the old bytes could not be reused, and the record is
    // encoded in full below.
    if (re->has_value()) {
      data = std::move((*re)->data);
      large = std::move((*re)->large);
      size = (*re)->size;
      done = true;
    }
  }
  if (!done) {
    auto full = storage::EncodeStoredRecord(std::move(buf), next, kLargeField);
    buf.clear();
    if (!full) return Wrap(full.error(), "engine: encode record");
    data = std::move(full->data);
    large = std::move(full->large);
    size = full->size;
  }

  for (const std::string& name : large) {
    // An untouched field keeps its value object, and with it its key in the store.
    if (prev != nullptr && Listed(prev->external(), name) && !Touched(touched, name)) continue;
    auto it = next.fields().find(name);
    if (it == next.fields().end()) continue;
    Result<std::string> v = storage::EncodeValue(it->second);
    if (!v) return Wrap(v.error(), "engine: encode field " + name);
    b.Set(keys::Field(parts->ns, parts->coll, parts->suffix, name), *v);
  }
  // Fields that were large and are now small or gone would leave their keys behind. With old names
  // a and b, new names a and c, and b and c touched, a is left alone, c is written and b is
  // deleted.
  if (prev != nullptr) {
    for (const std::string& name : prev->external()) {
      if (std::find(large.begin(), large.end(), name) == large.end()) {
        b.Delete(keys::Field(parts->ns, parts->coll, parts->suffix, name));
      }
    }
  }
  // A later write or delete finds the field keys through this list alone, so it has to match what
  // the batch stores.
  next.clear_external();
  for (const std::string& name : large) next.add_external(name);
  b.Set(key, data);
  out->data = std::move(data);
  out->size = size;
  return Error();
}

// Removes only the keys of the large fields; the record's own key is left to the caller.
Error Engine::Impl::DeleteExternal(storage::Batch& b, std::string_view key,
                                   const spb::StoredRecord& rec) {
  if (rec.external().empty()) return Error();
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return parts.error();
  for (const std::string& name : rec.external()) {
    b.Delete(keys::Field(parts->ns, parts->coll, parts->suffix, name));
  }
  return Error();
}

}  // namespace korvane::engine
