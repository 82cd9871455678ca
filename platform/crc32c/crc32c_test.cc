#include "platform/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <string>

namespace platform::crc32c {
namespace internal {
uint32_t ExtendPortableForTest(uint32_t crc, const void* data, size_t n);
}

namespace {

TEST(Crc32c, KnownVectorAndAgreesWithIndependentImplementation) {
  EXPECT_EQ(Value("123456789"), 0xe3069283u);
  EXPECT_EQ(Value(""), 0u);
  std::string data;
  for (int i = 0; i < 100000; i++) data += static_cast<char>(i * 31 + 7 + (i >> 9));
  // Around the lengths where the hardware form splits its input into three streams (768 and
  // 24576 bytes and their multiples), at every alignment of a word.
  for (size_t len : {0,    1,    7,    8,    9,     63,    64,    65,    767,   768,  769,
                     1000, 1535, 1536, 4101, 24575, 24576, 24583, 50000, 73728, 99990}) {
    for (size_t off : {0, 1, 3, 7}) {
      if (off + len > data.size()) continue;
      boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> ref;
      ref.process_bytes(data.data() + off, len);
      EXPECT_EQ(Value(data.data() + off, len), ref.checksum()) << len << "@" << off;
      EXPECT_EQ(internal::ExtendPortableForTest(0, data.data() + off, len), ref.checksum())
          << len << "@" << off;
    }
  }
}

TEST(Crc32c, ExtendIsIncremental) {
  std::string a = "hello, ", b = "world and more bytes";
  EXPECT_EQ(Extend(Value(a), b), Value(a + b));
  EXPECT_EQ(internal::ExtendPortableForTest(Value(a), b.data(), b.size()), Value(a + b));
  // A seed carried into the three streams.
  std::string big(30000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + (i >> 8));
  EXPECT_EQ(Extend(Value(a), big), Value(a + big));
}

}  // namespace
}  // namespace platform::crc32c
