/*
 * Tests the catalog against a real store in a temporary directory: how ids are handed out, how
 * schemas merge, which limits apply, and which requests are refused with which exact message. The
 * fixture opens the store and loads a catalog before each test. Reopen closes and opens the same
 * directory, so a test can tell what was persisted from what was merely in memory. Stored reads
 * the raw keys beneath the catalog, which lets a test show that an Ensure call wrote nothing or
 * just what it should.
 */
#include "internal/catalog/catalog.h"

#include <gtest/gtest.h>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "platform/testutil/testutil.h"

namespace korvane::catalog {
namespace {

using dberr::Kind;

// Builds one field declaration. With the defaults it is neither indexed nor a duration, so a test
// names just the property it is about; invalid names and enum numbers pass through for the catalog
// to refuse.
pb::FieldSchema Field(std::string_view name, pb::FieldType type, bool indexed = false,
                      pb::DurationUnit duration = pb::DURATION_UNIT_UNSPECIFIED) {
  pb::FieldSchema f;
  f.set_name(std::string(name));
  f.set_type(type);
  f.set_indexed(indexed);
  f.set_duration(duration);
  return f;
}

// Keeps the fields in list order and does not drop duplicates, which the "declared twice" refusal
// depends on.
pb::Schema Schema(std::initializer_list<pb::FieldSchema> fields) {
  pb::Schema s;
  for (const auto& f : fields) *s.add_fields() = f;
  return s;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    auto db = storage::DB::Open(dir_.Join("db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
    Load();
  }
  void Load() {
    auto c = Catalog::Load(db_.get());
    ASSERT_OK(c);
    cat_ = std::move(*c);
  }
  void Reopen() {
    // The catalog goes first because it holds a raw pointer to the store. The store is closed
    // explicitly because Open destroys the old DB object only when it assigns the new one, after
    // the directory has been opened again.
    cat_.reset();
    ASSERT_OK(db_->Close());
    Open();
  }
  // Every key of the catalog's keyspace and the meta counters, with values.
  std::vector<storage::KV> Stored() {
    // The scan runs from the catalog's one-byte key prefix to the records' prefix. The counters
    // live under another prefix and are appended after it, so index 0 is a catalog descriptor once
    // a collection exists.
    auto kvs = db_->Scan(std::string(1, keys::kCatalog), std::string(1, keys::kRecords), 0);
    EXPECT_OK(kvs);
    auto meta = db_->Scan(keys::Meta("seq/"), keys::PrefixEnd(keys::Meta("seq/")), 0);
    EXPECT_OK(meta);
    kvs->insert(kvs->end(), meta->begin(), meta->end());
    return *kvs;
  }

  // Members are destroyed in reverse order: the catalog, then the store it points to, then the
  // directory holding the store's files. Keep this order when adding members.
  platform::testutil::TempDir dir_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<Catalog> cat_;
};

TEST_F(CatalogTest, IdsPersist) {
  auto a = cat_->Ensure("ns1", "a", pb::COLLECTION_KIND_PLAYER, nullptr);
  ASSERT_OK(a);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->collection->NamespaceID, 1u);
  EXPECT_EQ(a->collection->ID, 1u);
  auto b = cat_->Ensure("ns2", "b", pb::COLLECTION_KIND_GLOBAL, nullptr);
  ASSERT_OK(b);
  EXPECT_EQ(b->collection->NamespaceID, 2u);
  EXPECT_EQ(b->collection->ID, 2u);
  // Counts keys, not writes. Raising the collection counter overwrites a key that is already
  // there, so a third collection in a known namespace adds one key, its descriptor.
  size_t before = Stored().size();
  auto c = cat_->Ensure("ns1", "c", pb::COLLECTION_KIND_GLOBAL, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(c->collection->NamespaceID, 1u);
  // Collection ids run across namespaces: ns1.a has 1, ns2.b has 2, so ns1.c gets 3 although it is
  // the second collection of ns1.
  EXPECT_EQ(c->collection->ID, 3u);
  // The third collection wrote its descriptor and the collection counter, no namespace.
  EXPECT_EQ(Stored().size(), before + 1);

  Reopen();
  // Creation order was a, b, c, but the list sorts by namespace and then name: ns1.a, ns1.c,
  // ns2.b. A list in order of id would fail here.
  std::vector<CollectionPtr> all = cat_->List("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Name, "a");
  EXPECT_EQ(all[1]->Name, "c");
  EXPECT_EQ(all[2]->Namespace, "ns2");
  EXPECT_TRUE(cat_->List("none").empty());
  EXPECT_EQ(cat_->List("ns1").size(), 2u);
  ASSERT_NE(cat_->Lookup("ns1", "c"), nullptr);
  EXPECT_EQ(cat_->Lookup("ns1", "c")->ID, 3u);
  EXPECT_EQ(cat_->Lookup("ns1", "b"), nullptr);
  // The counters must continue after a reopen. Had they restarted, ns3 would get namespace id 1
  // and share it with ns1; instead the ids go on to 3 and 4.
  auto d = cat_->Ensure("ns3", "d", pb::COLLECTION_KIND_GLOBAL, nullptr);
  ASSERT_OK(d);
  EXPECT_EQ(d->collection->NamespaceID, 3u);
  EXPECT_EQ(d->collection->ID, 4u);
}

TEST_F(CatalogTest, CorruptCounterStopsLoad) {
  ASSERT_OK(cat_->Ensure("ns", "a", pb::COLLECTION_KIND_PLAYER, nullptr));
  storage::Batch b = db_->NewBatch();
  // Overwrites the counter directly in the store, behind the loaded catalog's back. The next Load
  // must fail instead of going on with a guessed value, since that could hand out an id already in
  // use. The message shows the key with its unprintable first byte escaped.
  b.Set(keys::Meta("seq/collection"), "12345");
  ASSERT_OK(b.Commit());
  auto c = Catalog::Load(db_.get());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "catalog: corrupt sequence \"\\x05seq/collection\"");
}

TEST_F(CatalogTest, SchemaMerge) {
  pb::Schema s = Schema({Field("a", pb::FIELD_TYPE_INT), Field("b", pb::FIELD_TYPE_STRING)});
  ASSERT_OK(cat_->Ensure("ns", "c", pb::COLLECTION_KIND_GLOBAL, &s));
  size_t stored = Stored().size();
  std::string desc = Stored()[0].value;
  // A subset, or the same schema, writes nothing.
  pb::Schema subset = Schema({Field("b", pb::FIELD_TYPE_STRING)});
  auto r = cat_->Ensure("ns", "c", pb::COLLECTION_KIND_GLOBAL, &subset);
  ASSERT_OK(r);
  EXPECT_FALSE(r->created);
  EXPECT_EQ(Stored()[0].value, desc);
  // A conflict writes nothing, new fields beside it included.
  pb::Schema conflict = Schema({Field("z", pb::FIELD_TYPE_INT), Field("a", pb::FIELD_TYPE_LONG)});
  // Field z is new and valid and stands before the conflicting a, so a merge applied field by
  // field would already have taken it in when a is refused.
  r = cat_->Ensure("ns", "c", pb::COLLECTION_KIND_GLOBAL, &conflict);
  ASSERT_FALSE(r);
  auto e = dberr::As(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::FailedPrecondition);
  EXPECT_EQ(r.error().Message(),
            "field \"a\" of ns.c is declared as long but was int before; a field's type cannot "
            "change, use a new field name instead");
  EXPECT_EQ(Stored().size(), stored);
  EXPECT_EQ(Stored()[0].value, desc);
  // The stored bytes are compared above; this checks that the published snapshot did not pick up z
  // either.
  EXPECT_EQ(cat_->Lookup("ns", "c")->Field("z"), nullptr);
  // A new field appends; switching the index flag is a change too.
  pb::Schema more =
      Schema({Field("c", pb::FIELD_TYPE_DOUBLE), Field("a", pb::FIELD_TYPE_INT, true)});
  r = cat_->Ensure("ns", "c", pb::COLLECTION_KIND_GLOBAL, &more);
  ASSERT_OK(r);
  // Fields a and b keep their places and c lands at index 2, although the request lists c first.
  // Field a is matched by name and only its index flag changes.
  ASSERT_EQ(r->collection->Fields.size(), 3u);
  EXPECT_EQ(r->collection->Fields[2].name(), "c");
  EXPECT_TRUE(r->collection->Field("a")->indexed());
  Reopen();
  EXPECT_TRUE(cat_->Lookup("ns", "c")->Field("a")->indexed());
  EXPECT_EQ(cat_->Lookup("ns", "c")->Fields.size(), 3u);
}

TEST_F(CatalogTest, FieldLimits) {
  pb::Schema full;
  for (int i = 0; i < 1000; i++)
    *full.add_fields() = Field("f" + std::to_string(i), pb::FIELD_TYPE_INT);
  // Exactly 1000 fields is still allowed; the limit is inclusive.
  ASSERT_OK(cat_->Ensure("ns", "full", pb::COLLECTION_KIND_GLOBAL, &full));
  pb::Schema over = full;
  *over.add_fields() = Field("extra", pb::FIELD_TYPE_INT);
  auto r = cat_->Ensure("ns", "over", pb::COLLECTION_KIND_GLOBAL, &over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a schema may declare at most 1000 fields");
  pb::Schema one = Schema({Field("extra", pb::FIELD_TYPE_INT)});
  // This schema has a single field and passes the limit per schema. The merged total of 1001 is
  // what gets refused, hence the other message.
  r = cat_->Ensure("ns", "full", pb::COLLECTION_KIND_GLOBAL, &one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a collection may have at most 1000 fields");
  EXPECT_EQ(dberr::As(r.error())->reason, "LIMIT_EXCEEDED");
}

TEST_F(CatalogTest, Refusals) {
  // The last case needs an existing global collection, so that asking for it as a player
  // collection is a mismatch.
  ASSERT_OK(cat_->Ensure("ns", "g", pb::COLLECTION_KIND_GLOBAL, nullptr));
  // One refused request and the error it must give. The names are valid except in the cases about
  // names, so that each request reaches the check it is meant for.
  struct Case {
    std::string ns, coll;
    pb::CollectionKind kind;
    pb::Schema schema;
    Kind want_kind;
    const char* reason;
    const char* msg;
  } cases[] = {
      {"Ns",
       "c",
       pb::COLLECTION_KIND_GLOBAL,
       {},
       Kind::InvalidArgument,
       "INVALID_NAME",
       "invalid namespace name \"Ns\": use 1-64 lowercase letters, digits or underscores, "
       "starting with a letter"},
      {"ns",
       "",
       pb::COLLECTION_KIND_GLOBAL,
       {},
       Kind::InvalidArgument,
       "INVALID_NAME",
       "invalid collection name \"\": use 1-64 lowercase letters, digits or underscores, "
       "starting with a letter"},
      {"ns",
       "c",
       pb::COLLECTION_KIND_UNSPECIFIED,
       {},
       Kind::InvalidArgument,
       "INVALID_OPERATION",
       "collection kind must be PLAYER or GLOBAL"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL,
       Schema({Field("a", pb::FIELD_TYPE_INT), Field("a", pb::FIELD_TYPE_INT)}),
       Kind::InvalidArgument, "INVALID_OPERATION", "field \"a\" is declared twice"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL, Schema({Field("a", pb::FIELD_TYPE_UNSPECIFIED)}),
       Kind::InvalidArgument, "INVALID_OPERATION", "field \"a\" has no valid type"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL, Schema({Field("a", static_cast<pb::FieldType>(99))}),
       Kind::InvalidArgument, "INVALID_OPERATION", "field \"a\" has no valid type"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL, Schema({Field("a", pb::FIELD_TYPE_STRING, true)}),
       Kind::InvalidArgument, "INVALID_OPERATION",
       "field \"a\" cannot be indexed: only int, long, double and timestamp fields can"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL,
       Schema({Field("a", pb::FIELD_TYPE_INT, false, static_cast<pb::DurationUnit>(9))}),
       Kind::InvalidArgument, "INVALID_OPERATION", "field \"a\" has no valid duration unit"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL,
       Schema({Field("a", pb::FIELD_TYPE_DOUBLE, false, pb::DURATION_UNIT_SECONDS)}),
       Kind::InvalidArgument, "INVALID_OPERATION",
       "field \"a\" cannot be a duration: only int and long fields can"},
      {"ns", "c", pb::COLLECTION_KIND_GLOBAL, Schema({Field("1a", pb::FIELD_TYPE_INT)}),
       Kind::InvalidArgument, "INVALID_NAME",
       "invalid field name \"1a\": use 1-64 letters, digits or underscores, starting with a "
       "letter"},
      {"ns",
       "g",
       pb::COLLECTION_KIND_PLAYER,
       {},
       Kind::FailedPrecondition,
       "COLLECTION_KIND_MISMATCH",
       "collection ns.g already exists as a global collection"},
  };
  for (const Case& c : cases) {
    auto r = cat_->Ensure(c.ns, c.coll, c.kind, &c.schema);
    ASSERT_FALSE(r) << c.msg;
    auto e = dberr::As(r.error());
    // An error without the catalog's kind and reason would come back as nullptr; the test stops
    // here before reading them.
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->kind, c.want_kind) << c.msg;
    EXPECT_EQ(e->reason, c.reason) << c.msg;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  // None of the refused requests may leave a collection behind: ns.g is still the only one.
  EXPECT_EQ(cat_->List("").size(), 1u);
  // Duration 0 is fine on any type; a duration on a long is fine.
  pb::Schema ok = Schema({Field("d", pb::FIELD_TYPE_DOUBLE),
                          Field("t", pb::FIELD_TYPE_LONG, false, pb::DURATION_UNIT_TICKS)});
  EXPECT_OK(cat_->Ensure("ns", "ok", pb::COLLECTION_KIND_GLOBAL, &ok));
}

}  // namespace
}  // namespace korvane::catalog
