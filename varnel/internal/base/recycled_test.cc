#include "varnel/internal/base/recycled.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace varnel::base {
namespace {

struct Base {
  virtual ~Base() = default;
};
struct Block : Base, Recycled<Block, 2> {
  char bytes[3000];
};
// A derived class is larger: its blocks never join Block's list.
struct Larger final : Block {
  char more[100];
};

constexpr bool kRecycles = kPoolFreedMemory;

TEST(Recycled, ReusesUpToItsLimitOnTheFreeingThread) {
  std::thread([] {
    std::vector<Block*> made;
    for (int i = 0; i < 3; i++) made.push_back(new Block);
    for (Block* b : made) delete b;  // the third goes to the heap
    EXPECT_EQ(Block::KeptForTest(), kRecycles ? 2 : 0);
    std::unique_ptr<Base> again(new Block);  // deleted through the base, at its real size
    if (kRecycles) {
      EXPECT_EQ(static_cast<Block*>(again.get()), made[1]);
    }
    EXPECT_EQ(Block::KeptForTest(), kRecycles ? 1 : 0);
    again.reset(new Larger);  // Block's list is not Larger's
    EXPECT_EQ(Block::KeptForTest(), kRecycles ? 2 : 0);
    again.reset();
    EXPECT_EQ(Block::KeptForTest(), kRecycles ? 2 : 0);
  }).join();
  // Another thread starts with nothing kept, and a block made here and freed there joins its
  // list.
  Block* b = new Block;
  std::thread([b] {
    EXPECT_EQ(Block::KeptForTest(), 0);
    delete b;
    EXPECT_EQ(Block::KeptForTest(), kRecycles ? 1 : 0);
  }).join();
}

}  // namespace
}  // namespace varnel::base
