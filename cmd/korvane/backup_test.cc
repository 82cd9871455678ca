/*
 * Runs the backup and restore commands in-process and checks exit codes, both output streams and
 * what is left on disk. Backup and Restore call RunBackup and RunRestore with string streams and
 * hand back a Ran; MakeBackup supplies a real archive packed from a small database. Exit code 2
 * stands for wrong usage, 1 for a command that was understood but failed. Tests that touch the
 * disk each work in their own temporary directory. Many messages are compared word for word, so
 * rewording one in the tool means changing it here too.
 */
#include "cmd/korvane/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/backup/archive.h"
#include "internal/backup/key.h"
#include "internal/backup/purge_list.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/s3/client.h"
#include "platform/s3/s3test/peer.h"
#include "platform/testutil/testutil.h"

namespace korvane::cmd {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

// args starts after the word "backup"; Restore likewise takes what follows "restore".
Ran Backup(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = RunBackup(args, out, err);
  return {code, out.str(), err.str()};
}

Ran Restore(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = RunRestore(args, out, err);
  return {code, out.str(), err.str()};
}

// Binary mode brings an archive's bytes back unchanged; a file that cannot be opened reads as an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(BackupTool, SizeText) {
  // The unit is picked from the exact byte count and only then is the number rounded: 2^30 - 1
  // bytes is still below 1 GB and prints as 1024.0 MB, while one byte more gives 1.0 GB. The last
  // case is 5 * 2^30 + 2^29 bytes, hence 5.5 GB.
  for (auto [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0.0 KB"},
           {1023 * 1024, "1023.0 KB"},
           {1 << 20, "1.0 MB"},
           {(uint64_t{1} << 30) - 1, "1024.0 MB"},
           {uint64_t{1} << 30, "1.0 GB"},
           {uint64_t{5} << 30 | uint64_t{1} << 29, "5.5 GB"}}) {
    EXPECT_EQ(SizeText(n), want) << n;
  }
}

