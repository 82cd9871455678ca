#include "varnel/table_test_util.h"

namespace varnel::tabletest {

manifest::TableMetadata* TableDir::Write(uint64_t num, const std::vector<std::string>& points,
                                         const std::vector<std::string>& range_dels,
                                         const std::vector<std::string>& range_keys,
                                         sstable::TableFormat format) {
  auto created = provider->Create(nullptr, base::FileType::kTable, base::DiskFileNum{num},
                                  objstorage::CreateOptions{});
  EXPECT_TRUE(created.has_value());
  sstable::WriterOptions o;
  o.table_format = format;
  o.block_size = block_size;
  o.comparer = base::DefaultComparer();
  auto w = sstable::NewRawWriterWithCPUMeasurer(std::move(created->writable), o, nullptr);
  for (const std::string& s : points) {
    ParsedPoint p = ParsePoint(s);
    EXPECT_FALSE(w->Add(p.key, p.value, false)) << s;
  }
  for (const std::string& s : range_dels) EXPECT_FALSE(w->EncodeSpan(keyspan::ParseSpan(s)));
  for (const std::string& s : range_keys) EXPECT_FALSE(w->EncodeSpan(keyspan::ParseSpan(s)));
  EXPECT_FALSE(w->Close());
  auto meta = w->Metadata();
  EXPECT_TRUE(meta.has_value());
  const sstable::WriterMetadata& m = **meta;

  auto t = std::make_unique<manifest::TableMetadata>();
  t->table_num = base::TableNum{num};
  t->size = m.size;
  t->smallest_seq_num = m.smallest_seq_num;
  t->largest_seq_num = m.largest_seq_num;
  t->largest_seq_num_absolute = m.largest_seq_num;
  const base::Compare& cmp = base::DefaultComparer()->Compare;
  if (m.has_point_keys || m.has_range_del_keys) {
    base::InternalKey smallest = m.smallest_point, largest = m.largest_point;
    if (!m.has_point_keys) {
      smallest = m.smallest_range_del;
      largest = m.largest_range_del;
    } else if (m.has_range_del_keys) {
      if (base::InternalCompare(cmp, m.smallest_range_del, smallest) < 0) {
        smallest = m.smallest_range_del;
      }
      if (base::InternalCompare(cmp, m.largest_range_del, largest) > 0) {
        largest = m.largest_range_del;
      }
    }
    t->ExtendPointKeyBounds(cmp, smallest, largest);
  }
  if (m.has_range_keys) t->ExtendRangeKeyBounds(cmp, m.smallest_range_key, m.largest_range_key);
  t->InitPhysicalBacking();
  t->Ref();
  tables.push_back(std::move(t));
  return tables.back().get();
}

}  // namespace varnel::tabletest
