/*
 * Keeps the namespaces and their collections in memory, backed by descriptors in the store. Load
 * fills the maps once; after that Lookup and List answer from memory under a shared lock, and
 * Ensure creates or extends a collection under the exclusive one. Ensure commits to the store
 * before it touches the maps, so a failed write leaves memory as it was. A collection that has
 * been handed out is not edited: a schema change puts a new object in its place, and holders of
 * the old pointer keep a consistent view.
 */
#include "internal/catalog/catalog.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/record/value.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/storagepb/storage.pb.h"
#include "platform/text/text.h"

namespace korvane::catalog {

namespace spb = ::korvane::storage::v1;
using dberr::Kind;
using platform::Unexpected;
using platform::errors::Wrap;
using platform::text::Quote;

namespace {

// Each key holds the last id given out, not the next free one.
constexpr std::string_view kNamespaceSeq = "seq/namespace";
constexpr std::string_view kCollectionSeq = "seq/collection";

std::string Be32(uint32_t v) {
  std::string out;
  keys::PutUint32(out, v);
  return out;
}

// A counter that was never written reads as 0, so the first id given out is 1.
Result<uint32_t> ReadCounter(storage::DB* db, std::string_view name) {
  std::string key = keys::Meta(name);
  Result<std::optional<std::string>> v = db->Get(key);
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return 0u;
  // A value of the wrong length is an error and not 0, since starting again from 0 would give out
  // ids that are already in use.
  if ((*v)->size() != 4) {
    return Unexpected(platform::errors::Newf("catalog: corrupt sequence %s", Quote(key).c_str()));
  }
  return keys::Uint32At(**v, 0);
}

// Checks the request on its own; conflicts with fields the collection already has are left to
// Merge. The first bad field decides the error.
Error ValidateFields(const google::protobuf::RepeatedPtrField<pb::FieldSchema>& fields) {
  if (fields.size() > kMaxFields) {
    return dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                      "a schema may declare at most %d fields", kMaxFields);
  }
  StringMap<bool> seen;
  for (const pb::FieldSchema& f : fields) {
    if (Error err = record::ValidateField(f.name()); err) return err;
    std::string q = Quote(f.name());
    if (!seen.emplace(f.name(), true).second) {
      return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "field %s is declared twice",
                        q.c_str());
    }
    // An enum field can carry a number the schema does not know, so being set is not enough and
    // the value is checked against the known types.
    if (f.type() == pb::FIELD_TYPE_UNSPECIFIED || !pb::FieldType_IsValid(f.type())) {
      return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "field %s has no valid type",
                        q.c_str());
    }
    if (f.indexed() && !record::Sortable(f.type())) {
      return dberr::New(
          Kind::InvalidArgument, "INVALID_OPERATION",
          "field %s cannot be indexed: only int, long, double and timestamp fields can", q.c_str());
    }
    // Zero means that the field is not a duration, and then its type does not matter here.
    if (f.duration() != 0) {
      if (!pb::DurationUnit_IsValid(f.duration())) {
        return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                          "field %s has no valid duration unit", q.c_str());
      }
      if (f.type() != pb::FIELD_TYPE_INT && f.type() != pb::FIELD_TYPE_LONG) {
        return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                          "field %s cannot be a duration: only int and long fields can", q.c_str());
      }
    }
  }
  return Error();
}

// The kind is fixed once a collection exists. The message names the existing kind, not the
// requested one.
Error CheckKind(const Collection& c, pb::CollectionKind kind) {
  if (c.Kind == kind) return Error();
  return dberr::New(Kind::FailedPrecondition, "COLLECTION_KIND_MISMATCH",
                    "collection %s.%s already exists as %s", c.Namespace.c_str(), c.Name.c_str(),
                    c.IsPlayer() ? "a player collection" : "a global collection");
}

struct Merged {
  std::vector<pb::FieldSchema> fields;
  bool changed = false;
};

