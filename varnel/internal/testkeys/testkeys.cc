/*
 * Builds a comparer for keys made of a prefix and an optional @timestamp suffix. Split finds the
 * boundary, and the other functions work on the two halves: prefixes compare as bytes or go to the
 * default comparer, suffixes go through CompareTimestamps. Make fills the function table once and
 * Comparer hands out that one instance. Compare and the suffix comparisons panic on a bad
 * timestamp, while ValidateKey returns an error for it.
 */
#include "varnel/internal/testkeys/testkeys.h"

#include <charconv>
#include <string>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace varnel::testkeys {

namespace {

constexpr std::string_view kSyntheticMarker = "_synthetic";

size_t Split(std::string_view key) {
  // The last @ counts: a@b@5 splits at 3. Without one the whole key is prefix.
  const size_t at = key.rfind('@');
  return at == std::string_view::npos ? key.size() : at;
}

std::string_view TrimMarker(std::string_view s) {
  if (s.size() >= kSyntheticMarker.size() && s.ends_with(kSyntheticMarker)) {
    s.remove_suffix(kSyntheticMarker.size());
  }
  return s;
}

// A decimal u64: at least one digit, digits only.
platform::Result<uint64_t> ParseTimestamp(std::string_view digits) {
  uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // from_chars reads past all digits even when the number overflows, so ptr != end catches
  // trailing text before the range check below.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ptr != end ||
      ec == std::errc::invalid_argument) {
    return platform::Unexpected(platform::errors::Newf("parsing %s: invalid syntax",
                                                       platform::text::Quote(digits).c_str()));
  }
  if (ec == std::errc::result_out_of_range) {
    return platform::Unexpected(platform::errors::Newf("parsing %s: value out of range",
                                                       platform::text::Quote(digits).c_str()));
  }
  return v;
}

int CompareTimestamps(std::string_view a, std::string_view b) {
  a = TrimMarker(a);
  b = TrimMarker(b);
  // An empty suffix sorts first: "" against @5 compares sizes 0 and 2 and gives 0 - 1 = -1.
  if (a.empty() || b.empty()) return (a.size() > b.size()) - (a.size() < b.size());
  if (a[0] != '@' || b[0] != '@') {
    platform::Panicf("invalid suffixes %s %s", platform::text::Quote(a).c_str(),
                     platform::text::Quote(b).c_str());
  }
  auto ta = ParseTimestamp(a.substr(1));
  if (!ta) platform::Panicf("invalid test mvcc timestamp %s", platform::text::Quote(a).c_str());
  auto tb = ParseTimestamp(b.substr(1));
  if (!tb) platform::Panicf("invalid test mvcc timestamp %s", platform::text::Quote(b).c_str());
  // Newer (larger) timestamps sort first.
  return (*ta < *tb) - (*ta > *tb);
}

int CompareSuffixes(std::string_view a, std::string_view b) {
  // The marker only breaks ties: @5 against @5_synthetic gives 0 - 1 = -1.
  if (int c = CompareTimestamps(a, b); c != 0) return c;
  const bool sa = a.ends_with(kSyntheticMarker), sb = b.ends_with(kSyntheticMarker);
  return int(sa) - int(sb);
}

int Compare(std::string_view a, std::string_view b) {
  const size_t ai = Split(a), bi = Split(b);
  if (int c = a.substr(0, ai).compare(b.substr(0, bi)); c != 0) return c;
  return CompareTimestamps(a.substr(ai), b.substr(bi));
}

// Replaces what was appended after mark with all of a when it equals a's prefix.
void KeepWholeKeyIfPrefix(std::string* dst, size_t mark, std::string_view a, size_t a_split) {
  // The bare prefix sorts before a, so it cannot stand as a separator or successor of a. For ab@5
  // and ac@3 the default comparer yields ab, which becomes ab@5.
  if (std::string_view(*dst).substr(mark) == a.substr(0, a_split)) {
    dst->resize(mark);
    dst->append(a);
  }
}

base::Comparer Make() {
  const base::Comparer* def = base::DefaultComparer();
  base::Comparer c;
  c.Name = "varnel.internal.testkeys";
  c.Split = Split;
  c.Compare = Compare;
  // Equality follows Compare, not bytes, so a@5 equals both a@5_synthetic and a@05.
  c.Equal = [](std::string_view a, std::string_view b) { return Compare(a, b) == 0; };
  c.ComparePointSuffixes = CompareSuffixes;
  c.CompareRangeSuffixes = CompareSuffixes;
  // Only the prefix is abbreviated; timestamps order newest first, so their bytes could contradict
  // Compare.
  c.AbbreviatedKey = [def](std::string_view k) {
    return def->AbbreviatedKey(k.substr(0, Split(k)));
  };
  c.Separator = [def](std::string* dst, std::string_view a, std::string_view b) {
    const size_t ai = Split(a), bi = Split(b);
    if (ai == a.size() || bi == b.size() || a.substr(0, ai) == b.substr(0, bi)) {
      dst->append(a);
      return;
    }
    // dst may already hold text, so mark is where this call's output begins.
    const size_t mark = dst->size();
    def->Separator(dst, a.substr(0, ai), b.substr(0, bi));
    KeepWholeKeyIfPrefix(dst, mark, a, ai);
  };
  c.Successor = [def](std::string* dst, std::string_view a) {
    const size_t ai = Split(a);
    if (ai == a.size()) {
      dst->append(a);
      return;
    }
    const size_t mark = dst->size();
    def->Successor(dst, a.substr(0, ai));
    KeepWholeKeyIfPrefix(dst, mark, a, ai);
  };
  c.ImmediateSuccessor = [](std::string* dst, std::string_view a) {
    if (Split(a) != a.size()) {
      platform::ThrowPanic("varnel: ImmediateSuccessor invoked with a non-prefix key");
    }
    dst->append(a);
    dst->push_back('\0');
  };
  c.FormatKey = base::FormatBytes;
  c.ValidateKey = [](std::string_view key) -> platform::Error {
    // The marker goes first, since Split would leave it behind the digits and parsing would fail.
    // Error texts therefore quote the key without it.
    key = TrimMarker(key);
    const size_t i = Split(key);
    if (i == key.size()) return {};
    if (auto ts = ParseTimestamp(key.substr(i + 1)); !ts) {
      return platform::errors::Wrapf(ts.error(), "invalid key %s",
                                     platform::text::Quote(key).c_str());
    }
    return {};
  };
  return c;
}

}  // namespace

const base::Comparer* Comparer() {
  // Built on the first call and kept for the life of the program, so callers may store the
  // pointer.
  static const base::Comparer c = Make();
  return &c;
}

}  // namespace varnel::testkeys
