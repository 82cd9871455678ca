/*
 * Supplies the printable pieces of the probe language and the three parsers that build them. The
 * parsers are function-local statics, filled with their names on first use; Equal reads its
 * operands through the value parser, and If reads its condition through the predicate parser and
 * its branches through the probe parser again. A function's handler reads its own arguments and
 * must consume the closing parenthesis, so that the enclosing expression continues right after it.
 * Probes here just hold data and print themselves, while predicates and values are evaluated
 * against a ProbeContext.
 */
#include "varnel/internal/keyspan/probe.h"

#include "platform/text/text.h"

namespace varnel::keyspan {

namespace {

using dsl::Scanner;
using dsl::TokenKind;

// The operation names that can be parsed as predicates are registered from this list; a kind left
// out would still print but would not parse.
constexpr OpKind kOpKinds[] = {OpKind::kSeekGE, OpKind::kSeekLT, OpKind::kFirst, OpKind::kLast,
                               OpKind::kNext,   OpKind::kPrev,   OpKind::kClose};

std::string Text(const ProbePtr& p) { return p ? p->String() : "<nil>"; }

class OpKindPredicate final : public dsl::Predicate<ProbeContext*> {
 public:
  explicit OpKindPredicate(OpKind k) : k_(k) {}
  bool Evaluate(ProbeContext* ctx) override { return ctx->op.kind == k_; }
  std::string String() const override { return OpKindName(k_); }

 private:
  OpKind k_;
};

// Gives no value when the call returned no span or a span without a start, which stays distinct
// from an empty start key. The key is copied out, so the result does not depend on the span's
// memory.
class StartKey final : public Valuer {
 public:
  std::string String() const override { return "StartKey"; }
  std::optional<std::string> Value(const ProbeContext* ctx) const override {
    if (ctx->op.span == nullptr || !ctx->op.span->start) return std::nullopt;
    return std::string(*ctx->op.span->start);
  }
};

class BytesConstant final : public Valuer {
 public:
  explicit BytesConstant(std::string b) : b_(std::move(b)) {}
  std::string String() const override { return platform::text::Quote(b_); }
  std::optional<std::string> Value(const ProbeContext*) const override { return b_; }

