/*
 * Converts range-key spans to stored pairs and back, and reduces a span's keys to those that still
 * apply. Encoding gathers the keys of one sequence number, sizes a buffer for them exactly, then
 * fills it. Decoding takes the end key off the front of the value first and then reads keys from
 * what is left, as views into the input. Coalescing relies on its input being ordered by trailer,
 * newest first, and the transformer coalesces before it gives the surviving keys a common sequence
 * number.
 */
#include "varnel/internal/rangekey/rangekey.h"

#include <algorithm>
#include <optional>

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::rangekey {

using base::InternalKeyKind;
using base::UvarintLen;
using keyspan::Key;

namespace {

char* PutVarString(char* p, std::string_view s) {
  p = base::PutUvarint(p, s.size());
  if (!s.empty()) std::copy(s.begin(), s.end(), p);
  return p + s.size();
}

size_t VarStringLen(std::string_view s) { return UvarintLen(s.size()) + s.size(); }

// Reads a uvarint; nullopt when it is cut off or overflows 64 bits.
std::optional<uint64_t> GetUvarint(std::string_view* in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in->size() && i < 10; i++) {
    uint8_t b = static_cast<uint8_t>((*in)[i]);
    // Nine bytes supply 63 bits, so the tenth has room for a single bit: any value above 1 would
    // overflow, or ask for an eleventh byte.
    if (i == 9 && b > 1) return std::nullopt;
    // Longer forms than needed are accepted: 0x81 0x00 gives 1 from the first byte and 0 << 7 from
    // the second, so 1 in two bytes.
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      in->remove_prefix(i + 1);
      return v;
    }
  }
  return std::nullopt;
}

// Reads a varstring; nullopt when its length cannot be read or runs past the input.
std::optional<std::string_view> GetVarString(std::string_view* in) {
  // Works on a copy, so that *in moves only once both the length and the bytes are known to be
  // there.
  std::string_view rest = *in;
  std::optional<uint64_t> n = GetUvarint(&rest);
  // The length is compared as a full 64-bit number before it is used to cut the view, so a huge
  // one fails here.
  if (!n || *n > rest.size()) return std::nullopt;
  std::string_view s = rest.substr(0, *n);
  rest.remove_prefix(*n);
  *in = rest;
  return s;
}

// Appends the keys encoded in rest (after the end key) to keys.
platform::Error DecodeKeys(base::InternalKeyTrailer trailer, std::string_view rest,
                           std::vector<Key>* keys) {
  InternalKeyKind kind = base::TrailerKind(trailer);
  switch (kind) {
    case InternalKeyKind::kRangeKeyDelete:
      if (!rest.empty()) {
        return base::CorruptionErrorf("varnel: RANGEKEYDELs must not contain additional data");
      }
      keys->push_back(Key(trailer));
      return platform::Error();
    case InternalKeyKind::kRangeKeyUnset:
      while (!rest.empty()) {
        std::optional<std::string_view> suffix = GetVarString(&rest);
        if (!suffix) {
          return base::CorruptionErrorf("varnel: unable to decode range key unset suffix");
        }
        keys->push_back(Key(trailer, *suffix));
      }
      return platform::Error();
    case InternalKeyKind::kRangeKeySet:
      while (!rest.empty()) {
        std::optional<std::string_view> suffix = GetVarString(&rest);
        std::optional<std::string_view> value;
        // An empty value is still stored, as a zero length byte; a suffix with nothing after it is
        // therefore cut-off data.
        if (suffix) value = GetVarString(&rest);
        if (!suffix || !value) {
          return base::CorruptionErrorf("varnel: unable to decode range key suffix-value tuple");
        }
        keys->push_back(Key(trailer, *suffix, *value));
      }
      return platform::Error();
    default:
      return base::CorruptionErrorf("varnel: %s is not a range key",
                                    base::KindString(kind).c_str());
  }
}

}  // namespace

size_t EncodedSetValueLen(std::string_view end, std::span<const SuffixValue> pairs) {
  size_t n = VarStringLen(end);
  for (const SuffixValue& p : pairs) n += VarStringLen(p.suffix) + VarStringLen(p.value);
  return n;
}

// Writes without checking the space in dst, so these steps have to match EncodedSetValueLen field
// for field.
size_t EncodeSetValue(char* dst, std::string_view end, std::span<const SuffixValue> pairs) {
  char* p = PutVarString(dst, end);
  for (const SuffixValue& sv : pairs) {
    p = PutVarString(p, sv.suffix);
    p = PutVarString(p, sv.value);
  }
  return p - dst;
}

size_t EncodedUnsetValueLen(std::string_view end, std::span<const std::string_view> suffixes) {
  size_t n = VarStringLen(end);
  for (std::string_view s : suffixes) n += VarStringLen(s);
  return n;
}

