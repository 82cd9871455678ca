/*
 * Tests the backup archive at two levels: bare tar streams read from memory, then whole packed
 * files on disk, compressed and, in half the rounds, encrypted. MakeCheckpoint lays out a
 * directory for WriteArchive or Pack, while RawTar and ManifestFor build a stream by hand, so that
 * a manifest and the members before it can disagree. Refusals are judged by their message and by
 * whether they wrap ErrDamaged, which separates a bad archive from a failing disk or a newer
 * format. Writing appends sums to the manifest it is given, so every write starts from a fresh
 * Base().
 */
#include "internal/backup/archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/backup/key.h"
#include "platform/tar/tar.h"
#include "platform/testutil/testutil.h"
#include "platform/zstd/zstd.h"

namespace korvane::backup {
namespace {

namespace io = platform::io;
namespace errors = platform::errors;

// A file that cannot be opened reads as an empty string, with no error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces what the file held before. The stream is a temporary, closed at the end of its
// statement, so the data can be read back as soon as this returns.
void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Returns the raw status of system(), which is 0 when the command ran and exited with 0. For a
// pipeline the shell reports the last command's status.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Repeatable content that depends on the seed: seed 1 gives 1, 132, 12 (263 % 251), and so on. As
// 251 is prime, the pattern runs through 251 different values before it repeats, and its period
// fits no power-of-two block, so shifted or swapped blocks show up in a comparison.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// 114 characters, so the member name with "db/" has 117, more than the 100 bytes of a tar header's
// name field.
const std::string kLong = std::string(110, 'L') + ".sst";

// A small checkpoint: files in nested directories, an empty file and a name over 100 bytes.
std::string MakeCheckpoint(const platform::testutil::TempDir& tmp) {
  // The files are created out of lexical order, so the order expected in the archive has to come
  // from the walk.
  std::string dir = tmp.Mkdir("checkpoint");
  WriteFile(dir + "/MANIFEST-000001", Bytes(1000, 1));
  WriteFile(dir + "/000002.log", Bytes(100000, 2));
  WriteFile(dir + "/b/z", "z");
  WriteFile(dir + "/b/a/empty", "");
  WriteFile(dir + "/" + kLong, Bytes(70000, 3));
  WriteFile(dir + "/OPTIONS-000003", "[Version]\n");
  return dir;
}

// The file list is left empty for WriteArchive, Pack or ManifestFor to fill.
Manifest Base() {
  Manifest m;
  m.format = 1;
  m.created_at = 1765767658;  // 2025-12-15T03:00:58Z
  m.server_version = "0.1.0";
  m.instance_id = "7f1c";
  m.records = 42;
  return m;
}

// With the default empty target the stream is tested but nothing is extracted.
Result<Manifest> ReadTar(std::string_view tar, const std::string& target = "") {
  io::StringReader in(tar);
  return ReadArchive(in, target);
}

// A tar of the given members (name, content), as a hostile writer could make it.
std::string RawTar(const std::vector<std::pair<std::string, std::string>>& members) {
  // Members go in exactly as given, duplicates and odd names included. No manifest is added, so a
  // test that wants one passes it as a member and chooses its place.
  io::StringWriter out;
  auto w = platform::tar::Writer::New(out);
  EXPECT_OK(w);
  for (const auto& [name, content] : members) {
    EXPECT_OK((*w)->WriteHeader(name, content.size(), 0, 0600));
    EXPECT_OK((*w)->Write(content));
  }
  EXPECT_OK((*w)->Close());
  return out.str();
}

std::string Sha256Hex(std::string_view s) {
  // The digest that the archive itself computes for one member.
  io::StringWriter out;
  // The directory d holds the single file f, so the first sum recorded is the one for s.
  platform::testutil::TempDir tmp;
  WriteFile(tmp.path() + "/d/f", s);
  Manifest m = Base();
  EXPECT_OK(WriteArchive(out, tmp.path() + "/d", m, nullptr));
  return m.files.at(0).sha256;
}

// Lists the members as given, with their true sizes and digests and without looking for
// duplicates. A test gets a mismatch by passing other members here than to RawTar.
std::string ManifestFor(const std::vector<std::pair<std::string, std::string>>& members,
                        int64_t format = 1) {
  Manifest m = Base();
  m.format = format;
  for (const auto& [name, content] : members) {
    m.files.push_back({name, static_cast<int64_t>(content.size()), Sha256Hex(content)});
  }
  return ManifestJSON(m);
}

TEST(Archive, NamesOfBackupFiles) {
  EXPECT_EQ(Name(1765767658, false), "korvane-20251215T030058Z.tar.zst");
  EXPECT_EQ(Name(1765767658, true), "korvane-20251215T030058Z.tar.zst.age");
  EXPECT_EQ(ParseName("korvane-20251215T030058Z.tar.zst"), 1765767658);
  EXPECT_EQ(ParseName("korvane-20251215T030058Z.tar.zst.age"), 1765767658);
  // The last second of a leap day, one second before 1709251200, which is 1 March 2024.
  EXPECT_EQ(ParseName("korvane-20240229T235959Z.tar.zst"), 1709251199);
  // Most of these differ from a good name in one detail. Month 13, 30 February and hour 24 have
  // the right shape but name no real time; the name with its T one place early keeps the right
  // length; the one with "+" would pass a number parser that takes a sign.
  for (const char* bad :
       {"korvane-20251215T030058Z.tar.zst.partial", "korvane-20251215T030058Z.tar",
        "korvane-20251215T030058Z.tar.zst.age.age", "purged-players.txt",
        "korvane-20251315T030058Z.tar.zst", "korvane-20250230T030058Z.tar.zst",
        "korvane-20251215T240058Z.tar.zst", "korvane-2025121T0030058Z.tar.zst",
        "korvane-20251215t030058Z.tar.zst", "korvane-+0251215T030058Z.tar.zst",
        "Korvane-20251215T030058Z.tar.zst"}) {
    EXPECT_FALSE(ParseName(bad).has_value()) << bad;
  }
}

TEST(Archive, ManifestJSONReadsBack) {
  Manifest m = Base();
  // An empty file list is written as null, not as [].
  EXPECT_EQ(ManifestJSON(m),
            "{\n  \"format\": 1,\n  \"created_at\": \"2025-12-15T03:00:58Z\",\n"
            "  \"server_version\": \"0.1.0\",\n  \"instance_id\": \"7f1c\",\n"
            "  \"records\": 42,\n  \"files\": null\n}");
  // The second name contains quotes, so it survives the round trip only if the writer escapes them
  // and the parser undoes it.
  m.files = {{"db/a", 1, std::string(64, 'a')}, {"db/\"b\"", 0, std::string(64, 'b')}};
  auto back = ParseManifest(ManifestJSON(m));
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
  // Names in any case, members it does not know, and text after the first value.
  auto loose =
      ParseManifest(R"({"FORMAT": 0, "Records": 18446744073709551615, "extra": [1, {"x": null}],)"
                    R"( "files": [{"NAME": "db/x", "Size": 3, "sha256": "00"}]} trailing)");
  ASSERT_OK(loose);
  EXPECT_EQ(loose->format, 0);
  // The largest unsigned 64-bit value does not fit a signed integer or a double exactly, so the
  // parser must read records as unsigned.
  EXPECT_EQ(loose->records, UINT64_MAX);
  ASSERT_EQ(loose->files.size(), 1u);
  EXPECT_EQ(loose->files[0].name, "db/x");
  // In turn: text for a number, a negative count, an object for a list, text that is no time, an
  // array at the top, an object that is cut off, and no value at all.
  for (const char* bad : {"{\"format\": \"1\"}", "{\"records\": -1}", "{\"files\": {}}",
                          "{\"created_at\": \"yesterday\"}", "[1]", "{\"format\": 1", ""}) {
    EXPECT_FALSE(ParseManifest(bad).has_value()) << bad;
  }
}

TEST(Archive, WritesInWalkOrderAndReadsBack) {
  platform::testutil::TempDir tmp;
  const std::string dir = MakeCheckpoint(tmp);
  Manifest m = Base();
  io::StringWriter out;
  // Feeds the lower bound checked below: at 32 KiB a read, the 100000 bytes of 000002.log take at
  // least 4 reads and the 70000 bytes of the long name 3, on top of the 9 entries walked, so 16
  // calls or more.
  int paced = 0;
  ASSERT_OK(WriteArchive(out, dir, m, [&] { paced++; }));
  std::vector<std::string> names;
  for (const FileSum& f : m.files) names.push_back(f.name);
  // Lexical order here is byte order: digits, then capitals, then lower case. The directory b is
  // entered where its own name sorts, and b/a is finished before b/z.
  EXPECT_EQ(names, (std::vector<std::string>{"db/000002.log", "db/" + kLong, "db/MANIFEST-000001",
                                             "db/OPTIONS-000003", "db/b/a/empty", "db/b/z"}));
  // 9 entries walked (root and two directories included) and a read per 32 KiB and per end.
  EXPECT_GE(paced, 9 + 4 + 3);
  EXPECT_EQ(m.files[0].size, 100000);

  platform::testutil::TempDir target;
  auto got = ReadTar(out.str(), target.path());
  ASSERT_OK(got);
  EXPECT_EQ(*got, m);
  for (const FileSum& f : m.files) {
    // Drops the "db/" prefix, which is part of the member name but not of the path below the
    // target. The contents are compared inside EXPECT_TRUE so that a failure does not print whole
    // files.
    const std::string rel = f.name.substr(3);
    EXPECT_TRUE(ReadFile(target.Join(rel)) == ReadFile(dir + "/" + rel)) << rel;
    struct stat st;
    ASSERT_EQ(::stat(target.Join(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st;
  // The archive has no directory members, so extraction made b/a itself, and with mode 0700.
  ASSERT_EQ(::stat(target.Join("b/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Extraction never overwrites: a second run into the same target fails and keeps the file.
  WriteFile(target.Join("000002.log"), "mine");
  // 000002.log is the first member, so this run meets the existing file at once. The archive
  // itself is sound, hence the error must not count as damage.
  auto again = ReadTar(out.str(), target.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(errors::Is(again.error(), ErrDamaged())) << again.error().Message();
  EXPECT_EQ(ReadFile(target.Join("000002.log")), "mine");
}

// Whenever its files are synced, an extraction writes the same bytes, also of a member large
// enough to be hashed and written beside the decompression; files left to the caller stay
// open until it syncs them.
TEST(Archive, ExtractsAlikeWheneverItSyncs) {
  platform::testutil::TempDir tmp;
  const std::string dir = MakeCheckpoint(tmp);
  // 3 MiB plus 12345 bytes, 3158073 in all: the shift binds tighter than the |, and the two
  // numbers share no bits.
  WriteFile(dir + "/big.sst", Bytes(3 << 20 | 12345, 4));
  Manifest m = Base();
  io::StringWriter out;
  ASSERT_OK(WriteArchive(out, dir, m, nullptr));
  for (ExtractSync sync : {ExtractSync::kNow, ExtractSync::kLater, ExtractSync::kNever}) {
    SCOPED_TRACE(static_cast<int>(sync));
    platform::testutil::TempDir target;
    // Passed in all three modes, though just kLater may put files into it.
    PendingSyncs later;
    io::StringReader in(out.str());
    auto got = ReadArchive(in, target.path(), sync, &later);
    ASSERT_OK(got);
    EXPECT_EQ(*got, m);
    // With kLater all 7 files are still waiting, few enough that none was synced during the
    // extraction. SyncAll below must also succeed on the empty queue of the other two modes.
    EXPECT_EQ(later.size(), sync == ExtractSync::kLater ? m.files.size() : 0u);
    ASSERT_OK(later.SyncAll());
    EXPECT_EQ(later.size(), 0u);
    for (const FileSum& f : m.files) {
      const std::string rel = f.name.substr(3);
      EXPECT_TRUE(ReadFile(target.Join(rel)) == ReadFile(dir + "/" + rel)) << rel;
    }
  }
}

// A disk that refuses the write is not a damaged backup: the error says what failed.
TEST(Archive, ExtractionWriteFailureIsNotDamage) {
  const std::string content(5000, 'x');
  // Built before the limit is lowered, because ManifestFor hashes the content through a 5000-byte
  // file of its own, which the limit would cut short too.
  const std::string tar =
      RawTar({{"db/a", content}, {"MANIFEST.json", ManifestFor({{"db/a", content}})}});
  platform::testutil::TempDir target;
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Lowering just the soft limit lets the process raise it again afterwards without privileges. At
  // 1000 bytes, the 5000-byte member cannot be written whole.
  small.rlim_cur = 1000;
  // A write past the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write fails with EFBIG instead, the "File too large" of the expected message.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back before the result is judged, so a failed assertion
  // cannot leave them in force for later tests.
  auto r = ReadTar(tar, target.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(errors::Is(r.error(), ErrDamaged())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "write " + target.Join("a") + ": File too large");
}

TEST(Archive, WriterRefusesIrregularAndChangingFiles) {
  platform::testutil::TempDir tmp;
  const std::string dir = MakeCheckpoint(tmp);
  // The link's text is relative to b, which has no 000002.log, so it points nowhere. The expected
  // error names the link itself, not a missing target.
  ASSERT_EQ(::symlink("000002.log", (dir + "/b/link").c_str()), 0);
  Manifest m = Base();
  io::StringWriter out;
  Error err = WriteArchive(out, dir, m, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "backup: unexpected file " + dir + "/b/link");
  std::filesystem::remove(dir + "/b/link");
  // Opening a fifo to read normally waits for a writer, so it has to be refused by its type before
  // it is opened.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  m = Base();
  err = WriteArchive(out, dir, m, nullptr);
  EXPECT_EQ(err.Message(), "backup: unexpected file " + dir + "/fifo");
  std::filesystem::remove(dir + "/fifo");

  // The pace function runs between reads: it changes the file being copied.
  const std::string log = dir + "/000002.log";
  for (bool grow : {false, true}) {
    // Restores the full 100000 bytes, since the first round leaves the file cut to 40000.
    WriteFile(log, Bytes(100000, 2));
    int calls = 0;
    m = Base();
    io::StringWriter sink;
    // 000002.log is the first file of the walk, so the fourth call falls between its first and
    // second read, after its header has announced 100000 bytes. Cut to 40000, the file ends too
    // early and the writer reports the change; grown to 200000, it yields more than the header
    // allows and the tar writer refuses the excess.
    err = WriteArchive(sink, dir, m, [&] {
      if (++calls != 4) return;  // root, the file's entry, its first read, then this one
      if (grow) {
        std::ofstream(log, std::ios::binary | std::ios::app) << Bytes(100000, 9);
      } else {
        ASSERT_EQ(::truncate(log.c_str(), 40000), 0);
      }
    });
    ASSERT_TRUE(err) << grow;
    if (grow) {
      EXPECT_TRUE(errors::Is(err, platform::tar::ErrTooLong())) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "backup: " + log + " changed while it was copied");
    }
  }
}

// Names that could leave the target directory, on this system or another, are refused; every
// refusal of the stream is damage.
TEST(Archive, ReaderRefusesHostileMembers) {
  const std::string man = ManifestFor({{"db/a", "x"}});
  // Besides ".." and empty parts, the list covers what matters on Windows: backslashes, colons,
  // and device names, which are reserved there in any letter case and even with an extension.
  struct Case {
    std::string member, want;
  } names[] = {
      // A name with a trailing slash is a directory to the tar reader.
      {"db/", "unexpected entry \"db/\""},
      {"a", "unexpected file name \"a\""},
      {"db/../x", "unexpected file name \"db/../x\""},
      {"db/a/../../x", "unexpected file name \"db/a/../../x\""},
      {"db/..", "unexpected file name \"db/..\""},
      {"db/./a", "unexpected file name \"db/./a\""},
      {"db/a/.", "unexpected file name \"db/a/.\""},
      {"db//a", "unexpected file name \"db//a\""},
      {"db/a//b", "unexpected file name \"db/a//b\""},
      {"db/a/", "unexpected entry \"db/a/\""},
      {"db/..\\..\\x", "unexpected file name \"db/..\\\\..\\\\x\""},
      {"db/C:\\x", "unexpected file name \"db/C:\\\\x\""},
      {"db/a:b", "unexpected file name \"db/a:b\""},
      {"db/CON", "unexpected file name \"db/CON\""},
      {"db/sub/con.txt", "unexpected file name \"db/sub/con.txt\""},
      {"db/lpt1", "unexpected file name \"db/lpt1\""},
  };
  for (const Case& c : names) {
    // The manifest lists db/a, which matches none of these members. That does not matter, as each
    // name is refused before the manifest is reached.
    auto r = ReadTar(RawTar({{c.member, "x"}, {"MANIFEST.json", man}}));
    ASSERT_FALSE(r.has_value()) << c.member;
    // The message quotes the name with its backslashes escaped, so one backslash in the member
    // shows as two.
    EXPECT_EQ(r.error().Message(), "backup is damaged: " + c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrDamaged()));
  }
  // Allowed names that only look alike.
  for (const std::string name : {"db/CONSOLE", "db/COM0", "db/a..b", "db/.hidden"}) {
    // Each manifest lists its member truthfully, so nothing but the name test could refuse these.
    auto r = ReadTar(RawTar({{name, "x"}, {"MANIFEST.json", ManifestFor({{name, "x"}})}}));
    EXPECT_OK(r) << name;
  }
  // A lone "." passes the name test; extracting it fails, since it is the target itself.
  const std::string dot = RawTar({{"db/.", "x"}, {"MANIFEST.json", ManifestFor({{"db/.", "x"}})}});
  EXPECT_OK(ReadTar(dot));
  platform::testutil::TempDir target;
  EXPECT_FALSE(ReadTar(dot, target.path()).has_value());

  // Several cases are balanced so that one test alone can fail. "listed never read" has one file
  // on each side, so the counts agree and the missing sum of db/a is what shows; "listed twice"
  // has two on each side and fails on the repeated name. In "cut", 3000 bytes leave the 512-byte
  // header and 2488 of the 5000 content bytes.
  struct Whole {
    const char* what;
    std::string tar, want;
  } wholes[] = {
      {"data after the manifest", RawTar({{"db/a", "x"}, {"MANIFEST.json", man}, {"db/b", "y"}}),
       "data after the manifest"},
      {"second manifest", RawTar({{"db/a", "x"}, {"MANIFEST.json", man}, {"MANIFEST.json", man}}),
       "data after the manifest"},
      {"duplicate", RawTar({{"db/a", "x"}, {"db/a", "x"}, {"MANIFEST.json", man}}),
       "db/a appears twice"},
      {"no manifest", RawTar({{"db/a", "x"}}), "no manifest (the backup is incomplete)"},
      {"one more than listed", RawTar({{"db/a", "x"}, {"db/b", "y"}, {"MANIFEST.json", man}}),
       "2 files, the manifest lists 1"},
      {"checksum", RawTar({{"db/a", "y"}, {"MANIFEST.json", man}}),
       "db/a does not match its checksum"},
      {"listed never read", RawTar({{"db/b", "x"}, {"MANIFEST.json", man}}),
       "db/a does not match its checksum"},
      {"listed twice",
       RawTar({{"db/a", "x"},
               {"db/b", "x"},
               {"MANIFEST.json", ManifestFor({{"db/a", "x"}, {"db/a", "x"}})}}),
       "the manifest lists db/a twice"},
      {"bad manifest", RawTar({{"db/a", "x"}, {"MANIFEST.json", "{\"format\": true}"}}),
       "manifest: cannot decode format: want an integer"},
      {"not tar", std::string(2000, 'x'), ""},
      {"cut", RawTar({{"db/a", std::string(5000, 'x')}, {"MANIFEST.json", man}}).substr(0, 3000),
       ""},
  };
  for (const Whole& c : wholes) {
    auto r = ReadTar(c.tar);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(errors::Is(r.error(), ErrDamaged())) << c.what << ": " << r.error().Message();
    // An empty want marks a stream that is broken as tar; for it the kind of error is checked but
    // not the wording.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), "backup is damaged: " + c.want) << c.what;
    }
  }
}

TEST(Archive, ManifestFormatsAndSize) {
  const std::vector<std::pair<std::string, std::string>> files = {{"db/a", "x"}};
  // Format 0, older than the current one, is read like format 1.
  for (int64_t format : {0, 1}) {
    EXPECT_OK(ReadTar(RawTar({{"db/a", "x"}, {"MANIFEST.json", ManifestFor(files, format)}})));
  }
  // A newer format is told after the whole stream, and is not damage.
  auto newer = ReadTar(RawTar({{"db/a", "y"}, {"MANIFEST.json", ManifestFor(files, 2)}}));
  // The member holds "y" but the manifest has the digest of "x". Getting the format message rather
  // than a checksum error shows that the format is judged before the files are compared.
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().Message(),
            "backup format 2 is newer than this Korvane supports (1); use a newer version");
  EXPECT_FALSE(errors::Is(newer.error(), ErrDamaged()));

  std::string big = ManifestFor(files);
  // Spaces after the JSON value are ignored by the parser, so they bring the manifest to exactly
  // 67108864 bytes, the largest size accepted. The one byte added next goes over the limit.
  big.resize(kMaxManifestSize, ' ');
  EXPECT_OK(ReadTar(RawTar({{"db/a", "x"}, {"MANIFEST.json", big}})));
  big += ' ';
  auto too = ReadTar(RawTar({{"db/a", "x"}, {"MANIFEST.json", big}}));
  ASSERT_FALSE(too.has_value());
  EXPECT_EQ(too.error().Message(), "backup is damaged: manifest too large");
}

// Archives crafted with python's tarfile: entries that are not regular files.
TEST(Archive, ReaderRefusesPythonCraftedEntries) {
  const char* python = std::getenv("KORVANE_PYTHON");
  const std::string py = python != nullptr ? python : "/usr/bin/python3";
  platform::testutil::TempDir tmp;
  const std::string man = ManifestFor({{"db/a", "x"}});
  WriteFile(tmp.Join("manifest"), man);
  const std::string script = tmp.Join("make.py");
  // The kind picks one bad entry, which is placed before the manifest. Link and directory entries
  // carry no data. This is a raw string, so Python sees the doubled backslashes and turns each
  // pair into one.
  WriteFile(script, R"(import io, sys, tarfile
kind, out, man = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()
def add(t, name, data=b'', type=tarfile.REGTYPE, link=''):
    i = tarfile.TarInfo(name); i.type = type; i.linkname = link; i.size = len(data); i.mode = 0o600
    t.addfile(i, io.BytesIO(data) if type == tarfile.REGTYPE else None)
with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:
    if kind == 'symlink': add(t, 'db/a', type=tarfile.SYMTYPE, link='/etc/passwd')
    if kind == 'hardlink': add(t, 'db/a', type=tarfile.LNKTYPE, link='db/b')
    if kind == 'dir': add(t, 'db/d', type=tarfile.DIRTYPE)
    if kind == 'dotdot': add(t, '../x', b'x')
    if kind == 'backslash': add(t, 'db\\..\\x', b'x')
    add(t, 'MANIFEST.json', man)
)");
  // The directory is added as db/d but reported as db/d/, because tarfile appends the slash to
  // directory names.
  struct Case {
    const char* kind;
    std::string want;
  } cases[] = {
      {"symlink", "unexpected entry \"db/a\""},
      {"hardlink", "unexpected entry \"db/a\""},
      {"dir", "unexpected entry \"db/d/\""},
      {"dotdot", "unexpected file name \"../x\""},
      {"backslash", "unexpected file name \"db\\\\..\\\\x\""},
  };
  for (const Case& c : cases) {
    const std::string out = tmp.Join(std::string(c.kind) + ".tar");
    // A nonzero status, as from a missing interpreter, skips the test instead of failing it.
    if (Shell(py + " " + script + " " + c.kind + " " + out + " " + tmp.Join("manifest")) != 0) {
      GTEST_SKIP() << "no python3";
    }
    platform::testutil::TempDir target;
    auto r = ReadTar(ReadFile(out), target.path());
    ASSERT_FALSE(r.has_value()) << c.kind;
    EXPECT_EQ(r.error().Message(), "backup is damaged: " + c.want) << c.kind;
    // Refusal comes before anything is created, so not even an empty file or a link is left in the
    // target.
    EXPECT_TRUE(std::filesystem::is_empty(target.path())) << c.kind;
  }
}

// Gives each test a checkpoint and a real key pair. key_ is initialised from tmp_, so tmp_ must
// stay declared before it. If SetUp fails an assertion, the test body does not run, so id_ has a
// value wherever it is used.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeCheckpoint(tmp_);
    // The key is written to a file and loaded back rather than kept in memory, because the age
    // program is later given the same file.
    auto pub = GenerateKey(key_);
    ASSERT_OK(pub);
    auto id = LoadKey(key_);
    ASSERT_OK(id);
    id_.emplace(*id);
  }
  platform::testutil::TempDir tmp_;
  std::string dir_;
  std::string key_ = tmp_.Join("backup.key");
  std::optional<platform::age::X25519Identity> id_;
};

TEST_F(PackTest, PackAndCheckBothWays) {
  for (bool encrypted : {false, true}) {
    const std::string name = Name(1765767658, encrypted), path = tmp_.Join(name);
    const std::string partial = path + ".partial";
    Manifest m = Base();
    const auto* id = encrypted ? &*id_ : nullptr;
    ASSERT_OK(Pack(dir_, partial, m, id, nullptr));
    struct stat st;
    ASSERT_EQ(::stat(partial.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing partial file is never reused.
    Manifest again = Base();
    // An Error is true when it holds a failure, so this expects the second Pack to be refused.
    EXPECT_TRUE(Pack(dir_, partial, again, id, nullptr));
    // The file checked from here on is the one from the first Pack, so the refused call must have
    // left it intact.
    std::filesystem::rename(partial, path);
    int paced = 0;
    auto checked = CheckFile(path, name, id, [&] { paced++; });
    ASSERT_OK(checked);
    EXPECT_EQ(*checked, m);
    EXPECT_GT(paced, 0);
    if (!encrypted) continue;

    auto no_key = CheckFile(path, name, nullptr, nullptr);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error().Message(),
              "this backup is encrypted: give the key file (backups.encryption_key_file or -key)");
    // A valid key of another recipient: the file's header does not decrypt with it, and the error
    // comes before any archive data is read.
    auto other = platform::age::X25519Identity::Generate();
    ASSERT_OK(other);
    auto wrong = CheckFile(path, name, &*other, nullptr);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().Message().starts_with("cannot decrypt the backup (wrong key?): "))
        << wrong.error().Message();
    // Named without ".age", the encrypted file is damage in the zstd layer.
    auto misnamed = CheckFile(path, Name(1765767658, false), &*id_, nullptr);
    // The path still ends in ".age" and the right key was given, but the name argument alone
    // decides, so the encrypted bytes went straight to the decompressor.
    ASSERT_FALSE(misnamed.has_value());
    EXPECT_TRUE(errors::Is(misnamed.error(), ErrDamaged())) << misnamed.error().Message();
  }
}

TEST_F(PackTest, DamagedFilesAreDamage) {
  for (bool encrypted : {false, true}) {
    const std::string name = Name(1765767658, encrypted), path = tmp_.Join(name);
    Manifest m = Base();
    const auto* id = encrypted ? &*id_ : nullptr;
    ASSERT_OK(Pack(dir_, path + ".partial", m, id, nullptr));
    const std::string good = ReadFile(path + ".partial");
    std::string flipped = good;
    // Flips a single bit in the middle of the file.
    flipped[good.size() / 2] ^= 0x10;
    // The copies lack the last byte, lack the second half, have the flipped bit, or have one byte
    // too many. The last shows that a complete archive with something after it is refused as well.
    for (const std::string& bad :
         {good.substr(0, good.size() - 1), good.substr(0, good.size() / 2), flipped, good + "x"}) {
      WriteFile(path, bad);
      auto r = CheckFile(path, name, id, nullptr);
      ASSERT_FALSE(r.has_value()) << encrypted << " " << bad.size();
      EXPECT_TRUE(errors::Is(r.error(), ErrDamaged())) << r.error().Message();
    }
  }
}

// The standard tools read what we write: zstd, tar, sha256sum and age.
TEST_F(PackTest, StandardToolsReadTheArchive) {
  if (Shell("zstd --version >/dev/null 2>&1") != 0 || Shell("tar --version >/dev/null 2>&1") != 0 ||
      Shell("age --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no zstd, tar or age program";
  }
  const std::string plain = tmp_.Join(Name(1765767658, false));
  const std::string enc = tmp_.Join(Name(1765767658, true));
  // One manifest per Pack, since each call appends its sums to the one it gets.
  Manifest m = Base(), me = Base();
  ASSERT_OK(Pack(dir_, plain, m, nullptr, nullptr));
  ASSERT_OK(Pack(dir_, enc, me, &*id_, nullptr));
  ASSERT_EQ(Shell("zstd -q -t " + plain), 0);
  const std::string list = tmp_.Join("list");
  // With --utc the times listed do not depend on the time zone of the machine.
  ASSERT_EQ(Shell("zstd -q -dc " + plain + " | tar --utc -tvf - > " + list), 0);
  std::vector<std::string> lines;
  {
    std::ifstream f(list);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
  }
  // One line per file and one for MANIFEST.json, which comes last.
  ASSERT_EQ(lines.size(), m.files.size() + 1);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_TRUE(lines[i].starts_with("-rw------- ")) << lines[i];
    if (i < m.files.size()) {
      EXPECT_TRUE(lines[i].ends_with(" " + m.files[i].name)) << lines[i];
    }
  }
  // The listing shows whole minutes, so 03:00:58 appears as 03:00.
  EXPECT_TRUE(lines.back().ends_with(" 2025-12-15 03:00 MANIFEST.json")) << lines.back();

  // The long name travels in an extended header.
  {
    const std::string file = ReadFile(plain);
    io::StringReader in(file);
    auto z = platform::zstd::Reader::New(in);
    ASSERT_OK(z);
    std::string tar;
    char buf[65536];
    while (true) {
      auto n = (*z)->Read(buf);
      ASSERT_OK(n);
      if (*n == 0) break;
      tar.append(buf, *n);
    }
    bool pax = false;
    // Tar is laid out in blocks of 512 bytes, and byte 156 of a header is its type flag, where 'x'
    // marks a pax extended header.
    for (size_t at = 0; at + 512 <= tar.size(); at += 512) pax |= tar[at + 156] == 'x';
    EXPECT_TRUE(pax);
  }

  // Extracted by the tools, every file has the manifest's size and digest; mtimes are whole
  // seconds of the file's own.
  const std::string out = tmp_.Mkdir("out"), sums = tmp_.Join("sums");
  ASSERT_EQ(Shell("age -d -i " + key_ + " " + enc + " | zstd -q -dc | tar -xf - -C " + out), 0);
  for (const FileSum& f : me.files) {
    // Run from inside out, so that sha256sum prints the name exactly as the manifest has it:
    // digest, two spaces, name.
    ASSERT_EQ(Shell("cd " + out + " && sha256sum '" + f.name + "' > " + sums), 0);
    EXPECT_EQ(ReadFile(sums), f.sha256 + "  " + f.name + "\n");
    struct stat a, b;
    ASSERT_EQ(::stat((out + "/" + f.name).c_str(), &a), 0);
    ASSERT_EQ(::stat((dir_ + "/" + f.name.substr(3)).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, 0);
    EXPECT_EQ(a.st_size, f.size);
  }
  auto listed = ParseManifest(ReadFile(out + "/MANIFEST.json"));
  ASSERT_OK(listed);
  // Equality covers the order of the files and the other fields too, so the manifest in the
  // archive is the one Pack left in me.
  EXPECT_EQ(*listed, me);
}

}  // namespace
}  // namespace korvane::backup
