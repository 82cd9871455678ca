// Columnar data blocks over any bytes, decoded as a cached block is and iterated. Input: a
// flags byte (bit 0: hide obsolete points), then the block.
//
// Checked: decoding fails only with a corruption error; a decoded block yields the same rows
// forwards and backwards; seeks and prefix steps stay inside the block (ASan).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/binfmt/binfmt.h"
#include "varnel/internal/treeprinter/treeprinter.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/data_block_iter.h"

namespace {

using namespace varnel;
using namespace varnel::sstable::colblk;

const base::Comparer* TestComparer() {
  static const base::Comparer* c = [] {
    auto* c = new base::Comparer(*base::DefaultComparer());
    c->Split = [](std::string_view k) {
      size_t i = k.find('@');
      return i == std::string_view::npos ? k.size() : i;
    };
    return c;
  }();
  return c;
}

const KeySchema& Schema() {
  static const KeySchema* s = new KeySchema(DefaultKeySchema(TestComparer(), 4));
  return *s;
}

std::string Key(const base::InternalKV* kv) {
  return std::string(kv->k.user_key) + "#" + std::to_string(kv->k.trailer);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  DataBlockEncoder enc;
  enc.Init(&Schema());
  for (int variant = 0; variant < 4; variant++) {
    enc.Reset();
    for (int i = 0; i < 30 + variant * 20; i++) {
      std::string k = "pre" + std::to_string(100 + i / (variant + 1)) + "@" + std::to_string(i % 3);
      if (variant == 3) k = "k" + std::to_string(i);
      KeyComparison kc = enc.GetKeyWriter()->ComparePrev(k);
      if (kc.user_key_comparison <= 0 && enc.Rows() > 0) continue;
      enc.Add(base::MakeInternalKey(k, 1000 - i, base::InternalKeyKind::kSet),
              std::string(i % 5, 'v'),
              i % 4 == 0 ? sstable::block::ValueBlockHandlePrefix(false, 2) : 0, kc,
              variant == 2 && i % 3 == 1);
    }
    auto [b, last] = enc.Finish(enc.Rows(), enc.Size());
    seeds.push_back(std::string(1, static_cast<char>(variant & 1)) + std::string(b));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view rest = in.Rest();
  AlignedBuf buf;
  buf.ResizeZeroed(rest.size());
  if (!rest.empty()) std::memcpy(buf.data(), rest.data(), rest.size());

  DataBlockMetadata md;
  if (platform::Error err = InitDataBlockMetadata(&Schema(), &md, buf.view()); err) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return 0;
  }
  {
    // A block the decoder accepts dumps without reading outside it; key columns it has not
    // checked yet may fail the dump.
    binfmt::Formatter f(buf.view());
    (void)md.decoder.Describe(&f, treeprinter::New());
  }
  DataBlockIter it;
  it.InitOnce(&Schema(), TestComparer(), nullptr);
  sstable::block::IterTransforms t;
  t.hide_obsolete_points = flags & 1;
  it.InitMetadata(&md, t);
  std::vector<std::string> fwd, bwd;
  for (auto* kv = it.First(); kv != nullptr; kv = it.Next()) fwd.push_back(Key(kv));
  for (auto* kv = it.Last(); kv != nullptr; kv = it.Prev()) bwd.insert(bwd.begin(), Key(kv));
  FUZZ_CHECK_MSG(fwd == bwd, std::to_string(fwd.size()) + " forwards, " +
                                 std::to_string(bwd.size()) + " backwards");
  for (const std::string_view key :
       {std::string_view("pre105@1"), std::string_view("a"), std::string_view("zz@9")}) {
    it.SeekGE(key);
    it.NextPrefix(key);
    it.SeekLT(key);
    it.Prev();
    (void)it.IsLowerBound(key);
  }
  return 0;
}
