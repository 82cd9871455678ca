/*
 * Exercises Manager on a real store in a temporary directory, with a settable clock, recorded
 * retry pauses and a worker that is either the real program or a shell script. M() makes the
 * Manager on first use from cfg_ and opts_, so a test changes those beforehand, or resets m_ to
 * have a change taken up. Handshake holds a worker at a known point for tests that look at a
 * running backup. The second fixture adds an S3 server, a key file and a separate client for
 * looking into the bucket, and skips its tests where the server is not installed.
 */
#include "internal/backup/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/backup/key.h"
#include "internal/backup/purge_list.h"
#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/s3/s3test/peer.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
namespace spb = ::korvane::storage::v1;
using platform::sync::Context;

constexpr int64_t kT0 = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Gives an empty string for a file that cannot be opened. On a FIFO it blocks until a writer has
// opened and closed it, which WaitStarted relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sorted, because directory_iterator promises no order and the tests compare whole listings.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A worker stand-in that tells the test it started (through a FIFO) and then waits for the
// test's word (through another) before it does what `then` says.
struct Handshake {
  // Opening a FIFO blocks until the other end is opened too, so both signals work without sleeping
  // or polling.
  explicit Handshake(const platform::testutil::TempDir& tmp)
      : started(tmp.Join("started")), go(tmp.Join("go")) {
    EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(go.c_str(), 0600), 0);
  }
  WorkerCommand Command(const std::string& then) const {
    // The script reads its standard input to the end, signals the start and then blocks on the
    // second FIFO. If Go is never called, it stays there until it is killed.
    return {"/bin/sh",
            {"-c", "cat >/dev/null; echo x >'" + started + "'; read w <'" + go + "'; " + then}};
  }
  void WaitStarted() const { (void)ReadFile(started); }
  void Go() const { std::ofstream(go) << "go\n"; }
  std::string started, go;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(tmp_.Join("data/db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
    spb::StoredRecord r;
    r.set_version(1);
    storage::Batch b = db_->NewBatch();
    // Three records: the count that the manifest and the log line are compared with later.
    for (int i = 0; i < 3; i++)
      b.Set(keys::Record(1, 1, "r" + std::to_string(i)), *storage::Encode(r));
    ASSERT_OK(b.Commit());
    cfg_.dir = tmp_.Join("backups");
    cfg_.keep = 3;
    opts_.worker = {KORVANE_WORKER_PROG, {}};
    // Reads the variable on each call, so a test can move the clock of a Manager that already
    // exists.
    opts_.now_ms = [this] { return now_ms_.load(); };
    // Notes the pause and returns at once, so retries cost no time and their lengths can be
    // checked.
    opts_.wait = [this](const Context&, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return Error();
    };
    opts_.processors = 2;
  }
  void TearDown() override {
    // The Manager holds a bare pointer to the store, so it has to go before the store is closed.
    // db_ is null when SetUp stopped before opening it.
    m_.reset();
    if (db_) {
      ASSERT_OK(db_->Close());
    }
  }
  // Takes cfg_ and opts_ as they are at the first call; later changes go unnoticed until m_ is
  // reset.
  Manager& M() {
    if (!m_) {
      auto m = Manager::New(db_.get(), tmp_.Join("data"), "inst-1", log_, cfg_, opts_);
      EXPECT_OK(m);
      m_ = std::move(*m);
    }
    return *m_;
  }
  // Writes a purge mark straight into the store: the key ends in the UUID in hex, and the value is
  // the time as 8 bytes, highest first. For ms = 258 the loop puts 2 in v[7], 1 in v[6] and 0 in
  // the rest.
  void Mark(const std::string& uuid16, int64_t ms) {
    std::string v(8, '\0');
    for (int i = 7; i >= 0; i--, ms >>= 8) v[i] = static_cast<char>(ms & 0xff);
    storage::Batch b = db_->NewBatch();
    b.Set(keys::Meta("purged/" + platform::text::Hex(uuid16)), v);
    ASSERT_OK(b.Commit());
  }

  platform::testutil::TempDir tmp_;
  std::unique_ptr<storage::DB> db_;
  config::BackupConfig cfg_;
  ManagerOptions opts_;
  std::atomic<int64_t> now_ms_{kT0};
  std::vector<std::chrono::milliseconds> waits_;
  std::shared_ptr<platform::logging::Recorder> log_ =
      std::make_shared<platform::logging::Recorder>();
  std::unique_ptr<Manager> m_;
};

