/*
 * Checks Decode against byte streams assembled by hand, both plain and gzipped. Small builders
 * produce big-endian numbers, length-prefixed strings and members, and Root wraps the members in
 * an unnamed compound with its end byte. The tests cover the value each tag turns into, the exact
 * error text for malformed input, the limits on nesting and inflated size, and the conversion of
 * modified UTF-8 to UTF-8. Most limits are tried on both sides, so a change of one in a comparison
 * shows up.
 */
#include "internal/nbt/nbt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string>

#include "platform/testutil/testutil.h"

namespace korvane::nbt {
namespace {

namespace json = boost::json;

// Builders for NBT byte streams.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
std::string I32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return B({int(u >> 24), int((u >> 16) & 0xff), int((u >> 8) & 0xff), int(u & 0xff)});
}
// Writes the high 32 bits and then the low 32, which keeps the whole value big-endian: I64(1) is
// seven 0 bytes and a 1.
std::string I64(int64_t v) {
  return I32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32)) +
         I32(static_cast<int32_t>(v & 0xffffffff));
}
// The length counts bytes, not characters, and has room for 65535 at most; a longer string would
// get a wrapped prefix.
std::string Str(std::string_view s) {
  return B({int(s.size() >> 8), int(s.size() & 0xff)}) + std::string(s);
}
std::string Root(std::string_view members) {
  return B({10}) + Str("") + std::string(members) + B({0});
}
// Nothing is checked here, so the refusal cases can pass unknown types and payloads that are too
// short.
std::string Member(int type, std::string_view name, std::string_view payload) {
  return B({type}) + Str(name) + std::string(payload);
}

// The 16 added to the window bits selects the gzip wrapper instead of the zlib one, without which
// Decode would take the output for a plain stream.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Folds success and failure into one string, so a case that decodes when it should be refused
// prints the JSON it produced.
std::string Text(const platform::Result<json::value>& r) {
  return r ? json::serialize(*r) : "error: " + r.error().Message();
}

// The member "i" appears twice, first as -2 and last as 9, and the later value is expected.
// Numbers are signed: the byte 0xff reads as -1 and the short 80 00 as -32768. The float 3f c0 00
// 00 is 1.5, while NaN and infinity become null because JSON has no form for them.
TEST(Nbt, DecodesEveryTag) {
  std::string data = Root(
      Member(8, "id", Str("minecraft:diamond_sword")) + Member(1, "Count", B({0xff})) +
      Member(2, "s", B({0x80, 0x00})) + Member(3, "i", I32(-2)) + Member(4, "l", I64(INT64_MIN)) +
      Member(5, "f", B({0x3f, 0xc0, 0, 0})) + Member(5, "nan", B({0x7f, 0xc0, 0, 0})) +
      Member(6, "inf", B({0x7f, 0xf0, 0, 0, 0, 0, 0, 0})) +
      Member(7, "ba", I32(2) + B({0x01, 0xfe})) + Member(11, "ia", I32(1) + I32(-7)) +
      Member(12, "la", I32(1) + I64(INT64_MAX)) +
      Member(9, "list", B({3}) + I32(2) + I32(1) + I32(2)) + Member(9, "empty", B({0}) + I32(0)) +
      Member(10, "tag", Member(3, "Damage", I32(5)) + B({0})) + Member(3, "i", I32(9)));
  json::value want = json::parse(R"({"id":"minecraft:diamond_sword","Count":-1,"s":-32768,"i":9,
      "l":-9223372036854775808,"f":1.5,"nan":null,"inf":null,"ba":[1,-2],"ia":[-7],
      "la":[9223372036854775807],"list":[1,2],"empty":[],"tag":{"Damage":5}})");
  auto got = Decode(data + "trailing bytes are ignored");
  ASSERT_OK(got);
  EXPECT_EQ(*got, want) << json::serialize(*got);
  EXPECT_TRUE(got->at("l").is_int64());
  EXPECT_TRUE(got->at("f").is_double());

  auto gz = Decode(Gzip(data));
  ASSERT_OK(gz);
  EXPECT_EQ(*gz, want);
  // Concatenated gzip members read as one stream.
  std::string half1 = data.substr(0, 20), half2 = data.substr(20);
  // The first 20 bytes end right after "minecraft:", inside the id string, so this decodes only if
  // the output of both members is joined before parsing.
  auto two = Decode(Gzip(half1) + Gzip(half2));
  ASSERT_OK(two);
  EXPECT_EQ(*two, want);
}

