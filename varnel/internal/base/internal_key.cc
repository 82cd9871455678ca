/*
 * Prints sequence numbers, kinds and trailers, parses the first two back, and implements the
 * InternalKey operations that need a caller's string. One name table serves both directions for
 * kinds. Clone, CopyFrom, Separator and Successor write key bytes into that string and may leave a
 * key viewing it, so changing or destroying the string invalidates such a key.
 */
#include "varnel/internal/base/internal_key.h"

#include <charconv>

#include "platform/text/text.h"

namespace varnel::base {
namespace {

// Indexed by kind number, so position matters: RANGEDEL is entry 15. A nullptr marks a number
// without a name.
constexpr const char* kKindNames[] = {
    "DEL",           "SET",         "MERGE",     "LOGDATA",    nullptr,
    nullptr,         nullptr,       "SINGLEDEL", nullptr,      nullptr,
    nullptr,         nullptr,       nullptr,     nullptr,      nullptr,
    "RANGEDEL",      nullptr,       "SEPARATOR", "SETWITHDEL", "RANGEKEYDEL",
    "RANGEKEYUNSET", "RANGEKEYSET", "INGESTSST", "DELSIZED",   "EXCISE",
};

}  // namespace

std::string SeqNumString(SeqNum s) {
  // The maximum has the batch bit set too, so it must be tested first; otherwise it would print as
  // "b36028797018963967".
  if (s == kSeqNumMax) return "inf";
  if (s & kSeqNumBatchBit) return "b" + std::to_string(s & ~kSeqNumBatchBit);
  return std::to_string(s);
}

SeqNum ParseSeqNum(std::string_view text) {
  if (text == "inf") return kSeqNumMax;
  std::string_view digits = text;
  SeqNum bit = 0;
  if (!digits.empty() && digits[0] == 'b') {
    bit = kSeqNumBatchBit;
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports success even when it stops early, so only the end check catches "12x". A
  // lone "b" leaves no digits and fails too.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    platform::ThrowPanic(platform::errors::Format("error parsing %s as seqnum: %s",
                                                  platform::text::Quote(text).c_str(), why));
  }
  return v | bit;
}

std::string KindString(InternalKeyKind k) {
  const unsigned v = static_cast<unsigned>(k);
  if (v < std::size(kKindNames)) return kKindNames[v] ? kKindNames[v] : "";
  if (k == InternalKeyKind::kInvalid) return "INVALID";
  if (v < 192) return "";
  return "UNKNOWN:" + std::to_string(v);
}

InternalKeyKind ParseKind(std::string_view name) {
  for (size_t i = 0; i < std::size(kKindNames); i++) {
    // Gaps must be skipped: comparing a string_view with a null pointer is undefined.
    if (kKindNames[i] != nullptr && name == kKindNames[i]) return static_cast<InternalKeyKind>(i);
  }
  if (name == "INVALID") return InternalKeyKind::kInvalid;
  platform::ThrowPanic("unknown kind: " + platform::text::Quote(name));
}

std::string TrailerString(InternalKeyTrailer t) {
  return SeqNumString(TrailerSeqNum(t)) + "," + KindString(TrailerKind(t));
}

InternalKey InternalKey::Clone(std::string* storage) const {
  if (user_key.empty()) return *this;
  storage->assign(user_key);
  return InternalKey{*storage, trailer};
}

void InternalKey::CopyFrom(const InternalKey& k, std::string* buf) {
  buf->assign(k.user_key);
  user_key = *buf;
  trailer = k.trailer;
}

InternalKey InternalKey::Separator(const base::Compare& cmp, const base::Separator& sep,
                                   std::string* buf, const InternalKey& next) const {
  sep(buf, user_key, next.user_key);
  std::string_view s = *buf;
  // sep appends, so *buf must be empty on entry for s to be the separator alone. It must be
  // strictly greater than this user key: with an equal one, the maximum sequence number would sort
  // the result before this key instead of after it.
  if (s.size() <= user_key.size() && cmp(user_key, s) < 0) {
    return MakeInternalKey(s, kSeqNumMax, InternalKeyKind::kSeparator);
  }
  return *this;
}

InternalKey InternalKey::Successor(const base::Compare& cmp, const base::Successor& succ,
                                   std::string* buf) const {
  succ(buf, user_key);
  std::string_view s = *buf;
  // No non-empty successor fits the length of an empty key, so the length limit is waived there.
  if ((user_key.empty() || s.size() <= user_key.size()) && cmp(user_key, s) < 0) {
    return MakeInternalKey(s, kSeqNumMax, InternalKeyKind::kSeparator);
  }
  return *this;
}

std::string InternalKey::String() const {
  return FormatBytes(user_key) + "#" + SeqNumString(SeqNum()) + "," + KindString(Kind());
}

std::string InternalKey::Pretty(const base::FormatKey& format_key) const {
  return format_key(user_key) + "#" + SeqNumString(SeqNum()) + "," + KindString(Kind());
}

}  // namespace varnel::base
