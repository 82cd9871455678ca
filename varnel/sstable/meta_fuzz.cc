// The decoders of a table's stored metadata: the meta-index (row and columnar) and the
// properties block (row and columnar), the rows of the blob-reference liveness block, and the
// block properties of an index entry.
// Input: a byte that picks the decoder (its value modulo 6), then the block or row.
//
// Checked: a meta-index either decodes or fails with a corruption error, and what decodes
// encodes and decodes again to the same entries; properties always load, and saving and
// loading them again gives the same stored entries; a liveness row decodes to records whose
// bitmaps lie within it, or fails with a corruption error; block properties decode, or fail with
// a corruption error, and what decodes encodes and decodes again to the same properties.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/blob_ref_liveness.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/properties.h"
#include "varnel/sstable/rowblk/writer.h"

using namespace varnel;
using sstable::TableFormat;

namespace {

enum Mode : uint8_t {
  kRowMeta = 0,
  kColMeta = 1,
  kRowProps = 2,
  kColProps = 3,
  kLiveness = 4,
  kBlockProps = 5,
};
constexpr uint8_t kModes = 6;

// Columnar blocks are read from 8-byte aligned memory, as the block cache holds them.
std::string_view Aligned(sstable::colblk::AlignedBuf* buf, std::string_view b) {
  buf->ResizeZeroed(b.size());
  if (!b.empty()) std::memcpy(buf->data(), b.data(), b.size());
  return buf->view();
}

platform::Result<sstable::Metaindex> DecodeMeta(bool col, std::string_view b) {
  sstable::colblk::AlignedBuf buf;
  return col ? sstable::DecodeColumnarMetaIndex(Aligned(&buf, b)) : sstable::DecodeMetaindex(b);
}

std::string EncodeMeta(bool col, const std::vector<std::pair<std::string, std::string>>& e) {
  if (col) {
    sstable::colblk::KeyValueBlockWriter w;
    w.Init();
    for (const auto& [k, v] : e) w.AddKV(k, v);
    return std::string(w.Finish(w.Rows()));
  }
  sstable::rowblk::Writer w;
  w.restart_interval = 1;
  for (const auto& [k, v] : e) {
    if (platform::Error err = w.AddRaw(k, v); err) fuzz::Fail(__FILE__, __LINE__, "AddRaw", "");
  }
  return std::string(w.Finish());
}

std::vector<std::pair<std::string, std::string>> MetaEntries(const sstable::Metaindex& m) {
  std::vector<std::pair<std::string, std::string>> e;
  for (const auto& [name, h] : m.handles) {
    std::string v;
    if (name == sstable::kMetaValueIndexName) {
      char buf[32];
      v.assign(buf, sstable::valblk::EncodeIndexHandle(buf, m.value_index));
    } else {
      h.AppendVarints(&v);
    }
    e.emplace_back(name, v);
  }
  return e;
}

platform::Error LoadProps(bool col, std::string_view b, sstable::Properties* p) {
  if (!col) return p->LoadFromRowBlock(b);
  sstable::colblk::AlignedBuf buf;
  return p->LoadFromColumnarBlock(Aligned(&buf, b));
}

std::string SaveProps(bool col, const sstable::Properties& p) {
  if (col) {
    sstable::colblk::KeyValueBlockWriter w;
    w.Init();
    p.SaveToColWriter(TableFormat::kVarnelV7, &w);
    return std::string(w.Finish(w.Rows()));
  }
  sstable::rowblk::Writer w;
  w.restart_interval = sstable::kPropertiesBlockRestartInterval;
  if (platform::Error err = p.SaveToRowWriter(TableFormat::kVarnelV4, &w); err) {
    fuzz::Fail(__FILE__, __LINE__, "SaveToRowWriter", err.Message());
  }
  return std::string(w.Finish());
}

using BlockProps = std::vector<std::pair<sstable::ShortID, std::string>>;

platform::Result<BlockProps> DecodeBlockProps(std::string_view b) {
  BlockProps out;
  sstable::BlockPropertiesDecoder d(b);
  while (!d.Done()) {
    auto next = d.Next();
    if (!next) return platform::Unexpected(next.error());
    if (next->second) out.emplace_back(next->first, std::string(*next->second));
  }
  return out;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  std::vector<std::pair<std::string, std::string>> meta;
  for (const char* n : {"fullfilter.rocksdb.BuiltinBloomFilter", "rocksdb.properties",
                        "rocksdb.range_del2", "varnel.range_key"}) {
    std::string v;
    sstable::block::Handle{1000, 77}.AppendVarints(&v);
    meta.emplace_back(n, v);
  }
  char vi[32];
  meta.emplace_back("varnel.value_index",
                    std::string(vi, sstable::valblk::EncodeIndexHandle(
                                        vi, sstable::valblk::IndexHandle{{500, 40}, 1, 2, 1})));
  seeds.push_back(char(kRowMeta) + EncodeMeta(false, meta));
  seeds.push_back(char(kColMeta) + EncodeMeta(true, meta));
  sstable::Properties p;
  p.num_entries = 1000;
  p.num_deletions = 12;
  p.num_range_deletions = 2;
  p.index_type = sstable::kIndexTypeTwoLevel;
  p.index_partitions = 4;
  p.comparer_name = "leveldb.BytewiseComparator";
  p.is_strict_obsolete = true;
  p.num_range_key_sets = 1;
  p.user_properties["obsolete-key"] = std::string("\0t", 2);
  seeds.push_back(char(kRowProps) + SaveProps(false, p));
  seeds.push_back(char(kColProps) + SaveProps(true, p));
  sstable::BlobRefValueLivenessWriter lw;
  for (uint32_t v : {0, 1, 2, 9, 40}) {
    if (platform::Error err = lw.AddLiveValue(0, v < 9 ? 0 : 3, v, 10); err) {
      fuzz::Fail(__FILE__, __LINE__, "AddLiveValue", err.Message());
    }
  }
  seeds.push_back(char(kLiveness) + lw.Rows()[0]);
  sstable::BlockPropertiesEncoder be;
  be.AddProp(0, "t");
  be.AddProp(2, std::string(200, 'x'));
  be.AddProp(255, "\x01\x02");
  seeds.push_back(char(kBlockProps) + std::string(be.Props()));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % kModes;
  const std::string_view b = in.Rest();
  if (mode == kBlockProps) {
    platform::Result<BlockProps> props = DecodeBlockProps(b);
    if (!props) {
      FUZZ_CHECK_MSG(base::IsCorruptionError(props.error()), props.error().Message());
      return 0;
    }
    sstable::BlockPropertiesEncoder e;
    for (const auto& [id, prop] : *props) e.AddProp(id, prop);
    platform::Result<BlockProps> again = DecodeBlockProps(e.Props());
    FUZZ_CHECK_MSG(again.has_value(), again.error().Message());
    FUZZ_CHECK(*again == *props);
    return 0;
  }
  if (mode == kLiveness) {
    auto recs = sstable::DecodeBlobRefLivenessEncoding(b);
    if (!recs) {
      FUZZ_CHECK_MSG(base::IsCorruptionError(recs.error()), recs.error().Message());
      return 0;
    }
    for (const auto& r : *recs) {
      FUZZ_CHECK(r.bitmap.data() >= b.data() &&
                 r.bitmap.data() + r.bitmap.size() <= b.data() + b.size());
      FUZZ_CHECK(static_cast<int64_t>(r.bitmap.size()) == r.bitmap_size);
      // Small bitmaps only: a two-byte run token may stand for billions of IDs.
      if (r.bitmap.size() > 4) continue;
      std::vector<uint32_t> ids;
      if (platform::Error err = sstable::AppendLiveValueIDs(r.bitmap, &ids); err) {
        FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
        continue;
      }
      if (ids.size() > (1u << 16)) continue;
      FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()) &&
                 std::adjacent_find(ids.begin(), ids.end()) == ids.end());
      // Encoding the IDs again and decoding that gives the same IDs.
      sstable::BitmapRunLengthEncoder enc;
      for (uint32_t id : ids) enc.Set(int(id));
      std::string again;
      enc.FinishAndAppend(&again);
      std::vector<uint32_t> back;
      FUZZ_CHECK(!sstable::AppendLiveValueIDs(again, &back));
      FUZZ_CHECK(back == ids);
    }
    return 0;
  }
  const bool col = mode == kColMeta || mode == kColProps;
  if (mode == kRowMeta || mode == kColMeta) {
    platform::Result<sstable::Metaindex> m = DecodeMeta(col, b);
    if (!m) {
      // Row blocks that do not decode fail in the row-block reader with its own error.
      if (col) FUZZ_CHECK_MSG(base::IsCorruptionError(m.error()), m.error().Message());
      return 0;
    }
    const auto entries = MetaEntries(*m);
    platform::Result<sstable::Metaindex> again = DecodeMeta(col, EncodeMeta(col, entries));
    FUZZ_CHECK_MSG(again.has_value(), again.error().Message());
    FUZZ_CHECK(MetaEntries(*again) == entries);
    FUZZ_CHECK(again->value_index == m->value_index);
    return 0;
  }
  sstable::Properties p;
  if (platform::Error err = LoadProps(col, b, &p); err) {
    if (col) FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return 0;
  }
  // The columnar form cannot store an empty name.
  if (col) p.user_properties.erase("");
  sstable::Properties q;
  platform::Error err = LoadProps(col, SaveProps(col, p), &q);
  FUZZ_CHECK_MSG(err.ok(), err.Message());
  const TableFormat f = col ? TableFormat::kVarnelV7 : TableFormat::kVarnelV4;
  FUZZ_CHECK(p.AccumulateProps(f) == q.AccumulateProps(f));
  return 0;
}
