// Test helper: every record of a logical log, in order, and the error that ended the read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {

inline std::vector<std::string> ReplayRecords(const LogicalLog& log, platform::Error* end) {
  auto r = log.OpenForRead();
  std::vector<std::string> out;
  for (;;) {
    std::string_view rec;
    Offset off;
    if (platform::Error err = r->NextRecord(&rec, &off); err) {
      *end = err;
      break;
    }
    out.emplace_back(rec);
  }
  EXPECT_OK(r->Close());
  return out;
}

}  // namespace varnel::wal
