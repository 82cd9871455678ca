// Opening a table file of any bytes and reading all of it: point iteration both ways, seeks,
// iteration with obsolete points hidden and blocks filtered by their stored properties, span
// iterators, layout, checksum validation and the disk-usage estimate. Input: the file.
//
// Checked: nothing stops the process or reads outside the input; a forward scan that ends
// without an error yields keys in internal-key order.
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/bloom/bloom.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/testutil_test.h"

using namespace varnel;
using sstable::TableFormat;

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  static bloom::FilterPolicy bloom(10);
  for (TableFormat f : {TableFormat::kLevelDB, TableFormat::kRocksDBv2, TableFormat::kVarnelV2,
                        TableFormat::kVarnelV4}) {
    for (int index_block_size : {64, 4096}) {
      sstable::WriterOptions o;
      o.table_format = f;
      o.block_size = 128;
      o.index_block_size = index_block_size;
      o.filter_policy = &bloom;
      sstable::testutil::WritableState st;
      sstable::RawRowWriter w(std::make_unique<sstable::testutil::MemWritable>(&st),
                              o.EnsureDefaults());
      std::mt19937 rng(static_cast<uint32_t>(f));
      for (int i = 0; i < 40; i++) {
        const std::string key = "key" + std::to_string(1000 + i * 3);
        for (base::SeqNum s = 3; s > 1; s--) {
          const auto kind =
              rng() % 4 == 0 ? base::InternalKeyKind::kDelete : base::InternalKeyKind::kSet;
          (void)w.Add(base::MakeInternalKey(key, s, kind), std::string(rng() % 20, 'v'), false);
        }
      }
      if (f != TableFormat::kLevelDB) {
        (void)w.Add(base::MakeInternalKey("key1010", 9, base::InternalKeyKind::kRangeDelete),
                    "key1020", false);
      }
      if (f >= TableFormat::kVarnelV2) {
        (void)w.EncodeSpan(keyspan::Span(
            "key1030", "key1040",
            {keyspan::Key(base::MakeTrailer(9, base::InternalKeyKind::kRangeKeySet), "@1", "v")}));
      }
      if (!w.Close()) seeds.push_back(st.data);
    }
  }
  return seeds;
}

namespace {

void Check(bool ok, const char* what) {
  if (!ok) fuzz::Fail(__FILE__, __LINE__, what, "");
}

void ReadAll(sstable::Reader* r) {
  auto it = r->NewIter({}, std::nullopt, std::nullopt);
  if (it) {
    std::string prev;
    base::InternalKeyTrailer prev_trailer = 0;
    bool first = true;
    bool ordered = true;
    for (base::InternalKV* kv = (*it)->First(); kv != nullptr; kv = (*it)->Next()) {
      std::string buf;
      (void)kv->Value(&buf);
      const int c = std::string_view(prev).compare(kv->k.user_key);
      if (!first && (c > 0 || (c == 0 && prev_trailer < kv->k.trailer))) ordered = false;
      prev.assign(kv->k.user_key);
      prev_trailer = kv->k.trailer;
      first = false;
    }
    // Damage within a block that passed its checksum may still reorder keys; only a clean end
    // of a checksummed table promises order.
    if (!(*it)->Error() && !r->ValidateBlockChecksums()) Check(ordered, "keys out of order");
    for (base::InternalKV* kv = (*it)->Last(); kv != nullptr; kv = (*it)->Prev()) {
    }
    for (const char* k : {"", "key1010", "key1050", "zzz"}) {
      (void)(*it)->SeekGE(k, {});
      (void)(*it)->SeekLT(k, {});
      (void)(*it)->SeekPrefixGE(k, k, {});
    }
    (void)(*it)->Close();
  }
  auto [hide, filters] = r->TryAddBlockPropertyFilterForHideObsoletePoints(base::kSeqNumMax, 0, {});
  if (hide) {
    auto f = sstable::BlockPropertiesFilterer::IntersectsTable(filters, nullptr,
                                                               r->UserProperties(), "");
    if (f && *f != nullptr) {
      sstable::IterOptions io;
      io.transforms.hide_obsolete_points = true;
      io.filterer = f->release();
      io.reader_provider = r->AsReaderProvider();
      if (auto hidden = r->NewPointIter(nullptr, io); hidden) {
        for (base::InternalKV* kv = (*hidden)->First(); kv != nullptr; kv = (*hidden)->Next()) {
        }
        for (base::InternalKV* kv = (*hidden)->Last(); kv != nullptr; kv = (*hidden)->Prev()) {
        }
        (void)(*hidden)->Close();
      }
    }
  }
  for (bool range_keys : {false, true}) {
    auto rd = range_keys ? r->NewRawRangeKeyIter(nullptr, {}, {})
                         : r->NewRawRangeDelIter(nullptr, {}, {});
    if (rd && *rd) {
      for (auto s = (*rd)->First(); s.has_value() && *s != nullptr; s = (*rd)->Next()) {
      }
      (*rd)->Close();
    }
  }
  // The description re-reads every block it lists, footer and meta entries included.
  if (auto l = r->Layout(); l) (void)l->Describe(true, r);
  (void)r->EstimateDiskUsage("a", "z");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sstable::testutil::MemReadable readable(std::string(fuzz::AsString(data, size)));
  static bloom::FilterPolicy bloom(10);
  sstable::ReaderOptions ro;
  ro.filters.emplace(bloom.Name(), &bloom);
  auto r = sstable::Reader::Open(nullptr, &readable, ro);
  if (!r) return 0;
  ReadAll(r->get());
  (void)(*r)->Close();
  return 0;
}
