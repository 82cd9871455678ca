// MinLZ blocks: any input decodes cleanly or is refused (never more than its stated length,
// never outside its buffers); a decoded block re-encodes at both levels to blocks that decode
// to the same bytes; and the input taken as a source round-trips.
#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/minlz/minlz.h"

namespace {

std::string Encode(std::string_view src, int level) {
  std::string out(platform::minlz::MaxEncodedLen(src.size()), '\0');
  auto n = platform::minlz::Encode(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()), src, level);
  FUZZ_CHECK_MSG(n.has_value(), n.error().Message());
  FUZZ_CHECK(*n <= out.size());
  out.resize(*n);
  return out;
}

// The block's bytes, or nullopt when it is refused.
std::optional<std::string> Decode(std::string_view block) {
  auto n = platform::minlz::DecodedLen(block);
  if (!n) {
    FUZZ_CHECK(platform::errors::Is(n.error(), platform::minlz::ErrCorrupt()) ||
               platform::errors::Is(n.error(), platform::minlz::ErrTooLarge()));
    return std::nullopt;
  }
  FUZZ_CHECK(*n <= platform::minlz::kMaxBlockSize);
  std::vector<uint8_t> buf(*n);
  if (platform::Error err = platform::minlz::Decode(buf, block); err) {
    FUZZ_CHECK_MSG(platform::errors::Is(err, platform::minlz::ErrCorrupt()), err.Message());
    return std::nullopt;
  }
  return std::string(buf.begin(), buf.end());
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::string text;
  for (int i = 0; text.size() < 3000; i++) text += "player " + std::to_string(i % 40) + " ";
  std::string far(70000, 'x');
  far.replace(0, 8, "abcdefgh");
  far.replace(far.size() - 8, 8, "abcdefgh");
  std::vector<std::string> seeds;
  for (int level : {1, 2}) {
    for (const std::string& s :
         {std::string(), std::string("abc"), text, far, std::string("hello hello hello hello!")}) {
      seeds.push_back(Encode(s, level));
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsString(data, size);
  if (std::optional<std::string> plain = Decode(in)) {
    for (int level : {1, 2}) FUZZ_CHECK(Decode(Encode(*plain, level)) == plain);
  }
  for (int level : {1, 2}) FUZZ_CHECK(Decode(Encode(in, level)) == std::string(in));
  return 0;
}
