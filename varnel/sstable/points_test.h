// Tables written from a list of point keys, for the reader tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/testutil_test.h"

namespace varnel::sstable::testutil {

// One written point: internal-key order is user key ascending, sequence number descending.
struct Point {
  std::string key;
  base::SeqNum seq;
  base::InternalKeyKind kind;
  std::string value;
};

// The finished table, written by the writer of o's format; meta, when given, receives the
// writer's metadata.
inline std::string WritePoints(const WriterOptions& o, const std::vector<Point>& points,
                               WriterMetadata* meta = nullptr) {
  WritableState st;
  std::unique_ptr<RawWriter> w;
  if (BlockColumnar(o.table_format)) {
    w = std::make_unique<RawColumnWriter>(std::make_unique<MemWritable>(&st), o, nullptr);
  } else {
    w = std::make_unique<RawRowWriter>(std::make_unique<MemWritable>(&st), o);
  }
  for (const Point& p : points) {
    EXPECT_OK(w->Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false));
  }
  EXPECT_OK(w->Close());
  EXPECT_TRUE(st.finished);
  if (meta != nullptr) {
    auto m = w->Metadata();
    EXPECT_OK(m);
    if (m) *meta = **m;
  }
  return std::move(st.data);
}

}  // namespace varnel::sstable::testutil
