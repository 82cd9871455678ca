/*
 * Checks key text forms, identity-file parsing and the encrypted format, first in memory and then
 * against the installed age and age-keygen programs. Encrypt and Decrypt run a whole string
 * through a fresh EncryptWriter or DecryptReader, with a piece size that moves the call boundaries
 * away from the chunk boundaries. Example and VectorRandom replace each random input with a
 * constant, which is what makes the expected hashes and byte offsets repeatable. The offsets used
 * throughout follow from a single-stanza file: 168 bytes of header, 16 of nonce, then chunks that
 * are each 16 bytes longer than their plaintext.
 */
#include "platform/age/age.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/age/bech32.h"
#include "platform/age/header.h"
#include "platform/testutil/testutil.h"

namespace platform::age {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give a valid index: 0xe4 yields 14 and
// 4, hence "e4". With a signed char the shift could go negative and read outside kDigits.
std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Fixed key pair behind the expected texts and vectors; changing the fill byte invalidates every
// literal derived from it. The result is dereferenced unchecked because 32 bytes is the length
// FromSecret takes.
X25519Identity Example() {
  std::array<uint8_t, 32> secret;
  secret.fill(0x42);
  return *X25519Identity::FromSecret(secret);
}

// The three values are distinct patterns, so a mix-up between them would show in the output. The
// nonce runs from 0x10 to 0x1f and can be read back unencrypted at offset 168 of the file.
FixedRandom VectorRandom() {
  FixedRandom r;
  for (int i = 0; i < 16; i++) r.file_key[i] = static_cast<uint8_t>(i);
  r.ephemeral_secret.fill(0x11);
  for (int i = 0; i < 16; i++) r.payload_nonce[i] = static_cast<uint8_t>(0x10 + i);
  return r;
}

// Writes plain in pieces of `piece` bytes.
Result<std::string> Encrypt(std::string_view plain, const X25519Recipient& to,
                            const FixedRandom* fixed = nullptr, size_t piece = 1 << 20) {
  io::StringWriter out;
  auto w = EncryptWriter::New(out, to, fixed);
  if (!w) return Unexpected(w.error());
  // An empty plaintext makes no Write call at all, so Close alone must produce the final chunk.
  // piece must be above zero or the loop never advances; substr shortens the last piece by itself.
  for (size_t i = 0; i < plain.size(); i += piece) {
    if (Error err = (*w)->Write(plain.substr(i, piece)); err) return Unexpected(err);
  }
  if (Error err = (*w)->Close(); err) return Unexpected(err);
  return out.str();
}

// Reads the whole plaintext in reads of `piece` bytes.
Result<std::string> Decrypt(std::string_view file, const X25519Identity& id,
                            size_t piece = 1 << 20) {
  io::StringReader in(file);
  auto r = DecryptReader::New(in, id);
  if (!r) return Unexpected(r.error());
  std::string out, buf(piece, '\0');
  // A read of zero bytes is the end of the file, so piece must be at least 1. On an error the
  // plaintext gathered so far is dropped and only the error comes back, although earlier chunks
  // may have been read successfully.
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, 0, *n);
  }
}

