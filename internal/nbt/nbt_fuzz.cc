// NBT items over any bytes: decoding fails only with an "nbt: " error, and the same stream read
// through gzip decodes to the same value.
#include <zlib.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "internal/nbt/nbt.h"

namespace {

namespace nbt = korvane::nbt;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
// Going through uint32_t keeps the top byte in 0 to 255 for negative values too: -1 gives ff ff ff
// ff.
std::string I32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return B({int(u >> 24), int((u >> 16) & 0xff), int((u >> 8) & 0xff), int(u & 0xff)});
}
std::string Str(std::string_view s) {
  return B({int(s.size() >> 8), int(s.size() & 0xff)}) + std::string(s);
}
std::string Root(std::string_view members) {
  return B({10}) + Str("") + std::string(members) + B({0});
}
// The payload goes in as given, so a member of type 10 must bring its own closing 0 byte.
std::string Member(int type, std::string_view name, std::string_view payload) {
  return B({type}) + Str(name) + std::string(payload);
}

// Adding 16 to the window bits makes zlib write a gzip header, whose first two bytes are what
// Decode looks for. The buffer is sized from deflateBound so that a single Z_FINISH call reaches
// the end of the stream.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::Fail(__FILE__, __LINE__, "deflateInit2", "");
  }
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fuzz::Fail(__FILE__, __LINE__, "deflate", "");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::string item =
      Root(Member(8, "id", Str("minecraft:diamond_sword")) + Member(1, "Count", B({5})) +
           Member(10, "tag",
                  Member(3, "Damage", I32(7)) + Member(2, "s", B({0x80, 1})) +
                      Member(4, "l", I32(-1) + I32(2)) + Member(5, "f", B({0x7f, 0xc0, 0, 0})) +
                      Member(6, "d", B({0x40, 9, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18})) +
                      Member(7, "ba", I32(2) + B({1, 2})) +
                      Member(9, "list", B({8}) + I32(2) + Str("a") + Str("\xc0\x80")) +
                      Member(11, "ia", I32(1) + I32(9)) +
                      Member(12, "la", I32(1) + I32(0) + I32(3)) + B({0})));
  // The last seed inflates to the item followed by an empty root; Decode stops at the item's end
  // byte and ignores the rest.
  return {item, Gzip(item), Root(""), Gzip(item) + Gzip(Root(""))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsString(data, size);
  auto v = nbt::Decode(in);
  if (!v) {
    FUZZ_CHECK_MSG(v.error().Message().rfind("nbt: ", 0) == 0, v.error().Message());
    return 0;
  }
  FUZZ_CHECK(v->is_object());
  (void)boost::json::serialize(*v);
  bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  // Input that is already gzip is left out because Decode unwraps one layer only: the inner 0x1f
  // would be read as the root type and refused. Larger input is left out because kMaxInflated
  // limits the gzip path alone.
  if (!gzipped && size <= nbt::kMaxInflated) {
    auto z = nbt::Decode(Gzip(in));
    FUZZ_CHECK_MSG(z.has_value(), z.error().Message());
    // NaN decodes to null, so this comparison holds for it; a NaN kept as a double would not equal
    // itself.
    FUZZ_CHECK(*z == *v);
  }
  return 0;
}
