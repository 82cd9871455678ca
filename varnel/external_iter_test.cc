#include "varnel/external_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::TableDir;

using Objects = std::vector<std::unique_ptr<objstorage::Readable>>;

// The reader of table num; its object joins objects, which must outlive the reader.
std::unique_ptr<sstable::Reader> OpenReader(TableDir& d, uint64_t num, Objects& objects) {
  auto r = d.provider->OpenForReading(nullptr, base::FileType::kTable, base::DiskFileNum{num},
                                      objstorage::OpenOptions{});
  EXPECT_TRUE(r.has_value());
  auto reader = sstable::Reader::Open(nullptr, r->get(), sstable::ReaderOptions{});
  EXPECT_TRUE(reader.has_value());
  objects.push_back(std::move(*r));
  return std::move(*reader);
}

std::string Scan(Iterator& it) {
  std::string out;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    out += std::string(it.Key()) + "=" + std::string(it.Value()) + " ";
  }
  return out;
}

TEST(ExternalIter, EarlierTablesWin) {
  TableDir d;
  d.Write(1, {"a.SET.0:first", "m.SET.0:first"}, {"c-f:{(#0,RANGEDEL)}"});
  d.Write(2, {"a.SET.0:second", "b.SET.0:second", "d.SET.0:second"});
  d.Write(3, {"e.SET.0:third", "z.SET.0:third"});
  Objects objects;
  std::vector<std::vector<std::unique_ptr<sstable::Reader>>> groups(2);
  groups[0].push_back(OpenReader(d, 1, objects));
  groups[1].push_back(OpenReader(d, 2, objects));
  groups[1].push_back(OpenReader(d, 3, objects));
  auto it = NewExternalIter(nullptr, nullptr, IterOptions{}, std::move(groups));
  ASSERT_OK(it);
  // The first table's deletion hides what the later tables hold in [c, f).
  EXPECT_EQ(Scan(**it), "a=first b=second m=first z=third ");
  ASSERT_TRUE((*it)->SeekLT("m"));
  EXPECT_EQ((*it)->Key(), "b");
  EXPECT_OK((*it)->Close());
}

TEST(ExternalIter, ManyGroupsAndBounds) {
  TableDir d;
  Objects objects;
  std::vector<std::vector<std::unique_ptr<sstable::Reader>>> groups;
  for (uint64_t n = 1; n <= 12; n++) {
    std::string k(1, char('a' + n));
    std::vector<std::string> pts = {k + ".SET.0:" + std::to_string(n),
                                    "kk.SET.0:" + std::to_string(n)};
    std::sort(pts.begin(), pts.end());
    d.Write(n, pts);
    groups.emplace_back();
    groups.back().push_back(OpenReader(d, n, objects));
  }
  IterOptions o;
  o.lower_bound = "c";
  o.upper_bound = "l";
  auto it = NewExternalIter(nullptr, nullptr, o, std::move(groups));
  ASSERT_OK(it);
  EXPECT_EQ(Scan(**it), "c=2 d=3 e=4 f=5 g=6 h=7 i=8 j=9 k=10 kk=1 ");

  // New options rebuild the iterators over the same readers; refused ones change nothing.
  IterOptions l6;
  l6.use_l6_filters = true;
  EXPECT_EQ((*it)->SetOptions(l6).Message(), "varnel: external iterator: UseL6Filters unsupported");
  auto refused = NewExternalIter(nullptr, nullptr, l6, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "varnel: external iterator: UseL6Filters unsupported");
  IterOptions narrow;
  narrow.lower_bound = "j";
  narrow.skip_point = [](std::string_view k) { return k == "k"; };
  ASSERT_OK((*it)->SetOptions(narrow));
  EXPECT_FALSE((*it)->Valid());
  EXPECT_EQ(Scan(**it), "j=9 kk=1 l=11 m=12 ");
  EXPECT_OK((*it)->Close());
}

}  // namespace
}  // namespace varnel