// Adds the request to a copy of the collection's fields. Fields the request leaves out stay, new
// ones go to the end, and a changed type is refused. With a and b stored, a request for b and c
// gives a, b, c and changed = true; a request for b alone, as stored, gives changed = false.
Result<Merged> Merge(const Collection& c,
                     const google::protobuf::RepeatedPtrField<pb::FieldSchema>& requested) {
  Merged m;
  m.fields = c.Fields;
  for (const pb::FieldSchema& r : requested) {
    auto it = std::find_if(m.fields.begin(), m.fields.end(),
                           [&](const pb::FieldSchema& f) { return f.name() == r.name(); });
    if (it == m.fields.end()) {
      m.fields.push_back(r);
      m.changed = true;
      continue;
    }
    if (it->type() != r.type()) {
      return Unexpected(
          dberr::New(Kind::FailedPrecondition, "SCHEMA_CONFLICT",
                     "field %s of %s.%s is declared as %s but was %s before; a field's type cannot "
                     "change, use a new field name instead",
                     Quote(r.name()).c_str(), c.Namespace.c_str(), c.Name.c_str(),
                     TypeName(r.type()).c_str(), TypeName(it->type()).c_str()));
    }
    // Unlike the type, these settings may change, and the latest request wins.
    if (it->indexed() != r.indexed() || it->transactional() != r.transactional() ||
        it->duration() != r.duration()) {
      it->set_indexed(r.indexed());
      it->set_transactional(r.transactional());
      it->set_duration(r.duration());
      m.changed = true;
    }
  }
  // ValidateFields limits the request alone. The stored fields count here too, so a request within
  // the limit can still exceed it once merged.
  if (m.fields.size() > static_cast<size_t>(kMaxFields)) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "a collection may have at most %d fields", kMaxFields));
  }
  return m;
}

// Holds the namespace's id but not its name; Load finds the name again through that id.
spb::CollectionDescriptor Descriptor(const Collection& c) {
  spb::CollectionDescriptor d;
  d.set_id(c.ID);
  d.set_namespace_id(c.NamespaceID);
  d.set_name(c.Name);
  d.set_kind(c.Kind);
  d.set_created_at_ms(c.CreatedAtMs);
  for (const pb::FieldSchema& f : c.Fields) *d.add_fields() = f;
  return d;
}

// One shared empty list lets Ensure bind a reference whether or not a schema was given. It is
// never deleted, so the reference stays valid until the process ends.
const google::protobuf::RepeatedPtrField<pb::FieldSchema>& NoFields() {
  static const auto* empty = new google::protobuf::RepeatedPtrField<pb::FieldSchema>();
  return *empty;
}

}  // namespace

// FIELD_TYPE_INT becomes "int".
std::string TypeName(pb::FieldType type) {
  std::string name = pb::FieldType_Name(type);
  constexpr std::string_view kPrefix = "FIELD_TYPE_";
  if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A number outside the enum has no name, so the number itself is shown.
  if (name.empty()) name = std::to_string(static_cast<int>(type));
  return name;
}

// The pointer leads into Fields and is valid only as long as this collection lives and Fields is
// not changed.
const pb::FieldSchema* Collection::Field(std::string_view name) const {
  auto it = field_index_.find(name);
  return it == field_index_.end() ? nullptr : &Fields[it->second];
}

// Must run after every change to Fields: Field trusts the stored positions and would otherwise
// miss new fields or return the wrong one.
void Collection::Index() {
  field_index_.clear();
  for (size_t i = 0; i < Fields.size(); i++) field_index_.emplace(Fields[i].name(), i);
}

Catalog::Catalog(storage::DB* db)
    : db_(db), now_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

