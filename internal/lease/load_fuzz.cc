// Stored leases and epoch counters as the lease manager loads them. Input: a flags byte, the
// floor and ceiling values (present by the flags), then up to eight lease records, each a
// key-length byte (16 most of the time), the key's player bytes and the record's value.
// Checked: Load fails only with the lease package's own errors; after a load every stored holder
// owns its player, and an epoch handed out is above the floor, the ceiling and every stored
// epoch; after AfterRestore every lease record is free and the next epoch handed out is above
// every epoch stored before by the restore gap.

#include <map>

#include "fuzz/fuzz.h"
#include "fuzz/mem_store.h"
#include "internal/keys/keys.h"
#include "internal/lease/internal.h"
#include "internal/lease/manager.h"
#include "internal/storage/codec/codec.h"

namespace {

namespace lease = korvane::lease;
namespace keys = korvane::keys;
namespace spb = korvane::storage::v1;

std::string U64(uint64_t v) {
  std::string s;
  keys::PutUint64(s, v);
  return s;
}

lease::Options At(lease::WallClock::time_point now) {
  lease::Options o;
  o.now = [now] { return now; };
  return o;
}

// A player no input names: its first byte is outside what the inputs use.
lease::Player Fresh() {
  std::string p(16, '\xee');
  return lease::Player::From(p);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  spb::StoredLease held, free;
  held.set_epoch(7);
  held.set_holder_id("srv-a");
  held.set_holder_name("lobby");
  held.set_acquired_at_ms(1700000000000);
  free.set_epoch(9);
  // len_byte 0 gives a 16-byte key, 0xf5 a 15-byte one.
  auto record = [](uint8_t len_byte, size_t len, char player, const spb::StoredLease& r) {
    std::string v = *korvane::storage::Encode(r);
    return std::string(1, static_cast<char>(len_byte)) + std::string(len, player) +
           std::string(1, static_cast<char>(v.size())) + v;
  };
  std::string counters = std::string(1, 8) + U64(3) + std::string(1, 8) + U64(1 << 20);
  return {
      std::string(1, '\x03') + counters + std::string(1, 2) + record(0, 16, 'a', held) +
          record(0, 16, 'b', free),
      std::string(1, '\x02') + std::string(1, 8) + U64(40) + std::string(1, 1) +
          record(0xf5, 15, 'c', free),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::unique_ptr<korvane::storage::DB> db = fuzz::OpenMemStore();
  korvane::storage::Batch b = db->NewBatch();
  uint64_t top = 0;  // the largest counter or epoch that decodes
  bool counters_ok = true;
  for (auto [bit, name] : {std::pair{1, "lease/floor"}, std::pair{2, "lease/ceiling"}}) {
    if (!(flags & bit)) continue;
    std::string v(in.Piece(16));
    b.Set(keys::Meta(name), v);
    if (v.size() == 8) {
      top = std::max(top, keys::Uint64At(v, 0));
    } else {
      counters_ok = false;
    }
  }
  std::map<std::string, std::string> records;  // by key; a later record replaces an earlier
  for (int n = in.Byte() % 9, i = 0; i < n; i++) {
    uint8_t len = in.Byte();
    len = len < 0xf0 ? 16 : len - 0xf0 + 10;
    std::string player(in.Take(len));
    if (!player.empty() && static_cast<uint8_t>(player[0]) == 0xee) player[0] = 0;
    records[keys::Lease(player)] = std::string(in.Piece());
  }
  bool leases_ok = true;
  std::map<std::string, std::string> holders;  // by player
  for (const auto& [k, v] : records) {
    b.Set(k, v);
    spb::StoredLease r;
    if (k.size() != 17 || korvane::storage::Decode(v, r)) {
      leases_ok = false;
      continue;
    }
    top = std::max(top, r.epoch());
    if (!r.holder_id().empty()) holders[k.substr(1)] = r.holder_id();
  }
  FUZZ_CHECK(!b.Commit());

  const auto now = lease::WallClock::time_point(std::chrono::hours(500000));
  auto m = lease::Manager::Load(db.get(), At(now));
  if (!m) {
    const std::string msg = m.error().Message();
    FUZZ_CHECK_MSG(msg.starts_with("lease: "), msg);
    FUZZ_CHECK_MSG(!counters_ok || !leases_ok || msg.starts_with("lease: reserve epochs"), msg);
    FUZZ_CHECK(!db->Close());
    return 0;
  }
  FUZZ_CHECK(counters_ok && leases_ok);
  for (const auto& [player, holder] : holders) {
    lease::Owned o = (*m)->Owner(lease::Player::From(player));
    FUZZ_CHECK(o.IsOwned && o.HolderID == holder);
  }
  const auto bg = platform::sync::Context::Background();
  const lease::Caller server = lease::Caller::Server();
  auto e = (*m)->Acquire(bg, server, Fresh(), "fuzz", "fuzz", std::chrono::nanoseconds(0));
  const size_t leases = records.size() + (e ? 1 : 0);
  if (e) {
    FUZZ_CHECK_MSG(*e > top, std::to_string(*e) + " after " + std::to_string(top));
    auto r = (*m)->Release(server, Fresh(), "fuzz", *e);
    FUZZ_CHECK(r.has_value() && *r);
  } else {
    // Only an epoch space used up may refuse a free player.
    const std::string msg = e.error().Message();
    FUZZ_CHECK_MSG(msg.starts_with("lease: reserve epochs"), msg);
  }
  m->reset();

  auto reset = lease::AfterRestore(db.get());
  if (!reset) {
    const std::string msg = reset.error().Message();
    FUZZ_CHECK_MSG(msg.starts_with("lease: "), msg);
  } else {
    FUZZ_CHECK(*reset == leases);
    auto again = lease::Manager::Load(db.get(), At(now));
    if (again) {
      FUZZ_CHECK((*again)->Online() == 0);
      auto e2 = (*again)->Acquire(bg, server, Fresh(), "fuzz", "fuzz", std::chrono::nanoseconds(0));
      if (e2) {
        FUZZ_CHECK(*e2 > top + lease::kRestoreGap);
      } else {
        fuzz::Seen(e2);
      }
    } else {
      const std::string msg = again.error().Message();
      FUZZ_CHECK_MSG(msg.starts_with("lease: reserve epochs"), msg);
    }
  }
  FUZZ_CHECK(!db->Close());
  return 0;
}
