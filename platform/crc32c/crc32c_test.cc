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
  for (int i = 0; i < 1000; i++) data += static_cast<char>(i * 31 + 7);
  for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 999, 1000}) {
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> ref;
    ref.process_bytes(data.data(), len);
    EXPECT_EQ(Value(data.data(), len), ref.checksum()) << len;
    EXPECT_EQ(internal::ExtendPortableForTest(0, data.data(), len), ref.checksum()) << len;
  }
}

TEST(Crc32c, ExtendIsIncremental) {
  std::string a = "hello, ", b = "world and more bytes";
  EXPECT_EQ(Extend(Value(a), b), Value(a + b));
  EXPECT_EQ(internal::ExtendPortableForTest(Value(a), b.data(), b.size()), Value(a + b));
}

}  // namespace
}  // namespace platform::crc32c
