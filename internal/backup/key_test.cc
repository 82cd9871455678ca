#include "internal/backup/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::backup {
namespace {

using varnel::vfs::vfstest::CrashOptions;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;

constexpr char kSecretFragment[] = "AGE-SECRET-KEY-";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ExistsMessage(const std::string& path) {
  return path +
         " exists already; a key is never overwritten, because backups made with it "
         "need it";
}

TEST(GenerateKey, WritesFiveLinesThatLoadBack) {
  platform::testutil::TempDir dir;
  const std::string path = dir.Join("backup.key");
  auto pub = GenerateKey(path);
  ASSERT_OK(pub);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(text.substr(at, lf - at));
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_TRUE(lines[0].starts_with("# Korvane backup key, created 20")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Z")) << lines[0];
  EXPECT_EQ(lines[1], "# Without this file, backups made with it cannot be read by anyone.");
  EXPECT_EQ(lines[2], "# Keep a copy somewhere safe, away from this server.");
  EXPECT_EQ(lines[3], "# public key: " + *pub);
  EXPECT_EQ(lines[4].size(), 74u);

  auto id = LoadKey(path);
  ASSERT_OK(id);
  EXPECT_EQ(id->recipient().String(), *pub);
  EXPECT_EQ(id->String(), lines[4]);
}

TEST(GenerateKey, NeverTouchesAnExistingPath) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("keys", 0700));
  auto f = fs->Create("keys/empty", "");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Close());
  auto r = GenerateKey(*fs, "keys/empty", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), ExistsMessage("keys/empty"));
  EXPECT_EQ(*fs->Contents("keys/empty"), "");

  // A file that appears after the look-up is not replaced: the operator's other key survives.
  fs->BeforeEachCall([&](Op op, const std::string&) {
    if (op != Op::kLink) return;
    fs->BeforeEachCall(nullptr);
    auto other = fs->Create("keys/k", "");
    ASSERT_OK(other);
    ASSERT_OK((*other)->Write("the other key").err);
    ASSERT_OK((*other)->Close());
  });
  r = GenerateKey(*fs, "keys/k", 0);
  fs->BeforeEachCall(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), ExistsMessage("keys/k"));
  EXPECT_EQ(*fs->Contents("keys/k"), "the other key");
  EXPECT_EQ(*fs->List("keys"), (std::vector<std::string>{"empty", "k"}));

  EXPECT_FALSE(GenerateKey(*fs, "missing/k", 0).has_value());
}

TEST(GenerateKey, TheKeySurvivesAPowerLossOnceMade) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("d", 0700));
  fs->SyncAll();
  auto pub = GenerateKey(*fs, "d/k", 1765767658);
  ASSERT_OK(pub);
  for (bool reorder : {false, true}) {
    auto after = fs->Crash(CrashOptions{.seed = 5, .reorder_entries = reorder});
    auto id = LoadKey(*after, "d/k");
    ASSERT_OK(id);
    EXPECT_EQ(id->recipient().String(), *pub);
  }
  EXPECT_TRUE(
      fs->Contents("d/k")->starts_with("# Korvane backup key, created 2025-12-15T03:00:58Z\n"));
}

TEST(LoadKey, RefusesWhatIsNotOneX25519Key) {
  platform::testutil::TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_OK(GenerateKey(a));
  ASSERT_OK(GenerateKey(b));
  const std::string id_a = ReadFile(a).substr(ReadFile(a).rfind(kSecretFragment));
  const std::string id_b = ReadFile(b).substr(ReadFile(b).rfind(kSecretFragment));
  struct Case {
    std::string text, want;
  } cases[] = {
      {id_a + id_b, "holds 2 keys, want 1"},
      {"# nothing\n", "holds 0 keys, want 1"},
      {"AGE-SECRET-KEY-PQ-1QQQQ\n", "not an X25519 key"},
      {"AGE-PLUGIN-YUBIKEY-1QQQQ\n", "not an X25519 key"},
      {"# x\n" + id_a.substr(0, 60) + "\n", "line 2: malformed secret key"},
      {"#\n\n" + id_a.substr(0, 74) + " \n", "line 3: malformed secret key"},
      {"secret\n", "line 1: unknown identity type"},
  };
  const std::string path = dir.Join("k");
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    auto r = LoadKey(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), "backup key " + path + ": " + c.want);
    EXPECT_EQ(r.error().Message().find(kSecretFragment), std::string::npos);
  }
  auto missing = LoadKey(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("backup key: ")) << missing.error().Message();
}

TEST(KeyFilePeer, AgeKeygenAgrees) {
  if (std::system("age-keygen --help >/dev/null 2>&1") > 256) GTEST_SKIP() << "no age-keygen";
  platform::testutil::TempDir dir;
  const std::string ours = dir.Join("ours"), theirs = dir.Join("theirs"), out = dir.Join("out");
  auto pub = GenerateKey(ours);
  ASSERT_OK(pub);
  ASSERT_EQ(std::system(("age-keygen -y " + ours + " > " + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), *pub + "\n");

  ASSERT_EQ(std::system(("age-keygen -o " + theirs + " 2>/dev/null").c_str()), 0);
  auto id = LoadKey(theirs);
  ASSERT_OK(id);
  ASSERT_EQ(std::system(("age-keygen -y " + theirs + " > " + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), id->recipient().String() + "\n");
}

}  // namespace
}  // namespace korvane::backup
