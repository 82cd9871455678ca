/*
 * Takes links apart again to check the exact JSON text inside: the fragment is decoded,
 * decompressed and compared, first for an empty picture and then for one level with one table.
 */
#include "varnel/internal/lsmview/lsmview.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace varnel::lsmview {
namespace {

std::string DecodeFragment(const std::string& url) {
  const std::string prefix = "https://" + std::string(kViewerHost) + "/lsmview/decode.html#";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto z = platform::text::Base64Decode(url.substr(prefix.size()), /*url=*/true);
  EXPECT_OK(z);
  // Text over 64 KiB would not fit, and uncompress would then fail the check below.
  std::string out(1 << 16, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                       reinterpret_cast<const Bytef*>(z->data()), z->size()),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(LsmView, LinkRoundTrips) {
  auto empty = GenerateURL(Data{});
  ASSERT_OK(empty);
  EXPECT_EQ(DecodeFragment(*empty), "{\"levels\":[],\"keys\":[]}\n");

  Data d;
  d.keys = {"a", "z"};
  // Keys 0 and 1 are positions in d.keys, so the table runs from "a" to "z".
  d.levels.push_back(Level{"L0", {Table{"000005", 1024, 0, 1, {"seq 1-9"}}}});
  auto url = GenerateURL(d);
  ASSERT_OK(url);
  EXPECT_EQ(DecodeFragment(*url),
            "{\"levels\":[{\"level_name\":\"L0\",\"tables\":[{\"label\":\"000005\",\"size\":1024,"
            "\"smallest_key\":0,\"largest_key\":1,\"details\":[\"seq 1-9\"]}]}],"
            "\"keys\":[\"a\",\"z\"]}\n");
}

}  // namespace
}  // namespace varnel::lsmview