TEST(BackupTool, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    bool restore;
    std::string usage;  // the beginning of standard error
  };
  // Each case must fail on its arguments alone, with nothing on standard output. For restore, both
  // token flags together are refused, and so is a call that names no backup.
  const std::vector<Case> cases = {
      {{}, false, "usage:\n  korvane backup keygen"},
      {{"frobnicate"}, false, "usage:\n  korvane backup keygen"},
      {{"keygen"}, false, "usage:\n  korvane backup keygen"},
      {{"verify"}, false, "usage:\n  korvane backup keygen"},
      {{"verify", "a", "b"}, false, "usage:\n  korvane backup keygen"},
      {{"download", "korvane-20240101T000000Z.tar.zst"}, false, "usage:\n  korvane backup keygen"},
      {{"download", "-config", "c.yaml", "a", "b"}, false, "usage:\n  korvane backup keygen"},
      {{"keygen", "-bogus"}, false, ""},
      {{"f.tar.zst"}, true, "usage:\n  korvane restore -config"},
      {{"-keep-tokens", "-reset-tokens", "f.tar.zst"}, true, "usage:\n  korvane restore -config"},
      {{"-keep-tokens"}, true, "usage:\n  korvane restore -config"},
  };
  for (const Case& c : cases) {
    Ran r = c.restore ? Restore(c.args) : Backup(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    // rfind with position 0 can match only at index 0, so this is a prefix test; later tests use
    // the same form.
    EXPECT_EQ(r.err.rfind(c.usage, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(BackupTool, KeygenNeverOverwrites) {
  platform::testutil::TempDir tmp;
  const std::string key = tmp.Join("k");
  Ran r = Backup({"keygen", "-out", key});
  ASSERT_EQ(r.code, 0) << r.err;
  // Loading the file back shows that it holds a readable key, and gives the public key the printed
  // text must name.
  auto id = backup::LoadKey(key);
  ASSERT_OK(id);
  EXPECT_EQ(r.out.rfind("Wrote the backup key to " + key + " (public key " +
                            id->recipient().String() + ").\n\nIMPORTANT:",
                        0),
            0u)
      << r.out;
  // Kept for the comparison after the second run: an exit code of 1 alone would not show that the
  // key was left as it was.
  const std::string before = ReadFile(key);
  r = Backup({"keygen", "-out", key});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: " + key +
                       " exists already; a key is never overwritten, because backups made with "
                       "it need it\n");
  EXPECT_EQ(ReadFile(key), before);
}

// A backup of a small store, encrypted to the key at key_path when one is given.
std::string MakeBackup(const platform::testutil::TempDir& tmp, const std::string& key_path) {
  auto db = storage::DB::Open(tmp.Join("src/db"), {});
  EXPECT_OK(db);
  storage::Batch b = (*db)->NewBatch();
  korvane::storage::v1::StoredRecord rec;
  rec.set_version(1);
  // Four records, r0 to r3. The count in the manifest below is set by hand and has to match,
  // because tests look for "4 records" in the output.
  for (int i = 0; i < 4; i++)
    b.Set(keys::Record(1, 1, "r" + std::to_string(i)), *storage::Encode(rec));
  EXPECT_OK(b.Commit());
  EXPECT_OK((*db)->Checkpoint(tmp.Join("src/cp")));
  EXPECT_OK((*db)->Close());
  std::optional<platform::age::X25519Identity> id;
  // A key_path that is given must name a key file that GenerateKey has already written.
  if (!key_path.empty()) id = *backup::LoadKey(key_path);
  backup::Manifest m;
  m.format = 1;
  // 1'700'000'000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the time the verify and
  // restore tests expect in the messages. The file name is built from the same value.
  m.created_at = 1'700'000'000;
  m.server_version = "0.1.0";
  m.instance_id = "x";
  m.records = 4;
  fs::create_directories(tmp.Join("backups"));
  std::string path = tmp.Join("backups/" + backup::Name(m.created_at, id.has_value()));
  // A null identity packs the archive unencrypted. The pointer refers to the local id, which
  // outlives the call.
  EXPECT_OK(backup::Pack(tmp.Join("src/cp"), path, m, id ? &*id : nullptr, {}));
  return path;
}

TEST(BackupTool, VerifyTellsGoodFromDamaged) {
  platform::testutil::TempDir tmp;
  const std::string key = tmp.Join("k");
  ASSERT_OK(backup::GenerateKey(key));
  const std::string path = MakeBackup(tmp, key);
  // What a verification killed two hours ago left; the next one removes it.
  const std::string leftover = tmp.Join("backups/.korvane-verify-Qx7Lm2");
  fs::create_directories(leftover + "/data/db.restoring");
  // The age is set last, because making the subdirectories renews the modification time of
  // leftover.
  const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                        std::chrono::hours(2));
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
  Ran r = Backup({"verify", "-key", key, path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(fs::path(path).filename().string() +
                            " is good: made 2023-11-14 22:13:20 UTC by Korvane 0.1.0, 4 records, ",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(" database entries.\n")) << r.out;
  // Nothing is left next to the backup.
  EXPECT_FALSE(fs::exists(leftover));
  // One entry, the backup itself: this run left nothing of its own there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Join("backups")), fs::directory_iterator()),
            1);

  r = Backup({"verify", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: " + path +
                       " is NOT usable: this backup is encrypted: give the key file "
                       "(backups.encryption_key_file or -key)\n");
  // One byte changed in the middle.
  std::string bytes = ReadFile(path);
  // XOR with 1 flips the lowest bit, so the byte differs from before whatever its value was.
  bytes[bytes.size() / 2] ^= 1;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before verify reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  r = Backup({"verify", "-key", key, path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("korvane: " + path + " is NOT usable: ", 0), 0u) << r.err;
}

TEST(BackupTool, RestoreIntoTheConfiguredDirectory) {
  platform::testutil::TempDir tmp;
  const std::string path = MakeBackup(tmp, "");
  const std::string cfg = tmp.Join("korvane.yaml");
  // A relative data_dir counts from the configuration file's directory, so this means "restored"
  // under tmp, as the messages below confirm.
  std::ofstream(cfg) << "data_dir: restored\n";

  Ran r = Restore({"-config", cfg, "-reset-tokens", path});
  ASSERT_EQ(r.code, 0) << r.err;
  // A missing list is a notice, not a failure: the exit code is still 0.
  EXPECT_EQ(r.err,
            "No purge list next to the backup: players erased after it was made are not erased "
            "again.\n");
  EXPECT_NE(r.out.find("Restoring " + fs::path(path).filename().string() + " into " +
                       tmp.Join("restored") + "...\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Restored the backup made 2023-11-14 22:13:20 UTC: 4 records. Players "
                       "released: 0. Erased players erased again: 0.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("All tokens were removed. New admin token (shown only now):\n\n  "),
            std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("Start the server now. It has a new instance id, so Minecraft "
                      "servers reload their players.\n"));
  EXPECT_TRUE(fs::is_directory(tmp.Join("restored/db")));

  // Not empty any more: refused, nothing changed.
  r = Restore({"-config", cfg, "-keep-tokens", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("korvane: restore failed, nothing was changed: " + tmp.Join("restored") +
                       " is not empty"),
            std::string::npos)
      << r.err;

  // -data-dir wins over the configuration.
  r = Restore({"-config", cfg, "-keep-tokens", "-data-dir", tmp.Join("other"), path});
  // This run can succeed because -data-dir points elsewhere; the configured directory is still
  // full from the first restore.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Tokens in the backup (revoke any that were revoked after the backup "
                       "was made):\n"),
            std::string::npos);
}

// Without a plain list beside the backup, the encrypted one is decrypted with the key and used.
TEST(BackupTool, RestoreUsesTheEncryptedPurgeListBesideTheBackup) {
  platform::testutil::TempDir tmp;
  const std::string key = tmp.Join("k");
  ASSERT_OK(backup::GenerateKey(key));
  const std::string path = MakeBackup(tmp, key);
  const std::string plain = tmp.Join("list.txt");
  // The list is the header line, then a line with an id and a time. The stream closes with this
  // statement, before EncryptPurgeList reads the file.
  std::ofstream(plain) << backup::kPurgeListHeader
                       << "\n01234567-89ab-cdef-0123-456789abcdef 2024-01-01T00:00:00Z\n";
  auto id = backup::LoadKey(key);
  ASSERT_OK(id);
  ASSERT_OK(
      backup::EncryptPurgeList(plain, tmp.Join("backups/purged-players.txt.age"), id->recipient()));
  const std::string cfg = tmp.Join("korvane.yaml");
  std::ofstream(cfg) << "data_dir: restored\nbackups:\n  encryption_key_file: k\n";

  Ran r = Restore({"-config", cfg, "-keep-tokens", path});
  ASSERT_EQ(r.code, 0) << r.err;
  // Empty standard error shows that the list was found: with no list, the restore prints a notice
  // there, as the test above expects.
  EXPECT_EQ(r.err, "");
  // The listed id matches none of the records r0 to r3, so the count stays 0 although there is a
  // list.
  EXPECT_NE(r.out.find("Erased players erased again: 0.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(tmp.Join("backups/purged-players.txt")));

  // Without the key the encrypted list cannot be read: the restore does not go on without it.
  std::ofstream(cfg, std::ios::trunc) << "data_dir: other\n";
  // The backup is encrypted too, yet the expected message names the purge list, so the list has to
  // be dealt with first.
  r = Restore({"-config", cfg, "-keep-tokens", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: the purge list " + tmp.Join("backups/purged-players.txt.age") +
                       " is encrypted: give the key file (backups.encryption_key_file or -key), "
                       "or name the list to apply with -purge-list\n");
  EXPECT_FALSE(fs::exists(tmp.Join("other")));
}

// A sealed list beside the backup may name players the plain one lacks: one that cannot be
// opened stops the restore before it touches the data directory.
TEST(BackupTool, RestoreRefusesASealedPurgeListItCannotOpen) {
  platform::testutil::TempDir tmp;
  const std::string path = MakeBackup(tmp, "");
  const std::string key = tmp.Join("k");
  ASSERT_OK(backup::GenerateKey(key));
  // A readable plain list is there on purpose: the restore could go on with it alone, and must
  // not.
  std::ofstream(tmp.Join("backups/purged-players.txt")) << backup::kPurgeListHeader << "\n";
  std::ofstream(tmp.Join("backups/purged-players.txt.age")) << "not an encrypted file";
  const std::string cfg = tmp.Join("korvane.yaml");
  std::ofstream(cfg) << "data_dir: restored\n";
  // Two rounds: without a key the list is reported as encrypted; with one it is tried and reported
  // as impossible to open. The backup itself is unencrypted, so the key matters only for the list.
  for (const std::vector<std::string>& key_flag :
       {std::vector<std::string>{}, std::vector<std::string>{"-key", key}}) {
    std::vector<std::string> args = {"-config", cfg, "-keep-tokens"};
    args.insert(args.end(), key_flag.begin(), key_flag.end());
    args.push_back(path);
    Ran r = Restore(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("korvane: the purge list " + tmp.Join("backups/purged-players.txt.age") +
                              (key_flag.empty() ? " is encrypted" : " cannot be opened"),
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(fs::exists(tmp.Join("restored")));
  }
  // Named on the command line, a list is applied as it is.
  Ran r = Restore({"-config", cfg, "-keep-tokens", "-purge-list",
                   tmp.Join("backups/purged-players.txt"), path});
  // Succeeds with the unreadable sealed list still in place, since -purge-list takes the place of
  // the lists beside the backup.
  EXPECT_EQ(r.code, 0) << r.err;
}

// A list that an earlier download could not open stays sealed; a later download merges it and
// the newer list, so that a player erased in between stays on the list.
TEST(BackupTool, DownloadedPurgeListsOnlyGrow) {
  if (!platform::s3::s3test::Installed()) GTEST_SKIP() << "s3rver is not installed";
  platform::testutil::TempDir tmp;
  auto peer = platform::s3::s3test::Peer::Start(tmp.Mkdir("s3"), "test");
  ASSERT_OK(peer);
  auto client = platform::s3::Client::New((*peer)->Options());
  ASSERT_OK(client);
  // The key lives at k0 while the configuration below names k, so the first download finds no key.
  // Copying k0 to k later makes it available.
  const std::string key = tmp.Join("k0");
  ASSERT_OK(backup::GenerateKey(key));
  auto id = backup::LoadKey(key);
  ASSERT_OK(id);
  auto ctx = platform::sync::Context::Background();
  const std::string a = "01234567-89ab-cdef-0123-456789abcdef",
                    b = "11111111-2222-3333-4444-555555555555";
  // Puts a sealed list and one backup object in the bucket. The list has a fixed object name, so a
  // second upload replaces the first list, while each backup keeps its own name. The backup's
  // content is filler, so download has to pass it on without unpacking it.
  auto upload = [&](const std::string& name, const std::string& list_text) {
    const std::string plain = tmp.Join("up.txt"), sealed = tmp.Join("up.age");
    std::ofstream(plain, std::ios::trunc) << list_text;
    std::remove(sealed.c_str());
    ASSERT_OK(backup::EncryptPurgeList(plain, sealed, id->recipient()));
    ASSERT_OK((*client)->PutFile(ctx, "test", "korvane/purged-players.txt.age", sealed, "x"));
    std::ofstream(plain, std::ios::trunc) << "backup bytes";
    ASSERT_OK((*client)->PutFile(ctx, "test", "korvane/" + name, plain, "x"));
  };
  const std::string header = std::string(backup::kPurgeListHeader) + "\n";
  const std::string first = backup::Name(1'700'000'000, true),
                    second = backup::Name(1'700'000'100, true);
  upload(first, header + a + " 2024-01-01T00:00:00Z\n");
  const std::string cfg = tmp.Join("korvane.yaml");
  std::ofstream(cfg) << "data_dir: data\nbackups:\n  dir: backups\n  encryption_key_file: k\n"
                        "  s3:\n    endpoint: "
                     << (*peer)->endpoint()
                     << "\n    bucket: test\n    access_key_id: S3RVER\n    insecure_http: true\n";
  ::setenv("KORVANE_S3_SECRET_ACCESS_KEY", "S3RVER", 1);
  const std::string out = tmp.Mkdir("d");

  // The key is not there yet: the list stays sealed.
  Ran r = Backup({"download", "-config", cfg, "-out", out, first});
  // The list's failure is only a warning, because the backup itself arrived.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("korvane: warning: the purge list was not downloaded: "), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(out + "/purged-players.txt.age"));

  // This list holds only b and replaces the one with a in the bucket. From here on, the sealed
  // file kept in out is the only place where download can still find a.
  upload(second, header + b + " 2024-02-01T00:00:00Z\n");
  fs::copy_file(key, tmp.Join("k"));
  // What a download killed two hours ago left: the next one clears it away.
  const std::string killed_partial = out + "/" + first + ".Ab12Cd.partial";
  const std::string killed_dir = out + "/.korvane-purge-list-Ef34Gh";
  std::ofstream(killed_partial) << "part";
  fs::create_directory(killed_dir);
  std::ofstream(killed_dir + "/purged-players.txt.age.Ij56Kl.partial") << "part";
  // last_write_time takes a time of the file clock, hence not system_clock. The directory's time
  // is set after the file inside it was written, because adding an entry renews it.
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(killed_partial, two_hours_ago);
  fs::last_write_time(killed_dir, two_hours_ago);
  r = Backup({"download", "-config", cfg, "-out", out, second});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto list = backup::ReadPurgeList(out + "/purged-players.txt");
  ASSERT_OK(list);
  // One id comes from the sealed file kept earlier and one from the bucket; losing either source
  // would give 1.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->contains(a));
  EXPECT_TRUE(list->contains(b));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before the comparison. The full
  // listing also shows that the sealed list is gone once merged, along with both leftovers.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{first, second, "purged-players.txt"}));
  ::unsetenv("KORVANE_S3_SECRET_ACCESS_KEY");
}

TEST(BackupTool, DownloadNeedsObjectStorage) {
  platform::testutil::TempDir tmp;
  const std::string cfg = tmp.Join("korvane.yaml");
  std::ofstream(cfg) << "data_dir: d\n";
  // The arguments are well formed, so this ends with 1 and not with the usage code 2.
  Ran r = Backup({"download", "-config", cfg, "korvane-20240101T000000Z.tar.zst.age"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: backups.s3 is not configured\n");
}

}  // namespace
}  // namespace korvane::cmd
