#include "varnel/internal/intern/intern.h"

#include <gtest/gtest.h>

namespace varnel::intern {
namespace {

TEST(Intern, SharesEqualBytes) {
  std::string b = "rocks";
  String a = Bytes(b);
  String c = Bytes(std::string("rocks"));
  EXPECT_EQ(*a, "rocks");
  EXPECT_EQ(a.get(), c.get());
  b[0] = 'X';  // the result does not view the input
  EXPECT_EQ(*a, "rocks");
  EXPECT_EQ(*Bytes(""), "");
  for (int i = 0; i < 5000; i++) EXPECT_EQ(*Bytes(std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace varnel::intern