// Reads namespaces before collections, since each collection refers to its namespace by id. Any
// unreadable entry fails the whole load. No lock is taken because nobody else has the catalog yet.
Result<std::unique_ptr<Catalog>> Catalog::Load(storage::DB* db) {
  std::unique_ptr<Catalog> c(new Catalog(db));
  std::string ns_prefix = keys::NamespacePrefix();
  auto nss = db->Scan(ns_prefix, keys::PrefixEnd(ns_prefix), 0);
  if (!nss) return Unexpected(nss.error());
  // Points at the entries inside namespaces_, so these must stay in place while further namespaces
  // are inserted.
  std::unordered_map<uint32_t, NsEntry*> by_id;
  for (const storage::KV& kv : *nss) {
    spb::NamespaceDescriptor d;
    if (Error err = storage::Decode(kv.value, d); err) {
      return Unexpected(Wrap(err, "catalog: namespace " + Quote(kv.key)));
    }
    NsEntry& e = c->namespaces_[d.name()];
    e.id = d.id();
    e.name = d.name();
    e.created_at_ms = d.created_at_ms();
    by_id[d.id()] = &e;
  }
  std::string coll_prefix = keys::CollectionPrefix();
  auto colls = db->Scan(coll_prefix, keys::PrefixEnd(coll_prefix), 0);
  if (!colls) return Unexpected(colls.error());
  for (const storage::KV& kv : *colls) {
    spb::CollectionDescriptor d;
    if (Error err = storage::Decode(kv.value, d); err) {
      return Unexpected(Wrap(err, "catalog: collection " + Quote(kv.key)));
    }
    auto it = by_id.find(d.namespace_id());
    // Without its namespace the collection would have no name to be found under, so the load stops
    // instead of dropping it.
    if (it == by_id.end()) {
      return Unexpected(
          platform::errors::Newf("catalog: collection %s belongs to unknown namespace %u",
                                 Quote(d.name()).c_str(), d.namespace_id()));
    }
    auto col = std::make_shared<Collection>();
    col->NamespaceID = d.namespace_id();
    col->ID = d.id();
    col->Namespace = it->second->name;
    col->Name = d.name();
    col->Kind = d.kind();
    col->CreatedAtMs = d.created_at_ms();
    col->Fields.assign(d.fields().begin(), d.fields().end());
    col->Index();
    it->second->collections[d.name()] = std::move(col);
  }
  Result<uint32_t> ns_seq = ReadCounter(db, kNamespaceSeq);
  if (!ns_seq) return Unexpected(ns_seq.error());
  Result<uint32_t> coll_seq = ReadCounter(db, kCollectionSeq);
  if (!coll_seq) return Unexpected(coll_seq.error());
  c->next_ns_id_ = *ns_seq;
  c->next_coll_id_ = *coll_seq;
  return c;
}

// Returns a shared pointer copied under the lock, so the collection stays valid after the lock is
// released, even if Ensure replaces it meanwhile. An unknown namespace or collection gives null.
CollectionPtr Catalog::Lookup(std::string_view ns, std::string_view collection) const {
  std::shared_lock l(mu_);
  auto n = namespaces_.find(ns);
  if (n == namespaces_.end()) return nullptr;
  auto c = n->second.collections.find(collection);
  return c == n->second.collections.end() ? nullptr : c->second;
}