// Follows one backup without a key or a remote from start to end: the file, manifest, log line,
// listing and status must all agree.
TEST_F(ManagerTest, MakesAVerifiedBackupAndListsIt) {
  // Fifteen zero bytes and a 7 are the UUID whose text form is looked for in the purge list below.
  const std::string player = std::string(15, '\0') + "\x07";
  Mark(player, kT0 - 5000);
  Created c = M().Create(Context::Background());
  ASSERT_OK(c.err);
  ASSERT_TRUE(c.backup);
  EXPECT_EQ(c.backup->name(), "korvane-20231114T221320Z.tar.zst");
  EXPECT_EQ(c.backup->created_at(), kT0);
  EXPECT_FALSE(c.backup->encrypted());
  EXPECT_EQ(std::vector<std::string>(c.backup->locations().begin(), c.backup->locations().end()),
            std::vector<std::string>{"local"});
  const std::string path = cfg_.dir + "/" + c.backup->name();
  EXPECT_EQ(c.backup->size_bytes(), fs::file_size(path));
  auto m = CheckFile(path, c.backup->name(), nullptr, {});
  ASSERT_OK(m);
  EXPECT_EQ(m->records, 3u);
  EXPECT_EQ(m->instance_id, "inst-1");
  EXPECT_EQ(m->created_at, kT0 / 1000);
  // No leftovers; the purge list was written from the store's marks.
  EXPECT_FALSE(fs::exists(tmp_.Join("data/backup-tmp")));
  // Compares the whole directory, so a partial file left behind would fail the test too.
  EXPECT_EQ(Names(cfg_.dir), (std::vector<std::string>{c.backup->name(), kPurgeListFile}));
  EXPECT_NE(ReadFile(cfg_.dir + "/" + kPurgeListFile).find("00000000-0000-0000-0000-000000000007"),
            std::string::npos);
  ASSERT_EQ(log_->Count("backup made"), 1u);
  EXPECT_EQ(log_->With("backup made")[0].Get("records"), "3");

  auto list = M().List(Context::Background());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // Compares the serialised messages, so what List rebuilds from the name and size of the file
  // must match Create's answer in every field.
  EXPECT_EQ((*list)[0].SerializeAsString(), c.backup->SerializeAsString());
  pb::BackupStatus s = M().Status();
  EXPECT_TRUE(s.configured());
  EXPECT_EQ(s.last_success_name(), c.backup->name());
  EXPECT_EQ(s.last_success_at(), kT0);
  EXPECT_EQ(s.running_since(), 0);

  // The same second again.
  Created again = M().Create(Context::Background());
  ASSERT_TRUE(again.err);
  EXPECT_FALSE(again.backup);
  EXPECT_EQ(again.err.Message(),
            "backup korvane-20231114T221320Z.tar.zst exists already; try again in a second");
  EXPECT_EQ(M().Status().last_failure(), again.err.Message());
}

// One directory is made 61 minutes old, just past the hour, and the other is left new. The age is
// counted from the real clock, because CreateLocked passes system_clock::now() to this sweep and
// not the test's now_ms.
TEST_F(ManagerTest, ABackupRemovesHourOldVerificationLeftovers) {
  const std::string old_dir = cfg_.dir + "/.korvane-verify-Ab12Cd";
  const std::string new_dir = cfg_.dir + "/.korvane-verify-Ef34Gh";
  fs::create_directories(old_dir + "/data/db.restoring");
  fs::create_directories(new_dir + "/data/db.restoring");
  const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                        std::chrono::minutes(61));
  // Set after the subdirectories were made, because making an entry updates the mtime of the
  // directory that holds it.
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_dir.c_str(), times, 0), 0);
  ASSERT_OK(M().Create(Context::Background()).err);
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(new_dir));
}

