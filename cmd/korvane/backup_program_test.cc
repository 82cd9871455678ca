// Backups as an operator makes and uses them: the real program serving, `korvane backup` and
// `korvane restore` run beside it, and the standard age, zstd and tar tools reading the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "cmd/korvane/conn.h"
#include "cmd/korvane/program_process.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/lease.grpc.pb.h"
#include "korvane/v1/server.grpc.pb.h"
#include "platform/s3/s3test/peer.h"
#include "platform/testutil/testutil.h"

namespace korvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace progtest;

// A shell command line's exit code and its standard output and error.
std::pair<int, std::string> Shell(const std::string& dir, const std::string& line) {
  // The parentheses put the whole line in a subshell, so 2>&1 gathers the standard error of all
  // its pipeline stages. For a pipeline the shell reports the exit code of the last stage.
  std::string cmd = "cd '" + dir + "' && (" + line + ") 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, "cannot run " + cmd};
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose, which waits for the shell to exit; a command
  // blocked on a full pipe would otherwise never finish.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns a wait status, not an exit code. A shell that ended by a signal has no exit
  // code and is reported as -1.
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The admin token of a data directory, without the last character of the file, its line end. The
// check is needed because pop_back on an empty string is undefined.
std::string Token(const fs::path& data) {
  std::string t = Read(data / "initial-admin-token");
  if (!t.empty()) t.pop_back();
  return t;
}

// The text between the first "\n\n  " after marker and the next line feed.
std::string IndentedAfter(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  at = out.find("\n\n  ", at);
  if (at == std::string::npos) return "";
  // Steps over the two line feeds and the two spaces that were just matched.
  at += 4;
  // When no line feed follows, the length wraps to a huge number and substr cuts it to what is
  // left, so the text runs to the end of out.
  return out.substr(at, out.find('\n', at) - at);
}

// A running server and clients of it with one token.
struct Running {
  // Blocks until the server logs that it is ready. The configuration asks for port 0, so the real
  // address is known only from that log line. EXPECT is used because ASSERT needs a function that
  // can return, which a constructor is not.
  Running(const fs::path& dir, std::vector<std::string> env = {})
      : p(dir, {"-config", "korvane.yaml"}, std::move(env)) {
    std::string ready = p.WaitFor("korvane is ready");
    EXPECT_NE(ready, "") << p.Output();
    listen = Attr(ready, "listen");
    instance_id = Attr(ready, "instance_id");
  }
  // A new context for one call, since gRPC forbids using a ClientContext twice. The callers'
  // `.get()` on the temporary is enough for a unary call, because the temporary lives until the
  // end of the full expression; a stream has to keep the context in a variable.
  std::unique_ptr<grpc::ClientContext> Call(const std::string& token) const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    // gRPC metadata keys must be lower case.
    ctx->AddMetadata("authorization", "Bearer " + token);
    // The deadline is absolute and covers the whole call, so a server that hangs fails the test
    // after 30 seconds instead of blocking it.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(listen, grpc::InsecureChannelCredentials());
  }
  // A tool run against this server with token.
  std::pair<int, std::string> Tool(const fs::path& dir, std::vector<std::string> args,
                                   const std::string& token) const {
    args.insert(args.end(), {"-addr", listen});
    // The token travels in the environment; SetUp has removed any token variables inherited from
    // the shell that runs the tests.
    return RunToEnd(dir, std::move(args), {"KORVANE_TOKEN=" + token});
  }

  Process p;
  std::string listen, instance_id;
};

