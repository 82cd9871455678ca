/*
 * Keeps the metadata of a sorted table consistent as it is built, shared and checked. Bounds are
 * stored once per key kind, and two small type tags say which kind supplies each overall end, so
 * the Extend methods must update a kind's bounds before they touch the tags. A backing is attached
 * once, for virtual tables after the bounds are set, and is counted through the table's own first
 * and last reference. Files whose count reaches zero go to the caller's ObsoleteFilesSet. Validate
 * rechecks the finished result, and a global counter tells readers when statistics have become
 * valid.
 */
#include "varnel/internal/manifest/table_metadata.h"

#include <algorithm>

#include "varnel/internal/base/error.h"
#include "varnel/internal/humanize/humanize.h"

namespace varnel::manifest {

namespace errors = platform::errors;
using base::InternalCompare;
using base::InternalKey;

// A default-constructed Layer has kind 0 and prints as "unknown" instead of failing.
std::string Layer::String() const {
  switch (kind) {
    case kLevel:
      return "L" + std::to_string(value);
    case kL0Sublevel:
      return "L0." + std::to_string(value);
    case kFlushableIngests:
      return "flushable-ingests";
    default:
      return "unknown";
  }
}

// Both user keys go into one string and the separator is the length of the first: "a" and "c"
// become "ac" with separator 1. The string is built apart and then moved in, because the arguments
// may view the very buffer being replaced. After the move just their sizes and trailers are read.
void InternalKeyBounds::SetInternalKeyBounds(const InternalKey& smallest,
                                             const InternalKey& largest) {
  std::string d;
  d.reserve(smallest.user_key.size() + largest.user_key.size());
  d.append(smallest.user_key).append(largest.user_key);
  data_ = std::move(d);
  separator_ = smallest.user_key.size();
  smallest_trailer_ = smallest.trailer;
  largest_trailer_ = largest.trailer;
}

void InternalKeyBounds::SetSmallest(const InternalKey& k) {
  std::string d;
  // The old largest key is read through the old separator, so data_ and separator_ may change only
  // after the copy. Replacing "d" with "ab" in "dk" gives "abk", and the separator goes from 1 to
  // 2.
  d.append(k.user_key).append(LargestUserKey());
  data_ = std::move(d);
  separator_ = k.user_key.size();
  smallest_trailer_ = k.trailer;
}

// The smallest key keeps its length, so the separator stays as it is.
void InternalKeyBounds::SetLargest(const InternalKey& k) {
  std::string d;
  d.append(SmallestUserKey()).append(k.user_key);
  data_ = std::move(d);
  largest_trailer_ = k.trailer;
}

// Zero fails too: a backing that nobody references may already have been handed over as obsolete.
void TableBacking::MustHaveRefs() const {
  int32_t r = refs.load(std::memory_order_acquire);
  if (r <= 0) {
    throw platform::Panic{errors::Format("backing %s must have positive refcount (refs=%d)",
                                         base::String(disk_file_num).c_str(), r)};
  }
}

std::string PhysicalBlobFile::String() const {
  // The casts make the arguments match %llu, since the type behind uint64_t differs between
  // platforms.
  return errors::Format("%s size:[%llu (%s)] vals:[%llu (%s)]", base::String(file_num).c_str(),
                        (unsigned long long)size, humanize::ByteUnits.Uint64(size).text.c_str(),
                        (unsigned long long)value_size,
                        humanize::ByteUnits.Uint64(value_size).text.c_str());
}

void BlobFileMetadata::Unref(ObsoleteFilesSet& obsolete) const {
  // This is the count after the decrement: zero means the last holder has gone, and a negative
  // value means more releases than references.
  const int32_t refs = physical->Unref();
  if (refs < 0) {
    platform::ThrowPanic(errors::AssertionFailedf("varnel: refs for blob file %s equal to %d",
                                                  base::String(physical->file_num).c_str(), refs)
                             .Message());
  }
  if (refs == 0) obsolete.AddBlob(physical);
}

std::string BlobFileMetadata::String() const {
  // A missing physical file is tolerated for printing only; Ref and Unref dereference it without a
  // check.
  return base::String(file_id) + " physical:{" + (physical ? physical->String() : "<nil>") + "}";
}

namespace {
class IgnoreSet final : public ObsoleteFilesSet {
 public:
  void AddBacking(std::shared_ptr<TableBacking>) override {}
  void AddBlob(std::shared_ptr<PhysicalBlobFile>) override {}
};
// For releases during which other holders must still keep each file referenced, so that a count
// reaching zero is a bookkeeping error.
class AssertNoneSet final : public ObsoleteFilesSet {
 public:
  void AddBacking(std::shared_ptr<TableBacking> b) override {
    platform::Panicf("file backing %s dereferenced to zero during tree mutation",
                     base::String(b->disk_file_num).c_str());
  }
  void AddBlob(std::shared_ptr<PhysicalBlobFile> b) override {
    platform::Panicf("blob file %s dereferenced to zero during tree mutation",
                     base::String(b->file_num).c_str());
  }
};
}  // namespace

ObsoleteFilesSet& IgnoreObsoleteFiles() {
  // Built on the first call and shared from then on. The set has no state, so one instance serves
  // every caller.
  static IgnoreSet s;
  return s;
}
ObsoleteFilesSet& AssertNoObsoleteFiles() {
  static AssertNoneSet s;
  return s;
}

// Linear search for the index by which values name their blob file. With duplicate ids the lowest
// index wins; a file the table does not reference gives nullopt.
std::optional<uint32_t> BlobReferences::IDByBlobFileID(base::BlobFileID file_id) const {
  for (size_t i = 0; i < size(); i++) {
    if ((*this)[i].file_id == file_id) return uint32_t(i);
  }
  return std::nullopt;
}

std::string String(CompactionState s) {
  switch (s) {
    case CompactionState::kNotCompacting:
      return "NotCompacting";
    case CompactionState::kCompacting:
      return "Compacting";
    case CompactionState::kCompacted:
      return "Compacted";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  platform::Panicf("varnel: unknown compaction state %d", int(s));
}

void TableMetadata::Ref() {
  // Only the step from 0 to 1 references the backing, so any number of table holders count as one
  // on it. The backing must therefore be attached before the first Ref, or that reference is not
  // taken.
  if (refs_.fetch_add(1, std::memory_order_relaxed) == 0 && table_backing) table_backing->Ref();
}

void TableMetadata::Unref(ObsoleteFilesSet& obsolete) {
  // fetch_sub returns the old count, so 1 marks the last holder. Two tables sharing a backing each
  // drop one reference here, and just the one that brings the backing to zero passes it on.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1 && table_backing) {
    if (table_backing->Unref() == 0) obsolete.AddBacking(table_backing);
  }
}

// A physical table is its own file, so the backing takes over the table's number and size. Both
// must be set before this call, as later changes to them are not copied.
void TableMetadata::InitPhysicalBacking() {
  if (is_virtual)
    platform::ThrowPanic("varnel: virtual sstables should use a pre-existing TableBacking");
  if (table_backing) platform::ThrowPanic("backing already initialized");
  table_backing = std::make_shared<TableBacking>();
  table_backing->disk_file_num = base::DiskFileNum(uint64_t(table_num));
  table_backing->size = size;
}

// Creates a backing of its own for the table. Its count stays at zero until the table's first Ref.
void TableMetadata::InitVirtualBacking(base::DiskFileNum num, uint64_t backing_size) {
  auto b = std::make_shared<TableBacking>();
  b->disk_file_num = num;
  b->size = backing_size;
  AttachVirtualBacking(std::move(b));
}

// Several virtual tables may pass the same backing here. Attaching does not count a reference; the
// table's first Ref does that.
void TableMetadata::AttachVirtualBacking(std::shared_ptr<TableBacking> backing) {
  if (!is_virtual) platform::ThrowPanic("varnel: provider-backed sstables must be virtual");
  if (table_backing) platform::ThrowPanic("backing already initialized");
  table_backing = std::move(backing);
  if (!bounds_set) platform::ThrowPanic("bounds must be set before attaching backing");
  InternalKey s = Smallest(), l = Largest();
  // Copies the bounds as they are now. Widening the table afterwards does not update these copies,
  // so the bounds must be final by this point.
  virtual_params = VirtualReaderParams{std::string(s.user_key), std::string(l.user_key), s.trailer,
                                       l.trailer, table_num};
  // These keys view the strings in virtual_params, so that member has to be filled first and must
  // not be reassigned later.
  virtual_reader_params.lower = virtual_params->Lower();
  virtual_reader_params.upper = virtual_params->Upper();
  virtual_reader_params.file_num = base::DiskFileNum(uint64_t(table_num));
}

// Checks a new virtual table against the table it was cut from. Sequence number bounds must be
// equal, not merely narrower, and a mismatch panics.
void TableMetadata::ValidateVirtual(const TableMetadata& created_from) const {
  if (!is_virtual) platform::ThrowPanic("varnel: invalid virtual sstable");
  if (created_from.smallest_seq_num != smallest_seq_num) {
    platform::ThrowPanic("varnel: invalid smallest sequence number for virtual sstable");
  }
  if (created_from.largest_seq_num != largest_seq_num) {
    platform::ThrowPanic("varnel: invalid largest sequence number for virtual sstable");
  }
  if (created_from.largest_seq_num_absolute != largest_seq_num_absolute) {
    platform::ThrowPanic("varnel: invalid largest absolute sequence number for virtual sstable");
  }
  // Compares pointers, not file numbers: both tables must share one TableBacking object, since the
  // reference count lives in it. A source without a backing skips the check.
  if (created_from.table_backing && created_from.table_backing != table_backing) {
    platform::ThrowPanic("varnel: invalid physical sstable state for virtual sstable");
  }
  if (size == 0) platform::ThrowPanic("varnel: virtual sstable size must be set upon creation");
}

// Returns the same object; the call serves to assert that the caller really has a physical table.
TableMetadata* TableMetadata::PhysicalMeta() {
  if (is_virtual)
    platform::ThrowPanic("varnel: table metadata does not belong to a physical sstable");
  return this;
}

TableMetadata* TableMetadata::VirtualMeta() {
  if (!is_virtual)
    platform::ThrowPanic("varnel: table metadata does not belong to a virtual sstable");
  return this;
}

namespace {
// Widens b with [smallest, largest]; replaces as few keys as needed.
void Widen(const base::Compare& cmp, InternalKeyBounds* b, const InternalKey& smallest,
           const InternalKey& largest) {
  // Both comparisons are made before anything is written. Widening [d-h] with [b-f] sets s but not
  // l, so only the smallest key is replaced and the result is [b-h]. Equal keys change nothing.
  bool s = InternalCompare(cmp, smallest, b->Smallest()) < 0;
  bool l = InternalCompare(cmp, largest, b->Largest()) > 0;
  // Replacing both ends in one call rebuilds the packed string once instead of twice.
  if (s && l) {
    b->SetInternalKeyBounds(smallest, largest);
  } else if (s) {
    b->SetSmallest(smallest);
  } else if (l) {
    b->SetLargest(largest);
  }
}
}  // namespace

// Stores no keys, just which key kind supplies each end. The caller passes the bounds of the kind
// it has just widened.
void TableMetadata::ExtendOverall(const base::Compare& cmp, uint8_t type,
                                  const InternalKey& smallest, const InternalKey& largest) {
  // The first kind added supplies both ends, as there is nothing yet to compare with.
  if (!bounds_set) {
    bounds_set = true;
    bound_type_smallest = bound_type_largest = type;
    return;
  }
  // With points [c-f] and new ranges [a-d], a is below c and the smallest end switches to range,
  // while d is below f and the largest stays with points: overall [a-f]. If this kind already
  // supplies the end, Smallest() reads the widened key, the comparison is equal and the tag stays.
  // Ties between kinds also keep the current tag.
  if (InternalCompare(cmp, smallest, Smallest()) < 0) bound_type_smallest = type;
  if (InternalCompare(cmp, largest, Largest()) > 0) bound_type_largest = type;
}

TableMetadata& TableMetadata::ExtendPointKeyBounds(const base::Compare& cmp,
                                                   const InternalKey& smallest,
                                                   const InternalKey& largest) {
  // The first bounds are taken over whole. Widening the default bounds would compare against empty
  // keys that belong to no table.
  if (!has_point_keys) {
    point_key_bounds.SetInternalKeyBounds(smallest, largest);
    has_point_keys = true;
  } else {
    Widen(cmp, &point_key_bounds, smallest, largest);
  }
  // Runs after the point bounds are stored and passes their full extent, because the overall
  // bounds are read back from them.
  ExtendOverall(cmp, kBoundTypePoint, point_key_bounds.Smallest(), point_key_bounds.Largest());
  return *this;
}

TableMetadata& TableMetadata::ExtendRangeKeyBounds(const base::Compare& cmp,
                                                   const InternalKey& smallest,
                                                   const InternalKey& largest) {
  if (!has_range_keys) {
    // The optional and the flag are set together, so code that sees has_range_keys here can
    // dereference the bounds.
    range_key_bounds.emplace(smallest, largest);
    has_range_keys = true;
  } else {
    Widen(cmp, &*range_key_bounds, smallest, largest);
  }
  ExtendOverall(cmp, kBoundTypeRange, range_key_bounds->Smallest(), range_key_bounds->Largest());
  return *this;
}

// Follows the tag to one of the two stored bounds. The key views that string, so extending the
// table can invalidate it. Before any bounds are set, the result is the empty default point key.
InternalKey TableMetadata::Smallest() const {
  if (bound_type_smallest == kBoundTypeRange && range_key_bounds) {
    return range_key_bounds->Smallest();
  }
  return point_key_bounds.Smallest();
}

InternalKey TableMetadata::Largest() const {
  if (bound_type_largest == kBoundTypeRange && range_key_bounds) {
    return range_key_bounds->Largest();
  }
  return point_key_bounds.Largest();
}

base::UserKeyBounds TableMetadata::UserKeyBounds() const {
  return base::UserKeyBoundsFromInternal(Smallest(), Largest());
}

base::UserKeyBounds TableMetadata::UserKeyBoundsByType(KeyType type) const {
  switch (type) {
    case KeyType::kPoint:
      // Not checked against has_point_keys: for a table with range keys alone this is built from
      // empty keys, so the caller has to know that point keys exist.
      return point_key_bounds.UserKeyBounds();
    case KeyType::kRange:
      return range_key_bounds ? range_key_bounds->UserKeyBounds() : base::UserKeyBounds();
    default:
      return UserKeyBounds();
  }
}

// The flag must be read before the key. Without keys of the asked kind the key is empty and does
// not bound anything. For kAny the flag is true even if no bounds have been set.
std::pair<InternalKey, bool> TableMetadata::SmallestBound(KeyType type) const {
  switch (type) {
    case KeyType::kAny:
      return {Smallest(), true};
    case KeyType::kPoint:
      return {point_key_bounds.Smallest(), has_point_keys};
    case KeyType::kRange:
      if (!range_key_bounds) return {InternalKey{}, false};
      return {range_key_bounds->Smallest(), true};
  }
  platform::ThrowPanic("unrecognized key type");
}

std::pair<InternalKey, bool> TableMetadata::LargestBound(KeyType type) const {
  switch (type) {
    case KeyType::kAny:
      return {Largest(), true};
    case KeyType::kPoint:
      return {point_key_bounds.Largest(), has_point_keys};
    case KeyType::kRange:
      if (!range_key_bounds) return {InternalKey{}, false};
      return {range_key_bounds->Largest(), true};
  }
  platform::ThrowPanic("unrecognized key type");
}

bool TableMetadata::ContainsKeyType(KeyType type) const {
  switch (type) {
    case KeyType::kAny:
      return true;
    case KeyType::kPoint:
      return has_point_keys;
    case KeyType::kRange:
      return has_range_keys;
  }
  platform::ThrowPanic("unrecognized key type");
}

bool TableMetadata::Overlaps(const base::Compare& cmp, const base::UserKeyBounds& bounds) const {
  return UserKeyBounds().Overlaps(cmp, bounds);
}

bool TableMetadata::ContainedWithinSpan(const base::Compare& cmp, std::string_view start,
                                        std::string_view end) const {
  InternalKey s = Smallest(), l = Largest();
  int c = cmp(l.user_key, end);
  // The end of the span is exclusive. For a span from e to g, a table ending at g fits only if its
  // largest key is an exclusive sentinel, which means that g itself is not in the table.
  return cmp(s.user_key, start) >= 0 && (c < 0 || (c == 0 && l.IsExclusiveSentinel()));
}

// Bit 1 says the table has point keys, bit 2 that the smallest end is a point key, bit 4 that the
// largest is. A range key leaves its bit clear. Points alone give 1 + 2 + 4 = 7, ranges alone 0,
// and points [c-f] with ranges [a-d] give 1 + 4 = 5.
Result<uint8_t> TableMetadata::BoundsMarker() const {
  uint8_t m = 0;
  if (has_point_keys) m |= 1;
  switch (bound_type_smallest) {
    case kBoundTypePoint:
      m |= 2;
      break;
    case kBoundTypeRange:
      break;
    // The tag is still 0 when no bounds were ever added. That is reported as corruption, since a
    // clear bit would read as a range key.
    default:
      return platform::Unexpected(
          base::CorruptionErrorf("file %s has neither point nor range key as smallest key",
                                 base::String(table_num).c_str()));
  }
  switch (bound_type_largest) {
    case kBoundTypePoint:
      m |= 4;
      break;
    case kBoundTypeRange:
      break;
    default:
      return platform::Unexpected(
          base::CorruptionErrorf("file %s has neither point nor range key as largest key",
                                 base::String(table_num).c_str()));
  }
  return m;
}

// The per-reference estimates must have been filled in before; until then they are zero and add
// nothing.
uint64_t TableMetadata::EstimatedReferenceSize() const {
  uint64_t n = 0;
  for (const BlobReference& r : blob_references) n += r.estimated_physical_size;
  return n;
}

namespace {
bool ValidPointKind(base::InternalKeyKind k) {
  using K = base::InternalKeyKind;
  switch (k) {
    case K::kDelete:
    case K::kSet:
    case K::kMerge:
    case K::kSingleDelete:
    // Range deletions are stored among the point bounds, so their kind is accepted here and not
    // among the range kinds.
    case K::kRangeDelete:
    case K::kSetWithDelete:
    case K::kDeleteSized:
      return true;
    default:
      return false;
  }
}
bool ValidRangeKind(base::InternalKeyKind k) {
  using K = base::InternalKeyKind;
  return k == K::kRangeKeyDelete || k == K::kRangeKeyUnset || k == K::kRangeKeySet;
}
}  // namespace

// Checks run from the basic to the derived and stop at the first failure. Presence of keys comes
// first because the later checks read the bounds. An empty Error means success.
Error TableMetadata::Validate(const base::Compare& cmp, const base::FormatKey& fmt) const {
  const std::string num = base::String(table_num);
  auto p = [&](const InternalKey& k) { return k.Pretty(fmt); };
  if (!has_point_keys && !has_range_keys) {
    return base::CorruptionErrorf("file %s has neither point nor range keys", String().c_str());
  }
  InternalKey s = Smallest(), l = Largest();
  if (InternalCompare(cmp, s, l) > 0) {
    return base::CorruptionErrorf("file %s has inconsistent bounds: %s vs %s", num.c_str(),
                                  p(s).c_str(), p(l).c_str());
  }
  if (smallest_seq_num > largest_seq_num) {
    return base::CorruptionErrorf("file %s has inconsistent seqnum bounds: %llu vs %llu",
                                  num.c_str(), (unsigned long long)smallest_seq_num,
                                  (unsigned long long)largest_seq_num);
  }
  if (largest_seq_num > largest_seq_num_absolute) {
    return base::CorruptionErrorf(
        "file %s has inconsistent absolute largest seqnum bounds: %llu vs %llu", num.c_str(),
        (unsigned long long)largest_seq_num_absolute, (unsigned long long)largest_seq_num);
  }
  // Shared by both key kinds: the bounds must be in order, lie inside the overall bounds, and
  // start and end with a kind that belongs there.
  auto check_kind = [&](const InternalKeyBounds& b, const char* what,
                        bool (*valid)(base::InternalKeyKind), const char* kindname) -> Error {
    InternalKey bs = b.Smallest(), bl = b.Largest();
    if (InternalCompare(cmp, bs, bl) > 0) {
      return base::CorruptionErrorf("file %s has inconsistent %s key bounds: %s vs %s", num.c_str(),
                                    what, p(bs).c_str(), p(bl).c_str());
    }
    // Catches a tag that names the wrong supplier. With points [c-f], ranges [a-d] and the
    // smallest end tagged as point, the overall smallest is c, and the range key a falls outside
    // it.
    if (InternalCompare(cmp, bs, s) < 0 || InternalCompare(cmp, bl, l) > 0) {
      return base::CorruptionErrorf(
          "file %s has inconsistent %s key bounds relative to overall bounds: overall = [%s-%s], "
          "%s keys = [%s-%s]",
          num.c_str(), what, p(s).c_str(), p(l).c_str(), kindname, p(bs).c_str(), p(bl).c_str());
    }
    if (!valid(bs.Kind())) {
      return base::CorruptionErrorf("file %s has invalid smallest %s key kind", String().c_str(),
                                    what);
    }
    if (!valid(bl.Kind())) {
      return base::CorruptionErrorf("file %s has invalid largest %s key kind", String().c_str(),
                                    what);
    }
    return {};
  };
  if (has_point_keys) {
    if (Error e = check_kind(point_key_bounds, "point", ValidPointKind, "point"); e) return e;
  }
  if (has_range_keys && range_key_bounds) {
    if (Error e = check_kind(*range_key_bounds, "range", ValidRangeKind, "range"); e) return e;
  }
  if (!table_backing) return base::CorruptionErrorf("table metadata TableBacking not set");
  // Depth is zero exactly when there are no references, and otherwise lies between 1 and their
  // number: three references allow a depth of 1, 2 or 3.
  if (blob_references.empty() != (blob_reference_depth == 0) ||
      blob_reference_depth > int64_t(blob_references.size()) || blob_reference_depth < 0) {
    return base::CorruptionErrorf("table %s with %zu blob refs but %lld blob ref depth",
                                  num.c_str(), blob_references.size(),
                                  (long long)blob_reference_depth);
  }
  const SyntheticPrefixAndSuffix& sps = synthetic_prefix_and_suffix;
  // Readers put the prefix on every key, so the bounds must already carry it. Checking both ends
  // shows that they were set in terms of the prefixed keys.
  if (sps.HasPrefix()) {
    if (!is_virtual) return base::CorruptionErrorf("non-virtual file with synthetic prefix");
    if (!s.user_key.starts_with(sps.prefix)) {
      return base::CorruptionErrorf(
          "virtual file with synthetic prefix has smallest key with a different prefix: %s",
          p(s).c_str());
    }
    if (!l.user_key.starts_with(sps.prefix)) {
      return base::CorruptionErrorf(
          "virtual file with synthetic prefix has largest key with a different prefix: %s",
          p(l).c_str());
    }
  }
  // Only the virtual flag is checked for a suffix; the bounds are not compared with it.
  if (sps.HasSuffix() && !is_virtual) {
    return base::CorruptionErrorf("non-virtual file with synthetic suffix");
  }
  return {};
}

std::string TableMetadata::String() const {
  return base::String(table_num) + ":[" + Smallest().String() + "-" + Largest().String() + "]";
}

std::string TableMetadata::DebugString(const base::FormatKey& fmt, bool verbose) const {
  std::string out = base::String(table_num);
  // A virtual table also shows the file it reads from, which has a number of its own.
  if (is_virtual && table_backing) out += "(" + base::String(table_backing->disk_file_num) + ")";
  out += ":[" + Smallest().Pretty(fmt) + "-" + Largest().Pretty(fmt) + "]";
  if (!verbose) return out;
  out += errors::Format(" seqnums:[%llu-%llu]", (unsigned long long)smallest_seq_num,
                        (unsigned long long)largest_seq_num);
  if (has_point_keys) {
    out += " points:[" + point_key_bounds.Smallest().Pretty(fmt) + "-" +
           point_key_bounds.Largest().Pretty(fmt) + "]";
  }
  if (has_range_keys && range_key_bounds) {
    out += " ranges:[" + range_key_bounds->Smallest().Pretty(fmt) + "-" +
           range_key_bounds->Largest().Pretty(fmt) + "]";
  }
  // A zero size counts as unset and is omitted. A virtual table of size 20 in a file of 100 prints
  // as size:20(100).
  if (size != 0) {
    out += errors::Format(" size:%llu", (unsigned long long)size);
    if (is_virtual && table_backing) {
      out += errors::Format("(%llu)", (unsigned long long)table_backing->size);
    }
  }
  if (!blob_references.empty()) {
    out += " blobrefs:[";
    for (size_t i = 0; i < blob_references.size(); i++) {
      if (i > 0) out += ", ";
      out += errors::Format("(%s: %llu)", base::String(blob_references[i].file_id).c_str(),
                            (unsigned long long)blob_references[i].value_size);
    }
    out += errors::Format("; depth:%lld]", (long long)blob_reference_depth);
  }
  return out;
}

int TableMetadata::CmpSeqNum(const TableMetadata& b) const {
  // Compares instead of subtracting: an unsigned difference such as 1 - 2 would wrap, and
  // narrowing it to int could lose the sign.
  auto c = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int r = c(largest_seq_num, b.largest_seq_num); r != 0) return r;
  if (int r = c(smallest_seq_num, b.smallest_seq_num); r != 0) return r;
  // The table number breaks ties, so two tables with different numbers never compare equal.
  return c(uint64_t(table_num), uint64_t(b.table_num));
}

// Gives 0 for equal smallest keys; unlike CmpSeqNum it has no further tie-break.
int TableMetadata::CmpSmallestKey(const TableMetadata& b, const base::Compare& cmp) const {
  return InternalCompare(cmp, Smallest(), b.Smallest());
}

namespace {
// One counter for the whole process, so statistics of any table advance it, whichever level or
// version holds that table.
std::atomic<uint64_t> stats_generation{0};
}  // namespace

void TableMetadata::StatsMarkValid() {
  // The release store pairs with the acquire load in StatsValid(): a reader that sees true also
  // sees the statistics. They must therefore be complete before this call and stay unchanged after
  // it.
  stats_valid_.store(true, std::memory_order_release);
  // After the flag: a reader that saw the old generation computed under it, and is told so.
  stats_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The acquire load pairs with the increment above, so a caller that sees the new generation also
// sees the flag set before it.
uint64_t StatsGeneration() { return stats_generation.load(std::memory_order_acquire); }

}  // namespace varnel::manifest
