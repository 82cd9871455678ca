/*
 * Implements copying, ordering, visibility and text forms for spans and their keys. Bounds,
 * suffixes and values are views, so a deep copy packs the bytes into one string and points the
 * views into it; the string is reserved at full size first, because growing it would move the
 * bytes away from views already handed out. Queries about sequence numbers and visibility depend
 * on keys sorted by descending trailer and panic when the span is marked with another order. The
 * parser and the two stock transformers at the end produce spans of the same form.
 */
#include "varnel/internal/keyspan/span.h"

#include <algorithm>

namespace varnel::keyspan {

using platform::Panicf;

namespace {

// The low eight bits stay zero so that a key kind can be OR-ed in.
constexpr base::InternalKeyTrailer kSentinelTrailerBase = base::kSeqNumMax << 8;

// Whether v points into buf's storage.
bool PointsInto(std::string_view v, const std::string* buf) {
  // An empty view has no bytes that could be overwritten, so its address does not matter.
  if (buf == nullptr || v.empty()) return false;
  const char* lo = buf->data();
  // Runs to the capacity rather than the size, so views of bytes beyond the current contents count
  // too.
  const char* hi = lo + buf->capacity();
  return v.data() >= lo && v.data() < hi;
}

// Returns a buffer of at least n bytes that this holder may overwrite: the old one when no
// one else shares it and it does not hold bytes still to be read. A replaced buffer moves to
// *retired, which the caller keeps until it has read the source: the source's bytes may be
// views into it.
std::string* ReusableBuffer(std::shared_ptr<std::string>* holder, size_t n, bool overlaps,
                            std::shared_ptr<std::string>* retired) {
  // A buffer that is too small has to be replaced now: growing during a later append would leave
  // the earlier views dangling.
  if (*holder == nullptr || holder->use_count() != 1 || overlaps || (*holder)->capacity() < n) {
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(n);
    *retired = std::move(*holder);
    *holder = std::move(fresh);
  }
  (*holder)->clear();
  return holder->get();
}

// The returned view holds as long as buf does not reallocate, so callers reserve the total
// beforehand. Appending cde to a buffer holding ab returns offset 2, length 3.
std::string_view Append(std::string* buf, std::string_view b) {
  size_t off = buf->size();
  buf->append(b);
  return std::string_view(buf->data() + off, b.size());
}

}  // namespace

// Suffixes match when the comparator says so, even if their bytes differ; values have to match
// byte for byte.
bool Key::Equal(const SuffixCmp& suffix_cmp, const Key& other) const {
  return trailer == other.trailer && suffix_cmp(suffix, other.suffix) == 0 && value == other.value;
}

void Key::CopyFrom(const Key& other) {
  if (this == &other) return;
  // The source's views may point into this key's own buffer, and clearing that buffer would
  // destroy bytes still to be copied.
  bool overlaps = PointsInto(other.suffix, buf_.get()) || PointsInto(other.value, buf_.get());
  // Keeps a replaced buffer alive until the function returns, after both appends have read from
  // the source.
  std::shared_ptr<std::string> retired;
  std::string* buf =
      ReusableBuffer(&buf_, other.suffix.size() + other.value.size(), overlaps, &retired);
  trailer = other.trailer;
  suffix = Append(buf, other.suffix);
  value = Append(buf, other.value);
}

Key Key::Clone() const {
  Key k;
  k.trailer = trailer;
  if (!suffix.empty() || !value.empty()) {
    k.buf_ = std::make_shared<std::string>();
    k.buf_->reserve(suffix.size() + value.size());
    k.suffix = Append(k.buf_.get(), suffix);
    k.value = Append(k.buf_.get(), value);
  }
  // Append gives an empty part a zero-length view into the buffer; this puts back the default
  // view.
  if (k.suffix.empty()) k.suffix = {};
  if (k.value.empty()) k.value = {};
  return k;
}

std::string Key::String() const {
  std::string out = "(#" + std::to_string(uint64_t(SeqNum())) + "," + base::KindString(Kind());
  // The comma for the suffix is written even when the suffix is empty but a value follows.
  // Otherwise (#5,RANGEKEYSET,,v) would read back with v as its suffix.
  if (!suffix.empty() || !value.empty()) {
    out += ",";
    out.append(suffix);
  }
  if (!value.empty()) {
    out += ",";
    out.append(value);
  }
  out += ")";
  return out;
}

void Span::RequireTrailerOrder() const {
  if (keys_order != KeysOrder::kTrailerOrder) {
    Panicf("varnel: span's keys unexpectedly not in trailer order");
  }
}

void Span::RequireKeys() const {
  if (keys.empty()) Panicf("varnel: Span contains no keys");
}

// The front key has the largest trailer, and among internal keys with the same user key the
// largest trailer sorts first.
base::InternalKey Span::SmallestKey() const {
  RequireKeys();
  RequireTrailerOrder();
  return base::InternalKey{*start, keys.front().trailer};
}

base::InternalKey Span::LargestKey() const {
  RequireKeys();
  RequireTrailerOrder();
  // The end is exclusive, so it is paired with the maximum sequence number instead of one from a
  // key; the last key contributes its kind.
  return base::InternalKey{*end, kSentinelTrailerBase | uint64_t(keys.back().Kind())};
}

base::SeqNum Span::SmallestSeqNum() const {
  RequireKeys();
  RequireTrailerOrder();
  return keys.back().SeqNum();
}

base::SeqNum Span::LargestSeqNum() const {
  RequireKeys();
  RequireTrailerOrder();
  return keys.front().SeqNum();
}

std::optional<base::SeqNum> Span::LargestVisibleSeqNum(base::SeqNum snapshot) const {
  RequireKeys();
  RequireTrailerOrder();
  // Keys run from newest to oldest, so the first visible one has the largest visible number.
  for (const Key& k : keys) {
    if (k.VisibleAt(snapshot)) return k.SeqNum();
  }
  return std::nullopt;
}

Span Span::Visible(base::SeqNum snapshot) const {
  RequireTrailerOrder();
  Span out;
  out.start = start;
  out.end = end;
  out.keys_order = KeysOrder::kTrailerOrder;
  out.buf_ = buf_;  // the shared keys may point into this span's storage
  if (keys.empty()) return out;
  // Keys with the batch bit are kept whatever the snapshot is. The slicing below relies on them
  // coming first, then the hidden keys, then the visible ones, so two indexes describe the result.
  int last_batch = -1;
  int last_hidden = -1;
  for (int i = 0; i < int(keys.size()); i++) {
    base::SeqNum s = keys[i].SeqNum();
    if ((s & base::kSeqNumBatchBit) != 0) {
      last_batch = i;
    } else if (s >= snapshot) {
      last_hidden = i;
    }
  }
  if (last_hidden == -1) {
    out.keys = keys;
  } else if (last_batch == -1) {
    out.keys.assign(keys.begin() + last_hidden + 1, keys.end());
  } else if (last_hidden == int(keys.size()) - 1) {
    out.keys.assign(keys.begin(), keys.begin() + last_batch + 1);
  } else {
    // With a batch key, #12, #11 and #3 at snapshot 10, last_batch is 0 and last_hidden is 2, so
    // the batch key and #3 are joined.
    out.keys.assign(keys.begin(), keys.begin() + last_batch + 1);
    out.keys.insert(out.keys.end(), keys.begin() + last_hidden + 1, keys.end());
  }
  return out;
}

bool Span::VisibleAt(base::SeqNum snapshot) const {
  RequireTrailerOrder();
  if (keys.empty()) return false;
  if ((keys.front().SeqNum() & base::kSeqNumBatchBit) != 0) return true;
  // The last key is the oldest, so if it is hidden the others are too. The comparison is strict:
  // #10 is not visible at snapshot 10.
  return keys.back().SeqNum() < snapshot;
}

bool Span::Covers(base::SeqNum seq_num) const {
  RequireTrailerOrder();
  // Testing the newest key is enough, because no other key has a larger number.
  return !keys.empty() && keys.front().SeqNum() > seq_num;
}

bool Span::CoversAt(base::SeqNum snapshot, base::SeqNum seq_num) const {
  RequireTrailerOrder();
  // The first visible key decides, since older ones cover less. With #12 and #7 at snapshot 10,
  // #12 is skipped and #7 covers 5 but not 8.
  for (const Key& k : keys) {
    base::SeqNum s = k.SeqNum();
    if ((s & base::kSeqNumBatchBit) != 0 || s < snapshot) return seq_num < s;
  }
  return false;
}

// A bound that is set becomes an empty key but stays set, and an absent one stays absent. The byte
// buffer and the vector's capacity are kept for the next use.
void Span::Reset() {
  if (start) start = std::string_view();
  if (end) end = std::string_view();
  keys.clear();
}

void Span::CopyFrom(const Span& other) {
  if (this == &other) return;
  size_t n = 0;
  bool overlaps = false;
  // One pass both sums the bytes needed and notes whether a source view lies in this span's
  // buffer; together they decide whether the buffer can be reused.
  auto account = [&](std::string_view v) {
    n += v.size();
    overlaps = overlaps || PointsInto(v, buf_.get());
  };
  if (other.start) account(*other.start);
  if (other.end) account(*other.end);
  for (const Key& k : other.keys) {
    account(k.suffix);
    account(k.value);
  }
  std::shared_ptr<std::string> retired;
  std::string* buf = ReusableBuffer(&buf_, n, overlaps, &retired);
  start = other.start ? std::optional(Append(buf, *other.start)) : std::nullopt;
  end = other.end ? std::optional(Append(buf, *other.end)) : std::nullopt;
  // Key bytes go into the span's buffer, not into buffers of the keys, so repeated copies of
  // similar size need no new allocation.
  keys.resize(other.keys.size());
  for (size_t i = 0; i < other.keys.size(); i++) {
    keys[i].trailer = other.keys[i].trailer;
    keys[i].suffix = Append(buf, other.keys[i].suffix);
    keys[i].value = Append(buf, other.keys[i].value);
  }
  keys_order = other.keys_order;
}

Span Span::Clone() const {
  Span out;
  size_t n = (start ? start->size() : 0) + (end ? end->size() : 0);
  for (const Key& k : keys) n += k.suffix.size() + k.value.size();
  out.buf_ = std::make_shared<std::string>();
  // Reserved to the exact sum so that the appends never reallocate: a-c with suffix t and value v
  // takes 4 bytes.
  out.buf_->reserve(n);
  std::string* buf = out.buf_.get();
  if (start) out.start = Append(buf, *start);
  if (end) out.end = Append(buf, *end);
  out.keys.resize(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    out.keys[i].trailer = keys[i].trailer;
    if (!keys[i].suffix.empty()) out.keys[i].suffix = Append(buf, keys[i].suffix);
    if (!keys[i].value.empty()) out.keys[i].value = Append(buf, keys[i].value);
  }
  out.keys_order = keys_order;
  return out;
}

std::string Span::String() const { return Pretty(base::DefaultComparer()->FormatKey); }

std::string Span::Pretty(const FormatKey& format_key) const {
  if (!Valid()) return "<invalid>";
  std::string out = format_key(*start) + "-" + format_key(*end) + ":{";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) out += " ";
    out += keys[i].String();
  }
  out += "}";
  return out;
}