// The length is given because a string built from a bare literal ends at the first zero byte. With
// the id below, whose fifth byte is zero, that would leave 4 bytes instead of 16.
const std::string kPlayer("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
// A player erased after the backup was made.
const std::string kErased("\xaa\xbb\xcc\xdd\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xee\xff", 16);
// The same 16 bytes as kErased in hexadecimal, grouped 8-4-4-4-12, as the purge list writes them.
// The two constants must change together.
const char* kErasedText = "aabbccdd-0011-2233-4455-66778899eeff";

// Names the erased player's record for both sides of the test: Play writes it, and the restored
// server is asked for it. It sets no id, as the player is the key here.
v1::RecordRef ErasedRef() {
  v1::RecordRef ref;
  ref.set_namespace_("game");
  ref.set_collection("profile");
  ref.set_player(kErased);
  return ref;
}

// A game's data: three global records and a player's lease; the lease's epoch.
uint64_t Play(const Running& s, const std::string& token) {
  // The number of Apply calls below matters: three global records and one player record make four
  // changes, and the restore test counts on the next change being number 5.
  auto data = v1::DataService::NewStub(s.Channel());
  v1::EnsureCollectionRequest ensure;
  ensure.set_namespace_("game");
  ensure.set_collection("stats");
  ensure.set_kind(v1::COLLECTION_KIND_GLOBAL);
  v1::EnsureCollectionResponse ensured;
  grpc::Status st = data->EnsureCollection(s.Call(token).get(), ensure, &ensured);
  EXPECT_TRUE(st.ok()) << st.error_message();
  for (const char* id : {"a", "b", "c"}) {
    v1::ApplyRequest req;
    req.mutable_ref()->set_namespace_("game");
    req.mutable_ref()->set_collection("stats");
    req.mutable_ref()->set_id(id);
    v1::Operation* op = req.add_operations();
    op->set_field("coins");
    op->mutable_set()->set_int_value(7);
    v1::ApplyResponse applied;
    st = data->Apply(s.Call(token).get(), req, &applied);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // The request is reused, so the namespace stays "game" from above.
  ensure.set_collection("profile");
  ensure.set_kind(v1::COLLECTION_KIND_PLAYER);
  st = data->EnsureCollection(s.Call(token).get(), ensure, &ensured);
  EXPECT_TRUE(st.ok()) << st.error_message();
  v1::ApplyRequest req;
  *req.mutable_ref() = ErasedRef();
  req.add_operations()->set_field("name");
  // Index 0 is the operation that the line before has just added.
  req.mutable_operations(0)->mutable_set()->set_string_value("Steve");
  v1::ApplyResponse applied;
  st = data->Apply(s.Call(token).get(), req, &applied);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // The lease is left held, so a backup made after Play contains it and a restore has one player
  // to release.
  auto leases = v1::LeaseService::NewStub(s.Channel());
  v1::AcquireLeaseRequest acquire;
  acquire.set_player(kPlayer);
  acquire.set_holder_id("lobby-1");
  acquire.set_holder_name("lobby-1");
  v1::AcquireLeaseResponse got;
  st = leases->Acquire(s.Call(token).get(), acquire, &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // If Acquire failed, this is the 0 of an empty response, and the failure is already recorded.
  return got.epoch();
}

// Gives a test its own temporary directory, which holds the configuration, key, data and backups.
// Programs are started in it, so the relative paths in the configuration and on command lines
// resolve there.
class BackupProgramTest : public ::testing::Test {
 protected:
  // Programs started by the tests inherit this environment, and a token set in the developer's
  // shell would otherwise reach them.
  void SetUp() override {
    ::unsetenv("KORVANE_TOKEN");
    ::unsetenv("KORVANE_TOKEN_FILE");
  }
  // Port 0 lets the system pick a free port. The extra text is appended inside the `backups:`
  // mapping, so its lines need at least two spaces of indentation, as in "  keep: 3\n".
  void Config(const std::string& extra) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a program reads it.
    std::ofstream(dir_ / "korvane.yaml") << "listen: 127.0.0.1:0\n"
                                            "http:\n  listen: \"\"\n"
                                            "wire_listen: \"off\"\n"
                                            "backups:\n"
                                            "  dir: backups\n"
                                            "  encryption_key_file: backup.key\n"
                                         << extra;
  }

  // Must stay above dir_, whose initializer reads its path; members are initialized in the order
  // of their declaration.
  platform::testutil::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

// The order is the point: play, back up, change and purge, stop the server, read the file with
// outside tools, restore, then start a second server and compare. What happened before the backup
// must be back, apart from the purged player and the old tokens; what happened after it must be
// gone.
TEST_F(BackupProgramTest, MadeReadByTheStandardToolsAndRestored) {
  Config("");
  auto [code, out] = RunToEnd(dir_, {"backup", "keygen", "-out", "backup.key"});
  ASSERT_EQ(code, 0) << out;

  // Declared outside the block because they are compared after the first server is gone.
  std::string name, old_token, old_id;
  uint64_t epoch = 0;
  {
    Running s(dir_);
    old_id = s.instance_id;
    old_token = Token(dir_ / "data");
    epoch = Play(s, old_token);

    std::tie(code, out) = s.Tool(dir_, {"backup", "now"}, old_token);
    ASSERT_EQ(code, 0) << out;
    std::smatch m;
    // regex_match covers the whole output, so an additional warning line fails the test too.
    ASSERT_TRUE(std::regex_match(
        out, m,
        std::regex("Making a backup\\.\\.\\.\nMade and verified (korvane-\\d{8}T\\d{6}Z\\.tar\\.zst"
                   "\\.age) \\(\\d+\\.\\d KB, kept local\\)\\.\n")))
        << out;
    // The match holds iterators into out, so the name is copied before out is assigned again.
    name = m[1];
    // A change after the backup, which a feed reader sees as number 5 (after the four changes
    // of Play); the restore loses it.
    auto data = v1::DataService::NewStub(s.Channel());
    v1::ApplyRequest req;
    req.mutable_ref()->set_namespace_("game");
    req.mutable_ref()->set_collection("stats");
    req.mutable_ref()->set_id("d");
    req.add_operations()->set_field("coins");
    req.mutable_operations(0)->mutable_set()->set_int_value(1);
    v1::ApplyResponse applied;
    grpc::Status st = data->Apply(s.Call(old_token).get(), req, &applied);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A player erased after the backup joins the purge list beside the backups.
    auto admin = v1::AdminService::NewStub(s.Channel());
    v1::PurgePlayerRequest purge;
    purge.set_player(kErased);
    v1::PurgePlayerResponse purged;
    st = admin->PurgePlayer(s.Call(old_token).get(), purge, &purged);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The leading line feed and the trailing space pin the id to the start of a line and to its
    // full length.
    EXPECT_NE(Read(dir_ / "backups/purged-players.txt").find(std::string("\n") + kErasedText + " "),
              std::string::npos);

    std::tie(code, out) = s.Tool(dir_, {"backup", "list"}, old_token);
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out.rfind("NAME", 0), 0u) << out;
    EXPECT_NE(out.find("MADE (UTC)"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + name + "  "), std::string::npos) << out;
    // There is one backup and no S3 section, so the last row names the local copy alone.
    EXPECT_TRUE(out.ends_with("  local\n")) << out;
    // The server has to be down before its data directory is renamed and a restore runs.
    EXPECT_EQ(s.p.Terminate(), 0) << s.p.Output();
  }
  // Relative to dir_, where the shell lines and the program both run.
  const std::string file = "backups/" + name;

  // The standard tools read it: decrypted with our key file, a zstd frame, a tar whose members
  // are the store's files at mode 0600 with the manifest last.
  std::tie(code, out) = Shell(dir_, "age -d -i backup.key " + file + " | zstd -t");
  EXPECT_EQ(code, 0) << out;
  std::tie(code, out) = Shell(dir_, "age -d -i backup.key " + file + " | zstd -dc | tar -tvf -");
  ASSERT_EQ(code, 0) << out;
  std::istringstream lines(out);
  std::string line, last;
  int members = 0;
  while (std::getline(lines, line)) {
    members++;
    // rfind with position 0 is a prefix test: a regular file, readable and writable by its owner
    // alone.
    EXPECT_EQ(line.rfind("-rw------- ", 0), 0u) << line;
    // Overwritten on each line, so after the loop it holds the final member, which must be the
    // manifest.
    last = line;
    if (!line.ends_with(" MANIFEST.json")) {
      EXPECT_NE(line.find(" db/"), std::string::npos) << line;
    }
  }
  // The manifest and at least two database files.
  EXPECT_GT(members, 2);
  EXPECT_TRUE(last.ends_with(" MANIFEST.json")) << out;
  // Unpacks into x and hashes the files there, because the manifest's names are relative to the
  // archive's root. A mismatch raises the Python assertion, which gives a nonzero exit code. The
  // script uses double quotes inside, since the shell has it in single quotes.
  std::tie(code, out) = Shell(dir_, "mkdir x && age -d -i backup.key " + file +
                                        " | zstd -dc | tar -xf - -C x && cd x && python3 -c '"
                                        "import hashlib, json\n"
                                        "m = json.load(open(\"MANIFEST.json\"))\n"
                                        "for f in m[\"files\"]:\n"
                                        "  h = hashlib.sha256(open(f[\"name\"], \"rb\").read())\n"
                                        "  assert h.hexdigest() == f[\"sha256\"], f\n"
                                        "print(len(m[\"files\"]))'");
  EXPECT_EQ(code, 0) << out;

  // Runs with the key file and the backup alone; no server is up at this point.
  std::tie(code, out) = RunToEnd(dir_, {"backup", "verify", "-key", "backup.key", file});
  ASSERT_EQ(code, 0) << out;
  // The version is part of the pattern, so a new program version needs a change here.
  EXPECT_TRUE(
      std::regex_match(out, std::regex(name + " is good: made \\d{4}-\\d\\d-\\d\\d "
                                              "\\d\\d:\\d\\d:\\d\\d UTC by Korvane 0\\.1\\.0, "
                                              "\\d+ records, \\d+ database entries\\.\n")))
      << out;

  // Restore into an empty data directory, with the tokens reset.
  fs::rename(dir_ / "data", dir_ / "data.old");
  std::tie(code, out) =
      RunToEnd(dir_, {"restore", "-config", "korvane.yaml", "-reset-tokens", file});
  ASSERT_EQ(code, 0) << out;
  // The one released player is kPlayer, whose lease Play left held. The one erased again is
  // kErased: the backup predates the purge and still contains the record, and the list beside the
  // backup file names the player.
  EXPECT_NE(out.find("Players released: 1. Erased players erased again: 1.\n"), std::string::npos)
      << out;
  // With -reset-tokens the new token is printed in the restore's output, on an indented line after
  // this marker.
  const std::string new_token = IndentedAfter(out, "All tokens were removed.");
  ASSERT_NE(new_token, "") << out;
  EXPECT_FALSE(fs::exists(dir_ / "data/db.restoring"));

  Running s(dir_);
  // A restored server must not pass for the one the backup came from.
  EXPECT_NE(s.instance_id, old_id);
  EXPECT_FALSE(fs::exists(dir_ / "data/initial-admin-token"));
  auto data = v1::DataService::NewStub(s.Channel());
  v1::GetRequest get;
  get.mutable_ref()->set_namespace_("game");
  get.mutable_ref()->set_collection("stats");
  get.mutable_ref()->set_id("b");
  v1::GetResponse got;
  grpc::Status st = data->Get(s.Call(new_token).get(), get, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.record().fields().at("coins").int_value(), 7);
  // Same request, old token: the reset must have made it invalid.
  st = data->Get(s.Call(old_token).get(), get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();

  // The lease was released: another server takes the player at once, at a higher epoch.
  auto leases = v1::LeaseService::NewStub(s.Channel());
  v1::AcquireLeaseRequest acquire;
  acquire.set_player(kPlayer);
  acquire.set_holder_id("lobby-2");
  acquire.set_holder_name("lobby-2");
  v1::AcquireLeaseResponse taken;
  st = leases->Acquire(s.Call(new_token).get(), acquire, &taken);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The epoch must rise across the restore, so the new holder's lease can be told from the one
  // lobby-1 got before the backup.
  EXPECT_GT(taken.epoch(), epoch);

  // Namespace and collection stay from the request above; record "d" was written after the backup.
  get.mutable_ref()->set_id("d");
  st = data->Get(s.Call(new_token).get(), get, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // A missing record is an OK answer with found unset, so the status alone would not show the
  // loss.
  EXPECT_FALSE(got.found());
  // The erased player is gone again.
  *get.mutable_ref() = ErasedRef();
  st = data->Get(s.Call(new_token).get(), get, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(got.found());

  // A change-feed reader that had seen the change made after the backup is told that it
  // missed changes.
  v1::WatchChangesRequest watch;
  // Number 5 was the write of "d". The backup holds Play's four changes, so this reader is ahead
  // of the restored history.
  watch.set_after_sequence(5);
  // Kept in a variable because the stream uses the context until Finish returns.
  auto ctx = s.Call(new_token);
  auto feed = data->WatchChanges(ctx.get(), watch);
  v1::ChangeEvent ev;
  ASSERT_TRUE(feed->Read(&ev));
  EXPECT_TRUE(ev.missed()) << ev.DebugString();
  // The feed stays open for further changes, so it is cancelled before Finish, which waits for the
  // stream's end. The resulting status is of no interest.
  ctx->TryCancel();
  feed->Finish();
  EXPECT_EQ(s.p.Terminate(), 0) << s.p.Output();
}

// The object store's own listing through the curl CLI: key → size, under the prefix.
std::map<std::string, int64_t> CurlList(const fs::path& dir, int port) {
  // --fail turns an HTTP error into a nonzero exit code, which the check below reports. The prefix
  // is `korvane/` with its slash percent-encoded.
  auto [code, out] = Shell(dir.string(),
                           "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user "
                           "S3RVER:S3RVER -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
                           "'http://127.0.0.1:" +
                               std::to_string(port) + "/test?list-type=2&prefix=korvane%2F'");
  EXPECT_EQ(code, 0) << out;
  std::map<std::string, int64_t> objects;
  // The non-greedy parts keep a match within one <Contents> element, so a key is paired with its
  // own size.
  std::regex item("<Contents>.*?<Key>([^<]*)</Key>.*?<Size>(\\d+)</Size>.*?</Contents>");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator();
       ++it) {
    objects[(*it)[1]] = std::stoll((*it)[2]);
  }
  return objects;
}

// Puts a small object at key through the curl CLI.
void CurlPut(const fs::path& dir, int port, const std::string& key) {
  // The object's content is its own key, so its size is the key's length: "korvane/sub/x" is 13
  // bytes and "korvane/notes.txt" 17, which the expected listing relies on.
  std::ofstream(dir / "planted") << key;
  auto [code, out] = Shell(dir.string(),
                           "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user "
                           "S3RVER:S3RVER -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
                           "-T planted 'http://127.0.0.1:" +
                               std::to_string(port) + "/test/" + key + "'");
  EXPECT_EQ(code, 0) << out;
}

// Three backups are made with room for three locally and two in the bucket, so the first one stays
// local and the later two are in both places. Downloads are then tried before and after a purge,
// because the purge list reaches the bucket with the purge.
TEST_F(BackupProgramTest, UploadedKeptListedAndDownloaded) {
  if (!platform::s3::s3test::Installed()) GTEST_SKIP() << "s3rver is not installed";
  auto peer = platform::s3::s3test::Peer::Start(tmp_.Mkdir("s3"), "test");
  ASSERT_OK(peer);
  const int port = (*peer)->port();
  Config(
      "  keep: 3\n"
      "  s3:\n"
      "    endpoint: " +
      (*peer)->endpoint() +
      "\n"
      "    bucket: test\n"
      "    access_key_id: S3RVER\n"
      "    insecure_http: true\n"
      "    keep: 2\n");
  // The S3 secret is passed by environment and is absent from the configuration, so the server and
  // the download commands below both need it.
  const std::string secret = "KORVANE_S3_SECRET_ACCESS_KEY=S3RVER";
  auto [code, out] = RunToEnd(dir_, {"backup", "keygen", "-out", "backup.key"});
  ASSERT_EQ(code, 0) << out;
  // Neighbours under the prefix that are not backups, and an older backup.
  for (const char* key :
       {"korvane/sub/x", "korvane/notes.txt", "korvane/korvane-20200101T000000Z.tar.zst.age"}) {
    // The key dated 2020 has the form of a backup's name and counts against the limit of two; the
    // other two keys must survive.
    CurlPut(dir_, port, key);
  }

  std::vector<std::string> names;
  {
    Running s(dir_, {secret});
    const std::string token = Token(dir_ / "data");
    Play(s, token);
    // A refusal for the same second repeats the command; any other failure ends the test through
    // the ASSERT.
    while (names.size() < 3) {
      std::tie(code, out) = s.Tool(dir_, {"backup", "now"}, token);
      // Backups are named by the second; the next one waits for a new second.
      if (code == 1 && out.find("try again in a second") != std::string::npos) continue;
      ASSERT_EQ(code, 0) << out;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          out, m,
          std::regex("Made and verified (\\S+) \\(\\d+\\.\\d KB, kept local and s3\\)\\.\n")))
          << out;
      names.push_back(m[1]);
    }
    std::tie(code, out) = s.Tool(dir_, {"backup", "list"}, token);
    ASSERT_EQ(code, 0) << out;
    for (int i = 0; i < 3; i++) {
      // The dots of the name are escaped to match literally. The line feed at the end matters for
      // the first backup: a row ending in "local, s3" does not match "local\n".
      std::regex row("(^|\n)" + std::regex_replace(names[i], std::regex("\\."), "\\.") + " .*  " +
                     (i == 0 ? "local" : "local, s3") + "\n");
      EXPECT_TRUE(std::regex_search(out, row)) << names[i] << "\n" << out;
    }

    // Onto a new machine before any purge: the backup comes down, and the missing purge list
    // is said.
    fs::create_directories(dir_ / "d1");
    // Takes names[1] because names[0] has already been dropped from the bucket. The missing purge
    // list is a warning, and the exit code stays 0.
    std::tie(code, out) = RunToEnd(
        dir_, {"backup", "download", "-config", "korvane.yaml", "-out", "d1", names[1]}, {secret});
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Downloaded d1/" + names[1] + ".\n"), std::string::npos) << out;
    EXPECT_NE(out.find("korvane: warning: the purge list was not downloaded: "), std::string::npos)
        << out;
    EXPECT_EQ(Read(dir_ / "d1" / names[1]), Read(dir_ / "backups" / names[1]));
    // The same download again must refuse to replace the existing file.
    std::tie(code, out) = RunToEnd(
        dir_, {"backup", "download", "-config", "korvane.yaml", "-out", "d1", names[1]}, {secret});
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("exists already"), std::string::npos) << out;

    // A purge uploads the list, encrypted to the backup key.
    auto admin = v1::AdminService::NewStub(s.Channel());
    v1::PurgePlayerRequest purge;
    purge.set_player(kErased);
    v1::PurgePlayerResponse purged;
    grpc::Status st = admin->PurgePlayer(s.Call(token).get(), purge, &purged);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(s.p.Terminate(), 0) << s.p.Output();
  }
  // curl writes the encrypted object to the file `sealed`, while the variable sealed receives what
  // age prints, the decrypted list. Standard error is captured too, so the comparison below also
  // demands that both tools stay silent.
  auto [got, sealed] =
      Shell(dir_,
            "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H "
            "'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o sealed 'http://127.0.0.1:" +
                std::to_string(port) +
                "/test/korvane/purged-players.txt.age' && age -d -i backup.key sealed");
  ASSERT_EQ(got, 0) << sealed;
  EXPECT_EQ(sealed, Read(dir_ / "backups/purged-players.txt"));
  EXPECT_NE(sealed.find(kErasedText), std::string::npos) << sealed;

  // Two uploads are kept, at their local sizes; what is not a backup stays untouched.
  std::map<std::string, int64_t> want = {
      {"korvane/sub/x", 13},
      {"korvane/notes.txt", 17},
      {"korvane/" + names[1], static_cast<int64_t>(fs::file_size(dir_ / "backups" / names[1]))},
      {"korvane/" + names[2], static_cast<int64_t>(fs::file_size(dir_ / "backups" / names[2]))},
      {"korvane/purged-players.txt.age", static_cast<int64_t>(fs::file_size(dir_ / "sealed"))},
  };
  // The maps must be equal, which also proves that the 2020 backup and names[0] are gone.
  EXPECT_EQ(CurlList(dir_, port), want);

  // After the purge the list comes down beside the backup, and the restore erases the player
  // again.
  fs::create_directories(dir_ / "d");
  std::tie(code, out) = RunToEnd(
      dir_, {"backup", "download", "-config", "korvane.yaml", "-out", "d", names[2]}, {secret});
  ASSERT_EQ(code, 0) << out;
  // The full text is compared, so the earlier warning about the purge list must not appear.
  EXPECT_EQ(out, "Downloaded d/" + names[2] +
                     ".\nDownloaded the purge list to d/purged-players.txt; restore applies it.\n");
  EXPECT_EQ(Read(dir_ / "d/purged-players.txt"), Read(dir_ / "backups/purged-players.txt"));
  // The list is stored decrypted, and its encrypted form is not left beside it.
  EXPECT_FALSE(fs::exists(dir_ / "d/purged-players.txt.age"));
  // Restores into another directory, leaving the first server's data alone. The purge list is the
  // one downloaded into d, beside the backup.
  std::tie(code, out) = RunToEnd(dir_, {"restore", "-config", "korvane.yaml", "-data-dir",
                                        "elsewhere", "-reset-tokens", "d/" + names[2]});
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Erased players erased again: 1.\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere/db"));
}

// Records of incompressible bytes, so that writing the archive takes a while.
void Bulk(const Running& s, const std::string& token, int records) {
  auto data = v1::DataService::NewStub(s.Channel());
  // A fixed seed gives the same bytes in each run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < records; i++) {
    // 3 << 20 is 3,145,728 bytes, a multiple of 8, so the 8-byte copies end exactly at the end of
    // the string. It also stays below gRPC's default limit of 4 MiB for a received message.
    std::string bytes(3 << 20, '\0');
    for (size_t at = 0; at < bytes.size(); at += 8) {
      uint64_t r = rng();
      std::memcpy(bytes.data() + at, &r, 8);
    }
    v1::ApplyRequest req;
    req.mutable_ref()->set_namespace_("game");
    req.mutable_ref()->set_collection("stats");
    req.mutable_ref()->set_id("bulk" + std::to_string(i));
    req.add_operations()->set_field("blob");
    req.mutable_operations(0)->mutable_set()->set_bytes_value(std::move(bytes));
    v1::ApplyResponse applied;
    grpc::Status st = data->Apply(s.Call(token).get(), req, &applied);
    // A failure returns from Bulk alone; the calling test goes on with the failure recorded.
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
}

// The processes started by pid's threads.
std::vector<pid_t> Children(pid_t pid) {
  // Linux lists children under the thread that started them, so all threads of the process are
  // visited, not just the main one.
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t c; f >> c;) out.push_back(c);
  }
  return out;
}

