// MANIFEST replay over any bytes: the open succeeds or fails with an error, never a crash, an
// assertion or a fatal stop. An opened store, written out again (the first change after an open
// starts a new MANIFEST from a snapshot), reopens to the same version.
#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/version_set.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace {

using varnel::VersionSet;
using varnel::VersionSetOptions;
using varnel::VersionUpdate;
using varnel::manifest::VersionEdit;
using varnel::vfs::vfstest::MemFS;

constexpr const char* kDir = "db";

// Turns a fatal log call into a fuzz failure. Errors and infos are dropped, since damaged input is
// expected to cause them.
class FailingLogger final : public varnel::base::Logger {
 public:
  void LogFatal(std::string_view m) override {
    fuzz::Fail(__FILE__, __LINE__, "fatal", std::string(m));
  }
  void LogError(std::string_view) override {}
  void LogInfo(std::string_view) override {}
};

// One version set opened over a file system. The logger and mutex are declared before vs, which is
// given pointers to both, so they are destroyed after it.
struct Store {
  FailingLogger logger;
  platform::sync::Mutex mu;
  VersionSet vs;
  // Failures to list, find or load come back as errors, which lets the caller tell a refused input
  // from an accepted one.
  platform::Error Open(const std::shared_ptr<MemFS>& fs) {
    auto listing = fs->List(kDir);
    if (!listing) return listing.error();
    auto cur = varnel::FindCurrentManifest(fs, kDir, *listing);
    if (!cur) return cur.error();
    VersionSetOptions o;
    o.fs = fs;
    o.comparer = varnel::base::DefaultComparer();
    o.logger = &logger;
    vs.log_seq_num.Store(10);
    auto fmv = [] { return uint64_t(20); };
    if (!cur->found) return platform::errors::New("no MANIFEST");
    return vs.Load(kDir, nullptr, o, cur->manifest_num, std::move(cur->marker), fmv, {}, &mu);
  }
  // Takes mu itself, so it must be called without holding it.
  std::string Text() {
    std::lock_guard g(mu);
    return vs.CurrentVersion()->DebugString();
  }
};

// Makes a fresh in-memory directory whose manifest holds exactly the given bytes. A setup failure
// stops the run, because it says nothing about the input.
std::shared_ptr<MemFS> WithManifest(std::string_view bytes) {
  auto fs = MemFS::New();
  if (fs->MkdirAll(kDir, 0700)) fuzz::Fail(__FILE__, __LINE__, "MkdirAll", "");
  auto f = fs->Create("db/MANIFEST-000001", "fuzz");
  if (!f || (*f)->Write(bytes).err || (*f)->Close()) fuzz::Fail(__FILE__, __LINE__, "write", "");
  // Points the marker at the file just written, so that Open finds it as the current manifest.
  auto m = varnel::atomicfs::LocateMarker(fs, kDir, "manifest");
  if (!m || m->marker->Move("MANIFEST-000001") || m->marker->Close()) {
    fuzz::Fail(__FILE__, __LINE__, "marker", "");
  }
  return fs;
}

}  // namespace

// Produces real manifests by taking a version set through six edits, so that mutation starts from
// well-formed records.
std::vector<std::string> fuzz::Seeds() {
  namespace base = varnel::base;
  std::vector<std::string> seeds;
  auto fs = MemFS::New();
  (void)fs->MkdirAll(kDir, 0700);
  FailingLogger logger;
  platform::sync::Mutex mu;
  VersionSet vs;
  VersionSetOptions o;
  o.fs = fs;
  o.comparer = base::DefaultComparer();
  o.logger = &logger;
  vs.log_seq_num.Store(10);
  auto m = varnel::atomicfs::LocateMarker(fs, kDir, "manifest");
  if (!m || vs.Create(
                1, kDir, nullptr, o, std::move(m->marker), [] { return uint64_t(20); }, {}, &mu)) {
    fuzz::Fail(__FILE__, __LINE__, "create", "");
  }
  std::vector<varnel::manifest::TablePtr> added;
  for (int i = 0; i < 6; i++) {
    VersionEdit e;
    auto t = std::make_shared<varnel::manifest::TableMetadata>();
    t->table_num = vs.GetNextTableNum();
    t->size = 100 + i;
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 11 + i;
    // Each table gets its own pair of letters: i = 0 spans a to b, i = 1 spans c to d, i = 5 spans
    // k to l. No two overlap, so the odd rounds' tables can share level 3.
    std::string a(1, char('a' + 2 * i)), b(1, char('b' + 2 * i));
    t->ExtendPointKeyBounds(base::DefaultComparer()->Compare,
                            base::MakeInternalKey(a, 11 + i, base::InternalKeyKind::kSet),
                            base::MakeInternalKey(b, 11 + i, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    e.new_tables.push_back({i % 2 == 0 ? 0 : 3, t});
    // The fifth edit also removes the first table from level 0, so the seeds hold a deletion as
    // well as additions.
    if (i == 4) e.deleted_tables[{0, added[0]->table_num}] = added[0];
    added.push_back(t);
    std::lock_guard g(mu);
    if (vs.UpdateVersionLocked([&]() -> platform::Result<VersionUpdate> {
          return VersionUpdate{&e, 1, false, {}};
        })) {
      fuzz::Fail(__FILE__, __LINE__, "update", "");
    }
  }
  auto data = fs->Contents("db/MANIFEST-000001");
  // Looked up by number, because the version set may have moved on from its first manifest.
  auto rotated =
      fs->Contents("db/" + base::MakeFilename(base::FileType::kManifest, vs.manifest_file_num()));
  if (!data || !rotated) fuzz::Fail(__FILE__, __LINE__, "contents", "");
  seeds.push_back(*data);
  seeds.push_back(*rotated);
  // Cutting the last five bytes gives a seed that ends short, as after an interrupted write.
  seeds.push_back(rotated->substr(0, rotated->size() - 5));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fs = WithManifest(fuzz::AsString(data, size));
  std::string text;
  {
    // Scoped so that the first store is gone before the second one opens the same files.
    Store s;
    // Refusing the input is a valid outcome; only input that opens is held to the round trip.
    if (s.Open(fs)) return 0;
    text = s.Text();
    // An empty edit makes the version set write without changing its tables, so the text taken
    // just before must still match after the reopen.
    VersionEdit e;
    // Declared after s, so the mutex is unlocked before the store that owns it is destroyed.
    std::lock_guard g(s.mu);
    platform::Error err = s.vs.UpdateVersionLocked([&]() -> platform::Result<VersionUpdate> {
      return VersionUpdate{&e, 1, false, {}};
    });
    FUZZ_CHECK_MSG(!err, err.Message());
  }
  Store again;
  platform::Error err = again.Open(fs);
  FUZZ_CHECK_MSG(!err, err.Message());
  FUZZ_CHECK(again.Text() == text);
  return 0;
}
