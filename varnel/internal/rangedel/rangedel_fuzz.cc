// A stored range-deletion pair: decoding any key and value and encoding the span again gives
// the same pair; a key of another kind is refused by the encoder, never mistaken for one.
#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/rangedel/rangedel.h"

namespace {

namespace base = varnel::base;
namespace keyspan = varnel::keyspan;

// One length byte, the encoded internal key, the value.
std::string Frame(const base::InternalKey& k, std::string_view value) {
  std::string enc;
  k.AppendEncoded(&enc);
  return std::string(1, static_cast<char>(enc.size())) + enc + std::string(value);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (const char* text : {"a-c:{(#5,RANGEDEL)}", "-z:{(#0,RANGEDEL)}",
                           "b-bb:{(#9,RANGEDEL) "
                           "(#3,RANGEDEL)}"}) {
    keyspan::Span s = keyspan::ParseSpan(text);
    platform::Error err =
        varnel::rangedel::Encode(s, [&](const base::InternalKey& k, std::string_view v) {
          seeds.push_back(Frame(k, v));
          return platform::Error();
        });
    if (err) fuzz::Fail(__FILE__, __LINE__, "Encode", err.Message());
  }
  seeds.push_back(Frame(base::MakeInternalKey("a", 1, base::InternalKeyKind::kSet), "b"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  base::InternalKey key = base::DecodeInternalKey(in.Piece());
  std::string_view value = in.Rest();

  keyspan::Span s = varnel::rangedel::Decode(key, value);
  FUZZ_CHECK(s.Valid() && *s.start == key.user_key && *s.end == value);
  FUZZ_CHECK(s.keys.size() == 1 && s.keys[0].trailer == key.trailer);
  (void)s.String();

  std::vector<std::pair<std::string, std::string>> pairs;
  platform::Error err =
      varnel::rangedel::Encode(s, [&](const base::InternalKey& k, std::string_view v) {
        std::string enc;
        k.AppendEncoded(&enc);
        pairs.emplace_back(std::move(enc), std::string(v));
        return platform::Error();
      });
  if (key.Kind() != base::InternalKeyKind::kRangeDelete) {
    FUZZ_CHECK_MSG(err && base::IsCorruptionError(err), err.Message());
    FUZZ_CHECK(pairs.empty());
    return 0;
  }
  FUZZ_CHECK_MSG(!err, err.Message());
  FUZZ_CHECK(pairs.size() == 1);
  std::string enc;
  key.AppendEncoded(&enc);
  FUZZ_CHECK(pairs[0].first == enc && pairs[0].second == value);

  // A fragment with the same end joins the span; another end is refused.
  keyspan::Span joined = s;
  FUZZ_CHECK(!varnel::rangedel::DecodeIntoSpan(base::BytewiseCompare, key, value, &joined));
  FUZZ_CHECK(joined.keys.size() == 2);
  std::string other_end = std::string(value) + "x";
  keyspan::Span refused = s;
  FUZZ_CHECK(varnel::rangedel::DecodeIntoSpan(base::BytewiseCompare, key, other_end, &refused));
  FUZZ_CHECK(refused.keys.size() == 1);
  return 0;
}
