// History entries as a record's reads and retention meet them. Input: a count byte, a flags
// byte, then that many entry values (a two-byte length each, then the bytes) that replace the
// stored values of entries 1, 2, ... of one record with three writes (and a deletion by the
// flags), then three time offsets. Checked: a decoded entry, encoded again, decodes to an equal
// entry; a history page lists entries newest first and, when every entry decodes (and none ends at
// the earliest time), lists every one of them (never a silently short walk); point-in-time reads,
// rollback plans and a retention pass far in the future end with a value or an error, never a
// crash; the record's history is still walkable after that pass.

#include <limits>

#include "fuzz/fuzz.h"
#include "fuzz/mem_store.h"
#include "fuzz/proto_equal.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/record_codec.h"
#include "internal/storage/storagepb/storage.pb.h"

namespace {

namespace pb = korvane::v1;
namespace spb = korvane::storage::v1;
namespace engine = korvane::engine;
namespace storage = korvane::storage;
namespace keys = korvane::keys;

constexpr int64_t kBase = 1700002800000;  // an hour boundary
constexpr int64_t kStep = 61000;          // each write in a window of its own
constexpr uint64_t kMaxEntries = 6;

struct World {
  std::unique_ptr<storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<engine::Engine> eng;
  int64_t now = kBase;
  pb::RecordRef ref;

  std::string EntryKey(uint64_t n) const {
    auto c = cat->Lookup(ref.namespace_(), ref.collection());
    return keys::HistoryEntry(c->NamespaceID, c->ID, ref.id(), n);
  }
  // The record's stored entries, oldest first.
  std::vector<korvane::storage::KV> Entries() const {
    auto c = cat->Lookup(ref.namespace_(), ref.collection());
    const std::string prefix = keys::HistoryPrefix(c->NamespaceID, c->ID, ref.id());
    auto kvs = db->Scan(prefix, *keys::PrefixEnd(prefix), 100);
    FUZZ_CHECK(kvs.has_value());
    return *kvs;
  }
};

pb::Operation SetLong(const char* field, int64_t v) {
  pb::Operation op;
  op.set_field(field);
  op.mutable_set()->set_long_value(v);
  return op;
}

// A store whose record game.world/r has three entries; the third write unsets a field.
std::unique_ptr<World> Make(bool deleted) {
  auto owned = std::make_unique<World>();
  World& w = *owned;
  w.db = fuzz::OpenMemStore();
  auto cat = korvane::catalog::Catalog::Load(w.db.get());
  FUZZ_CHECK(cat.has_value());
  w.cat = std::move(*cat);
  FUZZ_CHECK(w.cat->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr).has_value());
  engine::Options opts;
  opts.now_ms = [p = &w.now] { return *p; };
  auto eng = engine::Engine::Open(w.db.get(), w.cat.get(), std::move(opts));
  FUZZ_CHECK(eng.has_value());
  w.eng = std::move(*eng);
  w.ref.set_namespace_("game");
  w.ref.set_collection("world");
  w.ref.set_id("r");
  korvane::record::Operations a, b, c;
  *a.Add() = SetLong("coins", 5);
  *a.Add() = SetLong("gems", 1);
  *b.Add() = SetLong("coins", 9);
  c.Add()->set_field("gems");
  c.Mutable(0)->mutable_unset();
  for (const auto* ops : {&a, &b, &c}) {
    FUZZ_CHECK(w.eng->Apply(w.ref, *ops, 0, std::nullopt).has_value());
    w.now += kStep;
  }
  if (deleted) FUZZ_CHECK(w.eng->Delete(w.ref, 0, std::nullopt).has_value());
  return owned;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::unique_ptr<World> owned = Make(false);
  World& w = *owned;
  std::string entries;
  uint8_t n = 0;
  for (const korvane::storage::KV& kv : w.Entries()) {
    entries.push_back(static_cast<char>(kv.value.size() & 0xff));
    entries.push_back(static_cast<char>(kv.value.size() >> 8));
    entries += kv.value;
    n++;
  }
  w.eng.reset();
  FUZZ_CHECK(!w.db->Close());
  std::string times(12, '\0');
  times[1] = '\x10';
  times[5] = '\x80';
  std::vector<std::string> seeds;
  seeds.push_back(std::string{static_cast<char>(n - 1), '\0'} + entries + times);
  seeds.push_back(std::string{static_cast<char>(n - 1), '\x03'} + entries + times);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint64_t n = 1 + in.Byte() % kMaxEntries;
  const uint8_t flags = in.Byte();
  std::vector<std::string> values;
  for (uint64_t i = 0; i < n; i++) values.emplace_back(in.Take(in.Uint(2) % 4096));
  std::unique_ptr<World> owned = Make(flags & 1);
  World& w = *owned;

  bool all_decode = true, earliest_end = false;
  storage::Batch b = w.db->NewBatch();
  for (uint64_t i = 0; i < n; i++) {
    b.Set(w.EntryKey(i + 1), values[i]);
    spb::StoredHistory e;
    if (platform::Error err = storage::Decode(values[i], e); err) {
      all_decode = false;
      continue;
    }
    earliest_end = earliest_end || e.last_ms() == std::numeric_limits<int64_t>::min();
    auto again = storage::EncodeHistory(e);
    FUZZ_CHECK(again.has_value());
    spb::StoredHistory back;
    FUZZ_CHECK(!storage::Decode(*again, back));
    FUZZ_CHECK_MSG(fuzz::SameMessage(e, back), e.DebugString() + back.DebugString());
  }
  FUZZ_CHECK(!b.Commit());
  const uint64_t stored = w.Entries().size();

  auto page = w.eng->History(w.ref, 0, std::numeric_limits<int64_t>::min(), 1000);
  if (page) {
    FUZZ_CHECK(page->entries.size() <= stored);
    for (size_t i = 1; i < page->entries.size(); i++) {
      FUZZ_CHECK(page->entries[i].entry() < page->entries[i - 1].entry());
    }
    if (all_decode && !earliest_end) FUZZ_CHECK(page->entries.size() == stored);
  } else {
    fuzz::Seen(page);
    FUZZ_CHECK(!all_decode);
  }
  // Paged walks end: each page starts below the last.
  uint64_t before = 0;
  for (int pages = 0; pages < 8; pages++) {
    auto p = w.eng->History(w.ref, before, std::numeric_limits<int64_t>::min(), 2);
    if (!p) {
      fuzz::Seen(p);
      break;
    }
    FUZZ_CHECK(before == 0 || p->next_before == 0 || p->next_before < before);
    if (p->next_before == 0) break;
    before = p->next_before;
  }

  for (int i = 0; i < 3; i++) {
    const int64_t t = kBase + static_cast<int64_t>(static_cast<int32_t>(in.Uint(4)));
    auto at = w.eng->GetAt(w.ref, t);
    if (at) {
      FUZZ_CHECK(at->as_of <= t);
    } else {
      fuzz::Seen(at);
    }
    fuzz::Seen(w.eng->PlanRollback(w.ref, t, {}));
  }

  if (flags & 2) {
    // Far past every retention: everything is downsampled or removed.
    w.now = kBase + (int64_t{400} << 32);
    engine::CompactCounts c = w.eng->CompactHistory(platform::sync::Context::Background());
    fuzz::Seen(c.err);
    fuzz::Seen(w.eng->History(w.ref, 0, std::numeric_limits<int64_t>::min(), 1000));
    fuzz::Seen(w.eng->GetAt(w.ref, w.now));
  }
  w.eng.reset();
  FUZZ_CHECK(!w.db->Close());
  return 0;
}