// Puts the newest keys first. std::sort is not stable, so keys with equal trailers end up in no
// particular order.
void SortKeysByTrailer(std::span<Key> keys) {
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return uint64_t(a.trailer) > uint64_t(b.trailer); });
}

void SortKeysByTrailerAndSuffix(const SuffixCmp& suffix_cmp, std::span<Key> keys) {
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    // The suffix is consulted just for equal trailers, and then in ascending order.
    if (a.trailer != b.trailer) return uint64_t(a.trailer) > uint64_t(b.trailer);
    return suffix_cmp(a.suffix, b.suffix) < 0;
  });
}

// Each span must have its end set, as it is dereferenced without a check.
void SortSpansByEndKey(const Compare& cmp, std::span<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [&](const Span& a, const Span& b) { return cmp(*a.end, *b.end) < 0; });
}

namespace {

// Parentheses, commas and # are not listed, so a key such as (#3,RANGEDEL) stays in one field.
// Bounds, suffixes and values cannot contain the characters that are.
bool IsSpanSep(char c) {
  return c == '-' || c == ':' || c == '{' || c == '}' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r';
}

// A run of separators counts as one, so no field is empty: a-c:{(#3,RANGEDEL)} gives a, c and
// (#3,RANGEDEL).
std::vector<std::string_view> Fields(std::string_view s, bool (*sep)(char)) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !sep(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Span ParseSpan(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text, IsSpanSep);
  if (fields.size() < 2) Panicf("malformed span text %s", std::string(text).c_str());
  Span parsed;
  parsed.start = fields[0];
  parsed.end = fields[1];
  for (size_t f = 2; f < fields.size(); f++) {
    std::string_view kf = fields[f];
    if (kf.size() > 1 && kf.front() == '(' && kf.back() == ')') kf = kf.substr(1, kf.size() - 2);
    // The sequence number is introduced by '#'; later parts are separated by ',' and may be
    // empty (an empty suffix before a value).
    if (!kf.empty() && kf.front() == '#') kf.remove_prefix(1);
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Empty parts are kept here, unlike in Fields: 5,RANGEKEYSET,,v gives an empty third part,
    // which becomes the suffix, and v as the value.
    while (true) {
      size_t j = kf.find_first_of(",#", i);
      parts.push_back(kf.substr(i, j == std::string_view::npos ? kf.size() - i : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (parts.size() < 2) Panicf("malformed span key %s", std::string(fields[f]).c_str());
    Key k;
    k.trailer = base::MakeTrailer(base::ParseSeqNum(parts[0]), base::ParseKind(parts[1]));
    if (parts.size() > 2) k.suffix = parts[2];
    if (parts.size() > 3) k.value = parts[3];
    // Keys listed oldest first are refused rather than sorted; equal trailers are accepted.
    if (!parsed.keys.empty() && uint64_t(parsed.keys.back().trailer) < uint64_t(k.trailer)) {
      Panicf("span keys not sorted: %s %s", parsed.keys.back().String().c_str(),
             k.String().c_str());
    }
    parsed.keys.push_back(k);
  }
  // The result owns its bytes rather than borrowing the caller's text.
  return parsed.Clone();
}

// One pointer type serves both owned and borrowed iterators; a borrowed one is left for its owner
// to destroy.
void FragmentIteratorDeleter::operator()(FragmentIterator* it) const {
  if (owned) delete it;
}

// Keeps the bounds even when no key survives the filter. They are copied as views, so the output
// can be read just as long as the input's memory lasts.
TransformerFunc VisibleTransform(base::SeqNum snapshot) {
  return TransformerFunc([snapshot](const SuffixCmp&, const Span& in, Span* out) {
    out->start = in.start;
    out->end = in.end;
    out->keys.clear();
    for (const Key& k : in.keys) {
      if (base::Visible(k.SeqNum(), snapshot, base::kSeqNumMax)) out->keys.push_back(k);
    }
    return platform::Error();
  });
}

// Stateless, so one instance can be shared. The previous contents of out are replaced, not
// extended.
Transformer& PassThroughTransform() {
  static TransformerFunc t([](const SuffixCmp&, const Span& in, Span* out) {
    out->start = in.start;
    out->end = in.end;
    out->keys.assign(in.keys.begin(), in.keys.end());
    return platform::Error();
  });
  return t;
}

}  // namespace varnel::keyspan
