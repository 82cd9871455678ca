// Opening a table file of any bytes and reading all of it: point iteration both ways, seeks,
// iteration with obsolete points hidden and blocks filtered by their stored properties, span
// iterators, layout, checksum validation and the disk-usage estimate.
//
// Input: a mode byte, then (odd mode) a damage of eight bytes: block choice u16, offset u16 and
// four bytes to flip, each little-endian; then the table file. In an odd mode the bytes flipped
// land in one block of the table as its own layout lists it (trailer's compression byte
// included), and that block's checksum is sealed anew, so that damage behind a valid checksum
// reaches the block decoders; an even mode reads the file as it is.
//
// Checked: nothing stops the process or reads outside the input; a forward scan that ends
// without an error over a table whose checksums all hold and that no damage was sealed into
// yields keys in internal-key order; a seek, damaged table or not, answers none or a key on
// the right side of its target (a merge that re-seeks past a range deletion relies on it).
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/bloom/bloom.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/writer.h"

using namespace varnel;
using sstable::TableFormat;
namespace block = sstable::block;

namespace {

constexpr size_t kDamageLen = 8;

bloom::FilterPolicy* Bloom() {
  static auto* b = new bloom::FilterPolicy(10);
  return b;
}

// A table of 40 keys of two versions each (the older ones in value blocks where the format has
// them), a range deletion and a range key where the format has them.
std::string Table(TableFormat f, bool two_level, bool compressed, block::ChecksumType checksum) {
  sstable::WriterOptions o;
  o.table_format = f;
  o.block_size = 128;
  o.index_block_size = two_level ? 64 : 4096;
  o.filter_policy = Bloom();
  o.checksum = checksum;
  o.compression = block::CompressionProfileByName(compressed ? "Snappy" : "NoCompression");
  sstable::testutil::WritableState st;
  auto w = sstable::NewRawWriterWithCPUMeasurer(
      std::make_unique<sstable::testutil::MemWritable>(&st), o.EnsureDefaults(), nullptr);
  std::mt19937 rng(static_cast<uint32_t>(f) * 4 + two_level * 2 + compressed);
  for (int i = 0; i < 40; i++) {
    const std::string key = "key" + std::to_string(1000 + i * 3);
    for (base::SeqNum s = 3; s > 1; s--) {
      const auto kind =
          rng() % 4 == 0 ? base::InternalKeyKind::kDelete : base::InternalKeyKind::kSet;
      (void)w->Add(base::MakeInternalKey(key, s, kind), std::string(rng() % 20, 'v'), false);
    }
  }
  if (f != TableFormat::kLevelDB) {
    (void)w->EncodeSpan(
        keyspan::Span("key1010", "key1020",
                      {keyspan::Key(base::MakeTrailer(9, base::InternalKeyKind::kRangeDelete))}));
  }
  if (f >= TableFormat::kVarnelV2) {
    (void)w->EncodeSpan(keyspan::Span(
        "key1030", "key1040",
        {keyspan::Key(base::MakeTrailer(9, base::InternalKeyKind::kRangeKeySet), "@1", "v")}));
  }
  if (w->Close()) return {};
  return st.data;
}

std::string Damage(uint16_t choice, uint16_t offset, uint32_t flip) {
  std::string d(kDamageLen, '\0');
  block::StoreLE32(d.data(), uint32_t{choice} | uint32_t{offset} << 16);
  block::StoreLE32(d.data() + 4, flip);
  return d;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (uint32_t fi = static_cast<uint32_t>(TableFormat::kLevelDB);
       fi <= static_cast<uint32_t>(sstable::kTableFormatMax); fi++) {
    const auto f = static_cast<TableFormat>(fi);
    // Single-level compressed and not, and two-level with xxHash64 where the footer can name it.
    for (int variant = 0; variant < 3; variant++) {
      const bool two_level = variant == 2;
      const auto checksum = f != TableFormat::kLevelDB && two_level ? block::ChecksumType::kXXHash64
                                                                    : block::ChecksumType::kCRC32c;
      const std::string t = Table(f, two_level, /*compressed=*/variant == 0, checksum);
      if (t.empty()) continue;
      seeds.push_back(std::string(1, '\0') + t);
      // Damage sealed into a few blocks, the first of the file onwards.
      for (uint16_t b : {0, 3, 7}) {
        seeds.push_back(std::string(1, '\1') + Damage(b, static_cast<uint16_t>(b * 5 + 1), 0x40) +
                        t);
      }
    }
  }
  return seeds;
}

namespace {

void Check(bool ok, const char* what) {
  if (!ok) fuzz::Fail(__FILE__, __LINE__, what, "");
}

void ReadAll(sstable::Reader* r, bool sealed_damage) {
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
    if (!sealed_damage && !(*it)->Error() && !r->ValidateBlockChecksums()) {
      Check(ordered, "keys out of order");
    }
    for (base::InternalKV* kv = (*it)->Last(); kv != nullptr; kv = (*it)->Prev()) {
    }
    for (std::string_view k : {"", "key1010", "key1031", "key1050", "key1096", "zzz"}) {
      if (base::InternalKV* kv = (*it)->SeekGE(k, {}); kv != nullptr) {
        Check(kv->k.user_key >= k, "SeekGE answered a key below its target");
      }
      if (base::InternalKV* kv = (*it)->SeekLT(k, {}); kv != nullptr) {
        Check(kv->k.user_key < k, "SeekLT answered a key at or above its target");
      }
      if (base::InternalKV* kv = (*it)->SeekPrefixGE(k, k, {}); kv != nullptr) {
        Check(kv->k.user_key >= k, "SeekPrefixGE answered a key below its target");
      }
    }
    (void)(*it)->Close();
  }
  // The point lookup decodes the index and data blocks by itself, without the iterators.
  for (const std::string& k :
       {std::string(), std::string("key1010"), std::string("key1050"), std::string("zzz")}) {
    for (base::SeqNum seq : {base::SeqNum{1}, base::kSeqNumMax}) {
      block::ReadEnv env;
      std::string value;
      if (auto got = r->LookupPoint(nullptr, env, {}, k, seq, &value); got) {
        Check(got->status != sstable::PointLookupResult::Status::kFound ||
                  base::Visible(got->seq_num, seq, base::kSeqNumMax),
              "a point lookup found an entry its read cannot see");
      }
    }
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

sstable::ReaderOptions Options() {
  sstable::ReaderOptions ro;
  ro.filters.emplace(Bloom()->Name(), Bloom());
  return ro;
}

void Read(std::string table, bool sealed_damage) {
  sstable::testutil::MemReadable readable(std::move(table));
  auto r = sstable::Reader::Open(nullptr, &readable, Options());
  if (!r) return;
  ReadAll(r->get(), sealed_damage);
  (void)(*r)->Close();
}

// Flips bits in one block of *table as its layout lists it and seals the block's checksum
// anew. False when the table does not open or its blocks cannot be told apart.
bool DamageAndSeal(std::string* table, uint16_t choice, uint16_t offset, uint32_t flip) {
  std::vector<sstable::NamedBlockHandle> blocks;
  {
    sstable::testutil::MemReadable readable(*table);
    auto r = sstable::Reader::Open(nullptr, &readable, Options());
    if (!r) return false;
    auto l = (*r)->Layout();
    (void)(*r)->Close();
    if (!l) return false;
    for (sstable::NamedBlockHandle& b : l->OrderedBlocks()) {
      // Footers carry no block trailer.
      if (b.name.find("footer") != std::string::npos) continue;
      const uint64_t size = table->size();
      if (b.handle.offset > size || b.handle.length > size - b.handle.offset ||
          size - b.handle.offset - b.handle.length < block::kTrailerLen) {
        continue;
      }
      blocks.push_back(std::move(b));
    }
  }
  if (blocks.empty()) return false;
  const block::Handle h = blocks[choice % blocks.size()].handle;
  char* p = table->data() + h.offset;
  const size_t n = h.length;
  const uint32_t stored = block::LoadLE32(p + n + 1);
  // The type that seals the block as written; none when it was damaged already.
  std::optional<block::ChecksumType> type;
  for (block::ChecksumType t : {block::ChecksumType::kCRC32c, block::ChecksumType::kXXHash64}) {
    if (block::ComputeChecksum(t, std::string_view(p, n), static_cast<uint8_t>(p[n])) == stored) {
      type = t;
      break;
    }
  }
  if (!type) return false;
  // The flipped bytes start anywhere in the block or its compression byte.
  for (size_t i = offset % (n + 1), k = 0; i <= n && k < 4; i++, k++) {
    p[i] = static_cast<char>(p[i] ^ static_cast<char>(flip >> (8 * k)));
  }
  block::StoreLE32(p + n + 1, *block::ComputeChecksum(*type, std::string_view(p, n),
                                                      static_cast<uint8_t>(p[n])));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    Read(std::string(in.Rest()), false);
    return 0;
  }
  const uint16_t choice = static_cast<uint16_t>(in.Uint(2));
  const uint16_t offset = static_cast<uint16_t>(in.Uint(2));
  const uint32_t flip = static_cast<uint32_t>(in.Uint(4));
  std::string table(in.Rest());
  if (DamageAndSeal(&table, choice, offset, flip)) Read(std::move(table), flip != 0);
  return 0;
}
