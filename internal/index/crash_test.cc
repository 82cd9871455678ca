// Crashes at every file-system step of an index's life (declared, filled, finished, dropped):
// each crashed disk loads, an index is ready only once its finish was acknowledged and then
// holds exactly its entries, and a dropped index stays dropped.
#include <gtest/gtest.h>

#include "internal/index/manager.h"
#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::index {
namespace {

// Members are destroyed in reverse order, so the manager goes before the store whose raw pointer
// it was given.
struct Opened {
  std::unique_ptr<storage::DB> db;
  std::unique_ptr<catalog::Catalog> cat;
  Manager::Loaded idx;
};

// Opens store, catalog and indexes in the order they depend on each other, and returns the first
// failure, so a crashed disk that does not load fails the test.
Result<Opened> OpenOn(std::shared_ptr<varnel::vfs::FS> fs) {
  Opened o;
  storage::Options opts;
  opts.fs = std::move(fs);
  auto db = storage::DB::Open("db", opts);
  if (!db) return platform::Unexpected(db.error());
  o.db = std::move(*db);
  auto cat = catalog::Catalog::Load(o.db.get());
  if (!cat) return platform::Unexpected(cat.error());
  o.cat = std::move(*cat);
  auto idx = Manager::Load(o.db.get(), *o.cat, nullptr);
  if (!idx) return platform::Unexpected(idx.error());
  o.idx = std::move(*idx);
  return o;
}

// Only the indexed flag varies, so passing false after true makes Sync drop the index.
pb::Schema Score(bool indexed) {
  pb::Schema s;
  auto* f = s.add_fields();
  f->set_name("score");
  f->set_type(pb::FIELD_TYPE_LONG);
  f->set_indexed(indexed);
  return s;
}

TEST(IndexCrashTest, EveryStepOfAnIndexLife) {
  auto fs = varnel::vfs::vfstest::MemFS::New();
  Result<Opened> live = OpenOn(fs);
  ASSERT_OK(live);
  fs->SyncAll();
  // Two entries share the value 3, so their order rests on the key; the list is in entry order
  // because it is compared with an ascending read.
  const std::vector<Entry> entries = {{3, "a"}, {3, "b"}, {9, "c"}};
  // The schema is stored before the index state. A crash between the two leaves an indexed field
  // without a state, which loads as unbuilt.
  auto sync = [&](bool indexed) -> Error {
    pb::Schema s = Score(indexed);
    auto e = live->cat->Ensure("game", "board", pb::COLLECTION_KIND_GLOBAL, &s);
    if (!e) return e.error();
    auto created = live->idx.manager->Sync(*e->collection);
    return created ? Error() : created.error();
  };
  // Looked up at each call, since the index does not exist until the first step has run.
  auto index = [&] { return live->idx.manager->Get(*live->cat->Lookup("game", "board"), "score"); };
  std::vector<std::function<Error()>> ops = {
      [&] { return sync(true); },
      [&] {
        storage::Batch b = live->db->NewBatch();
        for (const Entry& e : entries)
          Manager::AddEntry(b, index(), e.value, e.key).ApplyInMemory();
        return b.Commit();
      },
      [&] { return live->idx.manager->FinishBuild(*index()); },
      [&] { return sync(false); },
  };
  varnel::vfs::vfstest::CrashPoints crash_points(fs);
  for (auto& op : ops) {
    ASSERT_OK(op());
    // Counted only after the step succeeded, so a disk with acked == 2 may also hold part or all
    // of step 3.
    crash_points.Acknowledge();
  }
  crash_points.Stop();
  live->idx.manager.reset();
  ASSERT_OK(live->db->Close());
  const auto points = crash_points.Taken();
  ASSERT_GT(points.size(), ops.size());

  for (const auto& p : points) {
    SCOPED_TRACE("crash after " + std::to_string(p.acked) + " steps");
    Result<Opened> o = OpenOn(p.disk);
    ASSERT_OK(o);
    catalog::CollectionPtr col = o->cat->Lookup("game", "board");
    // The collection itself is missing when the crash came before its schema landed.
    IndexPtr idx = col != nullptr ? o->idx.manager->Get(*col, "score") : nullptr;
    // Steps acknowledged: 1 declared, 2 filled, 3 finished, 4 dropped; the step in flight may
    // have landed.
    if (idx != nullptr && idx->Ready()) {
      // Two is enough: the ready state may be on disk before FinishBuild has returned.
      EXPECT_GE(p.acked, 2u);
      EXPECT_EQ(idx->Read([](const SkipList& l) { return l.Ascending(0, l.Len()); }), entries);
    }
    if (p.acked < 2 && idx != nullptr) {
      // The finish has not begun yet, so nothing can have stored the ready state.
      EXPECT_FALSE(idx->Ready());
    }
    if (p.acked == 3 && idx != nullptr) {
      EXPECT_TRUE(idx->Ready());
    }
    if (p.acked == 4) {
      EXPECT_EQ(idx, nullptr);
    }
    if (p.acked == 3 && idx == nullptr) {
      ASSERT_NE(col, nullptr);  // only the drop in flight unregisters it
      // The drop stores the schema first, and Load skips a field that is not indexed even if its
      // state is still on disk.
      EXPECT_FALSE(col->Fields[0].indexed());
    }
    o->idx.manager.reset();
    ASSERT_OK(o->db->Close());
  }
}

}  // namespace
}  // namespace korvane::index