// With keep 1 the backup just made fills the only place, so the other one goes whatever its date:
// first the one an hour older, then the one two hours newer.
TEST_F(ManagerTest, PrunesButNeverTheBackupJustMade) {
  cfg_.keep = 1;
  ASSERT_OK(M().Create(Context::Background()).err);
  now_ms_ += 3'600'000;
  Created newer = M().Create(Context::Background());
  ASSERT_OK(newer.err);
  EXPECT_EQ(Names(cfg_.dir), std::vector<std::string>{newer.backup->name()});
  EXPECT_EQ(log_->Count("deleted an old backup"), 1u);
  // The clock was set back: the new backup sorts oldest, and still stays.
  now_ms_ -= 7'200'000;
  Created back = M().Create(Context::Background());
  ASSERT_OK(back.err);
  EXPECT_EQ(Names(cfg_.dir), std::vector<std::string>{back.backup->name()});
}

// Six files are planted. Three have a known prefix and end in ".partial" and must go, among them
// "korvane-x.partial", which holds no valid time. The other three are an unrelated file, a backup
// name with another ending and the purge list, and must stay.
TEST_F(ManagerTest, StartRemovesCrashLeftoversOnly) {
  fs::create_directories(cfg_.dir);
  fs::create_directories(tmp_.Join("data/backup-tmp/20231114T221320Z"));
  for (const char* n : {"korvane-20231114T221320Z.tar.zst.partial", "korvane-x.partial",
                        "purged-players.txt.age.0123456789abcdef.partial", "notes.txt",
                        "korvane-20231114T221320Z.tar.zst.bak", "purged-players.txt"}) {
    std::ofstream(cfg_.dir + "/" + n) << "x";
  }
  // Any value but 0 brings up the warning about the ignored setting.
  cfg_.interval_hours = 24;
  // Called for what New does on the way: the sweep and the two warnings checked below.
  M();
  EXPECT_EQ(Names(cfg_.dir), (std::vector<std::string>{"korvane-20231114T221320Z.tar.zst.bak",
                                                       "notes.txt", "purged-players.txt"}));
  EXPECT_FALSE(fs::exists(tmp_.Join("data/backup-tmp")));
  EXPECT_EQ(log_->Count("removing an unfinished backup left by a crash"), 3u);
  ASSERT_EQ(log_->With("backups.interval_hours is ignored: Korvane makes a backup only when asked. "
                       "Schedule \"korvane backup now\" (cron, a systemd timer, the Task "
                       "Scheduler) and remove the setting")
                .size(),
            1u);
  // Both directories lie in the one temporary directory and no remote is set, which is the case
  // the warning is for.
  EXPECT_EQ(log_->Count("backups.dir is on the same disk as data_dir: if that disk fails, the "
                        "backups are lost with the data. Use another disk, or also upload them "
                        "(backups.s3)"),
            1u);
  // Only backups are listed.
  auto list = M().List(Context::Background());
  ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

// The parent is a regular file, so mkdir fails below it, and the error must name the setting at
// fault.
TEST_F(ManagerTest, RefusesABackupDirBelowAFile) {
  std::ofstream(tmp_.Join("file")) << "x";
  cfg_.dir = tmp_.Join("file/backups");
  auto m = Manager::New(db_.get(), tmp_.Join("data"), "i", log_, cfg_, opts_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("backups.dir: ", 0), 0u) << m.error().Message();
}

// Each script plays a worker that fails in its own way, and the outcome must be the same: no file,
// no checkpoint, and the message both returned and kept in the status.
TEST_F(ManagerTest, WorkerFailuresLeaveNoFile) {
  // The name CreateLocked derives from kT0. The scripts write to this path directly instead of
  // reading it from the job.
  const std::string partial = cfg_.dir + "/korvane-20231114T221320Z.tar.zst.partial";
  struct Case {
    std::string script;
    std::string want;
  };
  // The first worker kills itself after writing data, so the error comes from RunWorker and ends
  // with the script's stderr. The others answer in JSON: the stages "verify" and "check" get a
  // sentence in front of the error, and "pack" passes it on unchanged.
  const std::vector<Case> cases = {
      {"echo data >'" + partial + "'; echo dying >&2; kill -9 $$",
       "the backup worker stopped: signal: killed dying"},
      {"cat >/dev/null; echo '{\"stage\":\"verify\",\"error\":\"entry 02: bad\"}'",
       "the copy of the database does not read back; no backup was made: entry 02: bad"},
      {"cat >/dev/null; echo data >'" + partial +
           "'; echo '{\"stage\":\"check\",\"error\":\"backup is damaged: x\"}'",
       "the backup file does not read back; it was deleted: backup is damaged: x"},
      {"cat >/dev/null; echo '{\"stage\":\"pack\",\"error\":\"disk full\"}'", "disk full"},
  };
  for (const Case& c : cases) {
    opts_.worker = {"/bin/sh", {"-c", c.script}};
    // The options are stored when a Manager is made, so a new script needs a new one. Its failure
    // fields start empty, so each case sees only its own message.
    m_.reset();
    Created r = M().Create(Context::Background());
    ASSERT_TRUE(r.err) << c.script;
    EXPECT_FALSE(r.backup);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(Names(cfg_.dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp_.Join("data/backup-tmp")));
    EXPECT_EQ(M().Status().last_failure(), c.want);
    EXPECT_EQ(M().Status().last_failure_at(), kT0);
  }
}

// Ends the context while the worker is held: Create must return the cancellation, clear the
// running time and leave no file.
TEST_F(ManagerTest, StatusDuringABackupAndCancellation) {
  Handshake h(tmp_);
  opts_.worker = h.Command("exec sleep 600");
  Context ctx = Context::WithCancel(Context::Background());
  Created c;
  std::thread t([&] { c = M().Create(ctx); });
  // Once the script has signalled, the other thread has made the Manager, and running_since_ was
  // set before the worker started.
  h.WaitStarted();
  EXPECT_EQ(M().Status().running_since(), kT0);
  ctx.Cancel();
  // Go is never called, so the script is still blocked on its FIFO, and the join returns only
  // because the worker is killed.
  t.join();
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(errors::Is(c.err, errors::Canceled())) << c.err.Message();
  EXPECT_EQ(M().Status().running_since(), 0);
  EXPECT_EQ(Names(cfg_.dir), std::vector<std::string>{});
}

// Uses three Managers in turn: with a free lock the list is written at once, with a running backup
// Purged gives up, and the next good backup fills the gap from the mark.
TEST_F(ManagerTest, PurgedWaitsBoundedForARunningBackup) {
  const std::string a = std::string(16, '\x0a'), b = std::string(16, '\x0b');
  ASSERT_OK(M().Purged(Context::Background(), a));
  EXPECT_EQ(ReadFile(cfg_.dir + "/" + kPurgeListFile),
            std::string(kPurgeListHeader) +
                "\n0a0a0a0a-0a0a-0a0a-0a0a-0a0a0a0a0a0a 2023-11-14T22:13:20Z\n");

  Handshake h(tmp_);
  opts_.worker = h.Command("exit 1");
  // With a zero bound LockFor tests the lock once and gives up, so the test does not sit through
  // the default 30 seconds.
  opts_.purge_wait = std::chrono::milliseconds(0);
  m_.reset();
  std::thread t([&] { (void)M().Create(Context::Background()); });
  h.WaitStarted();
  // The purge itself left its mark; the list cannot be written now.
  Mark(b, kT0 + 1000);
  // The worker is still waiting for Go, so Create is certain to hold the backup lock here.
  Error err = M().Purged(Context::Background(), b);
  ASSERT_TRUE(err);
  auto client = dberr::As(err);
  ASSERT_NE(client, nullptr) << err.Message();
  EXPECT_EQ(client->reason, "BACKUP_RUNNING");
  EXPECT_EQ(err.Message(),
            "the player was erased; a backup is running, so the purge list will be rewritten "
            "from the store's purge marks by the next backup");
  // Lets the script reach its exit 1. The thread has to be joined before m_ is reset, because it
  // is still inside that Manager.
  h.Go();
  t.join();
  // The next backup lists the player from its mark.
  opts_.worker = {KORVANE_WORKER_PROG, {}};
  m_.reset();
  ASSERT_OK(M().Create(Context::Background()).err);
  EXPECT_NE(ReadFile(cfg_.dir + "/" + kPurgeListFile).find("0b0b0b0b-0b0b"), std::string::npos);
}

// --- With object storage ---

class ManagerS3Test : public ManagerTest {
 protected:
  // GTEST_SKIP returns before the base SetUp has run, leaving db_ and peer_ null; TearDown runs
  // all the same and has to cope with that.
  void SetUp() override {
    if (!platform::s3::s3test::Installed()) {
      GTEST_SKIP() << "the s3rver peer is not installed (scripts/bootstrap installs it with npm)";
    }
    ManagerTest::SetUp();
    auto peer = platform::s3::s3test::Peer::Start(tmp_.Mkdir("s3"), "test");
    ASSERT_OK(peer);
    peer_ = std::move(*peer);
    ::setenv(kS3SecretEnv, platform::s3::s3test::Peer::kKey, 1);
    // Separate from the Manager's own client, so the bucket is looked at without going through the
    // code under test.
    auto client = platform::s3::Client::New(peer_->Options());
    ASSERT_OK(client);
    client_ = std::move(*client);
    // The uploaded purge list is sealed to the backup key, so these tests need one; their backups
    // are encrypted as a result.
    GenerateKeyFile();
    cfg_.s3.endpoint = peer_->endpoint();
    cfg_.s3.bucket = "test";
    // No secret file is set: the secret comes from the environment variable set above.
    cfg_.s3.access_key_id = platform::s3::s3test::Peer::kKey;
    cfg_.s3.insecure_http = true;
    // Two keys to a page, so a bucket with more objects makes the listing go on to further pages.
    opts_.s3_list_page_size = 2;
  }
  void TearDown() override {
    ::unsetenv(kS3SecretEnv);
    ManagerTest::TearDown();
  }
  void GenerateKeyFile();
  // Gives full keys, prefix included, in the order in which the store lists them.
  std::vector<std::string> Objects() {
    auto objects = client_->List(Context::Background(), "test", "", "");
    EXPECT_OK(objects);
    std::vector<std::string> out;
    if (objects) {
      for (const auto& o : *objects) out.push_back(o.key);
    }
    return out;
  }
  // Puts an object into the bucket behind the Manager's back. The content does not matter, since
  // listing and pruning go by name.
  void Plant(const std::string& key) {
    std::string p = tmp_.Join("plant");
    std::ofstream(p) << "planted";
    ASSERT_OK(client_->PutFile(Context::Background(), "test", key, p, "text/plain"));
  }
  std::unique_ptr<platform::s3::s3test::Peer> peer_;
  std::unique_ptr<platform::s3::Client> client_;
};

void ManagerS3Test::GenerateKeyFile() {
  cfg_.encryption_key_file = tmp_.Join("backup.key");
  ASSERT_OK(GenerateKey(cfg_.encryption_key_file));
}

// The directories share a disk just as in the plain fixture; the remote alone must silence the
// warning.
TEST_F(ManagerS3Test, BackupsOnTheDataDiskAreFineWhenAlsoUploaded) {
  M();
  EXPECT_EQ(log_->Count("backups.dir is on the same disk as data_dir: if that disk fails, the "
                        "backups are lost with the data. Use another disk, or also upload them "
                        "(backups.s3)"),
            0u);
}

// Plants a link at the temporary name without its random part. The upload must neither write
// through it nor delete it.
TEST_F(ManagerS3Test, ThePurgeListUploadFollowsNoPlantedLink) {
  // The Manager has to exist before the link is planted: New sweeps names with this prefix and
  // suffix and would delete it. New also creates the directory.
  M();
  const std::string victim = tmp_.Join("victim");
  std::ofstream(victim) << "keep";
  const std::string planted = cfg_.dir + "/purged-players.txt.age.partial";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_OK(M().Purged(Context::Background(), std::string(16, '\x01')));
  EXPECT_EQ(ReadFile(victim), "keep");
  auto objects = Objects();
  EXPECT_NE(std::find(objects.begin(), objects.end(), "korvane/purged-players.txt.age"),
            objects.end());
  // Its own file is gone once uploaded; the link is left as it was.
  std::vector<std::string> partials;
  for (const auto& e : fs::directory_iterator(cfg_.dir)) {
    if (e.path().extension() == ".partial") partials.push_back(e.path().string());
  }
  EXPECT_EQ(partials, std::vector<std::string>{planted});
  EXPECT_TRUE(fs::is_symlink(planted));
}

// Makes three backups with room for three locally and two in the bucket, so that the two places
// end up holding different sets.
TEST_F(ManagerS3Test, UploadsPrunesAndListsBothPlaces) {
  cfg_.keep = 3;
  cfg_.s3.keep = 2;
  // The object below "sub/" and the one without a backup name must survive. The third is a
  // well-formed old backup directly under the prefix, so it counts in the pruning.
  Plant("korvane/sub/korvane-20200101T000000Z.tar.zst.age");
  Plant("korvane/notes.txt");
  Plant("korvane/korvane-20200101T000000Z.tar.zst.age");
  ASSERT_OK(M().Purged(Context::Background(), std::string(16, '\x01')));
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    Created c = M().Create(Context::Background());
    ASSERT_OK(c.err);
    EXPECT_EQ(std::vector<std::string>(c.backup->locations().begin(), c.backup->locations().end()),
              (std::vector<std::string>{"local", "s3"}));
    EXPECT_TRUE(c.backup->encrypted());
    names.push_back(c.backup->name());
    // The next second gives the next backup a name of its own.
    now_ms_ += 1000;
  }
  std::vector<std::string> want = {"korvane/" + names[1], "korvane/" + names[2],
                                   "korvane/notes.txt", "korvane/purged-players.txt.age",
                                   "korvane/sub/korvane-20200101T000000Z.tar.zst.age"};
  EXPECT_EQ(Objects(), want);
  // After the first backup the bucket holds that one and the planted one, which fits keep 2. The
  // second pushes out the planted one and the third pushes out names[0], which makes two.
  EXPECT_EQ(log_->Count("deleted an old uploaded backup"), 2u);

  // The uploaded list decrypts to the local one.
  auto id = LoadKey(cfg_.encryption_key_file);
  ASSERT_OK(id);
  platform::testutil::TempDir got;
  RemoteSettings rs;
  rs.endpoint = cfg_.s3.endpoint;
  rs.bucket = "test";
  rs.prefix = "korvane/";
  rs.access_key_id = platform::s3::s3test::Peer::kKey;
  rs.insecure_http = true;
  auto fetched = Download(Context::Background(), kPurgeListObject, got.path(), rs);
  ASSERT_OK(fetched);
  ASSERT_OK(DecryptPurgeList(*fetched, got.Join(kPurgeListFile), *id));
  EXPECT_EQ(ReadFile(got.Join(kPurgeListFile)), ReadFile(cfg_.dir + "/" + kPurgeListFile));

  // Remove one local copy: it is listed from the store alone.
  fs::remove(cfg_.dir + "/" + names[1]);
  auto list = M().List(Context::Background());
  ASSERT_OK(list);
  // Now names[0] is only local, names[1] only in the bucket and names[2] in both, so two lists of
  // two merge into three entries.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name(), names[2]);
  EXPECT_EQ((*list)[0].locations_size(), 2);
  EXPECT_EQ((*list)[0].size_bytes(), fs::file_size(cfg_.dir + "/" + names[2]));
  EXPECT_EQ((*list)[1].name(), names[1]);
  EXPECT_EQ((*list)[1].locations(0), "s3");
  EXPECT_EQ((*list)[2].name(), names[0]);
  EXPECT_EQ((*list)[2].locations(0), "local");
}

