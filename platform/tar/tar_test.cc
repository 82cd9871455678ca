/*
 * Checks the tar writer and reader against each other in memory and then against the system's tar
 * program. Write builds an archive from a list of members, and ReadAll walks an archive back into
 * headers and contents, giving up at the first error. The remaining tests feed wrong lengths,
 * foreign bytes and cut archives to see that they are refused.
 */
#include "platform/tar/tar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"

namespace platform::tar {
namespace {

struct Member {
  std::string name, content;
  // GnuTarAgrees spells this instant out in the listing it expects, so the two have to change
  // together.
  int64_t mtime = 1765767658;
};

// The piece size splits each content over several Write calls, which exercises the count of
// missing bytes. It must not be zero; an empty member gets no Write call at all.
std::string Write(const std::vector<Member>& members, size_t piece = 1 << 20) {
  io::StringWriter out;
  auto w = Writer::New(out);
  EXPECT_OK(w);
  for (const Member& m : members) {
    EXPECT_OK((*w)->WriteHeader(m.name, m.content.size(), m.mtime, 0600));
    for (size_t i = 0; i < m.content.size(); i += piece) {
      EXPECT_OK((*w)->Write(std::string_view(m.content).substr(i, piece)));
    }
  }
  EXPECT_OK((*w)->Close());
  return out.str();
}

struct Read {
  Header h;
  std::string content;
};

// An error anywhere discards the members read so far, so a result with a value means the archive
// was read to its end.
Result<std::vector<Read>> ReadAll(std::string_view archive) {
  io::StringReader in(archive);
  auto r = Reader::New(in);
  if (!r) return Unexpected(r.error());
  std::vector<Read> out;
  while (true) {
    auto h = (*r)->Next();
    if (!h) return Unexpected(h.error());
    if (!*h) return out;
    Read m{**h, {}};
    // 1000 is no multiple of tar's 512-byte blocks, so reads end in the middle of blocks.
    char buf[1000];
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      m.content.append(buf, *n);
    }
    out.push_back(std::move(m));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 123 characters, and 120 of them follow the only slash: too long for the 100-byte name field of
// ustar even when the directory moves to the prefix field.
const std::string kLongName = "db/" + std::string(120, 'n');

TEST(Tar, RoundTripAndHeaders) {
  std::string big(300001, '\0');
  // A period of 251 does not divide the 512-byte block, so a lost, repeated or swapped block
  // changes the bytes.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  std::vector<Member> members = {
      {"db/000001.log", "hello"}, {"db/sub/empty", ""}, {kLongName, big}, {"MANIFEST.json", "{}"}};
  // Pieces of 4099 bytes cut the 300001-byte member into 74 writes, the last one of 774 bytes.
  const std::string archive = Write(members, 4099);
  EXPECT_EQ(archive.size() % 512, 0u);
  // The first member is a plain ustar header; the long name needs an extended header.
  EXPECT_EQ(archive.substr(257, 6), std::string("ustar\0", 6));
  // Offset 156 holds the type flag: '0' is a regular file, while a pax extended header would show
  // 'x' here.
  EXPECT_EQ(archive[156], '0');
  auto got = ReadAll(archive);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), members.size());
  for (size_t i = 0; i < members.size(); i++) {
    const Read& r = (*got)[i];
    EXPECT_EQ(r.h.name, members[i].name);
    EXPECT_EQ(r.h.type, Type::kRegular);
    EXPECT_EQ(r.h.size, static_cast<int64_t>(members[i].content.size()));
    EXPECT_EQ(r.h.mtime_unix, members[i].mtime);
    EXPECT_EQ(r.h.mode, 0600u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not 300001 bytes.
    EXPECT_TRUE(r.content == members[i].content) << r.h.name;
  }
}

TEST(Tar, MemberLengthIsEnforced) {
  io::StringWriter out;
  auto w = Writer::New(out);
  ASSERT_OK(w);
  ASSERT_OK((*w)->WriteHeader("db/a", 3, 0, 0600));
  ASSERT_OK((*w)->Write("ab"));
  // One byte is still expected and two are offered: the whole call is refused, not just the
  // excess.
  Error err = (*w)->Write("cd");
  EXPECT_TRUE(errors::Is(err, ErrTooLong())) << err.Message();

  // Appending to the same output does no harm, as only the returned errors are checked.
  auto w2 = Writer::New(out);
  ASSERT_OK(w2);
  ASSERT_OK((*w2)->WriteHeader("db/a", 3, 0, 0600));
  ASSERT_OK((*w2)->Write("ab"));
  err = (*w2)->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tar: db/a: 1 bytes missing");
}

TEST(Tar, ReaderRefusesWhatIsNotPlainTar) {
  const std::string archive = Write({{"db/a", std::string(5000, 'a')}});
  // The text is longer than one 512-byte block, so it is refused for what it contains and not
  // merely for being short.
  EXPECT_FALSE(
      ReadAll("this is not a tar archive, not even close; " + std::string(600, 'x')).has_value());
  // 1500 bytes hold the 512-byte header and 988 of the 5000 content bytes.
  EXPECT_FALSE(ReadAll(archive.substr(0, 1500)).has_value());  // cut inside the content
  auto empty = ReadAll("");
  // Empty input may be refused or read as an archive without members; both pass, but it must not
  // yield a member.
  if (empty.has_value()) {
    EXPECT_TRUE(empty->empty());
  }
}

TEST(Tar, GnuTarAgrees) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  testutil::TempDir dir;
  const std::string f = dir.Join("a.tar"), list = dir.Join("list");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before tar opens it.
  std::ofstream(f, std::ios::binary)
      << Write({{"db/000001.log", "hello"}, {kLongName, "long"}, {"MANIFEST.json", "{}"}});
  // Printing times in UTC keeps the expected line independent of the machine's time zone.
  ASSERT_EQ(std::system(("tar --utc -tvf " + f + " > " + list).c_str()), 0);
  const std::string listing = ReadFile(list);
  EXPECT_NE(listing.find("-rw------- 0/0               5 2025-12-15 03:00 db/000001.log\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(kLongName + "\n"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with(" MANIFEST.json\n")) << listing;

  // What GNU tar writes we read, links and directories with their own types.
  const std::string src = dir.Mkdir("src");
  std::ofstream(src + "/file") << "content";
  ASSERT_EQ(
      std::system(("cd " + src + " && ln -s file link && mkdir d && tar -cf " + f + " file link d")
                      .c_str()),
      0);
  // The checks by index rely on tar storing members in the order of its arguments: file, link, d.
  auto got = ReadAll(ReadFile(f));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].h.type, Type::kRegular);
  EXPECT_EQ((*got)[0].content, "content");
  EXPECT_EQ((*got)[1].h.type, Type::kSymlink);
  EXPECT_EQ((*got)[2].h.type, Type::kDirectory);

  // A compressed tar is not unpacked by the reader: it only knows plain tar.
  ASSERT_EQ(std::system(("cd " + src + " && tar -czf " + f + " file").c_str()), 0);
  EXPECT_FALSE(ReadAll(ReadFile(f)).has_value());
}

}  // namespace
}  // namespace platform::tar
