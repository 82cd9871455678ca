// Encoded internal keys: decoding any bytes and encoding again gives the same bytes, and the
// order of decoded keys is a consistent one.
#include <cstring>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"

namespace {

using varnel::base::InternalKey;
using varnel::base::InternalKeyKind;

void CheckOne(std::string_view enc) {
  InternalKey k = varnel::base::DecodeInternalKey(enc);
  if (enc.size() < 8) {
    FUZZ_CHECK(k.user_key.empty() && k.Kind() == InternalKeyKind::kInvalid && k.SeqNum() == 0);
    return;
  }
  FUZZ_CHECK(k.Size() == enc.size());
  std::string out;
  k.AppendEncoded(&out);
  FUZZ_CHECK(out == enc);
  std::string buf(k.Size(), '\0');
  k.Encode(buf.data());
  FUZZ_CHECK(buf == enc);
  FUZZ_CHECK(varnel::base::MakeTrailer(k.SeqNum(), k.Kind()) == k.trailer);
  (void)k.String();
  (void)varnel::base::KindString(k.Kind());
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  const InternalKey keys[] = {
      varnel::base::MakeInternalKey("apple", 7, InternalKeyKind::kSet),
      varnel::base::MakeInternalKey("", 0, InternalKeyKind::kDelete),
      varnel::base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "zeta"),
      varnel::base::MakeSearchKey("m"),
      varnel::base::MakeInternalKey("b", varnel::base::kSeqNumBatchBit | 3,
                                    InternalKeyKind::kRangeKeySet),
      varnel::base::kInvalidInternalKey,
  };
  for (const InternalKey& a : keys) {
    for (const InternalKey& b : keys) {
      std::string s;
      a.AppendEncoded(&s);
      // Two keys: a length byte, then the first key's encoding, then the second's.
      std::string pair(1, static_cast<char>(s.size()));
      pair += s;
      b.AppendEncoded(&pair);
      seeds.push_back(pair);
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole = fuzz::AsString(data, size);
  CheckOne(whole);
  // The input as two keys, split by its first byte, to check the order.
  if (size < 1) return 0;
  size_t cut = std::min<size_t>(data[0], size - 1);
  std::string_view rest = whole.substr(1);
  std::string_view ea = rest.substr(0, cut), eb = rest.substr(cut);
  CheckOne(ea);
  CheckOne(eb);
  InternalKey a = varnel::base::DecodeInternalKey(ea);
  InternalKey b = varnel::base::DecodeInternalKey(eb);
  auto cmp = varnel::base::BytewiseCompare;
  int ab = varnel::base::InternalCompare(cmp, a, b);
  int ba = varnel::base::InternalCompare(cmp, b, a);
  FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  FUZZ_CHECK(varnel::base::InternalCompare(cmp, a, a) == 0);
  // Equal keys have equal encodings.
  if (ab == 0 && ea.size() >= 8 && eb.size() >= 8) FUZZ_CHECK(ea == eb);
  return 0;
}
