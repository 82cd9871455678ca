/*
 * Splits DSL text into tokens and decodes string literals. Scan advances an offset through the
 * text and reports 1-based positions; after an identifier, number, string or ")" it sets a flag
 * that turns the next newline, or the end of the text, into a semicolon token. Consume adds a
 * check of the token's kind, and ConsumeString also unquotes. Scan reports bad input as tokens and
 * Unquote returns a Result, whereas the Consume methods throw ParseFailure through Fail.
 */
#include "varnel/internal/dsl/scanner.h"

#include <cctype>

#include "platform/text/text.h"

namespace varnel::dsl {

std::string KindName(TokenKind kind, std::string_view lit) {
  switch (kind) {
    case TokenKind::kIllegal:
      return "ILLEGAL";
    case TokenKind::kEOF:
      return "EOF";
    case TokenKind::kIdent:
      return "IDENT";
    case TokenKind::kInt:
      return "INT";
    case TokenKind::kString:
      return "STRING";
    case TokenKind::kLParen:
      return "(";
    case TokenKind::kRParen:
      return ")";
    case TokenKind::kSemicolon:
      return ";";
    case TokenKind::kOperator:
      return std::string(lit);
  }
  return "ILLEGAL";
}

// Gives "+ at pos 6" for an operator, "(IDENT, "Odd") at pos 6" for a token with text and ") at
// pos 1" for one without. An inserted semicolon carries a newline as its text, so it prints
// differently from a written one.
std::string Token::String() const {
  if (kind == TokenKind::kOperator) return KindName(kind, lit) + " at pos " + std::to_string(pos);
  if (!lit.empty()) {
    return "(" + KindName(kind) + ", " + platform::text::Quote(lit) + ") at pos " +
           std::to_string(pos);
  }
  return KindName(kind) + " at pos " + std::to_string(pos);
}

// Does not return, and callers rely on that: they use the checked value right after the failure
// branch.
void Fail(platform::Error err) { throw ParseFailure{std::move(err)}; }

namespace {

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform::Result<std::string> Unquote(std::string_view lit) {
  auto bad = [] { return platform::Unexpected(platform::errors::New("invalid syntax")); };
  // The size test matters for a lone quote, whose front and back are the same character.
  if (lit.size() < 2 || lit.front() != lit.back()) return bad();
  if (lit.front() == '`') {
    std::string out;
    for (char c : lit.substr(1, lit.size() - 2)) {
      if (c == '`') return bad();
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (lit.front() != '"') return bad();
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    // The body ends in a backslash when the last quote was itself escaped, so the literal was
    // never closed.
    if (++i >= s.size()) return bad();
    const char e = s[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        // Eight hex digits just fill the uint32_t below, so v cannot overflow.
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return bad();
        uint32_t v = 0;
        for (size_t j = 0; j < n; j++) {
          const int h = HexVal(s[i + j]);
          if (h < 0) return bad();
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Surrogates and values past the Unicode range are not code points that can be encoded.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return bad();
          platform::text::AppendRune(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes have exactly three digits, the first already taken: \101 is 1*64 + 0*8 +
          // 1 = 65, and \400 would be 256, too large for a byte.
          if (i + 2 > s.size()) return bad();
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t j = 0; j < 2; j++) {
            const char d = s[i + j];
            if (d < '0' || d > '7') return bad();
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return bad();
          i += 2;
          out.push_back(static_cast<char>(v));
          break;
        }
        return bad();
    }
  }
  return out;
}

Token Scanner::Scan() {
  while (off_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[off_]))) {
    // The newline is not stepped over; with the flag cleared, the next call skips it as plain
    // space.
    if (text_[off_] == '\n' && insert_semi_) {
      insert_semi_ = false;
      return Token{static_cast<int>(off_) + 1, TokenKind::kSemicolon, "\n"};
    }
    off_++;
  }
  const int pos = static_cast<int>(off_) + 1;
  if (off_ >= text_.size()) {
    // Clearing the flag makes the next call return kEOF, as do all calls after it.
    if (insert_semi_) {
      insert_semi_ = false;
      return Token{pos, TokenKind::kSemicolon, "\n"};
    }
    return Token{pos, TokenKind::kEOF, ""};
  }
  const size_t start = off_;
  const char c = text_[off_];
  insert_semi_ = false;
  if (IsLetter(c)) {
    while (off_ < text_.size() && (IsLetter(text_[off_]) || IsDigit(text_[off_]))) off_++;
    insert_semi_ = true;
    return Token{pos, TokenKind::kIdent, std::string(text_.substr(start, off_ - start))};
  }
  // Letters are taken too, so "0x1" stays one token for ParseInt32 to refuse instead of splitting
  // in two.
  if (IsDigit(c)) {
    while (off_ < text_.size() && (IsLetter(text_[off_]) || IsDigit(text_[off_]))) off_++;
    insert_semi_ = true;
    return Token{pos, TokenKind::kInt, std::string(text_.substr(start, off_ - start))};
  }
  if (c == '"' || c == '`') {
    off_++;
    while (off_ < text_.size() && text_[off_] != c) {
      if (c == '"' && text_[off_] == '\n') break;  // not terminated
      // Steps over the escaped character so that \" does not end the literal; the bound keeps off_
      // from passing the end of the text.
      if (c == '"' && text_[off_] == '\\' && off_ + 1 < text_.size()) off_++;
      off_++;
    }
    // An unclosed literal still becomes a kString token, and Unquote is what rejects it.
    if (off_ < text_.size() && text_[off_] == c) off_++;
    insert_semi_ = true;
    return Token{pos, TokenKind::kString, std::string(text_.substr(start, off_ - start))};
  }
  off_++;
  switch (c) {
    case '(':
      return Token{pos, TokenKind::kLParen, ""};
    case ')':
      insert_semi_ = true;
      return Token{pos, TokenKind::kRParen, ""};
    case ';':
      return Token{pos, TokenKind::kSemicolon, ""};
    default:
      // Operators are single characters, so "&&" scans as two tokens.
      if (std::ispunct(static_cast<unsigned char>(c))) {
        return Token{pos, TokenKind::kOperator, std::string(1, c)};
      }
      return Token{pos, TokenKind::kIllegal, std::string(1, c)};
  }
}

Token Scanner::Consume(TokenKind kind) {
  Token t = Scan();
  if (t.kind != kind) {
    Fail(platform::errors::Newf("dsl: unexpected token %s; expected %s", t.String().c_str(),
                                KindName(kind).c_str()));
  }
  return t;
}

std::string Scanner::ConsumeString() {
  Token t = Consume(TokenKind::kString);
  auto s = Unquote(t.lit);
  if (!s) {
    Fail(platform::errors::Newf("dsl: unquoting %s: %s", platform::text::Quote(t.lit).c_str(),
                                s.error().Message().c_str()));
  }
  return *s;
}

}  // namespace varnel::dsl
