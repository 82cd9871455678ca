/*
 * Tests the reader through Parse and the Json type through trees built by hand. They cover the
 * exact number texts, the refusals and their messages, the nesting limit to the level, and the
 * state of values after a move.
 */
#include "internal/jsonvalue/json.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace korvane::jsonvalue {
namespace {

TEST(Parse, KeepsNumberTextsAndShapes) {
  // The numbers are ones that a conversion would change or lose: 1.0 and -0 their form, 1e400 the
  // range of a double, and the 30-digit number that of 64-bit integers. The last number is the
  // largest unsigned 64-bit integer.
  auto doc = Parse(R"( {"b": [1.0, -0, 1e400, 123456789012345678901234567890, 18446744073709551615],
                        "a": {"s": "x\u00e9\n\"", "t": true, "f": false, "n": null}} )");
  ASSERT_OK(doc);
  ASSERT_EQ(doc->type(), Json::Type::kObject);
  const Json::Array& b = doc->Find("b")->array();
  ASSERT_EQ(b.size(), 5u);
  const char* texts[] = {"1.0", "-0", "1e400", "123456789012345678901234567890",
                         "18446744073709551615"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b[i].type(), Json::Type::kNumber);
    EXPECT_EQ(b[i].text(), texts[i]);
  }
  const Json* a = doc->Find("a");
  EXPECT_EQ(a->Find("s")->text(), "x\xc3\xa9\n\"");
  EXPECT_TRUE(a->Find("t")->boolean());
  EXPECT_EQ(a->Find("f")->type(), Json::Type::kBool);
  EXPECT_FALSE(a->Find("f")->boolean());
  EXPECT_TRUE(a->Find("n")->is_null());
  EXPECT_EQ(a->Find("missing"), nullptr);
  // Member names come out byte-wise sorted.
  EXPECT_EQ(doc->object().begin()->first, "a");

  // A scalar at the top level opens no frame and takes the Builder's empty-stack branch.
  auto scalar = Parse("42");
  ASSERT_OK(scalar);
  EXPECT_EQ(scalar->text(), "42");
}

TEST(Parse, Refusals) {
  // Besides broken syntax the list has trailing data, a string with a byte that is not UTF-8, and
  // a comment, which the default parse options do not allow.
  const char* bad[] = {
      "",    "{",   "[1,]",    "{\"a\":1,}",  "01",       "1.",
      "NaN", "'x'", "[1] [2]", "{\"a\":1} x", "\"\xff\"", "// c\n1",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message().rfind("invalid JSON: ", 0), 0u) << doc.error().Message();
  }
  // The repeated name is in the inner object, and the message must carry the Builder's own text
  // instead of the parser's general one.
  auto dup = Parse(R"({"a": 1, "b": {"c": 1, "c": 2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "invalid JSON: duplicate member \"c\"");
}

TEST(Parse, DeepNestingIsTheConsumersToRefuse) {
  // Exactly kMaxParseDepth levels pass; the one pair of brackets added below must fail.
  std::string ok = std::string(kMaxParseDepth, '[') + std::string(kMaxParseDepth, ']');
  auto doc = Parse(ok);
  ASSERT_OK(doc);
  std::string deeper = "[" + ok + "]";
  EXPECT_FALSE(Parse(deeper));
  // Moving and destroying a deep tree must not recurse per level.
  Json moved = std::move(*doc);
  // A moved-from value reads as null, and the tree now belongs to moved.
  EXPECT_TRUE(doc->is_null());
  // The assignment destroys the deep tree, so a destructor that recursed for each level would be
  // at risk here.
  moved = Json::Number("1");
  EXPECT_EQ(moved.text(), "1");
}

TEST(Json, BuiltTreesAndOtherForms) {
  Json::Array elems;
  // Json cannot be copied, which rules out initializer lists; the elements are moved in one at a
  // time.
  elems.push_back(Json::Number("1"));
  elems.push_back(Json::MakeArray());
  Json::Object members;
  members.emplace("list", Json::MakeArray(std::move(elems)));
  Json doc = Json::MakeObject(std::move(members));
  const Json* list = doc.Find("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->array().size(), 2u);
  EXPECT_EQ(list->array()[0].text(), "1");
  EXPECT_EQ(list->array()[1].type(), Json::Type::kArray);
  EXPECT_TRUE(list->array()[1].array().empty());
  // Scalars and the other container read as empty.
  EXPECT_TRUE(list->object().empty());
  // Find on an array gives nullptr rather than failing, as it does for a missing member.
  EXPECT_EQ(list->Find("list"), nullptr);
  EXPECT_TRUE(list->array()[0].array().empty());
  EXPECT_TRUE(Json::MakeObject().object().empty());
}

}  // namespace
}  // namespace korvane::jsonvalue
