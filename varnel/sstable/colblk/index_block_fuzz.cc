// Columnar index blocks over any bytes, decoded as a cached block is and iterated. Input: a flags
// byte (bit 0: synthetic prefix, bit 1: synthetic suffix), then the block.
//
// Checked: decoding fails only with a corruption error; walks both ways visit the same rows;
// separators, handles and seeks read nothing outside the block (ASan).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/colblk/index_block.h"

namespace {
using namespace varnel;
using namespace varnel::sstable::colblk;
}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  IndexBlockWriter w;
  w.Init();
  seeds.push_back(std::string(1, '\0') + std::string(w.Finish(0)));
  for (int variant = 0; variant < 3; variant++) {
    w.Reset();
    for (int i = 0; i < 5 + 40 * variant; i++) {
      w.AddBlockHandle("k" + std::to_string(100 + i) + (variant == 2 ? "@1" : ""),
                       {uint64_t(i) << (8 * variant), 100u + i},
                       variant == 1 ? "props" + std::to_string(i) : "");
    }
    seeds.push_back(std::string(1, static_cast<char>(variant + 1)) +
                    std::string(w.Finish(w.Rows())));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view rest = in.Rest();
  AlignedBuf buf;
  buf.ResizeZeroed(sstable::block::kMetadataSize + rest.size());
  if (!rest.empty()) {
    std::memcpy(buf.data() + sstable::block::kMetadataSize, rest.data(), rest.size());
  }
  std::span<uint8_t> md(reinterpret_cast<uint8_t*>(buf.data()), sstable::block::kMetadataSize);
  if (platform::Error err = InitIndexBlockMetadata(
          md, std::string_view(buf.data() + sstable::block::kMetadataSize, rest.size()));
      err) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return 0;
  }
  // A block the decoder accepts dumps without reading outside it.
  (void)reinterpret_cast<const IndexBlockDecoder*>(md.data())->DebugString();
  static const base::Comparer* cmp = [] {
    auto* c = new base::Comparer(*base::DefaultComparer());
    c->Split = [](std::string_view k) {
      size_t i = k.find('@');
      return i == std::string_view::npos ? k.size() : i;
    };
    return c;
  }();
  sstable::block::IterTransforms t;
  t.synthetic_prefix_and_suffix =
      sstable::block::SyntheticPrefixAndSuffix::Make(flags & 1 ? "k1" : "", flags & 2 ? "@5" : "");
  IndexIter it;
  it.InitWithDecoder(cmp, reinterpret_cast<const IndexBlockDecoder*>(md.data()), t);
  int rows = 0;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    (void)it.Separator();
    (void)it.BlockHandleWithProperties();
    rows++;
  }
  for (bool ok = it.Last(); ok; ok = it.Prev()) rows--;
  FUZZ_CHECK(rows == 0);
  for (const std::string_view key : {std::string_view("k105"), std::string_view(""),
                                     std::string_view("k1"), std::string_view("zz")}) {
    if (it.SeekGE(key)) (void)it.SeparatorGT(key, true);
    (void)it.Prev();
  }
  return (void)it.Close(), 0;
}
