// Every codec's decompress-with-length path on any input: the first byte picks the algorithm,
// the rest is the stored block. A refusal carries the corruption mark; a stated length stays
// within the decoder's limit; an accepted block fills exactly its buffer. The rest, taken as a
// source, round-trips through the compressor of a setting picked by the second byte.
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/compression.h"

namespace {

using varnel::compression::Algorithm;
using varnel::compression::Setting;

// Larger stated lengths are only checked against the limit: a fuzzer's tiny inputs would
// otherwise spend their time clearing huge buffers.
constexpr size_t kMaxDecoded = size_t{16} << 20;

void CheckDecompress(Algorithm a, std::string_view block, const std::string* want) {
  varnel::compression::Decompressor* d = varnel::compression::GetDecompressor(a);
  auto n = d->DecompressedLen(block);
  if (!n) {
    FUZZ_CHECK_MSG(varnel::base::IsCorruptionError(n.error()), n.error().Message());
    FUZZ_CHECK(want == nullptr);
    return;
  }
  FUZZ_CHECK(*n <= varnel::compression::kMaxDecodedLen);
  if (*n > kMaxDecoded) return;
  std::vector<uint8_t> buf(*n);
  platform::Error err = d->DecompressInto(buf, block);
  if (err) {
    FUZZ_CHECK_MSG(varnel::base::IsCorruptionError(err), err.Message());
    FUZZ_CHECK(want == nullptr);
    return;
  }
  if (want != nullptr) FUZZ_CHECK(std::string(buf.begin(), buf.end()) == *want);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::string text;
  for (int i = 0; text.size() < 3000; i++) text += "coins=" + std::to_string(i * 37 % 1000) + ";";
  std::vector<std::string> seeds;
  const auto presets = varnel::compression::AllPresets();
  for (size_t i = 0; i < presets.size(); i++) {
    for (const std::string& s : {std::string(), std::string("a"), text}) {
      std::string out;
      auto c = varnel::compression::GetCompressor(presets[i]);
      Setting used = c->Compress(&out, s);
      c->Close();
      seeds.push_back(std::string(1, static_cast<char>(used.algorithm)) + out);
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.Byte();
  const std::string_view rest = in.Rest();
  CheckDecompress(static_cast<Algorithm>(pick % 4), rest, nullptr);

  const auto presets = varnel::compression::AllPresets();
  const Setting s = presets[(pick >> 2) % presets.size()];
  auto c = varnel::compression::GetCompressor(s);
  std::string out;
  const Setting used = c->Compress(&out, rest);
  c->Close();
  const std::string want(rest);
  CheckDecompress(used.algorithm, out, &want);
  return 0;
}
