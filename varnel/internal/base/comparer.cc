/*
 * Supplies the default bytewise key order and completes comparers that leave optional functions
 * out. The helpers in the unnamed namespace are gathered once into the shared default comparer,
 * and EnsureDefaults reuses some of them to fill gaps. It works on a copy and in a fixed order,
 * since a derived Compare needs Split and a derived Equal needs Compare.
 */
#include "varnel/internal/base/comparer.h"

#include <algorithm>

namespace varnel::base {

void ValidateKey::MustValidate(std::string_view key) const {
  if (platform::Error err = Validate(key); err) platform::ThrowPanic(err.Message());
}

// The unsigned loop variable keeps bytes above 0x7f from turning negative in the shift. A
// backslash counts as printable and is not escaped, so the output cannot be parsed back reliably.
std::string FormatBytes(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {

void BytewiseSeparator(std::string* dst, std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) platform::ThrowPanic("empty keys");
  size_t n = 0;
  const size_t min_len = std::min(a.size(), b.size());
  while (n < min_len && a[n] == b[n]) n++;
  // Position in dst of a[n], the first differing byte, taken before a is appended.
  const size_t p = dst->size() + n;
  dst->append(a);
  if (n == min_len) return;  // one key is a prefix of the other
  const unsigned char an = a[n], bn = b[n];
  if (an >= bn) return;
  // Raising a[n] stays below b if b has further bytes ("ab", "acd" gives "ac") or if b[n] is
  // larger still ("abc", "abe" gives "abd"). As an < bn, the addition cannot overflow a byte.
  if (n < b.size() - 1 || an + 1 < bn) {
    (*dst)[p] = static_cast<char>(an + 1);
    dst->resize(p + 1);
    return;
  }
  // b ends right after byte n and b[n] == a[n] + 1: shorten within a's tail instead.
  for (size_t i = p + 1; i < dst->size(); i++) {
    if (static_cast<unsigned char>((*dst)[i]) != 0xff) {
      (*dst)[i] = static_cast<char>(static_cast<unsigned char>((*dst)[i]) + 1);
      dst->resize(i + 1);
      return;
    }
  }
}

// Raises the first byte that is not 0xff and drops the rest: "a\xff" gives "b". An empty key or
// one of only 0xff bytes is appended unchanged.
void BytewiseSuccessor(std::string* dst, std::string_view a) {
  for (size_t i = 0; i < a.size(); i++) {
    if (static_cast<unsigned char>(a[i]) != 0xff) {
      dst->append(a.substr(0, i + 1));
      dst->back() = static_cast<char>(static_cast<unsigned char>(a[i]) + 1);
      return;
    }
  }
  dst->append(a);
}

// No key fits between a and a plus a zero byte, because a proper prefix sorts first and zero is
// the smallest byte.
void BytewiseImmediateSuccessor(std::string* dst, std::string_view a) {
  dst->append(a);
  dst->push_back('\0');
}

// Captureless lambdas rather than function pointers: a std::function holding one calls its
// body directly, one indirect call per comparison instead of two.
constexpr auto kBytewiseCompare = [](std::string_view a, std::string_view b) {
  return BytewiseCompare(a, b);
};
constexpr auto kBytewiseEqual = [](std::string_view a, std::string_view b) { return a == b; };
constexpr auto kWholeKeySplit = [](std::string_view key) { return key.size(); };
constexpr auto kBytewiseAbbreviatedKey = [](std::string_view key) {
  return BytewiseAbbreviatedKey(key);
};

}  // namespace

// The object is never deleted, so the reference stays valid even while other statics are destroyed
// at exit.
const Split& DefaultSplit() {
  static const Split* const split = new Split(kWholeKeySplit);
  return *split;
}

const Comparer* DefaultComparer() {
  static const Comparer* const c = [] {
    auto* c = new Comparer();
    c->AbbreviatedKey = kBytewiseAbbreviatedKey;
    c->Separator = BytewiseSeparator;
    c->Successor = BytewiseSuccessor;
    c->ImmediateSuccessor = BytewiseImmediateSuccessor;
    c->Split = kWholeKeySplit;
    c->CompareRangeSuffixes = kBytewiseCompare;
    c->ComparePointSuffixes = kBytewiseCompare;
    c->Compare = kBytewiseCompare;
    c->Equal = kBytewiseEqual;
    c->FormatKey = FormatBytes;
    c->Name = "leveldb.BytewiseComparator";
    return c;
  }();
  return c;
}

std::shared_ptr<const Comparer> EnsureDefaults(std::shared_ptr<const Comparer> c) {
  // The empty owner makes a shared_ptr that never deletes the static default comparer.
  if (c == nullptr)
    return std::shared_ptr<const Comparer>(std::shared_ptr<void>(), DefaultComparer());
  if (!c->AbbreviatedKey || !c->Separator || !c->Successor || c->Name.empty()) {
    platform::ThrowPanic("invalid Comparer: mandatory field not set");
  }
  if (c->CompareRangeSuffixes && c->Compare && c->Equal && c->Split && c->FormatKey) return c;
  auto n = std::make_shared<Comparer>(*c);
  if (!n->Split) n->Split = kWholeKeySplit;
  if (!n->CompareRangeSuffixes) {
    if (n->Compare || n->Equal) {
      n->CompareRangeSuffixes = kBytewiseCompare;
    } else {
      n->CompareRangeSuffixes = kBytewiseCompare;
      n->Compare = kBytewiseCompare;
      n->Equal = kBytewiseEqual;
      if (!n->FormatKey) n->FormatKey = FormatBytes;
      return n;
    }
  }
  if (!n->Compare) {
    // Without a point-suffix order, suffixes compare bytewise.
    base::Compare suffix_cmp =
        n->ComparePointSuffixes ? n->ComparePointSuffixes : base::Compare(kBytewiseCompare);
    // Captures copies of the functions rather than n, which would then own itself and never be
    // freed. With a split at '@', "a@2" and "a@1" have equal prefixes, so "@2" and "@1" decide.
    n->Compare = [split = n->Split, suffix_cmp](std::string_view a, std::string_view b) {
      const size_t an = split(a), bn = split(b);
      if (int c = a.substr(0, an).compare(b.substr(0, bn)); c != 0) return c;
      return suffix_cmp(a.substr(an), b.substr(bn));
    };
  }
  if (!n->Equal) {
    n->Equal = [cmp = n->Compare](std::string_view a, std::string_view b) {
      return cmp(a, b) == 0;
    };
  }
  if (!n->FormatKey) n->FormatKey = FormatBytes;
  return n;
}

}  // namespace varnel::base
