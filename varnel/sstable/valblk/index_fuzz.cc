// Value-block index handles and index blocks over any bytes. Input: a piece for the index
// handle, then the index block.
//
// Checked: decoding fails only with corruption errors; every looked-up row agrees with the full
// decode; an encoded handle decodes to itself; nothing is read outside the input (ASan).
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/valblk/valblk.h"

namespace {
using namespace varnel;
using namespace varnel::sstable::valblk;
}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (auto [blocks, off] : {std::pair{1, 1000}, std::pair{3, 70000}, std::pair{20, 0}}) {
    IndexHandle ih;
    ih.handle = {uint64_t(off) + 1000, uint64_t(blocks) * 5};
    ih.block_num_byte_length = 1;
    ih.block_offset_byte_length = 3;
    ih.block_length_byte_length = 1;
    char buf[32];
    const size_t n = EncodeIndexHandle(buf, ih);
    std::string s(1, static_cast<char>(n));
    s.append(buf, n);
    for (int i = 0; i < blocks; i++) {
      const uint32_t o = off + i * 50;
      s += static_cast<char>(i);
      s.append({static_cast<char>(o), static_cast<char>(o >> 8), static_cast<char>(o >> 16)});
      s += static_cast<char>(45);
    }
    seeds.push_back(s);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view hb = in.Piece(32);
  const std::string index(in.Rest());  // an owned copy, so ASan sees its exact end
  auto vh = DecodeHandle(hb);
  if (vh) {
    char buf[kHandleMaxLen];
    auto again = DecodeHandle(std::string_view(buf, EncodeHandle(buf, *vh)));
    FUZZ_CHECK(again && *again == *vh);
  } else {
    FUZZ_CHECK(base::IsCorruptionError(vh.error()));
  }
  auto ih = DecodeIndexHandle(hb);
  if (!ih) {
    FUZZ_CHECK(base::IsCorruptionError(ih.error()));
    return 0;
  }
  auto all = DecodeIndex(index, ih->first);
  if (!all) FUZZ_CHECK_MSG(base::IsCorruptionError(all.error()), all.error().Message());
  for (uint32_t k = 0; k < 300; k++) {
    auto h = DecodeBlockHandleFromIndex(index, k, ih->first);
    if (!h) {
      FUZZ_CHECK_MSG(base::IsCorruptionError(h.error()), h.error().Message());
      continue;
    }
    if (all) FUZZ_CHECK(k < all->size() && (*all)[k] == *h);
  }
  return 0;
}
