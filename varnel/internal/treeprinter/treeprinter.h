// Indented text trees with box-drawing connectors, for diagnostics (iterator stacks, block
// dumps). The tree is built top-down in output order: a child goes under the most recently
// added node of a path, and each row is final except for the connector columns that later
// siblings fill in above it. Nothing parses the output back.
//
// Node is a cheap value handle; all handles of one tree share it. Misuse (a second top node,
// adding below a node that is no longer on the current path) is a programming error and
// panics. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::treeprinter {

// Picks the connector strings. Every caller in the engine uses kDefaultStyle.
using Style = int;
inline constexpr Style kDefaultStyle = 0;
inline constexpr Style kCompactStyle = 1;
inline constexpr Style kBulletStyle = 2;

class Node {
 public:
  // Adds a child and returns its handle. Line feeds split the text: the first piece is the
  // child's own row, each further piece an extra line of it (AddLine).
  Node Child(std::string_view text) const;
  Node Childf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // An extra line of this node, aligned with its text, below everything added so far.
  // Not allowed on the root handle.
  void AddLine(std::string_view text) const;
  void AddEmptyLine() const;

  // Only on the root handle (from New): the rows without line ends, or all rows each ended
  // by "\n".
  std::vector<std::string> FormattedRows() const;
  std::string String() const;

 private:
  struct Tree;
  friend Node NewWithStyle(Style style);
  Node(std::shared_ptr<Tree> tree, int level, uint64_t id)
      : tree_(std::move(tree)), level_(level), id_(id) {}
  Node ChildLine(std::u32string text) const;

  std::shared_ptr<Tree> tree_;
  int level_ = 0;    // 0: root handle; L: a node drawn at depth L-1
  uint64_t id_ = 0;  // identifies the node, so that a stale handle is caught
};

Node New();
Node NewWithStyle(Style style);

}  // namespace varnel::treeprinter