// A server killed while its worker writes the backup leaves the partial file and the
// checkpoint; the next start removes both, saying why, and backups work again.
TEST_F(BackupProgramTest, ACrashDuringABackupLeavesWhatTheNextStartRemoves) {
  Config("");
  auto [code, out] = RunToEnd(dir_, {"backup", "keygen", "-out", "backup.key"});
  ASSERT_EQ(code, 0) << out;
  // The directory must exist before it can be watched, and the watch is set before the server
  // starts so that the creation of the file cannot be missed.
  fs::create_directories(dir_ / "backups");
  // Close-on-exec keeps the descriptor out of the programs started below.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / "backups").c_str(), IN_CREATE), 0);
  std::string partial;
  {
    Running s(dir_);
    const std::string token = Token(dir_ / "data");
    // Play comes before Bulk because it creates the "stats" collection that Bulk writes to.
    Play(s, token);
    // The server must still be writing the backup when it is killed: the worker runs at idle
    // priority over 30 MiB of incompressible data.
    Bulk(s, token, 10);
    // Started without waiting for its end, unlike Tool, because the server has to be killed while
    // this command is still running.
    Process now(dir_, {"backup", "now", "-addr", s.listen}, {"KORVANE_TOKEN=" + token});
    // Blocks until the worker creates the partial file.
    alignas(inotify_event) char buf[4096];
    while (partial.empty()) {
      // One read can return several events, which the inner loop walks through.
      ssize_t n = ::read(watch, buf, sizeof buf);
      ASSERT_GT(n, 0);
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        std::string name = ev->len > 0 ? ev->name : "";
        if (name.ends_with(".partial")) partial = name;
        // An event is a fixed header followed by len bytes of padded name. With a 16-byte header
        // and a len of 32, the next event starts 48 bytes further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    // Collected before the kill: once the server is dead, its children belong to another process
    // and can no longer be found through its pid.
    std::vector<pid_t> workers = Children(s.p.pid());
    ::kill(s.p.pid(), SIGKILL);
    // SIGKILL on the server does not reach its children, and a surviving worker could go on
    // writing the file.
    for (pid_t w : workers) ::kill(w, SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 137.
    EXPECT_EQ(s.p.Wait(), 128 + SIGKILL);
    // The waiting client must fail when its server disappears.
    EXPECT_EQ(now.Wait(), 1) << now.Output();
  }
  ::close(watch);
  EXPECT_TRUE(fs::exists(dir_ / "backups" / partial));
  EXPECT_TRUE(fs::exists(dir_ / "data/backup-tmp"));

  // Starts on the same data and backup directories, so it finds what the crash left.
  Running s(dir_);
  std::string removed = s.p.WaitFor("removing an unfinished backup left by a crash");
  EXPECT_NE(removed.find(partial), std::string::npos) << s.p.Output();
  EXPECT_FALSE(fs::exists(dir_ / "backups" / partial));
  EXPECT_FALSE(fs::exists(dir_ / "data/backup-tmp"));
  // The data directory was not restored, so its initial token still works.
  std::tie(code, out) = s.Tool(dir_, {"backup", "now"}, Token(dir_ / "data"));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(s.p.Terminate(), 0) << s.p.Output();
}

}  // namespace
}  // namespace korvane::cmd
