// A stored range-key pair: decoding any range-key pair either fails with a corruption error or
// gives a span whose encoding decodes to the same span (the encoder writes the shortest
// lengths, so the bytes may differ from a stored value that did not).
#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/rangekey/rangekey.h"

namespace {

namespace base = varnel::base;
namespace keyspan = varnel::keyspan;
namespace rangekey = varnel::rangekey;

std::string Frame(const base::InternalKey& k, std::string_view value) {
  std::string enc;
  k.AppendEncoded(&enc);
  return std::string(1, static_cast<char>(enc.size())) + enc + std::string(value);
}

struct Pair {
  std::string key;  // encoded internal key
  std::string value;
};

std::vector<Pair> EncodeAll(const keyspan::Span& s, platform::Error* err) {
  std::vector<Pair> out;
  rangekey::Encoder e;
  e.emit = [&](const base::InternalKey& k, std::string_view v) {
    Pair p;
    k.AppendEncoded(&p.key);
    p.value = v;
    out.push_back(std::move(p));
    return platform::Error();
  };
  *err = e.Encode(s);
  return out;
}

bool SameKeys(const std::vector<keyspan::Key>& a, const std::vector<keyspan::Key>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].trailer != b[i].trailer || a[i].suffix != b[i].suffix || a[i].value != b[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (const char* text : {
           "a-c:{(#9,RANGEKEYSET,a,x) (#9,RANGEKEYUNSET,b) (#9,RANGEKEYDEL) (#5,RANGEKEYSET,a,y)}",
           "b-d:{(#4,RANGEKEYSET,@3,v3) (#4,RANGEKEYSET,@1,) (#2,RANGEKEYUNSET,@2)}",
           "-z:{(#1,RANGEKEYDEL)}",
       }) {
    platform::Error err;
    for (const Pair& p : EncodeAll(keyspan::ParseSpan(text), &err)) {
      seeds.push_back(std::string(1, static_cast<char>(p.key.size())) + p.key + p.value);
    }
    if (err) fuzz::Fail(__FILE__, __LINE__, "Encode", err.Message());
  }
  seeds.push_back(Frame(base::MakeInternalKey("a", 1, base::InternalKeyKind::kRangeKeySet),
                        std::string("\x81\x00", 2) + "c"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  base::InternalKey key = base::DecodeInternalKey(in.Piece());
  std::string_view value = in.Rest();

  auto decoded = rangekey::Decode(key, value);
  if (!decoded) {
    // Only a range-key pair may be handed to the decoder: another kind is the caller's fault.
    const platform::Error& err = decoded.error();
    FUZZ_CHECK_MSG(rangekey::IsRangeKey(key.Kind()) ? base::IsCorruptionError(err)
                                                    : platform::errors::IsAssertionFailure(err),
                   err.Message());
    return 0;
  }
  FUZZ_CHECK(rangekey::IsRangeKey(key.Kind()));
  auto end = rangekey::DecodeEndKey(key.Kind(), value);
  FUZZ_CHECK_MSG(end.has_value(), end.error().Message());
  const keyspan::Span& s = *decoded;
  FUZZ_CHECK(s.Valid() && *s.start == key.user_key && *s.end == end->first);
  for (const keyspan::Key& k : s.keys) FUZZ_CHECK(k.trailer == key.trailer);
  if (key.Kind() == base::InternalKeyKind::kRangeKeyDelete) FUZZ_CHECK(s.keys.size() == 1);
  (void)s.String();

  platform::Error err;
  std::vector<Pair> pairs = EncodeAll(s, &err);
  FUZZ_CHECK_MSG(!err, err.Message());
  FUZZ_CHECK(pairs.size() == (s.keys.empty() ? 0u : 1u));
  if (pairs.empty()) return 0;
  base::InternalKey k2 = base::DecodeInternalKey(pairs[0].key);
  FUZZ_CHECK(k2.user_key == key.user_key && k2.trailer == key.trailer);
  auto again = rangekey::Decode(k2, pairs[0].value);
  FUZZ_CHECK_MSG(again.has_value(), again.error().Message());
  FUZZ_CHECK(*again->start == *s.start && *again->end == *s.end);
  FUZZ_CHECK(SameKeys(again->keys, s.keys));

  // A fragment with the same end adds its keys; another end leaves the span as it was.
  keyspan::Span joined = s.Clone();
  FUZZ_CHECK(!rangekey::DecodeIntoSpan(base::BytewiseCompare, key, value, &joined));
  FUZZ_CHECK(joined.keys.size() == 2 * s.keys.size());
  return 0;
}