TEST(Keys, TextFormsOfTheExamplePair) {
  X25519Identity id = Example();
  EXPECT_EQ(id.String(),
            "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(id.recipient().bytes().data()), 32)),
            "132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f472");
  EXPECT_EQ(id.recipient().String(),
            "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  auto back = X25519Identity::Parse(id.String());
  ASSERT_OK(back);
  EXPECT_EQ(back->recipient(), id.recipient());
  auto r = X25519Recipient::Parse(id.recipient().String());
  ASSERT_OK(r);
  EXPECT_EQ(*r, id.recipient());
}

TEST(Keys, RefusedTextForms) {
  const std::string secret = Example().String();
  const std::string recipient = Example().recipient().String();
  std::string lower_secret = secret, upper_recipient = recipient, mixed = secret;
  for (char& c : lower_secret) c = static_cast<char>(std::tolower(c));
  for (char& c : upper_recipient) c = static_cast<char>(std::toupper(c));
  // Index 20 is the fifth character after the 16-character prefix "AGE-SECRET-KEY-1", a 'Y' in
  // this key, so lowering it really does give mixed case. On a digit the change would do nothing.
  mixed[20] = static_cast<char>(std::tolower(mixed[20]));
  std::string bad_checksum = secret;
  // Picks a replacement that differs from the current last character. Both X and Y belong to the
  // Bech32 alphabet, so the text is refused for its checksum and not for an illegal character.
  bad_checksum.back() = bad_checksum.back() == 'X' ? 'Y' : 'X';
  for (const std::string& s :
       {lower_secret, mixed, bad_checksum, secret.substr(0, 73), std::string("AGE-SECRET-KEY-1")}) {
    EXPECT_FALSE(X25519Identity::Parse(s).has_value()) << s;
  }
  EXPECT_FALSE(X25519Recipient::Parse(upper_recipient).has_value());
  // A well-formed text with a valid checksum, refused because its prefix is that of an identity.
  EXPECT_FALSE(X25519Recipient::Parse(secret).has_value());
  // 33 bytes of data: the right HRP and a valid checksum, the wrong length.
  std::vector<uint8_t> long_key(33, 1);
  EXPECT_FALSE(X25519Recipient::Parse(bech32::Encode("age", long_key, false)).has_value());
}

TEST(Keys, GeneratedIdentitiesDiffer) {
  auto a = X25519Identity::Generate(), b = X25519Identity::Generate();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->String(), b->String());
  // 32 bytes take 52 characters of five bits each, plus 6 for the checksum: 16 + 52 + 6 = 74 with
  // the identity prefix, and 4 + 52 + 6 = 62 with "age1".
  EXPECT_EQ(a->String().size(), 74u);
  EXPECT_EQ(a->recipient().String().size(), 62u);
}

TEST(IdentityFile, LinesAndTypes) {
  const std::string id = Example().String();
  auto ok = ParseIdentityFile("# created: x\n\n" + id + "\r\n# c\nAGE-PLUGIN-YUBIKEY-1QQQ\n" +
                              "AGE-SECRET-KEY-PQ-1QQQ");
  ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].line, 3);
  ASSERT_TRUE((*ok)[0].x25519.has_value());
  EXPECT_EQ((*ok)[0].x25519->String(), id);
  EXPECT_FALSE((*ok)[1].x25519.has_value());
  EXPECT_FALSE((*ok)[2].x25519.has_value());

  auto empty = ParseIdentityFile("# only a comment\n\n");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // The two messages separate a line that lacks the exact upper-case prefix from one that has it
  // but does not parse. A leading space or lower case therefore gives "unknown identity type",
  // while a trailing space or a missing last character gives "malformed secret key".
  struct Case {
    std::string text, want;
  } cases[] = {
      {"# a\n " + id + "\n", "line 2: unknown identity type"},
      {id + " \n", "line 1: malformed secret key"},
      {"  # indented\n", "line 1: unknown identity type"},
      {lower + "\n", "line 1: unknown identity type"},
      {id.substr(0, 73) + "\n", "line 1: malformed secret key"},
  };
  for (const Case& c : cases) {
    auto r = ParseIdentityFile(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
    // A secret must never reach an error text, not even a piece of it.
    EXPECT_EQ(r.error().Message().find("GFPYYSJZ"), std::string::npos);
  }
}