size_t EncodeUnsetValue(char* dst, std::string_view end,
                        std::span<const std::string_view> suffixes) {
  char* p = PutVarString(dst, end);
  for (std::string_view s : suffixes) p = PutVarString(p, s);
  return p - dst;
}

platform::Result<std::pair<std::string_view, std::string_view>> DecodeEndKey(
    InternalKeyKind kind, std::string_view value) {
  switch (kind) {
    case InternalKeyKind::kRangeKeyDelete:
      // There is no length prefix to read, so any bytes at all, even none, form a valid end key.
      return std::pair(value, std::string_view());
    case InternalKeyKind::kRangeKeyUnset:
    case InternalKeyKind::kRangeKeySet: {
      std::string_view rest = value;
      std::optional<std::string_view> end = GetVarString(&rest);
      // A SET or UNSET that holds an end key but no suffix after it is refused as well.
      if (!end || rest.empty()) {
        return platform::Unexpected(base::CorruptionErrorf(
            "varnel: unable to decode range key end from %s", base::KindString(kind).c_str()));
      }
      return std::pair(*end, rest);
    }
    default:
      // A wrong kind is a mistake of the caller and not bad stored data, hence an assertion
      // failure where the cases above report corruption.
      return platform::Unexpected(platform::errors::AssertionFailedf(
          "key kind %s is not a range key kind", base::KindString(kind).c_str()));
  }
}

platform::Result<keyspan::Span> Decode(const base::InternalKey& key, std::string_view value,
                                       std::vector<Key> keys_buf) {
  auto end = DecodeEndKey(key.Kind(), value);
  if (!end) return platform::Unexpected(end.error());
  keys_buf.clear();
  if (platform::Error err = DecodeKeys(key.trailer, end->second, &keys_buf); err) {
    return platform::Unexpected(err);
  }
  keyspan::Span s(key.user_key, end->first, std::move(keys_buf));
  // All keys from one pair share its trailer, so they are in trailer order without sorting.
  s.keys_order = keyspan::KeysOrder::kTrailerOrder;
  return s;
}

platform::Error DecodeIntoSpan(const base::Compare& cmp, const base::InternalKey& key,
                               std::string_view value, keyspan::Span* span) {
  auto end = DecodeEndKey(key.Kind(), value);
  if (!end) return end.error();
  // Checked before DecodeKeys appends anything, which is what keeps the keys unchanged on a
  // mismatch.
  if (!span->end || cmp(*span->end, end->first) != 0) {
    return base::CorruptionErrorf("varnel: corrupt range key fragmentation");
  }
  if (platform::Error err = DecodeKeys(key.trailer, end->second, &span->keys); err) {
    // DecodeKeys may have appended some keys before it failed, so the list is emptied, including
    // keys from earlier pairs.
    span->keys.clear();
    return err;
  }
  return platform::Error();
}

platform::Error Encoder::Flush(std::string_view start, std::string_view end, base::SeqNum seq,
                               bool del) {
  // SET, UNSET, DEL is descending kind order (21, 20, 19), so the pairs of one sequence number
  // come out with descending trailers.
  if (!sets_.empty()) {
    buf_.resize(EncodedSetValueLen(end, sets_));
    size_t n = EncodeSetValue(buf_.data(), end, sets_);
    base::InternalKey k{start, base::MakeTrailer(seq, InternalKeyKind::kRangeKeySet)};
    if (platform::Error err = emit(k, std::string_view(buf_.data(), n)); err) return err;
  }
  if (!unsets_.empty()) {
    // Reuses the buffer the SET pair was just emitted from, which overwrites that value.
    buf_.resize(EncodedUnsetValueLen(end, unsets_));
    size_t n = EncodeUnsetValue(buf_.data(), end, unsets_);
    base::InternalKey k{start, base::MakeTrailer(seq, InternalKeyKind::kRangeKeyUnset)};
    if (platform::Error err = emit(k, std::string_view(buf_.data(), n)); err) return err;
  }
  if (del) {
    base::InternalKey k{start, base::MakeTrailer(seq, InternalKeyKind::kRangeKeyDelete)};
    if (platform::Error err = emit(k, end); err) return err;
  }
  return platform::Error();
}

