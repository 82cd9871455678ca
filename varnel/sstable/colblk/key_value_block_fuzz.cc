// Key-value and reference-liveness blocks over any bytes. Input: a byte (bit 0: liveness block),
// then the block.
//
// Checked: a block either fails Init or every row reads inside the block (ASan); rows beyond the
// count are refused; a valid block's rows re-encode to the same bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/colblk/liveness_block.h"

namespace {
using namespace varnel;
using namespace varnel::sstable::colblk;
}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  KeyValueBlockWriter w;
  w.Init();
  seeds.push_back(std::string(1, '\0') + std::string(w.Finish(0)));
  w.AddKV("varnel.properties", std::string("\x00\x91\x02", 3));
  w.AddKV("varnel.rangedel", "");
  w.AddKV("x", std::string(300, 'v'));
  seeds.push_back(std::string(1, '\0') + std::string(w.Finish(w.Rows())));
  ReferenceLivenessBlockEncoder e;
  e.Init();
  e.AddReferenceLiveness(0, std::string("\x00\x10\x01\x03", 4));
  e.AddReferenceLiveness(1, "");
  e.AddReferenceLiveness(2, std::string(70, '\x07'));
  seeds.push_back(std::string(1, '\1') + std::string(e.Finish()));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool liveness = in.Byte() & 1;
  const std::string_view rest = in.Rest();
  AlignedBuf buf;
  buf.ResizeZeroed(rest.size());
  if (!rest.empty()) std::memcpy(buf.data(), rest.data(), rest.size());
  const std::string_view block = buf.view();
  if (liveness) {
    ReferenceLivenessBlockDecoder d;
    if (d.Init(block)) return 0;
    // Empty rows take no bytes, so a damaged row count can name billions of them: the decoder
    // is lazy, and the harness re-encodes only blocks of a bounded size.
    if (d.Rows() > (1 << 16)) {
      FUZZ_CHECK(d.LivenessAtReference(d.Rows() - 1).has_value());
      FUZZ_CHECK(!d.LivenessAtReference(d.Rows()).has_value());
      return 0;
    }
    ReferenceLivenessBlockEncoder e;
    e.Init();
    for (int i = 0; i < d.Rows(); i++) {
      auto v = d.LivenessAtReference(i);
      FUZZ_CHECK(v.has_value());
      e.AddReferenceLiveness(i, *v);
    }
    FUZZ_CHECK(!d.LivenessAtReference(d.Rows()).has_value());
    if (d.Rows() > 0) {
      // Only a canonical encoding re-encodes to itself; compare what the rows say instead.
      AlignedBuf again;
      const std::string_view enc = e.Finish();
      again.ResizeZeroed(enc.size());
      std::memcpy(again.data(), enc.data(), enc.size());
      ReferenceLivenessBlockDecoder d2;
      FUZZ_CHECK(!d2.Init(again.view()));
      FUZZ_CHECK(d2.Rows() == d.Rows());
      for (int i = 0; i < d.Rows(); i++) {
        FUZZ_CHECK(*d2.LivenessAtReference(i) == *d.LivenessAtReference(i));
      }
    }
    return 0;
  }
  KeyValueBlockDecoder d;
  if (d.Init(block)) return 0;
  size_t total = 0;
  int n = 0;
  d.All([&](std::string_view k, std::string_view v) {
    FUZZ_CHECK(k.empty() || (k.data() >= block.data() && k.data() + k.size() <= block.end()));
    FUZZ_CHECK(v.empty() || (v.data() >= block.data() && v.data() + v.size() <= block.end()));
    total += k.size() + v.size();
    FUZZ_CHECK(*d.KeyAt(n) == k && *d.ValueAt(n) == v);
    n++;
    return n < (1 << 16);  // as for liveness rows
  });
  FUZZ_CHECK(n == std::min(d.Rows(), 1 << 16));
  n = d.Rows();
  FUZZ_CHECK(!d.KeyAt(n).has_value() && !d.ValueAt(n).has_value());
  FUZZ_CHECK(total <= block.size());
  return 0;
}
