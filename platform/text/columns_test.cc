#include "platform/text/columns.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Columns, Align) {
  // Widths count runes, the last cell is never padded, and a row shorter than the others keeps
  // its own cells.
  EXPECT_EQ(AlignColumns("ID\tNAME\tROLE\nab\tzo\xc3\xab\tadmin\nlonger-id\tx\n"),
            "ID         NAME  ROLE\n"
            "ab         zo\xc3\xab   admin\n"
            "longer-id  x\n");
  EXPECT_EQ(AlignColumns(""), "");
  EXPECT_EQ(AlignColumns("a\tb", 1), "a b\n");
}

}  // namespace
}  // namespace platform::text