// The deterministic vectors: fixed file key, ephemeral secret and nonce.
TEST(Format, DeterministicVectorsByteForByte) {
  const FixedRandom fixed = VectorRandom();
  const X25519Identity id = Example();
  auto file = Encrypt("age test\n", id.recipient(), &fixed);
  ASSERT_OK(file);
  // 168 is the sum of the four header lines with their LFs: 22 + 54 + 44 + 48. The nonce fills 168
  // to 183, and the payload starts at 184 with 9 + 16 = 25 bytes.
  EXPECT_EQ(file->substr(0, 168),
            "age-encryption.org/v1\n"
            "-> X25519 e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM\n"
            "zw3s2oNQfzumwYB4fSZ7NIniyYSQyvVWqCurxhFsnK4\n"
            "--- 687MrlX0uGrj91aFZePO4qTMKTILpwUy5koJUgtFYww\n");
  EXPECT_EQ(Hex(file->substr(168, 16)), "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(Hex(file->substr(184)), "e4de5afe46bb668496aa3b9bd11316f45e125a5d61cb6da2fc");
  EXPECT_EQ(Sha256Hex(*file), "2dfd0bd6d2253e633713229a75c6125a5ae2df84e19ccdd02449f3c5af5e5977");

  // The sizes pin down the chunking. Empty input still has one sealed chunk: 184 + 16 = 200.
  // Exactly 65536 bytes stay in one final chunk, 184 + 65552 = 65736, with no empty chunk after
  // it. One byte more adds a 17-byte chunk: 65753.
  struct Case {
    std::string plain;
    size_t size;
    std::string sha;
  } cases[] = {
      {"", 200, "6b80f5f7b400bdc83e951fa7393eaa8a1c218c2c3fc2dee07ba13d62a9adf601"},
      {std::string(65536, 'a'), 65736,
       "8caf99c1971a8017e21f6e03ef3dbf3e6ac28ef8acb94bd007b0248c7229f066"},
      {std::string(65537, 'a'), 65753,
       "b22abc214013fe03a47cda26555e85925cf6403eeac488f752ef66b42202c41b"},
  };
  for (const Case& c : cases) {
    // Written in pieces that straddle the chunk boundary the same as in one go.
    for (size_t piece : {size_t{1} << 20, size_t{4093}}) {
      auto f = Encrypt(c.plain, id.recipient(), &fixed, piece);
      ASSERT_OK(f);
      EXPECT_EQ(f->size(), c.size);
      EXPECT_EQ(Sha256Hex(*f), c.sha) << c.plain.size() << " " << piece;
      auto back = Decrypt(*f, id, 1000);
      ASSERT_OK(back);
      EXPECT_TRUE(*back == c.plain);
    }
  }
}

TEST(Format, DecryptsTheReferenceToolsVector) {
  const std::string file = *header::RawBase64Decode(
      "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBaSUh3VE9sNjlBendUYzYrVTZnQzFHVkE5cmxGYUFQazlVUX"
      "duSHpuUUgwCnJ0MjJwY3o5L2diWGZJb3FFbjJRU1owWlBETkhWZW03U2Npb1JWOFJrNzgKLS0tIFBWbWtGdkh0T0Jx"
      "Zkx1Z1JTVlpEc0RnOXNUMXJEc3dqTGhNQm1NaklxbVkK1JaVly+5P0xF3zd46zRymjVpaNYVLh0Bg4IV9tTeor2ii2"
      "p/KlpQWQhFV3QjTJr6sSms5+iYEmWg");
  ASSERT_EQ(file.size(), 225u);
  auto ids = ParseIdentityFile(
      "# public key: age1aq5dr6le9mm6ld8q7t5gp6yd70w9g4p722gxwew7ytd272g3e30qk7u973\n"
      "AGE-SECRET-KEY-147DHRR2LQYMY3P5JZQUWMTU2H6GATHE4D7QCUELE0WUMTUAFF37QQ092S9\n");
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 1u);
  const X25519Identity& id = *(*ids)[0].x25519;
  EXPECT_EQ(id.recipient().String(),
            "age1aq5dr6le9mm6ld8q7t5gp6yd70w9g4p722gxwew7ytd272g3e30qk7u973");
  // Reads of 3 bytes split the 25-byte plaintext, so the reader must keep the rest of an opened
  // chunk between calls.
  auto plain = Decrypt(file, id, 3);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, "plaintext for the vector\n");
  // An intact file with the wrong key must be told apart from damage, hence the check for
  // ErrNoIdentityMatched.
  auto wrong = Decrypt(file, Example());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(errors::Is(wrong.error(), ErrNoIdentityMatched()));
}

