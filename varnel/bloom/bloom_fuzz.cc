// Table filter probes: any filter bytes are probed without reading outside them or dividing by
// zero, and a filter built from keys holds every one of them.
//
// Input: a mode byte; mode even: a key (one length byte, then its bytes) and the filter bytes;
// mode odd: bits per key (one byte, at most 60) and keys (length byte, bytes) to build from.
#include <cstring>

#include "fuzz/fuzz.h"
#include "varnel/bloom/bloom.h"

namespace {

std::string Probe(std::string_view key, std::string_view filter) {
  std::string in(1, '\0');
  in.push_back(static_cast<char>(key.size()));
  in.append(key);
  in.append(filter);
  return in;
}

std::string Build(const std::vector<std::string>& keys) {
  varnel::bloom::TableFilterWriter w(10);
  for (const auto& k : keys) w.AddKey(k);
  std::string f;
  w.Finish(&f);
  return f;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  const std::string one = Build({"abc"});
  const std::string many = Build({"a", "b", "c", "d", "e", "f", "g"});
  seeds.push_back(Probe("abc", one));
  seeds.push_back(Probe("zzz", many));
  seeds.push_back(Probe("abc", ""));
  seeds.push_back(Probe("abc", std::string(5, '\0')));
  // Damaged trailers: no lines, more lines than bytes, no probes, too many probes.
  for (auto [k, lines] : {std::pair<int, uint32_t>{6, 0}, {6, 65}, {0, 1}, {31, 1}, {6, 3}}) {
    std::string f = one;
    f[f.size() - 5] = static_cast<char>(k);
    std::memcpy(f.data() + f.size() - 4, &lines, 4);
    seeds.push_back(Probe("abc", f));
  }
  seeds.push_back(
      std::string("\x01\x0a\x03"
                  "abc\x01x\x00",
                  8));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.Byte() % 2 == 0) {
    std::string_view key = in.Piece();
    // An exact-size copy, so that a sanitizer sees any read past the filter.
    std::string_view rest = in.Rest();
    std::vector<char> filter(rest.begin(), rest.end());
    (void)varnel::bloom::MayContain(std::string_view(filter.data(), filter.size()), key);
    return 0;
  }
  const int64_t bits_per_key = in.Byte() % 61;
  varnel::bloom::TableFilterWriter w(bits_per_key);
  std::vector<std::string> keys;
  while (!in.empty() && keys.size() < 1000) {
    keys.emplace_back(in.Piece(64));
    w.AddKey(keys.back());
  }
  std::string f;
  w.Finish(&f);
  for (const auto& k : keys) {
    FUZZ_CHECK_MSG(varnel::bloom::MayContain(f, k), k);
  }
  return 0;
}
