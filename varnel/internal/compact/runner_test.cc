/*
 * Drives the runner over in-memory iterators and writers and compares the outputs, printed as
 * text. Fixture supplies the grandparents, range deletions and config; its Run method plays the
 * caller's loop, calls Finish and describes one table per line. The tests cover spans cut between
 * tables, the choice of split limits, and the errors recorded when validation or writing fails. A
 * fixture must outlive its runner, whose config points into it.
 */
#include "varnel/internal/compact/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/sstable/test_writable.h"
#include "varnel/sstable/writer.h"

namespace varnel::compact {
namespace {

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

class Grant final : public base::CompactionGrantHandle {
 public:
  void MeasureCPU(uint8_t) override {}
  void CumulativeStats(const base::CompactionGrantHandleStats& s) override { last = s; }
  void Done() override {}
  void Started() override {}
  base::CompactionGrantHandleStats last;
};

// Points "key.seq" as SETs with value "v", in the order given.
class SetPoints final : public base::InternalIterator {
 public:
  explicit SetPoints(std::vector<std::pair<std::string, base::SeqNum>> keys)
      : keys_(std::move(keys)) {}
  platform::Error Close() override { return {}; }
  void DebugTree(treeprinter::Node) override {}
  platform::Error Error() override { return {}; }
  base::InternalKV* First() override { return At(0); }
  // On an empty list the index wraps to the largest size_t, which At treats as out of range and
  // answers with null.
  base::InternalKV* Last() override { return At(keys_.size() - 1); }
  base::InternalKV* Next() override { return At(i_ + 1); }
  base::InternalKV* NextPrefix(std::string_view) override { return Next(); }
  // From the first key the index wraps and At returns null; a following Next adds one and lands on
  // key 0 again.
  base::InternalKV* Prev() override { return At(i_ - 1); }
  base::InternalKV* SeekGE(std::string_view k, base::SeekGEFlags) override {
    // The scan stops at the first key not below k, so the keys have to be given in ascending byte
    // order.
    size_t i = 0;
    while (i < keys_.size() && keys_[i].first < k) i++;
    return At(i);
  }
  base::InternalKV* SeekLT(std::string_view k, base::SeekLTFlags) override {
    size_t i = keys_.size();
    while (i > 0 && keys_[i - 1].first >= k) i--;
    return At(i - 1);
  }
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view k,
                                 base::SeekGEFlags f) override {
    return SeekGE(k, f);
  }
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const base::Context*) override {}
  std::string String() override { return "set-points"; }

 private:
  // Refills the same kv_ for each position, so a result holds only until the next move.
  base::InternalKV* At(size_t i) {
    i_ = i;
    if (i >= keys_.size()) return nullptr;
    kv_.k = base::MakeInternalKey(keys_[i].first, keys_[i].second, base::InternalKeyKind::kSet);
    kv_.v = base::InternalValue::MakeInPlace("v");
    return &kv_;
  }
  std::vector<std::pair<std::string, base::SeqNum>> keys_;
  size_t i_ = 0;
  base::InternalKV kv_;
};

// Describes a grandparent from a to b inclusive by metadata alone; TableSplitLimit needs just the
// bounds and the size.
manifest::TablePtr T(int num, const char* a, const char* b, uint64_t size) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = size;
  t->ExtendPointKeyBounds(Cmp(), base::MakeInternalKey(a, 1, base::InternalKeyKind::kSet),
                          base::MakeInternalKey(b, 1, base::InternalKeyKind::kSet));
  return t;
}

struct Fixture {
  std::vector<keyspan::Span> range_dels;
  Grant grant;
  manifest::LevelMetadata gp = manifest::LevelMetadata::Make(Cmp(), 2, {});
  std::vector<std::shared_ptr<sstable::MemObject>> objects;
  // Releases only the level held at the end, so a test that replaces gp has to release the old one
  // itself.
  ~Fixture() { gp.Release(manifest::IgnoreObsoleteFiles()); }