TEST(Nbt, Refusals) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "nbt: truncated data"},
      {"root type only", B({10}), "nbt: truncated data"},
      {"root name cut", B({10, 0, 5, 'a'}), "nbt: truncated data"},
      {"no end tag", B({10}) + Str("r"), "nbt: truncated data"},
      {"root not compound", B({8}) + Str("x") + Str("y"),
       "nbt: root tag is type 8, not a compound"},
      {"unknown member type", Root(Member(13, "x", "")), "nbt: unknown tag type 13"},
      {"short scalar", B({10}) + Str("") + B({4}) + Str("l") + B({1, 2, 3}), "nbt: truncated data"},
      {"unknown list element", Root(Member(9, "l", B({14}) + I32(0))),
       "nbt: unknown list element type 14"},
      {"list of end tags", Root(Member(9, "l", B({0}) + I32(1))), "nbt: list of end tags"},
      {"negative array", Root(Member(7, "a", I32(-1))), "nbt: negative length"},
      {"negative list", Root(Member(9, "l", B({1}) + I32(-5))), "nbt: negative length"},
      {"huge byte array", Root(Member(7, "a", I32(INT32_MAX) + "abcd")), "nbt: truncated data"},
      {"huge int array", Root(Member(11, "a", I32(2) + I32(1) + "abc")), "nbt: truncated data"},
      {"huge list", Root(Member(9, "l", B({9}) + I32(INT32_MAX) + "abcd")), "nbt: truncated data"},
      {"huge long list", Root(Member(9, "l", B({4}) + I32(2) + I64(1) + "1234567")),
       "nbt: truncated data"},
      {"string cut", Root(Member(8, "s", B({0, 9}) + "abc")), "nbt: truncated data"},
      {"bad gzip", B({0x1f, 0x8b, 0x08, 0, 0, 0}), "nbt: unexpected EOF"},
  };
  // Counts are checked against the bytes left before room is reserved: "huge byte array" claims
  // INT32_MAX elements with 5 bytes left, the four letters and Root's end byte, and is refused at
  // once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(Decode(c.data)), "error: " + c.want);
  }
  // The third byte of a gzip header is the compression method, and 7 is not deflate (8). Only the
  // prefix is compared because the rest of the text comes from zlib.
  auto corrupt = Decode(B({0x1f, 0x8b, 0x07, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Message().rfind("nbt: gzip: ", 0), 0u) << corrupt.error().Message();
  // A gzip stream cut short is a wrapped unexpected EOF.
  std::string gz = Gzip(Root(Member(8, "id", Str("stone"))));
  // A gzip member ends with an 8-byte checksum and length, so losing 3 bytes leaves the compressed
  // data whole. It must still be refused, since inflate has not reported the end of the stream.
  auto cut = Decode(gz.substr(0, gz.size() - 3));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(platform::errors::Is(cut.error(), platform::errors::UnexpectedEOF()));
}

// Lists each holding the next; the innermost holds `inner` elements of type byte.
std::string NestedLists(int lists, bool inner_element) {
  // The innermost list has element type 1 and is either empty or holds the single byte 7. That
  // byte is a payload of its own, one level deeper than its list.
  std::string s = inner_element ? B({1}) + I32(1) + B({7}) : B({1}) + I32(0);
  for (int i = 1; i < lists; ++i) s = B({9}) + I32(1) + s;
  return Root(Member(9, "l", s));
}

TEST(Nbt, NestingLimit) {
  // The root's payload is at depth 0, so the 512th list is at depth 512.
  auto ok = Decode(NestedLists(512, false));
  ASSERT_OK(ok);
  // The byte inside the 512th list is at depth 513, one past kMaxDepth. With 511 lists it sits at
  // 512 and is accepted.
  auto deep = Decode(NestedLists(512, true));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "nbt: nested too deeply");
  EXPECT_OK(Decode(NestedLists(511, true)));
}

