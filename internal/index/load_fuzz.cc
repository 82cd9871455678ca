// Stored index states and entries as the index manager loads them. Input: the field's type byte,
// the state value, then up to sixteen entry keys (the bytes after the index's prefix). Checked:
// only a ready state loads entries; a load fails only on an entry too short to hold its value
// ("keys: short index entry"); a loaded list equals the sorted, duplicate-free model of the
// stored entries in both directions, with the counts below and up to each value that ranks are
// made of; every index not loaded is reported unbuilt.

#include <algorithm>
#include <set>

#include "fuzz/fuzz.h"
#include "fuzz/mem_store.h"
#include "internal/catalog/catalog.h"
#include "internal/index/manager.h"
#include "internal/keys/keys.h"

namespace {

namespace pb = korvane::v1;
namespace index = korvane::index;
namespace keys = korvane::keys;

constexpr pb::FieldType kTypes[] = {pb::FIELD_TYPE_LONG, pb::FIELD_TYPE_INT, pb::FIELD_TYPE_DOUBLE,
                                    pb::FIELD_TYPE_TIMESTAMP};

std::string U64(uint64_t v) {
  std::string s;
  keys::PutUint64(s, v);
  return s;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  auto entry = [](uint64_t v, std::string_view id) {
    std::string e = U64(v) + std::string(id);
    return std::string(1, static_cast<char>(e.size())) + e;
  };
  std::string three = entry(5, "a") + entry(9, "b") + entry(5, "c");
  return {
      std::string("\x00\x01\x02\x03", 4) + three,
      std::string("\x02\x01\x01\x03", 4) + three,
      std::string("\x00\x01\x02\x02", 4) + entry(1, "x") + std::string("\x03\x00\x00\x01", 4),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const pb::FieldType type = kTypes[in.Byte() % std::size(kTypes)];
  const std::string state(in.Piece(4));
  std::unique_ptr<korvane::storage::DB> db = fuzz::OpenMemStore();
  auto cat = korvane::catalog::Catalog::Load(db.get());
  FUZZ_CHECK(cat.has_value());
  pb::Schema schema;
  for (const char* name : {"score", "other"}) {
    pb::FieldSchema* f = schema.add_fields();
    f->set_name(name);
    f->set_type(type);
    f->set_indexed(true);
  }
  FUZZ_CHECK((*cat)->Ensure("game", "board", pb::COLLECTION_KIND_GLOBAL, &schema).has_value());
  korvane::catalog::CollectionPtr col = (*cat)->Lookup("game", "board");
  const std::string prefix = keys::IndexPrefix(col->NamespaceID, col->ID, "score");

  korvane::storage::Batch b = db->NewBatch();
  b.Set(index::StateKey(index::ID{col->NamespaceID, col->ID, "score"}), state);
  std::set<std::pair<uint64_t, std::string>> model;
  bool short_entry = false;
  for (int n = in.Byte() % 17, i = 0; i < n; i++) {
    std::string rest(in.Piece());
    b.Set(prefix + rest, "");
    if (rest.size() < 8) {
      short_entry = true;
    } else {
      model.emplace(keys::Uint64At(rest, 0), rest.substr(8));
    }
  }
  FUZZ_CHECK(!b.Commit());

  const bool ready = state.size() == 1 && state[0] == index::kStateReady;
  auto loaded = index::Manager::Load(db.get(), **cat, nullptr);
  if (!loaded) {
    const std::string msg = loaded.error().Message();
    FUZZ_CHECK_MSG(ready && short_entry && msg == "keys: short index entry", msg);
    FUZZ_CHECK(!db->Close());
    return 0;
  }
  FUZZ_CHECK(!(ready && short_entry));
  index::IndexPtr idx = loaded->manager->Get(*col, "score");
  FUZZ_CHECK(idx != nullptr && idx->Ready() == ready);
  FUZZ_CHECK(loaded->unbuilt.size() == (ready ? 1u : 2u));
  if (!ready) {
    FUZZ_CHECK(idx->Read([](const index::SkipList& l) { return l.Len(); }) == 0);
    FUZZ_CHECK(!db->Close());
    return 0;
  }

  const std::vector<std::pair<uint64_t, std::string>> want(model.begin(), model.end());
  const int n = static_cast<int>(want.size());
  idx->Read([&](const index::SkipList& l) {
    FUZZ_CHECK(l.Len() == n);
    std::vector<index::Entry> up = l.Ascending(0, n + 1), down = l.Descending(0, n + 1);
    FUZZ_CHECK(static_cast<int>(up.size()) == n && static_cast<int>(down.size()) == n);
    for (int i = 0; i < n; i++) {
      FUZZ_CHECK(up[i].value == want[i].first && up[i].key == want[i].second);
      FUZZ_CHECK(down[n - 1 - i] == up[i]);
      // The counts ranks are made of.
      int less = 0, less_eq = 0;
      for (const auto& o : want) {
        less += o.first < want[i].first;
        less_eq += o.first <= want[i].first;
      }
      FUZZ_CHECK(l.CountLess(want[i].first) == less);
      FUZZ_CHECK(l.CountLessOrEqual(want[i].first) == less_eq);
    }
    return 0;
  });

  FUZZ_CHECK(!db->Close());
  return 0;
}
