/*
 * Purges one player through the admin service while CrashPoints gathers copies of the in-memory
 * disk, then opens a fresh store on each copy as if after a crash. For each copy, the purge list
 * is read first and the engine is then asked for the player. A copy may lack the player only if
 * its list names them.
 */
#include "internal/backup/admin.h"

#include <gtest/gtest.h>

#include "internal/backup/purge_list.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::backup {
namespace {

namespace et = engine::testing;
using varnel::vfs::vfstest::CrashPoints;
using varnel::vfs::vfstest::MemFS;

// The store and the purge list on one in-memory disk, the admin service in front.
struct Node {
  explicit Node(std::shared_ptr<MemFS> disk) : fs(std::move(disk)) {
    storage::Options o;
    o.fs = fs;
    auto d = storage::DB::Open("data/db", o);
    EXPECT_OK(d);
    db = std::move(*d);
    auto c = catalog::Catalog::Load(db.get());
    EXPECT_OK(c);
    cat = std::move(*c);
    EXPECT_OK(cat->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, nullptr));
    auto e = engine::Engine::Open(db.get(), cat.get());
    EXPECT_OK(e);
    eng = std::move(*e);
  }
  // The engine was opened on the raw store pointer, so it is stopped and destroyed before the
  // store closes.
  ~Node() {
    eng->Stop();
    eng.reset();
    (void)db->Close();
  }
  bool Has(const std::string& player) {
    auto r = eng->Get(et::PlayerRef(player));
    EXPECT_OK(r);
    // A failed Get also yields false, but the expectation above has then already failed the test.
    return r && r->has_value();
  }

  std::shared_ptr<MemFS> fs;
  std::unique_ptr<storage::DB> db;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<engine::Engine> eng;
};

// The data directory may be lost after a crash, and with it the store's purge marks: the list
// beside the backups must name every player whose erasure may have reached the disk.
TEST(AdminBackups, ACrashAtAnyStepLeavesThePlayerUnerasedOrListed) {
  platform::testutil::TempDir tmp;
  const std::string dir = tmp.Join("backups");
  const std::string p = et::Player(7);
  // The list is searched for the formatted UUID, not for the id as the engine takes it.
  const std::string listed = jsonvalue::FormatUUID(p);
  auto disk = MemFS::New();
  ASSERT_OK(disk->MkdirAll(dir, 0700));
  std::vector<std::shared_ptr<MemFS>> crashes;
  {
    Node n(disk);
    ASSERT_OK(
        n.eng->Apply(et::PlayerRef(p), et::Ops({et::Set("coins", et::Long(3))}), 0, std::nullopt));
    config::BackupConfig cfg;
    cfg.dir = dir;
    cfg.keep = 3;
    ManagerOptions mo;
    mo.fs = disk;
    mo.now_ms = [] { return int64_t{1'700'000'000'000}; };
    auto m = Manager::New(n.db.get(), tmp.Join("data"), "inst",
                          std::make_shared<platform::logging::Recorder>(), cfg, mo);
    ASSERT_OK(m);
    AdminBackups backups(m->get());
    services::AdminService admin(nullptr, n.eng.get(), &backups, nullptr);
    // Makes the set-up durable before recording starts; otherwise a player missing from a crash
    // copy could be a lost write, not an erasure.
    disk->SyncAll();
    CrashPoints points(disk);
    rpc::CallContext call;
    v1::PurgePlayerRequest req;
    req.set_player(p);
    auto resp = admin.PurgePlayer(call, req);
    // Recording ends before the node's destructor runs, so shutdown adds no crash copies.
    points.Stop();
    crashes = points.Disks();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->records(), 1u);
  }
  ASSERT_GT(crashes.size(), 2u);
  int erased = 0;
  for (size_t i = 0; i < crashes.size(); i++) {
    SCOPED_TRACE(i);
    auto list = ReadPurgeList(*crashes[i], dir + "/" + kPurgeListFile);
    // An unreadable list counts as not naming the player, which fails only where the record is
    // gone.
    const bool on_list = list && list->contains(listed);
    Node n(crashes[i]);
    if (!n.Has(p)) {
      erased++;
      EXPECT_TRUE(on_list) << "erased, but a restore would bring the player back";
    }
  }
  // Without this, copies that all still held the player would pass and prove nothing.
  EXPECT_GT(erased, 0) << "no crash came after the erasure";
}

}  // namespace
}  // namespace korvane::backup
