// A small s-expression parser, generic over the type of value it builds: named constants
// (IDENT) and named functions ("(" IDENT args... ")"), each function parsing its own
// arguments from the token stream. Generic predicates (Not, And, Or, OnIndex) come with it.
//
// Parsers are built once and then only read; parsing is safe from several threads at once.
// Values built by parsing are used by one thread at a time (OnIndex counters are atomic).
#pragma once

#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "varnel/internal/dsl/scanner.h"

namespace varnel::dsl {

template <class T>
class Parser {
 public:
  using ConstantFn = std::function<T()>;
  // Receives the scanner positioned after the function's name; parses the arguments and the
  // closing ")". Reports failures with Fail.
  using Func = std::function<T(Parser<T>& p, Scanner& s)>;

  void DefineConstant(std::string name, ConstantFn fn) {
    constants_[std::move(name)] = std::move(fn);
  }
  void DefineFunc(std::string name, Func fn) { funcs_[std::move(name)] = std::move(fn); }

  // One expression, optionally followed by ";", then the end of the text. Failures come back
  // as the error; panics of the functions are not caught.
  platform::Result<T> Parse(std::string_view text) {
    const char* ws = " \t\n\r\v\f";
    const size_t b = text.find_first_not_of(ws);
    text = b == std::string_view::npos ? std::string_view()
                                       : text.substr(b, text.find_last_not_of(ws) - b + 1);
    try {
      Scanner s(text);
      T v = ParseFromPos(s, s.Scan());
      Token t = s.Scan();
      if (t.kind == TokenKind::kSemicolon) t = s.Scan();
      if (t.kind != TokenKind::kEOF) {
        Fail(platform::errors::Newf("dsl: unexpected token %s; expected EOF", t.String().c_str()));
      }
      return v;
    } catch (ParseFailure& f) {
      return platform::Unexpected(std::move(f.err));
    }
  }

  // One expression starting at the already scanned token t.
  T ParseFromPos(Scanner& s, const Token& t) {
    switch (t.kind) {
      case TokenKind::kIdent: {
        auto it = constants_.find(t.lit);
        if (it == constants_.end()) {
          Fail(platform::errors::Newf("dsl: unknown constant %s",
                                      platform::text::Quote(t.lit).c_str()));
        }
        return it->second();
      }
      case TokenKind::kLParen: {
        Token name = s.Consume(TokenKind::kIdent);
        auto it = funcs_.find(name.lit);
        if (it == funcs_.end()) {
          Fail(platform::errors::Newf("dsl: unknown func %s",
                                      platform::text::Quote(name.lit).c_str()));
        }
        return it->second(*this, s);
      }
      default:
        Fail(platform::errors::Newf("dsl: unexpected token %s; expected IDENT or LPAREN",
                                    t.String().c_str()));
    }
  }

 private:
  std::map<std::string, ConstantFn, std::less<>> constants_;
  std::map<std::string, Func, std::less<>> funcs_;
};

// A test over an evaluation context E.
template <class E>
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool Evaluate(E e) = 0;
  virtual std::string String() const = 0;
};
template <class E>
using PredicatePtr = std::shared_ptr<Predicate<E>>;

template <class E>
class Not final : public Predicate<E> {
 public:
  explicit Not(PredicatePtr<E> p) : p_(std::move(p)) {}
  bool Evaluate(E e) override { return !p_->Evaluate(e); }
  std::string String() const override { return "(Not " + p_->String() + ")"; }

 private:
  PredicatePtr<E> p_;
};

// True when all are (an empty list is true); stops at the first false one.
template <class E>
class And final : public Predicate<E> {
 public:
  explicit And(std::vector<PredicatePtr<E>> ps) : ps_(std::move(ps)) {}
  bool Evaluate(E e) override {
    for (auto& p : ps_) {
      if (!p->Evaluate(e)) return false;
    }
    return true;
  }
  std::string String() const override {
    std::string out = "(And";
    for (auto& p : ps_) out += " " + p->String();
    return out + ")";
  }

 private:
  std::vector<PredicatePtr<E>> ps_;
};

// True when any is (an empty list is false); stops at the first true one.
template <class E>
class Or final : public Predicate<E> {
 public:
  explicit Or(std::vector<PredicatePtr<E>> ps) : ps_(std::move(ps)) {}
  bool Evaluate(E e) override {
    for (auto& p : ps_) {
      if (p->Evaluate(e)) return true;
    }
    return false;
  }
  std::string String() const override {
    std::string out = "(Or";
    for (auto& p : ps_) out += " " + p->String();
    return out + ")";
  }

 private:
  std::vector<PredicatePtr<E>> ps_;
};

// (OnIndex n): true on the (n+1)-th evaluation only.
template <class E>
class Index final : public Predicate<E> {
 public:
  explicit Index(int32_t n) : n_(n) {}
  bool Evaluate(E) override { return n_.fetch_sub(1, std::memory_order_relaxed) == 0; }
  std::string String() const override {
    return "(OnIndex " + std::to_string(n_.load(std::memory_order_relaxed)) + ")";
  }

 private:
  // Relaxed: a counter of evaluations; it orders nothing else.
  std::atomic<int32_t> n_;
};

// Parses predicate operands while the next token starts an expression, then ")".
template <class E>
std::vector<PredicatePtr<E>> ParseVariadicPredicates(Parser<PredicatePtr<E>>& p, Scanner& s) {
  std::vector<PredicatePtr<E>> out;
  for (Token t = s.Scan();; t = s.Scan()) {
    if (t.kind == TokenKind::kIdent || t.kind == TokenKind::kLParen) {
      out.push_back(p.ParseFromPos(s, t));
      continue;
    }
    if (t.kind != TokenKind::kRParen) {
      Fail(platform::errors::Newf("dsl: unexpected token %s; expected %s", t.String().c_str(),
                                  KindName(TokenKind::kRParen).c_str()));
    }
    return out;
  }
}

// A decimal int32 token; number-parsing failures as "parsing %q: invalid syntax" or "value
// out of range".
int32_t ParseInt32(const Token& t);

// A predicate parser with the functions "Not", "And", "Or" and "OnIndex".
template <class E>
Parser<PredicatePtr<E>> NewPredicateParser() {
  Parser<PredicatePtr<E>> p;
  p.DefineFunc("Not", [](Parser<PredicatePtr<E>>& p, Scanner& s) -> PredicatePtr<E> {
    auto ps = ParseVariadicPredicates<E>(p, s);
    if (ps.size() != 1) {
      Fail(platform::errors::Newf("dsl: not accepts exactly 1 argument, given %zu", ps.size()));
    }
    return std::make_shared<Not<E>>(std::move(ps[0]));
  });
  p.DefineFunc("And", [](Parser<PredicatePtr<E>>& p, Scanner& s) -> PredicatePtr<E> {
    return std::make_shared<And<E>>(ParseVariadicPredicates<E>(p, s));
  });
  p.DefineFunc("Or", [](Parser<PredicatePtr<E>>& p, Scanner& s) -> PredicatePtr<E> {
    return std::make_shared<Or<E>>(ParseVariadicPredicates<E>(p, s));
  });
  p.DefineFunc("OnIndex", [](Parser<PredicatePtr<E>>&, Scanner& s) -> PredicatePtr<E> {
    const int32_t n = ParseInt32(s.Consume(TokenKind::kInt));
    s.Consume(TokenKind::kRParen);
    return std::make_shared<Index<E>>(n);
  });
  return p;
}

}  // namespace varnel::dsl