std::vector<CollectionPtr> Catalog::List(std::string_view ns) const {
  std::vector<CollectionPtr> out;
  {
    // The lock covers only the copying of pointers; sorting works on the local list and does not
    // hold up Ensure.
    std::shared_lock l(mu_);
    for (const auto& [name, e] : namespaces_) {
      // An empty ns selects all namespaces.
      if (!ns.empty() && name != ns) continue;
      for (const auto& [cname, c] : e.collections) out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end(), [](const CollectionPtr& a, const CollectionPtr& b) {
    if (a->Namespace != b->Namespace) return a->Namespace < b->Namespace;
    return a->Name < b->Name;
  });
  return out;
}

// Checks the input, tries to answer from the existing collection under the shared lock, and only
// then takes the exclusive lock to update or create. The flag in the result is true only when the
// collection was created, not when its schema was extended. A null schema asks for no fields and
// so changes nothing in an existing collection.
Result<Ensured> Catalog::Ensure(std::string_view ns, std::string_view collection,
                                pb::CollectionKind kind, const pb::Schema* schema) {
  if (Error err = record::ValidateName("namespace", ns); err) return Unexpected(err);
  if (Error err = record::ValidateName("collection", collection); err) return Unexpected(err);
  if (kind != pb::COLLECTION_KIND_PLAYER && kind != pb::COLLECTION_KIND_GLOBAL) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "collection kind must be PLAYER or GLOBAL"));
  }
  const auto& requested = schema != nullptr ? schema->fields() : NoFields();
  if (Error err = ValidateFields(requested); err) return Unexpected(err);

  // Declaring an unchanged schema is what every game server does at every start: it must not
  // serialise on the exclusive lock.
  auto unchanged = [&](const CollectionPtr& c) -> std::optional<Result<Ensured>> {
    // An empty optional means that a schema change has to be written. A kind mismatch, a conflict
    // or an unchanged schema is a final answer.
    if (Error err = CheckKind(*c, kind); err) return Result<Ensured>(Unexpected(err));
    Result<Merged> m = Merge(*c, requested);
    if (!m) return Result<Ensured>(Unexpected(m.error()));
    if (!m->changed) return Result<Ensured>(Ensured{c, false});
    return std::nullopt;
  };
  if (CollectionPtr c = Lookup(ns, collection); c != nullptr) {
    if (auto r = unchanged(c); r) return std::move(*r);
  }

  // Lookup has released its lock, so another caller may have created or extended the collection
  // since. Everything is looked up again here, and without that two callers could create it twice.
  std::unique_lock l(mu_);
  auto nit = namespaces_.find(ns);
  if (nit != namespaces_.end()) {
    auto cit = nit->second.collections.find(collection);
    if (cit != nit->second.collections.end()) {
      const CollectionPtr& c = cit->second;
      if (auto r = unchanged(c); r) return std::move(*r);
      // Needs no check of its own: unchanged has just merged the same two inputs without an error,
      // and the lock keeps the collection as it is.
      Result<Merged> m = Merge(*c, requested);
      // The copy keeps id, kind and creation time, so the descriptor written under the same key
      // differs only in its fields.
      auto next = std::make_shared<Collection>(*c);
      next->Fields = std::move(m->fields);
      next->Index();
      Result<std::string> value = storage::Encode(Descriptor(*next));
      if (!value) return Unexpected(value.error());
      storage::Batch b = db_->NewBatch();
      b.Set(keys::Collection(c->NamespaceID, c->Name), *value);
      if (Error err = b.Commit(); err) return Unexpected(Wrap(err, "catalog: update schema"));
      // Comes after the commit, so readers never see a schema the store refused. c refers to this
      // very slot and from here on means the new collection.
      cit->second = next;
      return Ensured{std::move(next), false};
    }
  }

  int64_t now = now_();
  storage::Batch b = db_->NewBatch();
  uint32_t ns_id = 0;
  // The raised number stays in a local until the commit succeeds. With next_ns_id_ at 4, a new
  // namespace gets id 5, and a failed commit leaves the member at 4.
  uint32_t next_ns = next_ns_id_;
  if (nit == namespaces_.end()) {
    next_ns = next_ns_id_ + 1;
    ns_id = next_ns;
    spb::NamespaceDescriptor d;
    d.set_id(ns_id);
    d.set_name(std::string(ns));
    d.set_created_at_ms(now);
    Result<std::string> value = storage::Encode(d);
    if (!value) {
      b.Discard();
      return Unexpected(value.error());
    }
    b.Set(keys::Namespace(ns), *value);
    // The counter goes into the same batch as the descriptor that uses the id, so the two are
    // committed together.
    b.Set(keys::Meta(kNamespaceSeq), Be32(next_ns));
  } else {
    ns_id = nit->second.id;
  }
  auto col = std::make_shared<Collection>();
  col->NamespaceID = ns_id;
  col->ID = next_coll_id_ + 1;
  col->Namespace = std::string(ns);
  col->Name = std::string(collection);
  col->Kind = kind;
  col->CreatedAtMs = now;
  col->Fields.assign(requested.begin(), requested.end());
  col->Index();
  Result<std::string> value = storage::Encode(Descriptor(*col));
  if (!value) {
    b.Discard();
    return Unexpected(value.error());
  }
  b.Set(keys::Collection(ns_id, collection), *value);
  b.Set(keys::Meta(kCollectionSeq), Be32(col->ID));
  if (Error err = b.Commit(); err) return Unexpected(Wrap(err, "catalog: create collection"));
  // Memory follows only now that the batch is committed; an error return above leaves both
  // counters and the maps untouched.
  next_ns_id_ = next_ns;
  next_coll_id_ = col->ID;
  if (nit == namespaces_.end()) {
    NsEntry& e = namespaces_[std::string(ns)];
    e.id = ns_id;
    e.name = std::string(ns);
    e.created_at_ms = now;
    // nit was the end iterator, and the line below needs one that points at the new entry.
    nit = namespaces_.find(ns);
  }
  nit->second.collections[std::string(collection)] = col;
  return Ensured{std::move(col), true};
}

}  // namespace korvane::catalog
