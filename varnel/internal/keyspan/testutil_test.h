// Helpers shared by the span iterator tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

inline const Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Spans parsed from the text form, owning their bytes.
struct Spans {
  explicit Spans(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) list.push_back(ParseSpan(t));
  }
  std::vector<Span> list;
};

// "a-c" for a span, "-" for none, "error: ..." for an error.
inline std::string Str(const SpanResult& r) {
  if (!r) return "error: " + r.error().Message();
  if (*r == nullptr) return "-";
  return std::string(*(*r)->start) + "-" + std::string(*(*r)->end);
}

inline std::string Full(const SpanResult& r) {
  if (!r) return "error: " + r.error().Message();
  if (*r == nullptr) return "-";
  return (*r)->String();
}

inline std::string Forward(FragmentIterator* it) {
  std::string out;
  for (SpanResult r = it->First(); r && *r; r = it->Next())
    out += (out.empty() ? "" : " ") + Full(r);
  return out;
}

inline std::string Backward(FragmentIterator* it) {
  std::string out;
  for (SpanResult r = it->Last(); r && *r; r = it->Prev())
    out += (out.empty() ? "" : " ") + Full(r);
  return out;
}

// A slice iterator that counts the positioning calls it receives.
class CountingIter : public FragmentIterator {
 public:
  explicit CountingIter(std::span<const Span> spans) : it_(Cmp(), spans) {}
  int calls = 0;
  bool closed = false;
  void Close() override { closed = true; }
  void DebugTree(treeprinter::Node tp) override { it_.DebugTree(tp); }
  SpanResult First() override { return calls++, it_.First(); }
  SpanResult Last() override { return calls++, it_.Last(); }
  SpanResult Next() override { return calls++, it_.Next(); }
  SpanResult Prev() override { return calls++, it_.Prev(); }
  SpanResult SeekGE(std::string_view k) override { return calls++, it_.SeekGE(k); }
  SpanResult SeekLT(std::string_view k) override { return calls++, it_.SeekLT(k); }
  void SetContext(const base::Context*) override {}
  void WrapChildren(const WrapFn&) override {}

 private:
  Iter it_;
};

inline FragmentIteratorPtr MakeOwned(FragmentIterator* it) {
  return FragmentIteratorPtr(it, FragmentIteratorDeleter{true});
}

}  // namespace varnel::keyspan
