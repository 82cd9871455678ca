// The record engine's own stored state: change-log values and the restore gap, a stored
// transaction outcome, the history start, and a record's newest history entry as a write that
// finds no head meets it. Input: a flags byte, up to four change-log values (a number byte, then
// the value), the gap, the stored outcome and the history start (each present by the flags), and
// the newest entry of a record that was written before history. Checked: every read of the
// change log, of the stored outcome and of history ends with a value or an error, never a crash;
// a page of changes is in ascending order within what the durable number allows; a write that
// succeeds after a successful load of the change log takes a number above every earlier one.

#include <limits>

#include "fuzz/fuzz.h"
#include "fuzz/mem_store.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/record_codec.h"
#include "internal/storage/storagepb/storage.pb.h"

namespace {

namespace pb = korvane::v1;
namespace spb = korvane::storage::v1;
namespace keys = korvane::keys;
namespace storage = korvane::storage;

constexpr int64_t kNow = 1700002800000;
const std::string kID(16, 't');

std::string U64(uint64_t v) {
  std::string s;
  keys::PutUint64(s, v);
  return s;
}

pb::RecordRef Ref() {
  pb::RecordRef r;
  r.set_namespace_("game");
  r.set_collection("world");
  r.set_id("r");
  return r;
}

pb::TransactRequest Txn() {
  pb::TransactRequest req;
  req.set_transaction_id(kID);
  pb::TransactionWrite* w = req.add_writes();
  *w->mutable_ref() = Ref();
  pb::Operation* op = w->add_operations();
  op->set_field("coins");
  op->mutable_set()->set_long_value(1);
  return req;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  spb::StoredChange c;
  c.set_namespace_("game");
  c.set_collection("world");
  c.set_key("r");
  c.set_version(1);
  c.set_time_ms(kNow);
  std::string change = *storage::EncodeChange(c);
  spb::StoredTransaction t;
  t.set_committed_at_ms(kNow);
  t.set_request_hash(std::string(32, 'h'));
  t.add_versions(3);
  std::string txn = *storage::Encode(t);
  spb::StoredHistory h;
  h.set_first_ms(kNow - 5000);
  h.set_last_ms(kNow - 4000);
  h.set_from_version(0);
  h.set_to_version(1);
  h.set_writes(1);
  h.set_actor_id("a");
  std::string entry = *storage::EncodeHistory(h);
  auto piece = [](const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  auto entry_at = [&](uint8_t n) {
    return std::string(1, static_cast<char>(n)) + static_cast<char>(entry.size() & 0xff) +
           static_cast<char>(entry.size() >> 8) + entry;
  };
  return {
      // Two changes, the gap, the outcome, the start and entry 1.
      std::string("\x07\x02", 2) + "\x01" + piece(change) + "\x02" + piece(change) +
          piece(U64(1) + U64(5)) + piece(txn) + piece(U64(kNow - 10000)) + entry_at(0),
      // A change at the top of the number space, the outcome, the start and entry 3.
      std::string("\x06\x01", 2) + "\xf0" + piece(change) + piece(txn) + piece(U64(kNow - 10000)) +
          entry_at(2),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::unique_ptr<storage::DB> db = fuzz::OpenMemStore();
  auto cat = korvane::catalog::Catalog::Load(db.get());
  FUZZ_CHECK(cat.has_value());
  FUZZ_CHECK((*cat)->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr).has_value());
  korvane::catalog::CollectionPtr col = (*cat)->Lookup("game", "world");

  storage::Batch b = db->NewBatch();
  for (int n = in.Byte() % 5, i = 0; i < n; i++) {
    const uint8_t seq = in.Byte();
    // Numbers from the top of the space too.
    const uint64_t number = seq >= 0xf0 ? std::numeric_limits<uint64_t>::max() - (seq - 0xf0) : seq;
    b.Set(keys::Change(number), std::string(in.Piece()));
  }
  if (flags & 1) b.Set(keys::Meta("changes/restore-gap"), std::string(in.Piece()));
  if (flags & 2) b.Set(keys::Transaction(kID), std::string(in.Piece()));
  if (flags & 4) {
    b.Set(keys::Meta("history/since"), std::string(in.Piece()));
    // A store from before head keys: no "history/heads", and a record written before history
    // whose newest entry the next write reads.
    spb::StoredRecord rec;
    rec.set_version(1);
    (*rec.mutable_fields())["coins"].set_long_value(7);
    auto enc = storage::EncodeStoredRecord(std::string(), rec, 512);
    FUZZ_CHECK(enc.has_value());
    b.Set(keys::Record(col->NamespaceID, col->ID, "r"), enc->data);
    const uint64_t n = 1 + in.Byte();
    const std::string entry(in.Take(in.Uint(2) % 2048));
    b.Set(keys::HistoryEntry(col->NamespaceID, col->ID, "r", n), entry);
  }
  FUZZ_CHECK(!b.Commit());

  int64_t now = kNow;
  korvane::engine::Options opts;
  opts.now_ms = [&now] { return now++; };
  // A damaged history start refuses the open.
  auto owned = korvane::engine::Engine::Open(db.get(), cat->get(), std::move(opts));
  if (!owned) {
    fuzz::Seen(owned);
    FUZZ_CHECK(!db->Close());
    return 0;
  }
  korvane::engine::Engine& eng = **owned;
  auto latest = eng.LatestChange();
  fuzz::Seen(latest);
  fuzz::Seen(eng.OldestChange());
  for (uint64_t after : {uint64_t{0}, latest ? (*latest > 3 ? *latest - 3 : 0) : 0}) {
    auto page = eng.ChangesAfter(after, 100);
    if (!page) {
      fuzz::Seen(page);
      continue;
    }
    FUZZ_CHECK(latest.has_value());
    for (size_t i = 0; i < page->size(); i++) {
      const uint64_t s = (*page)[i].sequence();
      FUZZ_CHECK(s > after && s <= *latest);
      FUZZ_CHECK(i == 0 || s > (*page)[i - 1].sequence());
    }
  }
  for (uint64_t from : {uint64_t{0}, uint64_t{2}, uint64_t{1} << 41}) {
    fuzz::Seen(eng.ChangesStart(from, false));
  }
  fuzz::Seen(eng.TransactionVersions(kID));
  fuzz::Seen(eng.CommittedTransaction(Txn()));
  fuzz::Seen(eng.Transact(Txn()));
  fuzz::Seen(eng.HistoryAvailableSince());
  fuzz::Seen(eng.GetAt(Ref(), kNow - 1));

  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field("gems");
  op->mutable_set()->set_long_value(2);
  auto w = eng.Apply(Ref(), ops, 0, std::nullopt);
  if (w && latest) {
    auto after = eng.LatestChange();
    FUZZ_CHECK(after.has_value());
    FUZZ_CHECK_MSG(*after > *latest, std::to_string(*after) + " after " + std::to_string(*latest));
  } else {
    fuzz::Seen(w);
  }
  fuzz::Seen(eng.ExpireChanges(std::chrono::milliseconds(0)));
  fuzz::Seen(eng.History(Ref(), 0, std::numeric_limits<int64_t>::min(), 100));
  fuzz::Seen(eng.ExpireTransactions());
  owned->reset();
  FUZZ_CHECK(!db->Close());
  return 0;
}
