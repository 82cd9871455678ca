/*
 * Tests the object-store copy of the backups: where the secret key comes from, the path of a file
 * up to the store and back, and the sweep of abandoned downloads. The RemoteTest fixture clears
 * the secret's environment variable around each test and supplies a temporary directory and
 * settings. Two tests talk to a local S3 server and are skipped where it is not installed; another
 * gets a canned HTTP answer, and the rest need no server. The sweep is tested on files,
 * directories and links whose change times are set by hand.
 */
#include "internal/backup/remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/backup/archive.h"
#include "platform/s3/s3test/peer.h"
#include "platform/testutil/testutil.h"

namespace korvane::backup {
namespace {

using platform::s3::s3test::CannedServer;
using platform::s3::s3test::Peer;
using platform::sync::Context;

// The temporary stream lives until the end of the statement, long enough to be copied. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

class RemoteTest : public ::testing::Test {
 protected:
  // Cleared before and after, so neither the caller's environment nor an earlier test can supply a
  // secret.
  void SetUp() override { ::unsetenv(kS3SecretEnv); }
  void TearDown() override { ::unsetenv(kS3SecretEnv); }
  // Writes a local file and returns its path, for use as upload content or as a key file.
  std::string Put(const std::string& name, const std::string& data) {
    std::string p = dir_.Join(name);
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  RemoteSettings Settings(const std::string& endpoint) {
    RemoteSettings s;
    s.endpoint = endpoint;
    s.bucket = "test";
    s.prefix = "korvane/";
    s.access_key_id = Peer::kKey;
    s.insecure_http = true;
    // Two entries a page, so that a longer listing has to be put together from several pages.
    s.list_page_size = 2;
    return s;
  }
  platform::testutil::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(RemoteTest, TheSecretComesFromItsFileBeforeTheEnvironment) {
  // Nothing is started at this address: New is expected to succeed from the settings alone.
  RemoteSettings s = Settings("127.0.0.1:1");
  auto none = Remote::New(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "backups.s3: no secret key; put it in a file named by secret_access_key_file, or in "
            "KORVANE_S3_SECRET_ACCESS_KEY");
  ::setenv(kS3SecretEnv, "from-env", 1);
  EXPECT_OK(Remote::New(s));
  // The variable is still set here, so the failure shows that a blank file does not fall back to
  // it.
  s.secret_access_key_file = Put("blank", " \n\t\n");
  auto blank = Remote::New(s);
  ASSERT_FALSE(blank) << "a configured file wins, even an empty one";
  EXPECT_NE(blank.error().Message().find("no secret key"), std::string::npos);
  s.secret_access_key_file = dir_.Join("absent");
  auto absent = Remote::New(s);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message().rfind("backups.s3.secret_access_key_file: ", 0), 0u);
  // Error text may reach logs, so it must not carry the secret, neither this one nor the one read
  // from a file below.
  EXPECT_EQ(absent.error().Message().find("from-env"), std::string::npos);
  s.secret_access_key_file = Put("key", "  the-secret\n");
  // The key is valid now, so New gets as far as making the client and fails there, with the secret
  // already in hand.
  s.endpoint = "bad/endpoint";
  auto bad = Remote::New(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("backups.s3: s3: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("the-secret"), std::string::npos);
}

TEST_F(RemoteTest, UploadListRemoveAndDownload) {
  if (!platform::s3::s3test::Installed()) {
    GTEST_SKIP() << "the s3rver peer is not installed (scripts/bootstrap installs it with npm)";
  }
  auto peer = Peer::Start(dir_.Mkdir("s3"), "test");
  ASSERT_OK(peer);
  ::setenv(kS3SecretEnv, Peer::kKey, 1);
  RemoteSettings s = Settings((*peer)->endpoint());
  auto r = Remote::New(s);
  ASSERT_OK(r);
  std::string older = Name(1700000000, true), newer = Name(1800000000, true);
  ASSERT_OK((*r)->Upload(ctx_, older, Put("a", "older backup")));
  ASSERT_OK((*r)->Upload(ctx_, newer, Put("b", "newer backup!")));
  ASSERT_OK((*r)->Upload(ctx_, "notes.txt", Put("c", "not a backup")));
  // A valid backup name one level further down, which the listing must not report.
  ASSERT_OK((*r)->Upload(ctx_, "sub/" + older, Put("d", "deeper")));
  ASSERT_OK((*r)->Upload(ctx_, kPurgeListObject, Put("e", "age list")));
  auto list = (*r)->List(ctx_);
  ASSERT_OK(list);
  // Only the two backups appear, with sizes equal to the lengths of "older backup" (12) and "newer
  // backup!" (13).
  EXPECT_EQ(*list, (std::map<std::string, int64_t>{{older, 12}, {newer, 13}}));

  // Download: names are checked, nothing is overwritten, the whole object arrives.
  std::string out = dir_.Mkdir("out");
  auto wrong = Download(ctx_, "purged-players.txt", out, s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "\"purged-players.txt\" is not the name of a Korvane backup");
  auto got = Download(ctx_, newer, out, s);
  ASSERT_OK(got);
  EXPECT_EQ(ReadFile(*got), "newer backup!");
  auto again = Download(ctx_, newer, out, s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), *got + " exists already");
  ASSERT_OK(Download(ctx_, kPurgeListObject, out, s));

  // The object is gone but its name is still valid, so the failure comes from the transfer. It
  // must leave no file under the final name.
  ASSERT_OK((*r)->Remove(ctx_, older));
  auto missing = Download(ctx_, older, out, s);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(out + "/" + older));
  EXPECT_FALSE(std::filesystem::exists(out + "/" + older + ".partial"));
  auto after = (*r)->List(ctx_);
  ASSERT_OK(after);
  EXPECT_EQ(after->size(), 1u);
}

// Each download writes a file of its own, made exclusively: a link planted at a guessable name
// is never written through, and two downloads of one backup never share their bytes.
TEST_F(RemoteTest, DownloadsWriteOnlyFilesOfTheirOwn) {
  if (!platform::s3::s3test::Installed()) {
    GTEST_SKIP() << "the s3rver peer is not installed (scripts/bootstrap installs it with npm)";
  }
  auto peer = Peer::Start(dir_.Mkdir("s3"), "test");
  ASSERT_OK(peer);
  ::setenv(kS3SecretEnv, Peer::kKey, 1);
  RemoteSettings s = Settings((*peer)->endpoint());
  auto r = Remote::New(s);
  ASSERT_OK(r);
  // 9 MiB whose bytes depend on their position, so that mixed or shifted data shows up in the
  // comparison.
  std::string data(9 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string name = Name(1700000000, true);
  ASSERT_OK((*r)->Upload(ctx_, name, Put("big", data)));

  const std::string outside = Put("outside", "not to be touched");
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const std::string out = dir_.Mkdir("out" + std::to_string(round));
    // The partial name without its six unique characters. A download that wrote to this fixed name
    // would go through the link into the outside file.
    const std::string planted = out + "/" + name + ".partial";
    ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
    Result<std::string> got[2];
    {
      // Each thread fills its own element, and both are joined at the end of the block, before the
      // results are read.
      std::jthread a([&] { got[0] = Download(ctx_, name, out, s); });
      std::jthread b([&] { got[1] = Download(ctx_, name, out, s); });
    }
    int made = 0;
    for (const auto& g : got) {
      if (g) {
        made++;
        // A plain truth check keeps 9 MiB of data out of the failure message.
        EXPECT_TRUE(ReadFile(*g) == data) << "a download reported made holds other bytes";
      } else {
        // The loser gets the same message whether the early lstat or the final rename stopped it.
        EXPECT_EQ(g.error().Message(), out + "/" + name + " exists already");
      }
    }
    EXPECT_GE(made, 1);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      left.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, hence the sort. Besides the backup only the planted link may
    // remain, so the losing download has removed its own partial file.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{name, name + ".partial"}));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
  }
  EXPECT_EQ(ReadFile(outside), "not to be touched");
}

// Each case differs from a removable leftover in one respect: age, name or kind of entry. A locked
// file is added separately, because its name and age alone would have it removed.
TEST(StaleDownloads, OnlyOldIdleLeftoversOfDownloadsGo) {
  platform::testutil::TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  enum Kind { kFile, kDir, kLink };
  struct Case {
    std::string name;
    Kind kind;
    // How long before now the entry was last changed. The default limit is one hour, so 59 minutes
    // is kept and two hours is not.
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {"korvane-20231114T221320Z.tar.zst.age.a1B2c3.partial", kFile, std::chrono::hours(2), true},
      {"korvane-20231114T221320Z.tar.zst.Zz9Yy8.partial", kFile, std::chrono::hours(2), true},
      {"purged-players.txt.age.q1w2e3.partial", kFile, std::chrono::hours(2), true},
      {".korvane-purge-list-r4t5y6", kDir, std::chrono::hours(2), true},
      // Fresh: possibly a download still running.
      {"korvane-20231114T221320Z.tar.zst.age.u7i8o9.partial", kFile, std::chrono::minutes(59),
       false},
      {".korvane-purge-list-p0a1s2", kDir, std::chrono::minutes(59), false},
      // Not what a download writes: a finished backup, the server's own partial, other names.
      {"korvane-20231114T221320Z.tar.zst.age", kFile, std::chrono::hours(2), false},
      {"korvane-20231114T221320Z.tar.zst.age.partial", kFile, std::chrono::hours(2), false},
      {"notes.txt.a1b2c3.partial", kFile, std::chrono::hours(2), false},
      {"korvane-20231114T221320Z.tar.zst.age.a1b2.partial", kFile, std::chrono::hours(2), false},
      {"korvane-20231114T221320Z.tar.zst.age.a1-b2c.partial", kFile, std::chrono::hours(2), false},
      {".korvane-purge-list-toolong1", kDir, std::chrono::hours(2), false},
      {".korvane-verify-d4e5f6", kDir, std::chrono::hours(2), false},
      // The right names, but not the right kind of entry.
      {".korvane-purge-list-f7g8h9", kFile, std::chrono::hours(2), false},
      {"purged-players.txt.age.j1k2l3.partial", kDir, std::chrono::hours(2), false},
      {"purged-players.txt.age.m4n5b6.partial", kLink, std::chrono::hours(2), false},
  };
  const std::string target = tmp.Join("target");
  std::ofstream(target) << "keep";
  for (const Case& c : cases) {
    const std::string p = tmp.Join(c.name);
    if (c.kind == kDir) {
      // Filled, so that removing a fetch directory has to take its contents along.
      std::filesystem::create_directories(p + "/inner");
      std::ofstream(p + "/inner/purged-players.txt.age.x1y2z3.partial") << "x";
    } else if (c.kind == kLink) {
      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    } else {
      std::ofstream(p) << "x";
    }
    // Set after the content is written, because creating entries renews a directory's change time.
    // AT_SYMLINK_NOFOLLOW dates the link itself, not its target.
    const time_t t = std::chrono::system_clock::to_time_t(now - c.age);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  // A download still running holds its file locked, however long ago it was last written.
  const std::string running = tmp.Join("purged-players.txt.age.v5c4x3.partial");
  std::ofstream(running) << "x";
  const time_t old = std::chrono::system_clock::to_time_t(now - std::chrono::hours(3));
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, running.c_str(), times, 0), 0);
  int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock conflicts with one tried through
  // another open, even within the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Four: three partial files and one fetch directory. The locked file is not in the table, so
  // removing it would make the count wrong.
  const int want = static_cast<int>(
      std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.removed; }));
  EXPECT_EQ(RemoveStaleDownloads(tmp.path(), now), want);
  ::close(fd);
  for (const Case& c : cases) {
    // symlink_status looks at the link itself, so a link that was removed is not confused with one
    // whose target is missing.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(tmp.Join(c.name))),
              c.removed)
        << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(running));
  // The old link pointed here; the sweep must not have reached through it.
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(RemoteTest, AnUploadWhoseStoredSizeDiffersFails) {
  // The store acknowledges the upload, then reports another size.
  CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxxxxx");
  ::setenv(kS3SecretEnv, "k", 1);
  auto r = Remote::New(Settings("127.0.0.1:" + std::to_string(s.port())));
  ASSERT_OK(r);
  Error e = (*r)->Upload(ctx_, Name(1700000000, true), Put("f", "abc"));
  EXPECT_EQ(e.Message(), "upload of " + Name(1700000000, true) + ": stored 5 bytes, want 3");
}

}  // namespace
}  // namespace korvane::backup