// Damage in the header, the stanza and the payload is refused, every time as damage.
TEST(Format, RefusesDamage) {
  const FixedRandom fixed = VectorRandom();
  const X25519Identity id = Example();
  const std::string one = *Encrypt("age test\n", id.recipient(), &fixed);
  const std::string two = *Encrypt(std::string(65537, 'a'), id.recipient(), &fixed);
  const std::string hdr = one.substr(0, 168), body = one.substr(168);
  // Swaps the first occurrence only. The expectation on the position keeps a case from quietly
  // testing an undamaged file when its search text no longer occurs.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string share = "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM";
  const std::string wrapped = "zw3s2oNQfzumwYB4fSZ7NIniyYSQyvVWqCurxhFsnK4";
  // Some cases rest on exact numbers. The 43rd base64 character of a 32-byte share has two spare
  // bits, so changing M to N sets one without changing the bytes. Forty-three 'A's decode to an
  // all-zero share. Forty characters of wrapped key give 30 bytes instead of 32. In the two-chunk
  // file, 184 + 65552 is the end of the first chunk: cutting there leaves an authentic chunk that
  // is not flagged final, and appending what follows repeats the 17-byte final chunk.
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"other version", replace(one, "/v1\n", "/v2\n")},
      {"CR LF version line", replace(one, "/v1\n", "/v1\r\n")},
      {"not age", "\x28\xb5\x2f\xfd" + body},
      {"no stanza", replace(one, "-> X25519 " + share + "\n" + wrapped + "\n", "")},
      {"double space", replace(one, "-> X25519 ", "-> X25519  ")},
      {"padded share", replace(one, share, share + "=")},
      {"non-canonical share", replace(one, share, share.substr(0, 42) + "N")},
      {"three arguments", replace(one, share, share + " x")},
      {"short body", replace(one, wrapped, wrapped.substr(0, 40))},
      {"low-order share", replace(one, share, std::string(42, 'A') + "A")},
      {"MAC mismatch", replace(one, "--- 687M", "--- 687N")},
      {"no space after ---", replace(one, "--- 687M", "---687M")},
      {"ends inside the header", one.substr(0, 100)},
      {"ends after the header", hdr},
      {"ends inside the nonce", one.substr(0, 176)},
      {"ends after the nonce", one.substr(0, 184)},
      {"last byte cut", one.substr(0, one.size() - 1)},
      {"one trailing byte", one + "x"},
      {"flipped payload byte", std::string(one).replace(190, 1, 1, one[190] ^ 1)},
      {"flipped nonce byte", std::string(one).replace(170, 1, 1, one[170] ^ 1)},
      {"full chunk without the final one", two.substr(0, 184 + 65552)},
      {"final chunk cut short", two.substr(0, two.size() - 5)},
      {"chunk after the final one", two + two.substr(184 + 65552)},
  };
  for (const Case& c : cases) {
    auto r = Decrypt(c.file, id);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(errors::Is(r.error(), ErrDamaged())) << c.what << ": " << r.error().Message();
  }
}

// Command-line peers: what we write they read, what they write we read, and damage is
// refused by both.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::system returns a wait status, which on POSIX holds the exit code times 256. The second
    // test thus accepts exit codes 0 and 1 from the help call, while a shell's "not found", 127,
    // gives 32512 and skips the test.
    if (std::system("age --version >/dev/null 2>&1") != 0 ||
        std::system("age-keygen --help >/dev/null 2>&1") > 256) {
      GTEST_SKIP() << "no age program";
    }
  }
  static void WriteFile(const std::string& path, std::string_view data) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static int Run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }
  testutil::TempDir dir_;
};

