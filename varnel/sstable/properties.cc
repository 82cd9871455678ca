/*
 * Converts table properties between the Properties struct, the name/value entries of a properties
 * block and readable text. One descriptor table, indexed by PropField, ties each stored name to a
 * struct member, and encoding, loading and printing all go through it. When a table is written,
 * PointKeyCounter updates the counts key by key and block by block, then AccumulateProps turns
 * them into sorted entries for the row or columnar writer. When one is read, both block loaders
 * feed LoadEntry, which also records the named fields it saw so that String can print stored
 * zeros.
 */
#include "varnel/sstable/properties.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <unordered_map>

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable {

namespace {

// Selects both the stored encoding and which member pointer of PropDesc is set.
enum class PropType : uint8_t { kUint64, kUint32, kBool, kString };

// Exactly one of the four member pointers is non-null, the one matching type. Code that switches
// on type dereferences it unchecked, so a descriptor whose type and pointer disagree would go
// through a null member pointer.
struct PropDesc {
  PropField field;
  std::string_view name;
  PropType type;
  uint64_t Properties::*u64 = nullptr;
  uint32_t Properties::*u32 = nullptr;
  bool Properties::*b = nullptr;
  std::string Properties::*s = nullptr;
};

// Sets the type and its pointer together, so the two can't drift apart for the common kinds of
// field; the single uint32 and bool entries are spelled out in the table.
constexpr PropDesc U64(PropField f, std::string_view n, uint64_t Properties::*m) {
  return PropDesc{f, n, PropType::kUint64, m, nullptr, nullptr, nullptr};
}
constexpr PropDesc Str(PropField f, std::string_view n, std::string Properties::*m) {
  return PropDesc{f, n, PropType::kString, nullptr, nullptr, nullptr, m};
}

using F = PropField;
using P = Properties;

// In field order: String prints in this order, and a field's index is its PropField value.
const std::array<PropDesc, kNumPropFields> kProps = {
    U64(F::kNumEntries, "rocksdb.num.entries", &P::num_entries),
    U64(F::kRawKeySize, "rocksdb.raw.key.size", &P::raw_key_size),
    U64(F::kRawValueSize, "rocksdb.raw.value.size", &P::raw_value_size),
    U64(F::kRawPointTombstoneKeySize, "varnel.raw.point-tombstone.key.size",
        &P::raw_point_tombstone_key_size),
    U64(F::kRawPointTombstoneValueSize, "varnel.raw.point-tombstone.value.size",
        &P::raw_point_tombstone_value_size),
    U64(F::kNumSizedDeletions, "varnel.num.deletions.sized", &P::num_sized_deletions),
    U64(F::kNumDeletions, "rocksdb.deleted.keys", &P::num_deletions),
    U64(F::kNumRangeDeletions, "rocksdb.num.range-deletions", &P::num_range_deletions),
    U64(F::kNumRangeKeyDels, "varnel.num.range-key-dels", &P::num_range_key_dels),
    U64(F::kNumRangeKeySets, "varnel.num.range-key-sets", &P::num_range_key_sets),
    U64(F::kValueBlocksSize, "varnel.value-blocks.size", &P::value_blocks_size),
    U64(F::kNumDataBlocks, "rocksdb.num.data.blocks", &P::num_data_blocks),
    U64(F::kNumTombstoneDenseBlocks, "varnel.num.tombstone-dense-blocks",
        &P::num_tombstone_dense_blocks),
    Str(F::kCompressionName, "rocksdb.compression", &P::compression_name),
    Str(F::kCompressionOptions, "rocksdb.compression_options", &P::compression_options),
    Str(F::kComparerName, "rocksdb.comparator", &P::comparer_name),
    U64(F::kDataSize, "rocksdb.data.size", &P::data_size),
    Str(F::kFilterPolicyName, "rocksdb.filter.policy", &P::filter_policy_name),
    U64(F::kFilterSize, "rocksdb.filter.size", &P::filter_size),
    U64(F::kIndexPartitions, "rocksdb.index.partitions", &P::index_partitions),
    U64(F::kIndexSize, "rocksdb.index.size", &P::index_size),
    PropDesc{F::kIndexType, "rocksdb.block.based.table.index.type", PropType::kUint32, nullptr,
             &P::index_type, nullptr, nullptr},
    PropDesc{F::kIsStrictObsolete, "varnel.obsolete.is_strict", PropType::kBool, nullptr, nullptr,
             &P::is_strict_obsolete, nullptr},
    Str(F::kKeySchemaName, "varnel.colblk.schema", &P::key_schema_name),
    Str(F::kMergerName, "rocksdb.merge.operator", &P::merger_name),
    U64(F::kNumMergeOperands, "rocksdb.merge.operands", &P::num_merge_operands),
    U64(F::kNumRangeKeyUnsets, "varnel.num.range-key-unsets", &P::num_range_key_unsets),
    U64(F::kNumValueBlocks, "varnel.num.value-blocks", &P::num_value_blocks),
    U64(F::kNumValuesInValueBlocks, "varnel.num.values.in.value-blocks",
        &P::num_values_in_value_blocks),
    U64(F::kNumValuesInBlobFiles, "varnel.num.values.in.blob-files", &P::num_values_in_blob_files),
    Str(F::kPropertyCollectorNames, "rocksdb.property.collectors", &P::property_collector_names),
    U64(F::kRawRangeKeyKeySize, "varnel.raw.range-key.key.size", &P::raw_range_key_key_size),
    U64(F::kRawRangeKeyValueSize, "varnel.raw.range-key.value.size", &P::raw_range_key_value_size),
    U64(F::kSnapshotPinnedKeys, "varnel.num.snapshot-pinned-keys", &P::snapshot_pinned_keys),
    U64(F::kSnapshotPinnedKeySize, "varnel.raw.snapshot-pinned-keys.size",
        &P::snapshot_pinned_key_size),
    U64(F::kSnapshotPinnedValueSize, "varnel.raw.snapshot-pinned-values.size",
        &P::snapshot_pinned_value_size),
    U64(F::kTopLevelIndexSize, "rocksdb.top-level.index.size", &P::top_level_index_size),
    Str(F::kCompressionStats, "varnel.compression_stats", &P::compression_stats),
};

// Plain indexing with no range check: f must be a real field, not kCount, and kProps must be in
// PropField order.
const PropDesc& Desc(PropField f) { return kProps[static_cast<size_t>(f)]; }

// Maps stored names to descriptors for loading. The map is built on first use and never freed, so
// it stays valid during static destruction; its keys are views of the string literals in kProps.
const std::unordered_map<std::string_view, const PropDesc*>& NameTable() {
  static const auto* m = [] {
    auto* t = new std::unordered_map<std::string_view, const PropDesc*>();
    for (size_t i = 0; i < kProps.size(); i++) {
      // Desc and the loaded bits depend on this order, yet the compiler can't check it. A
      // misplaced row stops the process at the first LoadEntry instead of mixing up two
      // properties.
      if (static_cast<size_t>(kProps[i].field) != i) std::abort();  // table out of field order
      t->emplace(kProps[i].name, &kProps[i]);
    }
    return t;
  }();
  return *m;
}

// Names RocksDB writes that carry nothing for us; loading drops them.
constexpr std::array<std::string_view, 8> kIgnoredNames = {
    "rocksdb.column.family.id",      "rocksdb.fixed.key.length",
    "rocksdb.index.key.is.user.key", "rocksdb.index.value.is.delta.encoded",
    "rocksdb.oldest.key.time",       "rocksdb.creation.time",
    "rocksdb.file.creation.time",    "rocksdb.format.version",
};

// A linear scan is enough here, because LoadEntry asks only about names that are not in NameTable.
bool IsIgnored(std::string_view name) {
  return std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end();
}

// Seven bits per byte, lowest first: 300 becomes the two bytes AC 02, and 0 still takes one byte.
std::string EncodeU64(uint64_t v) {
  std::string s;
  base::AppendUvarint(&s, v);
  return s;
}

// Fixed width, unlike EncodeU64: kIndexTypeTwoLevel (2) becomes 02 00 00 00.
std::string EncodeU32(uint32_t v) {
  std::string s(4, '\0');
  base::StoreLE32(s.data(), v);
  return s;
}

// Tells whether the field holds its type's empty value: 0, false or the empty string.
// AccumulateProps uses this to leave entries out, and AppendFieldLines to leave lines out.
bool IsZero(const Properties& p, const PropDesc& d) {
  switch (d.type) {
    case PropType::kUint64:
      return p.*d.u64 == 0;
    case PropType::kUint32:
      return p.*d.u32 == 0;
    case PropType::kBool:
      return !(p.*d.b);
    case PropType::kString:
      return (p.*d.s).empty();
  }
  return true;
}

void AppendLine(std::string* out, const Properties& p, const PropDesc& d) {
  out->append(d.name);
  out->append(": ");
  switch (d.type) {
    case PropType::kUint64:
      out->append(std::to_string(p.*d.u64));
      break;
    case PropType::kUint32:
      out->append(std::to_string(p.*d.u32));
      break;
    case PropType::kBool:
      out->append(p.*d.b ? "true" : "false");
      break;
    case PropType::kString:
      out->append(p.*d.s);
      break;
  }
  out->push_back('\n');
}

// Prints the first nfields rows of kProps. A zero field gets a line only if the loaded block
// contained it, so a stored filter size of 0 shows as "rocksdb.filter.size: 0" after loading but
// not on a freshly filled struct.
void AppendFieldLines(std::string* out, const Properties& p, size_t nfields) {
  for (size_t i = 0; i < nfields; i++) {
    const PropDesc& d = kProps[i];
    if (!IsZero(p, d) || p.loaded.test(i)) AppendLine(out, p, d);
  }
}

// kCompressionOptions is the last common field, at index 14, which gives 15. A common field added
// after it must move this bound, and the common fields must stay at the front of PropField.
constexpr size_t kNumCommonFields = static_cast<size_t>(PropField::kCompressionOptions) + 1;

}  // namespace

std::string_view PropertyName(PropField f) { return Desc(f).name; }

// The position of a name in kNames is its bit number, so the array must follow the order of the
// Attributes constants. Bits above the eighth have no name and are left out of the text.
std::string Attributes::String() const {
  static constexpr std::array<std::string_view, 8> kNames = {
      "ValueBlocks", "RangeKeySets",  "RangeKeyUnsets", "RangeKeyDels",
      "RangeDels",   "TwoLevelIndex", "BlobValues",     "PointKeys"};
  std::string s = "[";
  bool first = true;
  for (size_t i = 0; i < kNames.size(); i++) {
    if ((bits_ & (1u << i)) == 0) continue;
    if (!first) s.push_back(',');
    s.append(kNames[i]);
    first = false;
  }
  s.push_back(']');
  return s;
}

// The descriptors point to members of Properties, so the common part is copied into a temporary
// one. Its loaded set is empty, so zero fields are omitted here even when this object is part of a
// loaded Properties.
std::string CommonProperties::String() const {
  Properties p;
  static_cast<CommonProperties&>(p) = *this;
  std::string out;
  AppendFieldLines(&out, p, kNumCommonFields);
  return out;
}

std::vector<std::pair<std::string, std::string>> Properties::AccumulateProps(TableFormat f) const {
  // Starting from the user properties and assigning over them lets a built-in entry win when both
  // use the same name. The map also supplies the bytewise name order the block needs.
  std::map<std::string, std::string, std::less<>> m(user_properties.begin(), user_properties.end());
  auto put = [&](PropField field) {
    const PropDesc& d = Desc(field);
    std::string v;
    switch (d.type) {
      case PropType::kUint64:
        v = EncodeU64(this->*d.u64);
        break;
      case PropType::kUint32:
        v = EncodeU32(this->*d.u32);
        break;
      case PropType::kBool:
        // Writes true without looking at the field, so the caller must test the flag first.
        v.assign(1, '1');
        break;
      case PropType::kString:
        v = this->*d.s;
        break;
    }
    m.insert_or_assign(std::string(d.name), std::move(v));
  };
  auto put_nonzero = [&](PropField field) {
    if (!IsZero(*this, Desc(field))) put(field);
  };

  // These are stored even when zero; the groups after this one depend on their values.
  for (PropField field : {F::kDataSize, F::kFilterSize, F::kIndexSize, F::kIndexType,
                          F::kNumDataBlocks, F::kNumEntries, F::kNumDeletions, F::kNumMergeOperands,
                          F::kNumRangeDeletions, F::kRawKeySize, F::kRawValueSize}) {
    put(field);
  }
  for (PropField field :
       {F::kComparerName, F::kCompressionName, F::kCompressionOptions, F::kFilterPolicyName,
        F::kKeySchemaName, F::kMergerName, F::kPropertyCollectorNames, F::kCompressionStats}) {
    put_nonzero(field);
  }
  // The top-level size goes with the partition count: both are stored for a partitioned index,
  // even if the size is 0, and neither otherwise.
  if (index_partitions != 0) {
    put(F::kIndexPartitions);
    put(F::kTopLevelIndexSize);
  }
  if (is_strict_obsolete) put(F::kIsStrictObsolete);
  for (PropField field : {F::kNumSizedDeletions, F::kRawPointTombstoneValueSize, F::kNumValueBlocks,
                          F::kNumValuesInValueBlocks, F::kNumValuesInBlobFiles, F::kValueBlocksSize,
                          F::kNumTombstoneDenseBlocks}) {
    put_nonzero(field);
  }
  // The comparison relies on the enumerator order of TableFormat: formats that sort below
  // kVarnelV1 never get this entry.
  if (raw_point_tombstone_key_size != 0 && f >= TableFormat::kVarnelV1) {
    put(F::kRawPointTombstoneKeySize);
  }
  // One non-zero range-key count brings in all five entries, zeros included. With 2 sets and no
  // dels or unsets, the dels and unsets entries are stored as 0.
  if (NumRangeKeys() != 0) {
    for (PropField field : {F::kNumRangeKeyDels, F::kNumRangeKeySets, F::kNumRangeKeyUnsets,
                            F::kRawRangeKeyKeySize, F::kRawRangeKeyValueSize}) {
      put(field);
    }
  }
  // The key count decides for all three, so pinned sizes are not stored while the count is 0.
  if (snapshot_pinned_keys != 0) {
    put(F::kSnapshotPinnedKeys);
    put(F::kSnapshotPinnedKeySize);
    put(F::kSnapshotPinnedValueSize);
  }
  if (f == TableFormat::kLevelDB || f == TableFormat::kRocksDBv2) {
    // What RocksDB's readers expect of a table; our own loader ignores them.
    m.insert_or_assign("rocksdb.column.family.id", EncodeU64(2147483647));
    // Each value is a single zero byte, not an empty string.
    for (std::string_view n : {"rocksdb.fixed.key.length", "rocksdb.index.key.is.user.key",
                               "rocksdb.index.value.is.delta.encoded", "rocksdb.oldest.key.time",
                               "rocksdb.creation.time", "rocksdb.format.version"}) {
      m.insert_or_assign(std::string(n), std::string(1, '\0'));
    }
  }
  return {m.begin(), m.end()};
}

// Entries reach the writer in name order. The first failure ends the loop, with the earlier
// entries already added to w.
platform::Error Properties::SaveToRowWriter(TableFormat f, rowblk::Writer* w) const {
  for (const auto& [name, value] : AccumulateProps(f)) {
    if (platform::Error err = w->AddRaw(name, value); err) return err;
  }
  return {};
}

// Tries the named fields first, then the ignored names, and keeps the rest as user properties. A
// name that occurs twice takes its last value, since each branch assigns.
void Properties::LoadEntry(std::string_view name, std::string_view value) {
  const auto& table = NameTable();
  if (auto it = table.find(name); it != table.end()) {
    const PropDesc& d = *it->second;
    loaded.set(static_cast<size_t>(d.field));
    switch (d.type) {
      case PropType::kBool:
        // Only the exact one-byte value "1" reads as true; other values, the empty one included,
        // read as false.
        this->*d.b = value == "1";
        break;
      case PropType::kUint32:
        // A stored value shorter than 4 bytes reads as 0 rather than past its end.
        this->*d.u32 = value.size() >= 4 ? base::LoadLE32(value.data()) : 0;
        break;
      case PropType::kUint64: {
        uint64_t v = 0;
        // GetUvarint returning 0 means no number was decoded, and v is set back to 0 in case it
        // was partly written. Bytes after a complete varint are not examined.
        if (base::GetUvarint(value.data(), value.data() + value.size(), &v) == 0) v = 0;
        this->*d.u64 = v;
        break;
      }
      case PropType::kString:
        this->*d.s = std::string(value);
        break;
    }
    return;
  }
  if (IsIgnored(name)) return;
  user_properties.insert_or_assign(std::string(name), std::string(value));
}

// Only the loaded bits are cleared. Fields and user properties without an entry here keep their
// earlier values, so start from a fresh Properties; the same holds for the two block loaders.
void Properties::Load(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  loaded.reset();
  for (const auto& [n, v] : entries) LoadEntry(n, v);
}

platform::Error Properties::LoadFromRowBlock(std::string_view block) {
  rowblk::RawIter it;
  if (platform::Error err = it.Init(block); err) return err;
  loaded.reset();
  it.All([&](std::string_view k, std::string_view v) {
    LoadEntry(k, v);
    return true;
  });
  // The callback always returns true, so only Error tells a complete walk from one cut short. It
  // is read before Close, and entries seen before a failure remain loaded.
  platform::Error err = it.Error();
  it.Close();
  return err;
}

platform::Error Properties::LoadFromColumnarBlock(std::string_view block) {
  colblk::KeyValueBlockDecoder d;
  if (platform::Error err = d.Init(block); err) return base::MarkCorruptionError(err);
  loaded.reset();
  // Offsets of more rows than the block has bytes fit only when stored in no bytes: every row
  // is then the same empty pair, loaded once however many rows the header claims.
  if (static_cast<size_t>(d.Rows()) > block.size()) {
    auto k = d.KeyAt(0);
    auto v = d.ValueAt(0);
    if (!k || !v) return base::MarkCorruptionError(k ? v.error() : k.error());
    LoadEntry(*k, *v);
    return {};
  }
  // Past the check above, the row count is at most the block's size in bytes, which bounds this
  // loop.
  d.All([&](std::string_view k, std::string_view v) {
    LoadEntry(k, v);
    return true;
  });
  return {};
}

// Named fields come first in PropField order, then the user properties in their map's order.
std::string Properties::String() const {
  std::string out;
  AppendFieldLines(&out, *this, kNumPropFields);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& [name, value] : user_properties) {
    // An empty value counts as printable and leaves nothing after the colon. One byte outside 32
    // to 126 turns the whole value to hex: "a" followed by a newline prints as hex:610a.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126;
    });
    out.append(name);
    out.append(": ");
    if (printable) {
      out.append(value);
    } else {
      out.append("hex:");
      for (char c : value) {
        // The casts matter where char is signed: a byte such as FF would otherwise be negative and
        // index before the start of kHex.
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
      }
    }
    out.push_back('\n');
  }
  return out;
}

