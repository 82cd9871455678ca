/*
 * Checks the exact text of rendered trees: connector columns that a later sibling fills in above
 * itself, extra lines and empty rows, the other styles, and the panics on misuse. Expected strings
 * are compared whole, so a change in spacing fails here.
 */
#include "varnel/internal/treeprinter/treeprinter.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace varnel::treeprinter {
namespace {

TEST(TreePrinter, EmptyAndSingle) {
  EXPECT_EQ(New().String(), "");
  Node n = New();
  n.Child("root");
  EXPECT_EQ(n.String(), "root\n");
}

TEST(TreePrinter, SiblingLinksThroughDescendants) {
  Node n = New();
  Node root = n.Child("root");
  Node a = root.Child("a");
  a.Child("a1").Child("a11");
  root.Child("b");
  EXPECT_EQ(n.String(),
            "root\n"
            " ├── a\n"
            " │    └── a1\n"
            " │         └── a11\n"
            " └── b\n");
}

// The empty row still carries the bar that links a to b, with no blanks after it; the extra lines
// align with the text of a, not with its connector.
TEST(TreePrinter, MultiLineNodeAndEmptyRow) {
  Node n = New();
  Node root = n.Child("root");
  Node a = root.Child("a\nsecond\nthird");
  a.Child("a1");
  root.AddEmptyLine();
  root.Child("b");
  EXPECT_EQ(n.FormattedRows(), (std::vector<std::string>{
                                   "root",
                                   " ├── a",
                                   " │   second",
                                   " │   third",
                                   " │    └── a1",
                                   " │",
                                   " └── b",
                               }));
}

// In UTF-8 "ä" takes two bytes and a box-drawing character three, so columns counted in bytes
// would land in the wrong place in these rows.
TEST(TreePrinter, ColumnsCountCodePoints) {
  Node n = New();
  Node root = n.Child("r");
  root.Child("ää").Child("x");
  root.Child("y");
  EXPECT_EQ(n.String(), "r\n ├── ää\n │    └── x\n └── y\n");
}

TEST(TreePrinter, OtherStyles) {
  Node c = NewWithStyle(kCompactStyle);
  Node r = c.Child("r");
  r.Child("a").Child("a1");
  r.Child("b");
  EXPECT_EQ(c.String(), "r\n├ a\n│ └ a1\n└ b\n");

  Node b = NewWithStyle(kBulletStyle);
  Node br = b.Child("r");
  br.Child("a\nmore").Child("a1");
  EXPECT_EQ(b.String(), "• r\n│\n└── • a\n    │ more\n    │\n    └── • a1\n");
}

TEST(TreePrinter, Misuse) {
  Node n = New();
  Node root = n.Child("root");
  Node a = root.Child("a");
  root.Child("b");
  // Adding b took a off the current path. FAIL returns from the test if no panic comes, so the
  // later checks are then not run.
  try {
    a.Child("late");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "misuse of node");
  }
  try {
    n.Child("second root");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "multiple root nodes");
  }
  try {
    (void)root.String();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "Only the root can be stringified");
  }
}

}  // namespace
}  // namespace varnel::treeprinter
