/*
 * Draws a tree as text by appending rows and patching edge characters into rows already written.
 * Every Node made from one root shares a Tree and identifies itself by level and id. ChildLine
 * adds a row, connects it to its parent or earlier sibling and updates the stack that holds the
 * current path. A node can get children only while it is on that path, so trees are built depth
 * first. String and FormattedRows turn the stored code points back into UTF-8.
 */
#include "varnel/internal/treeprinter/treeprinter.h"

#include <cstdarg>

#include "platform/errors/errors.h"

namespace varnel::treeprinter {
namespace {

// Bad input does not fail: an invalid byte becomes U+FFFD and decoding resumes at the next byte.
// As an example, e2 80 b9 gives 0x2, 0x80 and then 0x2039.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      n = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      n = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      n = 4;
    } else {
      out.push_back(U'\uFFFD');
      i++;
      continue;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    bool ok = i + n <= s.size();
    for (size_t j = 1; ok && j < n; j++) {
      unsigned char cc = s[i + j];
      if ((cc & 0xc0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and out-of-range values are invalid like any bad byte.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Too small for its length means overlong: c0 80 decodes to 0, below the 0x80 that two bytes
    // need.
    if (ok && (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void Encode(const std::u32string& s, std::string* out) {
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
}

}  // namespace

struct Node::Tree {
  struct NodeInfo {
    // Row below which the link to the first child starts; outside the bullet style, AddLine moves
    // it down past extra text lines.
    size_t first_child_connect_row;
    // Row of the node's own corner, turned into a branch when a later sibling arrives.
    size_t next_sibling_connect_row;
    uint64_t id;
  };
  Style style = kDefaultStyle;
  std::vector<std::u32string> rows;  // columns count code points
  std::vector<NodeInfo> stack;       // the current path, top node first
  std::u32string edge_link, edge_mid, edge_last;
  uint64_t next_id = 1;

  // Text of the node in stack slot i starts at column i * Indent(): 5 per level in the default
  // style, 4 with bullets, 2 in compact.
  size_t Indent() const { return edge_mid.size(); }

  void Set(size_t row, size_t col, const std::u32string& s) {
    std::u32string& r = rows[row];
    if (r.size() < col + s.size()) r.resize(col + s.size(), U' ');
    r.replace(col, s.size(), s);
  }
};

Node NewWithStyle(Style style) {
  auto t = std::make_shared<Node::Tree>();
  t->style = style;
  switch (style) {
    case kCompactStyle:
      t->edge_link = U"\u2502";
      t->edge_mid = U"\u251c ";
      t->edge_last = U"\u2514 ";
      break;
    case kBulletStyle:
      t->edge_link = U"\u2502";
      t->edge_mid = U"\u251c\u2500\u2500 ";
      t->edge_last = U"\u2514\u2500\u2500 ";
      break;
    default:
      t->edge_link = U" \u2502";
      t->edge_mid = U" \u251c\u2500\u2500 ";
      t->edge_last = U" \u2514\u2500\u2500 ";
      break;
  }
  return Node(std::move(t), 0, 0);
}

Node New() { return NewWithStyle(kDefaultStyle); }

Node Node::Child(std::string_view text) const {
  // The first line creates the node and the rest continue it; a trailing newline adds one empty
  // line.
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return ChildLine(Decode(text));
  Node child = ChildLine(Decode(text.substr(0, nl)));
  text.remove_prefix(nl + 1);
  while (true) {
    nl = text.find('\n');
    child.AddLine(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return child;
}

Node Node::Childf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = platform::errors::VFormat(format, args);
  va_end(args);
  return Child(text);
}

Node Node::ChildLine(std::u32string text) const {
  Tree& t = *tree_;
  const size_t level = static_cast<size_t>(level_);
  // A node whose later sibling (or an ancestor's) has been added is no longer on the path.
  if (level > 0 && (t.stack.size() < level || t.stack[level - 1].id != id_)) {
    platform::ThrowPanic("misuse of node");
  }
  if (t.style == kBulletStyle) {
    text = U"\u2022 " + text;
    // The blank row separates bullets and is filled by the link drawn further down.
    if (level > 0) t.rows.emplace_back();
  }
  std::u32string row(level * t.Indent(), U' ');
  row += text;
  t.rows.push_back(std::move(row));
  const size_t n = t.rows.size() - 1;
  if (level == 0) {
    if (!t.stack.empty()) platform::ThrowPanic("multiple root nodes");
  } else {
    const size_t p = (level - 1) * t.Indent();
    if (t.stack.size() > level) {
      // A later sibling: turn the earlier sibling's corner into a branch and link down.
      size_t c = t.stack[level].next_sibling_connect_row;
      t.Set(c, p, t.edge_mid);
      // With siblings in rows 1 and 4, row 1 becomes a branch, rows 2 and 3 get the link and row 4
      // the corner.
      for (size_t r = c + 1; r < n; r++) t.Set(r, p, t.edge_link);
      t.Set(n, p, t.edge_last);
      // Drops the earlier sibling and its descendants from the path, so adding children through
      // their handles panics from now on.
      t.stack.resize(level);
    } else if (t.stack.size() == level) {
      for (size_t r = t.stack[level - 1].first_child_connect_row + 1; r < n; r++) {
        t.Set(r, p, t.edge_link);
      }
      t.Set(n, p, t.edge_last);
    } else {
      platform::ThrowPanic("misuse of node");
    }
  }
  const uint64_t id = t.next_id++;
  t.stack.push_back({n, n, id});
  return Node(tree_, level_ + 1, id);
}

void Node::AddLine(std::string_view text) const {
  Tree& t = *tree_;
  if (level_ == 0) platform::ThrowPanic("misuse of node");
  std::u32string line = Decode(text);
  if (t.style == kBulletStyle) line = U"  " + line;
  // Continuation text lines up with the node's own text, one level left of its children.
  std::u32string row(static_cast<size_t>(level_ - 1) * t.Indent(), U' ');
  row += line;
  t.rows.push_back(std::move(row));
  // Without bullets the link must start below this line, or it would overwrite its text. Bullet
  // lines begin with two spaces, which leave the link's column free. The id check skips a node
  // whose slot a sibling has taken.
  if (t.style != kBulletStyle && t.stack.size() >= static_cast<size_t>(level_) &&
      t.stack[level_ - 1].id == id_) {
    t.stack[level_ - 1].first_child_connect_row = t.rows.size() - 1;
  }
}

void Node::AddEmptyLine() const { tree_->rows.emplace_back(); }

std::vector<std::string> Node::FormattedRows() const {
  // Rows belong to the whole tree, so a subtree cannot be printed by itself.
  if (level_ != 0) platform::ThrowPanic("Only the root can be stringified");
  std::vector<std::string> out;
  out.reserve(tree_->rows.size());
  for (const auto& r : tree_->rows) {
    std::string s;
    Encode(r, &s);
    out.push_back(std::move(s));
  }
  return out;
}

std::string Node::String() const {
  if (level_ != 0) platform::ThrowPanic("Only the root can be stringified");
  std::string out;
  for (const auto& r : tree_->rows) {
    Encode(r, &out);
    out.push_back('\n');
  }
  return out;
}

}  // namespace varnel::treeprinter
