// Tokens of the small s-expression language that probes and predicates are written in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::dsl {

enum class TokenKind : uint8_t {
  kIllegal,
  kEOF,
  kIdent,
  kInt,
  kString,  // double-quoted with backslash escapes, or back-quoted raw text
  kLParen,
  kRParen,
  kSemicolon,  // also implied after a final identifier, literal or ")"
  kOperator,   // any other punctuation; no rule accepts it
};

// "IDENT", "INT", "STRING", "EOF", "ILLEGAL", or the punctuation itself.
std::string KindName(TokenKind kind, std::string_view lit = {});

struct Token {
  int pos = 0;  // 1 + the byte offset of the token in the text
  TokenKind kind = TokenKind::kIllegal;
  std::string lit;  // literal text; empty for punctuation

  // "(%s, %q) at pos %d" with a literal, "%s at pos %d" without.
  std::string String() const;
};

// A failure raised while parsing; Parser::Parse turns it into its returned error.
struct ParseFailure {
  platform::Error err;
};
[[noreturn]] void Fail(platform::Error err);

// Undoes the quoting of a STRING literal; "invalid syntax" on bad quoting or escapes.
platform::Result<std::string> Unquote(std::string_view lit);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Token Scan();
  // The next token, which must be of the given kind, else a failure "dsl: unexpected token
  // %s; expected %s".
  Token Consume(TokenKind kind);
  // The next token, which must be a string; returns it unquoted.
  std::string ConsumeString();

 private:
  std::string_view text_;
  size_t off_ = 0;
  bool insert_semi_ = false;  // the last token ends a statement at the end of the text
  bool done_ = false;
};

}  // namespace varnel::dsl