  std::unique_ptr<Iter> NewIter(std::vector<std::pair<std::string, base::SeqNum>> points) {
    IterConfig cfg;
    cfg.comparer = base::DefaultComparer();
    return std::make_unique<Iter>(
        std::make_unique<SetPoints>(std::move(points)),
        range_dels.empty() ? nullptr : keyspan::NewIter(Cmp(), range_dels), nullptr,
        std::move(cfg));
  }
  RunnerConfig Config() {
    RunnerConfig c;
    c.bounds = base::UserKeyBoundsInclusive("a", "z");
    c.grandparents = gp.Slice();
    // This limit and the target size dwarf what the tests write, so outputs are split only where a
    // test asks for it.
    c.max_overlap_bytes = 1 << 30;
    c.target_file_size = 1 << 20;
    c.grant_handle = &grant;
    return c;
  }
  // Writes every table, the first with limit (when given), and describes the outputs, one a
  // line.
  std::string Run(Runner& r, std::optional<std::string_view> limit = std::nullopt,
                  int fail_write = -1) {
    NeverSeparateValues vs;
    while (!r.Error() && r.MoreDataToWrite()) {
      auto [obj, w] = sstable::NewMemWritable();
      obj->fail_write = fail_write;
      objects.push_back(obj);
      sstable::WriterOptions o;
      o.comparer = base::DefaultComparer();
      o.table_format = sstable::TableFormat::kVarnelV7;
      auto tw = sstable::NewRawWriterWithCPUMeasurer(std::move(w), o.EnsureDefaults(), nullptr);
      objstorage::ObjectMetadata meta;
      meta.disk_file_num = base::DiskFileNum(objects.size());
      // objects already holds this output, so a size of 1 means the first table. The count runs on
      // for the fixture's lifetime and also gives the file numbers printed below.
      r.WriteTable(meta, tw.get(), objects.size() == 1 ? limit : std::nullopt, &vs);
    }
    Result res = r.Finish();
    std::string out;
    for (const OutputTable& t : res.tables) {
      // The writers are gone by now; the keys are still readable because OwnedWriterMetadata holds
      // its own copy.
      const auto& m = t.writer_meta.meta;
      out += std::to_string(uint64_t(t.obj_meta.disk_file_num)) + ":";
      if (m.has_point_keys)
        out += " points " + m.smallest_point.String() + "-" + m.largest_point.String();
      if (m.has_range_del_keys) {
        out += " dels " + m.smallest_range_del.String() + "-" + m.largest_range_del.String();
      }
      out += "\n";
    }
    if (res.err) out += "error: " + res.err.Message() + "\n";
    return out;
  }
};

TEST(Runner, RangeDeletionsAcrossTables) {
  Fixture f;
  f.range_dels = {keyspan::ParseSpan("a-z:{(#9,RANGEDEL)}")};
  auto only = f.NewIter({});
  Runner r(f.Config(), only.get());
  // Comes from kv_, since no span is pending before the first WriteTable.
  EXPECT_EQ(r.FirstKey(), "a");
  EXPECT_EQ(f.Run(r), "1: dels a#9,RANGEDEL-z#inf,RANGEDEL\n");

  // A span straddling the first table's limit goes into both tables, cut there.
  Fixture g;
  g.range_dels = {keyspan::ParseSpan("a-z:{(#9,RANGEDEL)}")};
  auto it = g.NewIter({{"b", 10}, {"n", 11}});
  Runner r2(g.Config(), it.get());
  // The limit m ends table 1 before n. The remainder m-z is then pending, so table 2 starts at m
  // although its first point is n. Both points are newer than the deletion at 9 and survive it.
  EXPECT_EQ(g.Run(r2, "m"),
            "1: points b#10,SET-b#10,SET dels a#9,RANGEDEL-m#inf,RANGEDEL\n"
            "2: points n#11,SET-n#11,SET dels m#9,RANGEDEL-z#inf,RANGEDEL\n");
}

TEST(Runner, TableSplitLimit) {
  Fixture f;
  f.gp.Release(manifest::IgnoreObsoleteFiles());
  f.gp = manifest::LevelMetadata::Make(
      Cmp(), 2, {T(1, "b", "c", 10), T(2, "d", "e", 10), T(3, "f", "g", 10), T(4, "h", "i", 1)});
  // Config takes its slice from gp, so it has to follow the replacement.
  RunnerConfig cfg = f.Config();
  cfg.max_overlap_bytes = 20;
  cfg.l0_limits = {"c", "x"};
  auto it = f.NewIter({{"a", 1}});
  Runner r(cfg, it.get());
  // From b: b's table counts, d brings 20 (not over), f tips it.
  EXPECT_EQ(r.TableSplitLimit("b"), "c");
  // The L0 limit c equals the start and is passed over; x lies beyond f, where the overlap reaches
  // 30.
  EXPECT_EQ(r.TableSplitLimit("c"), "f");
  // d-e gives 10, f-g makes 20, and the single byte of h-i brings 21, just over the maximum.
  EXPECT_EQ(r.TableSplitLimit("e"), "h");
  // Only h-i is counted, a total of 1, so the grandparents set no limit and the L0 limit decides.
  EXPECT_EQ(r.TableSplitLimit("i"), "x");
  EXPECT_EQ(r.TableSplitLimit("x"), std::nullopt);
  (void)r.Finish();
}

TEST(Runner, ValidationAndWriteFailures) {
  Fixture f;
  auto it = f.NewIter({{"b", 10}});
  RunnerConfig cfg = f.Config();
  cfg.bounds = base::UserKeyBoundsInclusive("c", "z");
  Runner r(cfg, it.get());
  // The table is written and closed before validation rejects it, so its entry is listed without
  // key bounds.
  EXPECT_EQ(f.Run(r),
            "1:\nerror: output table point key bounds [b, b] extend beyond compaction bounds "
            "[c, z]\n");

  Fixture g;
  auto it2 = g.NewIter({{"b", 10}, {"c", 11}});
  Runner r2(g.Config(), it2.get());
  EXPECT_EQ(g.Run(r2, std::nullopt, 0), "1:\nerror: injected write error\n");
  EXPECT_TRUE(g.objects[0]->aborted);
  // Whether adding or closing meets the injected failure, WriteTable takes the same branch and
  // clears kv_, and no span is pending here.
  EXPECT_FALSE(r2.MoreDataToWrite());
}

}  // namespace
}  // namespace varnel::compact