// One client serves a backup's upload and the listings that arrive meanwhile.
TEST_F(ManagerS3Test, ListsWhileABackupUploads) {
  // Made before the lister starts: M() makes the manager on first use, and two threads must not.
  Manager& m = M();
  std::atomic<bool> done{false};
  std::thread lister([&] {
    // The flag ends the loop once the backup is done; the count bounds it in any case.
    for (int i = 0; i < 1000 && !done.load(); i++) {
      auto list = m.List(Context::Background());
      ASSERT_OK(list);
      // There is either no backup yet or the one being made: its partial name does not parse, and
      // the finished file and its object merge into one entry.
      ASSERT_LE(list->size(), 1u);
    }
  });
  Created c = m.Create(Context::Background());
  done = true;
  lister.join();
  ASSERT_OK(c.err);
  auto list = M().List(Context::Background());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].locations_size(), 2);
}

// With keep 1 a good second run would delete the first backup. Here the upload fails, Create
// returns before pruning, and both must stay.
TEST_F(ManagerS3Test, AFailedUploadKeepsTheBackupAndPrunesNothing) {
  cfg_.keep = 1;
  ASSERT_OK(M().Create(Context::Background()).err);
  now_ms_ += 1000;
  // Stops the server, so from here on uploads and listings fail.
  peer_.reset();
  Created c = M().Create(Context::Background());
  ASSERT_TRUE(c.err);
  ASSERT_TRUE(c.backup);
  EXPECT_EQ(c.err.Message().rfind("backup " + c.backup->name() +
                                      " was made locally, but the upload failed: upload " +
                                      c.backup->name() + ": ",
                                  0),
            0u)
      << c.err.Message();
  // Three attempts have two pauses between them: 10 s times 1 and 10 s times 2.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10),
                                                            std::chrono::seconds(20)}));
  EXPECT_EQ(log_->Count("backup upload failed; retrying"), 2u);
  // Both local backups stay.
  EXPECT_EQ(Names(cfg_.dir).size(), 2u);
  pb::BackupStatus s = M().Status();
  EXPECT_EQ(s.last_upload_failure_at(), kT0 + 1000);
  EXPECT_EQ(s.last_upload_failure(), c.err.Message());
  // A failed upload is not a failed backup: the other failure field stays unset, and the new file
  // counts as the last success.
  EXPECT_EQ(s.last_failure_at(), 0);
  EXPECT_EQ(s.last_success_name(), c.backup->name());
  // A remote that cannot list fails the whole listing.
  EXPECT_FALSE(M().List(Context::Background()));
  // A purge whose list cannot be uploaded is still reported as done, in a client error.
  Error purged = M().Purged(Context::Background(), std::string(16, '\x0c'));
  auto client = dberr::As(purged);
  ASSERT_NE(client, nullptr) << purged.Message();
  EXPECT_EQ(client->reason, "PURGE_LIST_NOT_UPLOADED");
  EXPECT_EQ(purged.Message().rfind("the player was erased and added to the local purge list, "
                                   "but uploading the list failed: ",
                                   0),
            0u)
      << purged.Message();
  // The local list is written before the upload is tried, so the player is on it despite the
  // error.
  EXPECT_NE(ReadFile(cfg_.dir + "/" + kPurgeListFile).find("0c0c0c0c-0c0c"), std::string::npos);
}

}  // namespace
}  // namespace korvane::backup
