/*
 * Wraps a span iterator so that each positioning call is forwarded first and its result checked
 * before being returned unchanged. Seeks compare the span with the key sought, while Next and Prev
 * compare it with the bounds of the span returned before. All of them then go through Check, which
 * tests the lower and upper limits and records the new bounds. A broken rule ends in a panic that
 * names the wrapped iterator's type.
 */
#include "varnel/internal/keyspan/assert_iter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace varnel::keyspan {

// typeid on a reference to a polymorphic object gives its dynamic type, so the concrete iterator
// is named. If demangling fails, the mangled name is used instead.
std::string IterTypeName(const FragmentIterator& it) {
  const char* mangled = typeid(it).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangler allocates with malloc, and free accepts the null left by a failure.
  std::free(demangled);
  if (name.starts_with("varnel::")) name.erase(0, 8);
  return name;
}

namespace {

std::string Q(std::string_view s) { return platform::text::Quote(s); }

class AssertIter final : public FragmentIterator {
 public:
  AssertIter(FragmentIteratorPtr iter, const base::InternalKey& lower, std::string_view upper,
             base::Compare cmp)
      : iter_(std::move(iter)),
        cmp_(std::move(cmp)),
        lower_key_(lower.user_key),
        lower_trailer_(lower.trailer),
        upper_(upper) {}

  void Close() override { iter_->Close(); }
  void DebugTree(treeprinter::Node tp) override {
    iter_->DebugTree(tp.Child(base::DebugNodeText("keyspan::assertIter", this)));
  }
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_ = wrap(std::move(iter_)); }

  SpanResult SeekGE(std::string_view key) override {
    SpanResult r = iter_->SeekGE(key);
    // Span ends are exclusive, so a-b is a wrong answer to SeekGE(b): it holds no key at or after
    // b.
    if (const Span* s = Of(r); s != nullptr && cmp_(*s->end, key) <= 0) {
      Fail("incorrect SeekGE(" + Q(key) + ") span " + s->String());
    }
    Check(Of(r));
    return r;
  }
  SpanResult SeekLT(std::string_view key) override {
    SpanResult r = iter_->SeekLT(key);
    if (const Span* s = Of(r); s != nullptr && cmp_(*s->start, key) >= 0) {
      Fail("incorrect SeekLT(" + Q(key) + ") span " + s->String());
    }
    Check(Of(r));
    return r;
  }
  SpanResult First() override {
    SpanResult r = iter_->First();
    Check(Of(r));
    return r;
  }
  SpanResult Last() override {
    SpanResult r = iter_->Last();
    Check(Of(r));
    return r;
  }
  SpanResult Next() override {
    SpanResult r = iter_->Next();
    // Touching spans pass: after a-b, a span b-c is in order, while one starting before b fails.
    if (const Span* s = Of(r); s != nullptr && last_end_ && cmp_(*last_end_, *s->start) > 0) {
      Fail("Next span " + s->String() + " not after last span end " + Q(*last_end_));
    }
    // Must follow the comparison above, because Check replaces last_end_.
    Check(Of(r));
    return r;
  }
  SpanResult Prev() override {
    SpanResult r = iter_->Prev();
    if (const Span* s = Of(r); s != nullptr && last_start_ && cmp_(*last_start_, *s->end) < 0) {
      Fail("Prev span " + s->String() + " not before last span start " + Q(*last_start_));
    }
    Check(Of(r));
    return r;
  }

 private:
  // Maps an error to null, so the checks run only on a real span.
  static const Span* Of(const SpanResult& r) { return r ? *r : nullptr; }

  [[noreturn]] void Fail(const std::string& msg) {
    platform::Error err = platform::errors::AssertionFailedf("%s; wraps %s", msg.c_str(),
                                                             IterTypeName(*iter_).c_str());
    platform::ThrowPanic(err.Message());
  }

  void Check(const Span* s) {
    // Cleared first, so that after an error or a null result the next step has no stale bounds to
    // compare with.
    last_start_.reset();
    last_end_.reset();
    if (s == nullptr) return;
    if (cmp_(*s->start, lower_key_) < 0) {
      Fail("lower bound " + Q(lower_key_) + " violated by span " + s->String());
    }
    if (cmp_(*s->start, lower_key_) == 0 && !s->keys.empty()) {
      // In trailer order the largest trailer comes first, so testing keys[0] alone covers the
      // other keys.
      if (s->keys_order != KeysOrder::kTrailerOrder) {
        platform::ThrowPanic("varnel: span's keys unexpectedly not in trailer order");
      }
      // A newer key than the bound's at the bound's user key sorts before the bound.
      if (s->keys[0].trailer > lower_trailer_) {
        const base::InternalKey lower{lower_key_, lower_trailer_};
        const base::InternalKey first{*s->start, s->keys[0].trailer};
        Fail("lower bound " + lower.String() + " violated by key " + first.String());
      }
    }
    if (cmp_(*s->end, upper_) > 0) {
      Fail("upper bound " + Q(upper_) + " violated by span " + s->String());
    }
    // Kept as copies, since the span's own memory may not last beyond the iterator's next move.
    last_start_.emplace(*s->start);
    last_end_.emplace(*s->end);
  }

  FragmentIteratorPtr iter_;
  base::Compare cmp_;
  std::string lower_key_;
  base::InternalKeyTrailer lower_trailer_;
  std::string upper_;
  // Bounds of the span the previous call returned; empty when it returned none.
  std::optional<std::string> last_start_, last_end_;
};

}  // namespace

FragmentIteratorPtr AssertBounds(FragmentIteratorPtr iter, const base::InternalKey& lower,
                                 std::string_view upper, base::Compare cmp) {
  return MakeIter<AssertIter>(std::move(iter), lower, upper, std::move(cmp));
}

}  // namespace varnel::keyspan