// Scales counts by size / backing_size, rounding up: with 250 of 1000 bytes, 10 becomes (2500 +
// 999) / 1000 = 3.
CommonProperties Properties::GetScaledProperties(uint64_t backing_size, uint64_t size) const {
  // Raising size to at least 1 and backing_size to at least size rules out division by zero and
  // keeps the ratio at or below 1.
  size = std::max<uint64_t>(size, 1);
  backing_size = std::max(backing_size, size);
  // The ceiling keeps a non-zero count non-zero; the product wraps like the counts it scales.
  auto scale = [&](uint64_t x) { return (x * size + backing_size - 1) / backing_size; };
  // The copy carries over the compression strings, which are not scaled. num_deletions is missing
  // from the list because its point and range parts are scaled separately below. The qualified
  // NumPointDeletions call there picks the version that stops at 0, not the wrapping one in
  // Properties.
  CommonProperties c = *this;
  for (uint64_t CommonProperties::*m :
       {&CommonProperties::num_entries, &CommonProperties::raw_key_size,
        &CommonProperties::raw_value_size, &CommonProperties::raw_point_tombstone_key_size,
        &CommonProperties::raw_point_tombstone_value_size, &CommonProperties::num_sized_deletions,
        &CommonProperties::num_range_deletions, &CommonProperties::num_range_key_dels,
        &CommonProperties::num_range_key_sets, &CommonProperties::value_blocks_size,
        &CommonProperties::num_data_blocks, &CommonProperties::num_tombstone_dense_blocks}) {
    c.*m = scale(this->*m);
  }
  // Sized deletions are point deletions already: each kind of deletion is scaled once.
  c.num_deletions = scale(CommonProperties::NumPointDeletions()) + scale(num_range_deletions);
  return c;
}

