// Keyspan blocks over any bytes, decoded as a cached block is and iterated. Input: a flags byte
// (bit 0: synthetic prefix, bit 1: synthetic sequence number), then the block.
//
// Checked: decoding and positioning fail only with corruption errors; a walk yields the same
// spans forwards and backwards, in order; nothing is read outside the block (ASan).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/colblk/keyspan_block.h"

namespace {

using namespace varnel;
using namespace varnel::sstable::colblk;

std::string Str(const keyspan::Span& s) {
  std::string out = std::string(*s.start) + "-" + std::string(*s.end);
  for (const keyspan::Key& k : s.keys)
    out += " " + std::to_string(k.trailer) + std::string(k.suffix);
  return out;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  KeyspanBlockWriter w;
  w.Init(base::DefaultComparer()->Equal);
  seeds.push_back(std::string(1, '\0') + std::string(w.Finish()));
  for (int variant = 0; variant < 3; variant++) {
    w.Reset();
    for (int i = 0; i < 10 + 10 * variant; i++) {
      const std::string s = "k" + std::to_string(100 + 2 * i);
      const std::string e = "k" + std::to_string(100 + 2 * i + (i % 3 == 0 ? 1 : 2));
      keyspan::Span span(s, e);
      // The span's keys view their suffixes: these outlive AddSpan.
      const std::string suffixes[3] = {"@0", "@1", "@2"};
      for (int k = 0; k <= i % 3; k++) {
        span.keys.emplace_back(
            base::MakeTrailer(100 - k, variant == 0 ? base::InternalKeyKind::kRangeDelete
                                                    : base::InternalKeyKind::kRangeKeySet),
            variant == 0 ? std::string_view() : std::string_view(suffixes[k]),
            variant == 0 ? "" : "val");
      }
      w.AddSpan(span);
    }
    seeds.push_back(std::string(1, static_cast<char>(variant)) + std::string(w.Finish()));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view rest = in.Rest();
  AlignedBuf buf;
  buf.ResizeZeroed(sstable::block::kMetadataSize + rest.size());
  if (!rest.empty())
    std::memcpy(buf.data() + sstable::block::kMetadataSize, rest.data(), rest.size());
  std::span<uint8_t> md(reinterpret_cast<uint8_t*>(buf.data()), sstable::block::kMetadataSize);
  const std::string_view block(buf.data() + sstable::block::kMetadataSize, rest.size());
  if (platform::Error err = InitKeyspanBlockMetadata(md, block); err) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return 0;
  }
  // A block the decoder accepts dumps without reading outside it.
  (void)reinterpret_cast<const KeyspanDecoder*>(md.data())->DebugString();
  sstable::block::FragmentIterTransforms t;
  if (flags & 1)
    t.synthetic_prefix_and_suffix = sstable::block::SyntheticPrefixAndSuffix::Make("k1", "");
  if (flags & 2) t.synthetic_seq_num = 9;
  const base::Compare& cmp = base::DefaultComparer()->Compare;
  KeyspanIter it;
  it.Init(&cmp, reinterpret_cast<const KeyspanDecoder*>(md.data()), t);

  auto check = [](const keyspan::SpanResult& r) {
    if (!r) FUZZ_CHECK_MSG(base::IsCorruptionError(r.error()), r.error().Message());
    return r && *r != nullptr;
  };
  std::vector<std::string> fwd, bwd;
  keyspan::SpanResult r = it.First();
  bool fwd_ok = true, bwd_ok = true;
  for (; check(r); r = it.Next()) fwd.push_back(Str(**r));
  fwd_ok = r.has_value();
  for (r = it.Last(); check(r); r = it.Prev()) bwd.insert(bwd.begin(), Str(**r));
  bwd_ok = r.has_value();
  if (fwd_ok && bwd_ok) {
    FUZZ_CHECK_MSG(fwd == bwd, std::to_string(fwd.size()) + " forwards, " +
                                   std::to_string(bwd.size()) + " backwards");
  }
  for (const std::string_view key : {std::string_view("k105"), std::string_view(""),
                                     std::string_view("k1"), std::string_view("zz")}) {
    check(it.SeekGE(key));
    check(it.Next());
    check(it.SeekLT(key));
    check(it.Prev());
  }
  return 0;
}