TEST(Nbt, GzipSizeLimit) {
  // A root compound followed by ignored padding, inflating to exactly the limit.
  std::string exact = Root("") + std::string(kMaxInflated - Root("").size(), '\0');
  ASSERT_EQ(exact.size(), 2097152u);
  auto ok = Decode(Gzip(exact));
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, json::object());
  // One byte over the limit fills the buffer of kMaxInflated + 1 bytes, which is how Gunzip tells
  // too much data from exactly enough.
  auto big = Decode(Gzip(exact + "x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "nbt: data too large");
  // The output buffer grows as it fills; sizes around its steps read whole.
  for (size_t total : {4095u, 4096u, 4097u, 8192u, 65537u}) {
    SCOPED_TRACE(total);
    std::string head = Root(Member(7, "a", I32(4) + "abcd"));
    std::string data = head + std::string(total - head.size(), '\x5a');
    // A long run of one byte compresses to very little, so the buffer starts at its 4096-byte
    // minimum. The 65537 case then needs five doublings, to 131072.
    auto got = Decode(Gzip(data));
    ASSERT_OK(got);
    EXPECT_EQ(got->at("a").as_array().size(), 4u);
  }
}

// Three-byte sequences may carry UTF-16 surrogates: ed a0 bd and ed b8 80 are D83D and DE00, which
// join into U+1F600, written as f0 9f 98 80. A lead byte without enough followers is replaced
// alone and reading resumes at the next byte, so e2 82 gives two U+FFFD. In c1 41 the follower
// keeps its low six bits, giving 0x41, "A".
TEST(Nbt, ModifiedUTF8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"ascii and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two-byte NUL", B({0xc0, 0x80}), std::string("\0", 1)},
      {"two-byte", B({0xc3, 0xa9}), "\xc3\xa9"},
      {"three-byte", B({0xe2, 0x82, 0xac}), "\xe2\x82\xac"},
      {"surrogate pair", B({0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80}), "\xf0\x9f\x98\x80"},
      {"lone high surrogate", B({0xed, 0xa0, 0xbd}), "\xef\xbf\xbd"},
      {"lone low surrogate then a", B({0xed, 0xb8, 0x80, 'a'}),
       "\xef\xbf\xbd"
       "a"},
      {"high then ascii", B({0xed, 0xa0, 0xbd, 'a'}),
       "\xef\xbf\xbd"
       "a"},
      {"lead at end", B({'a', 0xc3}), "a\xef\xbf\xbd"},
      {"three-byte lead cut", B({0xe2, 0x82}), "\xef\xbf\xbd\xef\xbf\xbd"},
      {"stray continuation", B({0x80}), "\xef\xbf\xbd"},
      {"four-byte lead", B({0xf0, 'a'}),
       "\xef\xbf\xbd"
       "a"},
      // Followers are not checked to be continuation bytes.
      {"unchecked follower", B({0xc1, 0x41}), "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(Root(Member(8, "s", Str(c.bytes))));
    ASSERT_OK(got);
    const json::string& s = got->at("s").as_string();
    // Built from pointer and size because some values contain NUL, where a C string would end
    // early.
    EXPECT_EQ(std::string(s.data(), s.size()), c.want);
  }
  // Names are modified UTF-8 too.
  auto named = Decode(Root(Member(3, B({0xc0, 0x80}), I32(1))));
  ASSERT_OK(named);
  // The explicit length matters: without it the literal would be an empty key.
  EXPECT_TRUE(named->as_object().contains(std::string_view("\0", 1)));
}

}  // namespace
}  // namespace korvane::nbt
