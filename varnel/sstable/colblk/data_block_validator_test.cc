/*
 * Encodes short hand-written row lists and checks the validator's verdict on each, down to the
 * exact message. The encoder takes the rows as given, even out of order or with missing obsolete
 * marks, which is how the bad blocks are made. One validator serves all cases, so state left over
 * from an earlier block would show up.
 */
#include "varnel/sstable/colblk/data_block_validator.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/sstable/block/value_prefix.h"

namespace varnel::sstable::colblk {
namespace {

using base::InternalKeyKind;

struct Row {
  const char* key;
  base::SeqNum seq;
  InternalKeyKind kind;
  bool obsolete;
};

TEST(DataBlockValidator, Rules) {
  base::Comparer cmp = *base::DefaultComparer();
  // Keys split at '@', so a@2 and a@3 share a prefix and b starts a new one.
  cmp.Split = [](std::string_view k) {
    const size_t i = k.find('@');
    return i == std::string_view::npos ? k.size() : i;
  };
  KeySchema schema = DefaultKeySchema(&cmp, 16);
  struct Case {
    std::vector<Row> rows;
    std::string want;  // "" for a valid block
  };
  const std::vector<Case> cases = {
      {{{"a@2", 5, InternalKeyKind::kSet, false},
        {"a@2", 3, InternalKeyKind::kSet, true},
        {"a@3", 9, InternalKeyKind::kSet, false},
        {"b", 1, InternalKeyKind::kDelete, false}},
       ""},
      // A merge operand does not shadow what follows it.
      {{{"a", 5, InternalKeyKind::kMerge, false}, {"a", 3, InternalKeyKind::kSet, false}}, ""},
      {{{"a", 5, InternalKeyKind::kSet, false}, {"a", 3, InternalKeyKind::kSet, false}},
       "key a#3,SET (row 1) is shadowed by previous key a#5,SET but is not marked as obsolete"},
      {{{"b", 5, InternalKeyKind::kSet, false}, {"a", 3, InternalKeyKind::kSet, false}},
       "key b#5,SET (row 0) and key a#3,SET (row 1) are out of order"},
      {{{"a", 3, InternalKeyKind::kSet, false}, {"a", 5, InternalKeyKind::kSet, true}},
       "key a#3,SET (row 0) and key a#5,SET (row 1) are out of order"},
  };
  DataBlockValidator v;
  for (const Case& c : cases) {
    DataBlockEncoder enc;
    enc.Init(&schema);
    for (const Row& r : c.rows) {
      enc.Add(base::MakeInternalKey(r.key, r.seq, r.kind), "v", block::InPlaceValuePrefix(false),
              enc.GetKeyWriter()->ComparePrev(r.key), r.obsolete);
    }
    auto [b, last] = enc.Finish(enc.Rows(), enc.Size());
    AlignedBuf ab;
    ab.ResizeZeroed(b.size());
    std::memcpy(ab.data(), b.data(), b.size());
    platform::Error err = v.Validate(ab.view(), &cmp, &schema);
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      // ASSERT leaves the test here if there is no error, since the checks below read its message
      // and kind.
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(platform::errors::IsAssertionFailure(err));
    }
  }
  AlignedBuf junk;
  // Five zero bytes are too few for even the header of a block, so decoding must fail.
  junk.ResizeZeroed(5);
  EXPECT_TRUE(v.Validate(junk.view(), &cmp, &schema));
}

}  // namespace
}  // namespace varnel::sstable::colblk