 private:
  std::string b_;
};

class Equal final : public dsl::Predicate<ProbeContext*> {
 public:
  Equal(ValuerPtr a, ValuerPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  // Compares the optionals as a whole: two absent values are equal, and an absent value differs
  // from an empty string. After a call that returned no span, comparing StartKey with (Bytes "a")
  // gives false.
  bool Evaluate(ProbeContext* ctx) override { return a_->Value(ctx) == b_->Value(ctx); }
  std::string String() const override {
    return "(Equal " + a_->String() + " " + b_->String() + ")";
  }

 private:
  ValuerPtr a_, b_;
};

// Prints the name under which it is parsed, not the message of the error it holds.
class ErrorProbe final : public Probe {
 public:
  ErrorProbe(std::string name, platform::Error err) : name(std::move(name)), err(std::move(err)) {}
  std::string String() const override { return name; }
  std::string name;
  platform::Error err;
};

class Noop final : public Probe {
 public:
  std::string String() const override { return "Noop"; }
};

// Keeps both branches and makes no choice itself; a null branch prints as <nil>.
class IfProbe final : public Probe {
 public:
  IfProbe(ProbePredicate pred, ProbePtr then, ProbePtr otherwise)
      : pred(std::move(pred)), then(std::move(then)), otherwise(std::move(otherwise)) {}
  std::string String() const override {
    return "(If " + pred->String() + " " + Text(then) + " " + Text(otherwise) + ")";
  }
  ProbePredicate pred;
  ProbePtr then, otherwise;
};

// An absent span means (Return nil), which is different from a span that has no keys.
class ReturnSpan final : public Probe {
 public:
  explicit ReturnSpan(std::optional<Span> span) : span(std::move(span)) {}
  std::string String() const override {
    if (!span) return "(Return nil)";
    // Quoting turns the span text into a single string token, the form in which the Return handler
    // reads it.
    return "(Return " + platform::text::Quote(span->Pretty(base::FormatBytes)) + ")";
  }
  std::optional<Span> span;
};

class LoggingProbe final : public Probe {
 public:
  explicit LoggingProbe(std::string prefix) : prefix(std::move(prefix)) {}
  std::string String() const override { return "(Log " + platform::text::Quote(prefix) + ")"; }
  std::string prefix;
};

}  // namespace

std::string OpKindName(OpKind k) {
  switch (k) {
    case OpKind::kSeekGE:
      return "OpSeekGE";
    case OpKind::kSeekLT:
      return "OpSeekLT";
    case OpKind::kFirst:
      return "OpFirst";
    case OpKind::kLast:
      return "OpLast";
    case OpKind::kNext:
      return "OpNext";
    case OpKind::kPrev:
      return "OpPrev";
    case OpKind::kClose:
      return "OpClose";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer.
  return "OpKind(" + std::to_string(int(k)) + ")";
}

const platform::Error& ErrInjected() {
  // Created on the first call and shared by later ones, so the returned reference stays valid
  // after the function returns.
  static const platform::Error err = platform::errors::New("injected error");
  return err;
}

dsl::Parser<ValuerPtr>& ValuerParser() {
  // Filling the parser inside the initializer registers each name once, and C++ makes that
  // initialization thread-safe, so no caller sees a half-filled parser.
  static dsl::Parser<ValuerPtr> p = [] {
    dsl::Parser<ValuerPtr> p;
    p.DefineConstant("StartKey", [] { return std::make_shared<StartKey>(); });
    p.DefineFunc("Bytes", [](dsl::Parser<ValuerPtr>&, Scanner& s) -> ValuerPtr {
      auto v = std::make_shared<BytesConstant>(s.ConsumeString());
      s.Consume(TokenKind::kRParen);
      return v;
    });
    return p;
  }();
  return p;
}

dsl::Parser<ProbePredicate>& ProbePredicateParser() {
  static dsl::Parser<ProbePredicate> p = [] {
    // Not, And, Or and OnIndex come with this generic parser; the span-specific names are added to
    // it.
    auto p = dsl::NewPredicateParser<ProbeContext*>();
    for (OpKind k : kOpKinds) {
      // k is captured by value because the handler outlives the loop.
      p.DefineConstant(OpKindName(k), [k] { return std::make_shared<OpKindPredicate>(k); });
    }
    p.DefineFunc("Equal", [](dsl::Parser<ProbePredicate>&, Scanner& s) -> ProbePredicate {
      // Operands are read in separate statements because C++ does not fix the order in which call
      // arguments are evaluated, and both reads advance the same scanner.
      ValuerPtr a = ValuerParser().ParseFromPos(s, s.Scan());
      ValuerPtr b = ValuerParser().ParseFromPos(s, s.Scan());
      s.Consume(TokenKind::kRParen);
      return std::make_shared<Equal>(std::move(a), std::move(b));
    });
    return p;
  }();
  return p;
}

dsl::Parser<ProbePtr>& ProbeParser() {
  static dsl::Parser<ProbePtr> p = [] {
    dsl::Parser<ProbePtr> p;
    p.DefineConstant("ErrInjected",
                     [] { return std::make_shared<ErrorProbe>("ErrInjected", ErrInjected()); });
    p.DefineConstant("noop", [] { return std::make_shared<Noop>(); });
    p.DefineFunc("If", [](dsl::Parser<ProbePtr>& p, Scanner& s) -> ProbePtr {
      ProbePredicate pred = ProbePredicateParser().ParseFromPos(s, s.Scan());
      // Branches go back through the parser handed in as p, so a branch can be any probe, another
      // If included.
      ProbePtr then = p.ParseFromPos(s, s.Scan());
      ProbePtr otherwise = p.ParseFromPos(s, s.Scan());
      s.Consume(TokenKind::kRParen);
      return std::make_shared<IfProbe>(std::move(pred), std::move(then), std::move(otherwise));
    });
    p.DefineFunc("Return", [](dsl::Parser<ProbePtr>&, Scanner& s) -> ProbePtr {
      ProbePtr out;
      dsl::Token t = s.Scan();
      // The token's kind selects the form. A bare nil gives a probe without a span; a string is
      // unquoted and then parsed, so (Return "a-c:{(#3,RANGEDEL)}") holds a-c with one key.
      if (t.kind == TokenKind::kIdent) {
        if (t.lit != "nil") {
          dsl::Fail(platform::errors::Newf("unrecognized return value %s",
                                           platform::text::Quote(t.lit).c_str()));
        }
        out = std::make_shared<ReturnSpan>(std::nullopt);
      } else if (t.kind == TokenKind::kString) {
        auto text = dsl::Unquote(t.lit);
        if (!text) {
          dsl::Fail(platform::errors::Newf("dsl: unquoting %s: %s",
                                           platform::text::Quote(t.lit).c_str(),
                                           text.error().Message().c_str()));
        }
        // Text that is a proper string but not a proper span makes ParseSpan panic.
        out = std::make_shared<ReturnSpan>(ParseSpan(*text));
      }
      s.Consume(TokenKind::kRParen);
      return out;
    });
    p.DefineFunc("Log", [](dsl::Parser<ProbePtr>&, Scanner& s) -> ProbePtr {
      auto out = std::make_shared<LoggingProbe>(s.ConsumeString());
      s.Consume(TokenKind::kRParen);
      return out;
    });
    return p;
  }();
  return p;
}

}  // namespace varnel::keyspan
