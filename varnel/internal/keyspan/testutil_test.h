// Helpers shared by the span iterator tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/testutil/iter_conformance.h"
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

// Drives a FragmentIterator through the iterator conformance harness (with spans = true): an
// entry is the span [start, end) with its keys as the value. The iterator is borrowed.
class SpanIterUnderTest final : public platform::testutil::IterUnderTest {
 public:
  using IterEntry = platform::testutil::IterEntry;
  using IterPos = platform::testutil::IterPos;

  explicit SpanIterUnderTest(FragmentIterator* it) : it_(it) {}

  static IterEntry Entry(const Span& s) {
    const std::string text = s.String();  // "start-end:{keys}"
    return IterEntry{std::string(*s.start), std::string(*s.end),
                     text.substr(s.start->size() + 1 + s.end->size())};
  }

  IterPos First() override { return Pos(it_->First()); }
  IterPos Last() override { return Pos(it_->Last()); }
  IterPos Next() override { return Pos(it_->Next()); }
  IterPos Prev() override { return Pos(it_->Prev()); }
  IterPos SeekGE(std::string_view t, bool) override { return Pos(it_->SeekGE(t)); }
  IterPos SeekLT(std::string_view t) override { return Pos(it_->SeekLT(t)); }
  platform::Error Err() override { return err_; }

 private:
  IterPos Pos(const SpanResult& r) {
    if (!r) {
      err_ = r.error();
      return std::nullopt;
    }
    if (*r == nullptr) return std::nullopt;
    return Entry(**r);
  }
  FragmentIterator* it_;
  platform::Error err_;
};

// Seek targets for spans over single letters from 'a': every letter up to last, alone and
// followed by "1".
inline std::vector<std::string> LetterTargets(char last) {
  std::vector<std::string> out;
  for (char c = 'a'; c <= last; c++) {
    out.push_back(std::string(1, c));
    out.push_back(std::string(1, c) + "1");
  }
  return out;
}

inline FragmentIteratorPtr MakeOwned(FragmentIterator* it) {
  return FragmentIteratorPtr(it, FragmentIteratorDeleter{true});
}

}  // namespace varnel::keyspan