platform::Error Encoder::Encode(const keyspan::Span& span) {
  // Returns before the bounds are dereferenced, so a span without keys needs none.
  if (span.keys.empty()) return platform::Error();
  std::string_view start = *span.start;
  std::string_view end = *span.end;
  size_t i = 0;
  while (i < span.keys.size()) {
    base::SeqNum seq = span.keys[i].SeqNum();
    sets_.clear();
    unsets_.clear();
    bool del = false;
    // Takes the run of keys with one sequence number. For #9 SET a, #9 UNSET b, #9 DEL, #5 SET a,
    // the first run gives three pairs and the second gives one. Keys out of order would split a
    // run into several.
    for (; i < span.keys.size() && span.keys[i].SeqNum() == seq; i++) {
      const Key& k = span.keys[i];
      switch (k.Kind()) {
        case InternalKeyKind::kRangeKeyDelete:
          del = true;
          break;
        case InternalKeyKind::kRangeKeyUnset:
          unsets_.push_back(k.suffix);
          break;
        case InternalKeyKind::kRangeKeySet:
          sets_.push_back(SuffixValue{k.suffix, k.value});
          break;
        default:
          return base::CorruptionErrorf("varnel: %s key kind is not a range key",
                                        base::KindString(k.Kind()).c_str());
      }
    }
    if (platform::Error err = Flush(start, end, seq, del); err) return err;
  }
  return platform::Error();
}

void CoalesceInto(const base::Compare& suffix_cmp, std::vector<Key>* dst, base::SeqNum snapshot,
                  std::span<const Key> keys) {
  // When keys is *dst itself, every write lands at or before the key being read.
  const bool in_place = keys.data() == dst->data() && !keys.empty();
  // When keys is *dst, clearing here would destroy the input before it is read.
  if (!in_place) dst->clear();
  size_t n = 0;
  std::optional<Key> del;
  for (size_t i = 0; i < keys.size(); i++) {
    const Key& k = keys[i];
    if (!k.VisibleAt(snapshot)) continue;
    if (k.Kind() == InternalKeyKind::kRangeKeyDelete) {
      // Everything after it is older and deleted by it.
      del = k;
      // Keys before the DEL in trailer order survive, even at its own sequence number: of #9 SET
      // a, #9 DEL, #5 SET b, only the last is dropped.
      break;
    }
    if (in_place) {
      (*dst)[n] = k;
    } else {
      dst->push_back(k);
    }
    n++;
  }
  // In place, this cuts off the skipped and deleted keys still lying past the first n.
  dst->resize(n);
  // The sort has to be stable: equal suffixes then stay newest first, which the pass below depends
  // on.
  std::stable_sort(dst->begin(), dst->end(),
                   [&](const Key& a, const Key& b) { return suffix_cmp(a.suffix, b.suffix) < 0; });
  // Keep the newest key of each run of equal suffixes.
  size_t w = 0;
  for (size_t r = 0; r < dst->size(); r++) {
    // Sorted a#9, a#5, b#7 keeps a#9, skips a#5 and moves b#7 into the second slot, leaving w at
    // 2.
    if (w > 0 && suffix_cmp((*dst)[w - 1].suffix, (*dst)[r].suffix) == 0) continue;
    (*dst)[w++] = (*dst)[r];
  }
  dst->resize(w);
  // The DEL is added only now, so its suffix is never compared and it cannot displace a SET or
  // UNSET.
  if (del) dst->push_back(*del);
}

void Coalesce(const base::Compare& suffix_cmp, std::span<const Key> keys, std::vector<Key>* dst) {
  CoalesceInto(suffix_cmp, dst, base::kSeqNumMax, keys);
  // CoalesceInto leaves the keys in suffix order, so trailer order is restored here.
  keyspan::SortKeysByTrailer(*dst);
}

platform::Error ForeignSSTTransformer::Transform(const keyspan::SuffixCmp& suffix_cmp,
                                                 const keyspan::Span& in, keyspan::Span* out) {
  out->start = in.start;
  out->end = in.end;
  // Coalescing has to come before the rewrite below. With a#5 and a#3 both turned into seq_num,
  // nothing would tell which is newer.
  CoalesceInto(suffix_cmp, &sort_buf_, base::kSeqNumMax, in.keys);
  out->keys.clear();
  for (const Key& k : sort_buf_) {
    // CoalesceInto treats any kind other than DEL as a suffixed key, so foreign kinds are caught
    // here; out may then already hold some keys.
    if (!IsRangeKey(k.Kind())) {
      return base::CorruptionErrorf("varnel: unrecognized range key kind %s",
                                    base::KindString(k.Kind()).c_str());
    }
    out->keys.push_back(Key(base::MakeTrailer(seq_num, k.Kind()), k.suffix, k.value));
  }
  // With one sequence number throughout, this orders the keys by kind, SET before UNSET before
  // DEL.
  keyspan::SortKeysByTrailer(out->keys);
  out->keys_order = keyspan::KeysOrder::kTrailerOrder;
  return platform::Error();
}

}  // namespace varnel::rangekey
