// The catalog: the registry of namespaces and collections, with their kinds, creation times and
// typed field schemas, and the two ids per collection that the store's keys use in place of
// names.
//
// Namespaces and collections only ever come into being and grow: nothing is deleted or
// renamed, ids are never reused. Each is persisted as one descriptor, beside two id counters;
// Load reads them once per opened store and Ensure writes every change in one synced batch
// before anyone can see it.
//
// Thread-safety: Lookup, List and Field run concurrently under a shared lock; Ensure is
// serialised by the exclusive lock it holds across its commit. A published Collection is an
// immutable snapshot: a schema change replaces it whole, so holders need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/storage/db.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::catalog {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;

inline constexpr int kMaxFields = 1000;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

class Collection {
 public:
  uint32_t NamespaceID = 0;
  uint32_t ID = 0;
  std::string Namespace;
  std::string Name;
  pb::CollectionKind Kind = pb::COLLECTION_KIND_UNSPECIFIED;
  int64_t CreatedAtMs = 0;
  std::vector<pb::FieldSchema> Fields;  // in declaration order

  // The declared field of that name, or nullptr.
  const pb::FieldSchema* Field(std::string_view name) const;
  bool IsPlayer() const { return Kind == pb::COLLECTION_KIND_PLAYER; }

  // Builds the field index; called once before publication.
  void Index();

 private:
  StringMap<size_t> field_index_;
};

using CollectionPtr = std::shared_ptr<const Collection>;

struct Ensured {
  CollectionPtr collection;
  bool created = false;
};

class Catalog {
 public:
  // Reads every descriptor and both counters of the store. db must outlive the catalog.
  static Result<std::unique_ptr<Catalog>> Load(storage::DB* db);

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // nullptr when the namespace or the collection does not exist.
  CollectionPtr Lookup(std::string_view ns, std::string_view collection) const;
  // The collections of ns, or of every namespace when ns is empty, by namespace then name.
  std::vector<CollectionPtr> List(std::string_view ns) const;
  // Creates the collection (and its namespace when new) or merges schema into it. schema may
  // be nullptr (no fields).
  Result<Ensured> Ensure(std::string_view ns, std::string_view collection, pb::CollectionKind kind,
                         const pb::Schema* schema);

  // The clock of creation times, in Unix milliseconds; for tests.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  explicit Catalog(storage::DB* db);

  struct NsEntry {
    uint32_t id = 0;
    std::string name;
    int64_t created_at_ms = 0;
    StringMap<CollectionPtr> collections;
  };

  storage::DB* const db_;
  mutable platform::sync::RWMutex mu_;
  StringMap<NsEntry> namespaces_;
  uint32_t next_ns_id_ = 0;    // the last namespace id handed out
  uint32_t next_coll_id_ = 0;  // the last collection id handed out
  std::function<int64_t()> now_;
};

// "int", "long", ...: the type's enum name without its prefix, in lower case.
std::string TypeName(pb::FieldType type);

}  // namespace korvane::catalog
