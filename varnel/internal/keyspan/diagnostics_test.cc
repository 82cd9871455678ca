/*
 * Checks the debugging helpers around span iterators: a wrapper that panics on spans breaking
 * bounds or order, one that logs calls as a tree, and the small language in which probes are
 * written. The assertion tests feed hand-written results through a scripted iterator and compare
 * panic texts, so a broken iterator can be imitated exactly. The logging test injects logging into
 * an iterator with two children and compares the recorded lines. The probe tests parse text, print
 * it back and evaluate predicates over made-up calls.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/testutil/testutil.h"
#include "varnel/internal/keyspan/assert_iter.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/probe.h"

namespace varnel::keyspan {
namespace {

const Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Returns scripted results, whatever is called.
class ScriptedIter final : public FragmentIterator {
 public:
  // The text - stands for a call that yields no span. The vector is complete after this
  // constructor, so the pointers that Step hands out stay valid for the iterator's life.
  explicit ScriptedIter(std::vector<std::string> texts) {
    for (auto& t : texts) spans.push_back(t == "-" ? std::optional<Span>() : ParseSpan(t));
  }
  void Close() override {}
  void DebugTree(treeprinter::Node tp) override { tp.Child("scripted"); }
  SpanResult First() override { return Step(); }
  SpanResult Last() override { return Step(); }
  SpanResult Next() override { return Step(); }
  SpanResult Prev() override { return Step(); }
  SpanResult SeekGE(std::string_view) override { return Step(); }
  SpanResult SeekLT(std::string_view) override { return Step(); }
  void SetContext(const base::Context*) override {}
  void WrapChildren(const WrapFn&) override {}

 private:
  // Consumes one script entry per positioning call. With at(), a script that is too short throws
  // std::out_of_range, which PanicOf does not catch, so the test fails instead of reading past the
  // end.
  SpanResult Step() {
    const std::optional<Span>& s = spans.at(i++);
    return s ? &*s : nullptr;
  }
  std::vector<std::optional<Span>> spans;
  size_t i = 0;
};

// Returns the message of the platform::Panic that fn throws, or an empty text when fn returns
// normally. Other exception types pass through to the test.
std::string PanicOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::Panic& p) {
    return p.message;
  }
  return "";
}

TEST(AssertIterTest, Bounds) {
  // The lower bound is a full internal key: at user key b, sequence number 5 and older ones are
  // inside and 6 is outside, because newer keys sort first.
  const auto lower = base::MakeInternalKey("b", 5, base::InternalKeyKind::kRangeDelete);
  auto wrapped = [&](std::vector<std::string> texts) {
    return AssertBounds(MakeIter<ScriptedIter>(std::move(texts)), lower, "m", Cmp());
  };
  // The suffix holds the wrapped iterator's full type name, so renaming ScriptedIter or moving it
  // to another namespace changes the expected texts.
  const std::string wraps = "; wraps keyspan::(anonymous namespace)::ScriptedIter";
  // The bounds are touched from both sides: c-m may end at the exclusive upper bound m while c-n
  // goes past it, and #9 is accepted at c because the sequence number matters just for spans that
  // start at b itself.
  struct {
    const char* span;
    std::string panic;
  } cases[] = {
      {"b-c:{(#5,RANGEDEL)}", ""},
      {"b-c:{(#4,RANGEDEL)}", ""},
      {"b-c:{(#6,RANGEDEL) (#4,RANGEDEL)}",
       "lower bound b#5,RANGEDEL violated by key b#6,RANGEDEL" + wraps},
      {"a-c:{(#1,RANGEDEL)}", "lower bound \"b\" violated by span a-c:{(#1,RANGEDEL)}" + wraps},
      {"c-m:{(#9,RANGEDEL)}", ""},
      {"c-n:{(#1,RANGEDEL)}", "upper bound \"m\" violated by span c-n:{(#1,RANGEDEL)}" + wraps},
  };
  for (auto& c : cases) {
    auto it = wrapped({c.span});
    EXPECT_EQ(PanicOf([&] { (void)it->First(); }), c.panic) << c.span;
  }
}

TEST(AssertIterTest, Order) {
  const auto lower = base::MakeInternalKey("", 0, base::InternalKeyKind::kRangeDelete);
  auto wrapped = [&](std::vector<std::string> texts) {
    return AssertBounds(MakeIter<ScriptedIter>(std::move(texts)), lower, "z", Cmp());
  };
  const std::string wraps = "; wraps keyspan::(anonymous namespace)::ScriptedIter";
  // A span's end is exclusive, so a-c holds no key at or after c and is a wrong answer to SeekGE
  // of c.
  auto it = wrapped({"a-c:{}"});
  EXPECT_EQ(PanicOf([&] { (void)it->SeekGE("c"); }), "incorrect SeekGE(\"c\") span a-c:{}" + wraps);
  it = wrapped({"c-d:{}"});
  EXPECT_EQ(PanicOf([&] { (void)it->SeekLT("c"); }), "incorrect SeekLT(\"c\") span c-d:{}" + wraps);
  // Moving forward from a-c, the next span has to start at c or later, and b-d starts inside it.
  it = wrapped({"a-c:{}", "b-d:{}"});
  (void)it->First();
  EXPECT_EQ(PanicOf([&] { (void)it->Next(); }),
            "Next span b-d:{} not after last span end \"c\"" + wraps);
  it = wrapped({"c-e:{}", "b-d:{}"});
  (void)it->Last();
  EXPECT_EQ(PanicOf([&] { (void)it->Prev(); }),
            "Prev span b-d:{} not before last span start \"c\"" + wraps);
  // After a call without a span nothing is compared with the span before it.
  it = wrapped({"a-c:{}", "-", "b-d:{}", "-", "a-c:{}"});
  (void)it->First();
  EXPECT_EQ(PanicOf([&] {
              (void)it->Next();
              (void)it->Next();
              (void)it->Prev();
              (void)it->Prev();
            }),
            "");
}

// Both bounds are met exactly here: the first key is a#3 and the last end is e. The comparisons
// are on pointers, so they also prove that the wrapper hands on the inner iterator's span rather
// than a copy; spans must therefore stay in place during the test.
TEST(AssertIterTest, PassesResultsThrough) {
  std::vector<Span> spans = {ParseSpan("a-c:{(#3,RANGEDEL)}"), ParseSpan("c-e:{(#2,RANGEDEL)}")};
  auto it =
      AssertBounds(NewIter(Cmp(), spans),
                   base::MakeInternalKey("a", 3, base::InternalKeyKind::kRangeDelete), "e", Cmp());
  EXPECT_EQ(*it->First(), &spans[0]);
  EXPECT_EQ(*it->Next(), &spans[1]);
  EXPECT_EQ(*it->Next(), nullptr);
  EXPECT_EQ(*it->SeekLT("d"), &spans[1]);
  EXPECT_EQ(*it->Prev(), &spans[0]);
  auto tp = treeprinter::New();
  it->DebugTree(tp);
  EXPECT_NE(tp.String().find("keyspan::Iter("), std::string::npos) << tp.String();
  it->Close();
}

class TestLogger final : public base::Logger {
 public:
  void LogFatal(std::string_view m) override { lines.emplace_back(m); }
  void LogError(std::string_view m) override { lines.emplace_back(m); }
  void LogInfo(std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

// Seeks both of its children and returns the first one's result.
class TwoLevels final : public FragmentIterator {
 public:
  TwoLevels(FragmentIteratorPtr a, FragmentIteratorPtr b) : a(std::move(a)), b(std::move(b)) {}
  void Close() override {
    a->Close();
    b->Close();
  }
  void DebugTree(treeprinter::Node tp) override { tp.Child("two"); }
  SpanResult First() override { return a->First(); }
  SpanResult Last() override { return a->Last(); }
  SpanResult Next() override { return a->Next(); }
  SpanResult Prev() override { return a->Prev(); }
  // b is sought before a, the reverse of the order in WrapChildren, so the expected log shows that
  // lines follow the calls made rather than the order of wrapping.
  SpanResult SeekGE(std::string_view k) override {
    (void)b->SeekGE(k);
    return a->SeekGE(k);
  }
  SpanResult SeekLT(std::string_view k) override { return a->SeekLT(k); }
  void SetContext(const base::Context*) override {}
  void WrapChildren(const WrapFn& wrap) override {
    a = wrap(std::move(a));
    b = wrap(std::move(b));
  }
  FragmentIteratorPtr a, b;
};

TEST(LoggingIterTest, OneTreePerOutermostCall) {
  std::vector<Span> l1 = {ParseSpan("a-c:{(#3,RANGEDEL)}")};
  std::vector<Span> l2 = {ParseSpan("d-e:{(#1,RANGEDEL)}")};
  auto owned = std::make_unique<TwoLevels>(NewIter(Cmp(), l1), NewIter(Cmp(), l2));
  // The addresses are taken before ownership moves into InjectLogging, since the expected node
  // texts are built from them. Moving the owning pointers leaves the objects where they are.
  FragmentIterator* a = owned->a.get();
  FragmentIterator* b = owned->b.get();
  TwoLevels* top = owned.get();
  TestLogger log;
  FragmentIteratorPtr it = InjectLogging(Own(std::move(owned)), &log);
  auto ctx = [](const char* type, const void* p) { return base::DebugNodeText(type, p) + ":"; };
  const std::string t = ctx("keyspan::(anonymous namespace)::TwoLevels", top);
  const std::string ta = ctx("keyspan::Iter", a), tb = ctx("keyspan::Iter", b);

  EXPECT_EQ(*it->SeekGE("b"), &l1[0]);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           t + " SeekGE(\"b\")\n",
                           " ├── " + tb + " SeekGE(\"b\")\n",
                           " │    └── d-e:{(#1,RANGEDEL)} <nil>\n",
                           " ├── " + ta + " SeekGE(\"b\")\n",
                           " │    └── a-c:{(#3,RANGEDEL)} <nil>\n",
                           " └── a-c:{(#3,RANGEDEL)} <nil>\n",
                       }));
  log.lines.clear();
  EXPECT_EQ(*it->Next(), nullptr);
  EXPECT_EQ(log.lines, (std::vector<std::string>{t + " Next()\n", " ├── " + ta + " Next()\n",
                                                 " │    └── <nil> <nil>\n", " └── <nil> <nil>\n"}));
  // Close has no result, so its tree lacks the closing result line and b's entry is the last
  // branch.
  log.lines.clear();
  it->Close();
  EXPECT_EQ(log.lines, (std::vector<std::string>{t + " Close()\n", " ├── " + ta + " Close()\n",
                                                 " └── " + tb + " Close()\n"}));
}

TEST(ProbeTest, ParseAndPrint) {
  // Printing gives a normal form, not the input: surrounding blanks go, noop becomes Noop and a
  // Bytes call is printed as the bare quoted string.
  struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"  noop  ", "Noop"},
      {"ErrInjected", "ErrInjected"},
      {"(If (And OpNext (OnIndex 2)) ErrInjected noop)",
       "(If (And OpNext (OnIndex 2)) ErrInjected Noop)"},
      {"(Return nil)", "(Return nil)"},
      {R"((Return "a-c:{(#5,RANGEDEL)}"))", R"((Return "a-c:{(#5,RANGEDEL)}"))"},
      {R"((Log "it: "))", R"((Log "it: "))"},
      {R"((If (Equal StartKey (Bytes "a\n")) noop (Return nil)))",
       R"((If (Equal StartKey "a\n") Noop (Return nil)))"},
      {"(If (Not OpClose) noop noop)", "(If (Not OpClose) Noop Noop)"},
  };
  for (auto& c : cases) {
    auto p = ProbeParser().Parse(c.text);
    ASSERT_OK(p) << c.text;
    EXPECT_EQ((*p)->String(), c.printed);
  }
  // Positions count from 1: in the first text the second noop begins after five characters, giving
  // pos 6.
  struct {
    const char* text;
    const char* err;
  } errors[] = {
      {"noop noop", "dsl: unexpected token (IDENT, \"noop\") at pos 6; expected EOF"},
      {"(Return foo)", "unrecognized return value \"foo\""},
      {"(Frobnicate)", "dsl: unknown func \"Frobnicate\""},
      {"(If (Not OpNext OpPrev) noop noop)", "dsl: not accepts exactly 1 argument, given 2"},
      {"(If OpNext noop)", "dsl: unexpected token ) at pos 16; expected IDENT or LPAREN"},
      {"(Log nope)", "dsl: unexpected token (IDENT, \"nope\") at pos 6; expected STRING"},
  };
  for (auto& c : errors) {
    auto p = ProbeParser().Parse(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Message(), c.err) << c.text;
  }
}

TEST(ProbeTest, Predicates) {
  // One parsed predicate is evaluated over all calls in turn, so a counter such as OnIndex keeps
  // its state from one call to the next.
  auto eval = [](const char* text, std::vector<ProbeContext> calls) {
    auto p = ProbePredicateParser().Parse(text);
    EXPECT_OK(p) << text;
    std::vector<bool> out;
    for (auto& c : calls) out.push_back((*p)->Evaluate(&c));
    return out;
  };
  auto call = [](OpKind k, const Span* s = nullptr) {
    ProbeContext c;
    c.op.kind = k;
    c.op.span = s;
    return c;
  };
  const ProbeContext next = call(OpKind::kNext), seek = call(OpKind::kSeekGE);
  using V = std::vector<bool>;
  EXPECT_EQ(eval("(And (OnIndex 0) OpNext)", {next, next, next}), (V{true, false, false}));
  // And stops at OpSeekGE, so the counter waits for the first seek.
  EXPECT_EQ(eval("(And OpSeekGE (OnIndex 0))", {next, next, seek, seek}),
            (V{false, false, true, false}));
  const Span a = ParseSpan("a-b:{}");
  const ProbeContext with_span = call(OpKind::kFirst, &a);
  EXPECT_EQ(eval(R"((Equal StartKey (Bytes "a")))", {with_span, next}), (V{true, false}));
  // Without a span both start keys are missing, and two missing keys compare equal.
  EXPECT_EQ(eval("(Equal StartKey StartKey)", {next}), (V{true}));
  EXPECT_EQ(ErrInjected().Message(), "injected error");
}

}  // namespace
}  // namespace varnel::keyspan
