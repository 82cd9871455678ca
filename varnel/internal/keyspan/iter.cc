/*
 * Finds spans by binary search in a sorted list and steps through it with one cursor, index_,
 * which every move shares. Get and SeekLE build point lookups on those seeks and leave the given
 * iterator moved.
 */
#include "varnel/internal/keyspan/iter.h"

#include <algorithm>

namespace varnel::keyspan {

void Iter::Init(Compare cmp, std::span<const Span> spans) {
  cmp_ = std::move(cmp);
  spans_ = spans;
  index_ = -1;
}

void Iter::DebugTree(treeprinter::Node tp) { tp.Child(base::DebugNodeText("keyspan::Iter", this)); }

SpanResult Iter::SeekGE(std::string_view key) {
  // The first span ending after key is wanted, whether or not it contains key. For a-c and d-f,
  // key c gives d-f, as ends are exclusive.
  auto it = std::partition_point(spans_.begin(), spans_.end(),
                                 [&](const Span& s) { return cmp_(key, *s.end) >= 0; });
  index_ = it - spans_.begin();
  if (index_ >= ptrdiff_t(spans_.size())) return nullptr;
  return &spans_[index_];
}

SpanResult Iter::SeekLT(std::string_view key) {
  auto it = std::partition_point(spans_.begin(), spans_.end(),
                                 [&](const Span& s) { return cmp_(key, *s.start) > 0; });
  index_ = (it - spans_.begin()) - 1;
  if (index_ < 0) return nullptr;
  return &spans_[index_];
}

SpanResult Iter::First() {
  if (spans_.empty()) return nullptr;
  index_ = 0;
  return &spans_[0];
}

SpanResult Iter::Last() {
  if (spans_.empty()) return nullptr;
  index_ = ptrdiff_t(spans_.size()) - 1;
  return &spans_[index_];
}

SpanResult Iter::Next() {
  // The cursor stops at size(), so one Prev after running off the end returns the last span.
  if (index_ < ptrdiff_t(spans_.size())) index_++;
  if (index_ < ptrdiff_t(spans_.size())) return &spans_[index_];
  return nullptr;
}

SpanResult Iter::Prev() {
  if (index_ >= 0) index_--;
  if (index_ >= 0) return &spans_[index_];
  return nullptr;
}

SpanResult Get(const Compare& cmp, FragmentIterator* iter, std::string_view key) {
  SpanResult r = iter->SeekGE(key);
  if (!r) return r;
  if (*r == nullptr || cmp(*(*r)->start, key) > 0) return nullptr;
  return r;
}

SpanResult SeekLE(const Compare& cmp, FragmentIterator* iter, std::string_view key) {
  SpanResult r = iter->SeekGE(key);
  if (!r) return r;
  if (*r != nullptr && cmp(key, *(*r)->start) >= 0) return r;
  // The span found starts after key, or there is none, so the one before it is the answer: for a-c
  // and e-g, key d finds e-g and steps back to a-c.
  return iter->Prev();
}

}  // namespace varnel::keyspan