TEST_F(Peer, ToolDecryptsWhatWeWrite) {
  auto id = X25519Identity::Generate();
  ASSERT_OK(id);
  const std::string key = dir_.Join("key"), enc = dir_.Join("f.age"), out = dir_.Join("out");
  WriteFile(key, "# a comment\n" + id->String() + "\n");
  for (size_t size : {0, 1, 65536, 65537, 300000}) {
    std::string plain(size, '\0');
    // The i / 977 term makes chunks differ. i * 31 alone repeats every 256 bytes, so all full
    // chunks would be equal and a swap of two would go unnoticed.
    for (size_t i = 0; i < size; i++) plain[i] = static_cast<char>(i * 31 + i / 977);
    auto file = Encrypt(plain, id->recipient(), nullptr, 10007);
    ASSERT_OK(file);
    WriteFile(enc, *file);
    ASSERT_EQ(Run("age -d -i " + key + " -o " + out + " " + enc), 0) << size;
    EXPECT_TRUE(ReadFile(out) == plain) << size;
    // Removes the output so that the next size cannot be compared with a file left from this one.
    std::remove(out.c_str());
  }
  // Damage: the tool refuses it as we do.
  std::string file = *Encrypt(std::string(100000, 'z'), id->recipient());
  // 100000 bytes make two chunks. The three variants lose the last byte, lose the whole final
  // chunk, and have one bit flipped inside the first chunk.
  for (std::string bad : {file.substr(0, file.size() - 1), file.substr(0, 184 + 65552),
                          std::string(file).replace(5000, 1, 1, file[5000] ^ 0x20)}) {
    WriteFile(enc, bad);
    EXPECT_NE(Run("age -d -i " + key + " -o " + out + " " + enc), 0);
    EXPECT_FALSE(Decrypt(bad, *id).has_value());
  }
}

TEST_F(Peer, WeReadTheToolsKeysAndFiles) {
  const std::string key = dir_.Join("k"), key2 = dir_.Join("k2"), plain_path = dir_.Join("p"),
                    enc = dir_.Join("f.age");
  ASSERT_EQ(Run("age-keygen -o " + key), 0);
  ASSERT_EQ(Run("age-keygen -o " + key2), 0);
  auto ids = ParseIdentityFile(ReadFile(key));
  auto ids2 = ParseIdentityFile(ReadFile(key2));
  ASSERT_OK(ids);
  ASSERT_OK(ids2);
  ASSERT_EQ(ids->size(), 1u);
  // These references point into ids and ids2, which must stay alive and unchanged to the end of
  // the test.
  const X25519Identity& id = *(*ids)[0].x25519;
  const X25519Identity& id2 = *(*ids2)[0].x25519;
  // age-keygen -y prints the recipient we derive.
  ASSERT_EQ(Run("age-keygen -y " + key + " > " + plain_path), 0);
  EXPECT_EQ(ReadFile(plain_path), id.recipient().String() + "\n");

  std::string plain(150000, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i % 253);
  WriteFile(plain_path, plain);
  // Two recipients: the second identity must find its own stanza after the first one's.
  ASSERT_EQ(Run("age -r " + id.recipient().String() + " -r " + id2.recipient().String() + " -o " +
                enc + " " + plain_path),
            0);
  const std::string file = ReadFile(enc);
  for (const X25519Identity* who : {&id, &id2}) {
    auto got = Decrypt(file, *who, 777);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == plain);
  }
  // The cut falls in the third and last chunk, so two chunks still authenticate before the reader
  // reports the damage.
  auto cut = Decrypt(file.substr(0, file.size() - 10), id);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(errors::Is(cut.error(), ErrDamaged()));
  WriteFile(enc, file.substr(0, file.size() - 10));
  EXPECT_NE(Run("age -d -i " + key + " -o " + plain_path + ".out " + enc), 0);
}

}  // namespace
}  // namespace platform::age