// Point keys are detected by data blocks, not by num_entries, which also counts range deletions. A
// table with 3 data blocks and 1 range deletion gets 128 + 16 = 144.
Attributes Properties::ToAttributes() const {
  Attributes a;
  if (num_value_blocks != 0 || num_values_in_value_blocks != 0)
    a.Add(Attributes(Attributes::kValueBlocks));
  if (num_range_key_sets != 0) a.Add(Attributes(Attributes::kRangeKeySets));
  if (num_range_key_unsets != 0) a.Add(Attributes(Attributes::kRangeKeyUnsets));
  if (num_range_key_dels != 0) a.Add(Attributes(Attributes::kRangeKeyDels));
  if (num_range_deletions != 0) a.Add(Attributes(Attributes::kRangeDels));
  if (index_type == kIndexTypeTwoLevel) a.Add(Attributes(Attributes::kTwoLevelIndex));
  if (num_values_in_blob_files != 0) a.Add(Attributes(Attributes::kBlobValues));
  if (num_data_blocks != 0) a.Add(Attributes(Attributes::kPointKeys));
  return a;
}

// Updates the table totals in p and the running tombstone counts of the current data block, so it
// must be called before FinishBlock for the block holding the key. Range deletions and num_entries
// are left to the caller.
void PointKeyCounter::Add(Properties* p, base::InternalKeyKind kind, uint64_t user_key_len,
                          uint64_t value_len, uint64_t delsized_size) {
  using Kind = base::InternalKeyKind;
  switch (kind) {
    // A sized deletion is also a plain one, hence the fallthrough. With a 10-byte user key, a
    // 2-byte value and a named size of 100, it adds 100 to the tombstone value size, 10 to the
    // tombstone key size, 18 to raw_key_size and 2 to raw_value_size.
    case Kind::kDeleteSized:
      p->num_sized_deletions++;
      p->raw_point_tombstone_value_size += delsized_size;
      [[fallthrough]];
    case Kind::kDelete:
    case Kind::kSingleDelete:
      p->num_deletions++;
      p->raw_point_tombstone_key_size += user_key_len;
      block_num_deletions_++;
      block_deletion_size_ += user_key_len;
      break;
    case Kind::kMerge:
      p->num_merge_operands++;
      break;
    default:
      break;
  }
  p->raw_key_size += user_key_len + 8;
  p->raw_value_size += value_len;
}

// Either limit is enough, and both comparisons are strict. With limits of 100 and 0.5, a 4096-byte
// block counts from 101 deletions, or once their user keys exceed 2048 bytes.
void PointKeyCounter::FinishBlock(Properties* p, size_t block_len) {
  if (block_num_deletions_ > num_deletions_threshold_ ||
      static_cast<float>(block_deletion_size_) >
          deletion_size_ratio_threshold_ * static_cast<float>(block_len)) {
    p->num_tombstone_dense_blocks++;
  }
  // Both counters restart whether or not the block was dense; otherwise its deletions would be
  // charged to the next block as well.
  block_num_deletions_ = 0;
  block_deletion_size_ = 0;
}

}  // namespace varnel::sstable
