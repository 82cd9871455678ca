// Block codecs on table-like 32 KiB blocks (sorted 16-byte keys with 100-byte values): MB/s of
// compression and decompression, and the ratio, for MinLZ beside Snappy and Zstandard on the
// same blocks in the same run.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "varnel/internal/compression/compression.h"

namespace {

using varnel::compression::Setting;

// Builds count blocks of exactly 32 KiB. The key counter carries over from one block to the next,
// so keys ascend strictly across the whole set.
std::vector<std::string> TableLikeBlocks(int count) {
  std::mt19937_64 rng(1);
  static const char* const kWorlds[] = {"overworld", "the_nether", "the_end"};
  std::vector<std::string> blocks;
  uint64_t key = 1000000;
  for (int b = 0; b < count; b++) {
    std::string s;
    while (s.size() < (32 << 10)) {
      key += 1 + rng() % 7;
      char k[17];
      // "player" plus ten zero-padded digits makes 16 bytes, so byte order equals numeric order;
      // the 17th byte of k holds only the terminator.
      snprintf(k, sizeof(k), "player%010llu", static_cast<unsigned long long>(key));
      s.append(k, 16);
      char v[128];
      snprintf(v, sizeof(v), "name=Steve_%04u;coins=%06u;level=%02u;world=%s;x=%05d;z=%05d;flags=",
               static_cast<unsigned>(rng() % 10000), static_cast<unsigned>(rng() % 1000000),
               static_cast<unsigned>(rng() % 100), kWorlds[rng() % 3],
               static_cast<int>(rng() % 60000) - 30000, static_cast<int>(rng() % 60000) - 30000);
      std::string value(v);
      // The text is at most 79 bytes long, so this always pads with zeros and never cuts a field.
      value.resize(100, '0');
      s += value;
    }
    // Records are 116 bytes, so the loop stops after 283 of them at 32828 bytes; the cut drops the
    // last 60 bytes of the final value.
    s.resize(32 << 10);
    blocks.push_back(std::move(s));
  }
  return blocks;
}

}  // namespace

int main() {
  const std::vector<std::string> blocks = TableLikeBlocks(64);
  size_t raw = 0;
  for (const auto& b : blocks) raw += b.size();

  std::printf("%zu blocks of 32 KiB, %zu bytes\n", blocks.size(), raw);
  std::printf("%-8s %14s %14s %8s\n", "codec", "compress MB/s", "decompr. MB/s", "ratio");
  const Setting settings[] = {
      varnel::compression::kPresetMinLZLevel1, varnel::compression::kPresetMinLZLevel2,
      varnel::compression::kPresetSnappy, varnel::compression::kPresetZstdLevel1,
      varnel::compression::kPresetZstdLevel3};
  for (Setting s : settings) {
    auto c = varnel::compression::GetCompressor(s);
    std::vector<std::string> out(blocks.size());
    // One op is a pass over all the blocks, so cns is the time for raw bytes. The output stays in
    // out for the ratio and the decompression below.
    const double cns = bench::BestNsPerOp([&] {
      size_t n = 0;
      for (size_t i = 0; i < blocks.size(); i++) {
        c->Compress(&out[i], blocks[i]);
        n += out[i].size();
      }
      return n;
    });
    size_t compressed = 0;
    for (const auto& o : out) compressed += o.size();
    c->Close();

    auto* d = varnel::compression::GetDecompressor(s.algorithm);
    // Every block is exactly this long uncompressed, so one buffer serves them all.
    std::vector<uint8_t> buf(32 << 10);
    const double dns = bench::BestNsPerOp([&] {
      size_t n = 0;
      for (const auto& o : out) {
        if (d->DecompressInto(buf, o)) std::abort();
        // Reads one decompressed byte at an index that depends on the sum so far; the modulo keeps
        // it inside buf.
        n += buf[n % buf.size()];
      }
      return n;
    });
    // Bytes per nanosecond times 1e3 is MB/s with 1 MB = 1e6 bytes: 2097152 bytes in 2097152 ns
    // prints 1000.
    std::printf("%-8s %14.0f %14.0f %8.2f\n", s.String().c_str(), raw * 1e3 / cns, raw * 1e3 / dns,
                static_cast<double>(raw) / compressed);
  }
}
