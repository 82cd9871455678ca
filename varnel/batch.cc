/*
 * Collects write records in one contiguous buffer behind a header, and can index them by their
 * offsets so that they are readable before commit. A write goes through Prepare, which reserves
 * and encodes the record; then the key and value are copied in, and Finish adds the offset to an
 * index if there is one. BatchIter walks such an index and reads values back from the buffer,
 * while SpanIter turns range records into fragments. Buffers that someone may still view are moved
 * to retired_ instead of freed, and a closed batch is released only after its last reference is
 * gone.
 */
#include "varnel/batch.h"

#include <array>
#include <cstring>
#include <mutex>

#include "platform/sync/free_list.h"
#include "varnel/internal/arenaskl/skiplist.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/internal/keyspan/fragmenter.h"
#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/spans_iter.h"

namespace varnel {

namespace errors = platform::errors;
using base::InternalKeyKind;

namespace {

constexpr int64_t kDefaultInitialSize = 1024;
// ResetInternal gives up a buffer whose capacity is above this instead of keeping it for the next
// use.
constexpr int64_t kDefaultMaxRetainedSize = 1 << 20;
// Strings up to this capacity keep their bytes inside the object, so moving them moves the
// bytes; a batch buffer is always larger, so views survive handing it on.
constexpr size_t kMinHeapCapacity = 16;
// Format major versions that first hold the ingest-only and sized-deletion records.
constexpr uint64_t kFormatIngestSST = 13;
constexpr uint64_t kFormatDeleteSized = 15;
constexpr uint64_t kFormatExcise = 18;

// Frees s's allocation. (Assigning an empty string would keep it.)
void DropBuffer(std::string* s) { std::string().swap(*s); }

bool IsRangeKey(InternalKeyKind k) {
  return k == InternalKeyKind::kRangeKeyDelete || k == InternalKeyKind::kRangeKeyUnset ||
         k == InternalKeyKind::kRangeKeySet;
}

Error UnrecognizedKind(InternalKeyKind k) {
  return errors::Wrapf(ErrInvalidBatch(), "unrecognized kind %s", base::KindString(k).c_str());
}

// Batches given back with Close, ready for reuse. Plain allocation would be as correct; the
// pool saves the buffer allocation of the next batch.
using BatchPool = platform::sync::FreeList<Batch>;

// Leaked: pooled batches may be given back during static destruction.
BatchPool& PlainPool() {
  static BatchPool& p = *new BatchPool();
  return p;
}
// Kept apart from the plain pool because NewIndexedBatch expects a pooled batch to own a point
// index already and creates one only for a new object.
BatchPool& IndexedPool() {
  static BatchPool& p = *new BatchPool();
  return p;
}

}  // namespace

// The estimate charges kMaxNodeSize for the node whatever its real size. Starting from a 64-bit
// value keeps two lengths near 2^32 from wrapping around.
uint64_t MemTableEntrySize(uint32_t key_len, uint32_t value_len) {
  return uint64_t{key_len} + 8 + value_len + arenaskl::kMaxNodeSize + 3;
}

// The key must already be copied into the buffer, because the index receives only the offset and
// finds the key there. Without an index this does nothing.
Error DeferredBatchOp::Finish() {
  if (index_ == nullptr) return {};
  return index_->Add(offset_);
}

Batch::Batch() = default;
Batch::~Batch() = default;

// Zero or negative means unset. Init calls this again because NewBatch applies the caller's
// options after its own call, and they may have set such a value.
void Batch::EnsureDefaultOptions() {
  if (opts_.initial_size_bytes <= 0) opts_.initial_size_bytes = kDefaultInitialSize;
  if (opts_.max_retained_size_bytes <= 0) opts_.max_retained_size_bytes = kDefaultMaxRetainedSize;
}

// Starts a record buffer with a zeroed header, dropping any previous contents. The capacity
// doubles from the initial size until size fits: with 1024 and a request for 3000 it becomes 4096.
// A buffer that is already large enough is kept, which is how a size reserved by NewBatchWithSize
// takes effect.
void Batch::Init(size_t size) {
  EnsureDefaultOptions();
  size_t n = static_cast<size_t>(opts_.initial_size_bytes);
  while (n < size) n *= 2;
  n = std::max(n, kMinHeapCapacity);
  if (data_.capacity() < n) {
    std::string fresh;
    fresh.reserve(n);
    data_ = std::move(fresh);
  }
  data_.assign(batchrepr::kHeaderLen, '\0');
}

bool Batch::Fits(uint64_t n) const {
  // An empty buffer counts as if it had its header, because Init will add one before the first
  // record.
  const uint64_t len = std::max<uint64_t>(data_.size(), batchrepr::kHeaderLen);
  return growth_offset_for_testing_ + len + n < kMaxBatchSize;
}

// Makes room for n more bytes without changing the size; callers resize or append afterwards. With
// 1000 bytes used of a capacity of 1024, a request for 100 needs 1100 and grows to 2048.
void Batch::Grow(size_t n) {
  const size_t new_len = data_.size() + n;
  if (data_.capacity() >= new_len) return;
  size_t cap = std::max(data_.capacity(), kMinHeapCapacity) * 2;
  while (cap < new_len) cap *= 2;
  // A log writer, or fragments of an indexed batch, may still view the old bytes.
  const bool keep_old = lifecycle_.load(std::memory_order_acquire) != 0 ||
                        (index_ != nullptr && (count_range_dels_ > 0 || count_range_keys_ > 0));
  if (!keep_old) {
    data_.reserve(cap);
    return;
  }
  std::string fresh;
  fresh.reserve(cap);
  fresh.assign(data_);
  // Moving the string hands over its heap allocation, so views into the old bytes stay valid until
  // ResetInternal clears retired_. The copy has to be made before this.
  retired_.push_back(std::move(data_));
  data_ = std::move(fresh);
}

void Batch::CheckNotCommitting() const {
  if (committing_) platform::ThrowPanic("varnel: batch already committing");
}

// Appends a record of kind, key length, key and, unless value_len is kNoValue, value length and
// value, leaving the key and value bytes for the caller to fill. For a 3-byte key and a 300-byte
// value the key starts 2 bytes into the record, the value 7 bytes in, and the record takes 307
// bytes. There is one shared op per batch, so the returned pointer describes this record only
// until the next Prepare.
Result<DeferredBatchOp*> Batch::Prepare(InternalKeyKind kind, uint32_t key_len,
                                        uint32_t value_len) {
  const bool has_value = value_len != kNoValue;
  // The worst case is 1 byte for the kind and 5 for each 32-bit length as a varint: 11 with a
  // value, 6 without.
  const uint64_t reserve = has_value ? uint64_t{key_len} + value_len + 11 : uint64_t{key_len} + 6;
  // Refused before anything is touched, so a batch that is too large stays as it was.
  if (!Fits(reserve)) return platform::Unexpected(ErrBatchTooLarge());
  if (data_.empty()) Init(has_value ? size_t{key_len} + value_len + 32 : size_t{key_len} + 22);
  count_++;
  mem_table_size_ += MemTableEntrySize(key_len, has_value ? value_len : 0);
  // Taken after Init, which may just have added the header.
  const size_t offset = data_.size();
  Grow(reserve);
  char buf[11];
  buf[0] = static_cast<char>(kind);
  size_t n = 1 + (base::PutUvarint(buf + 1, key_len) - (buf + 1));
  const size_t key_start = offset + n;
  size_t end = key_start + key_len;
  size_t value_start = end;
  if (has_value) {
    const size_t vn = base::PutUvarint(buf + n, value_len) - (buf + n);
    value_start = end + vn;
    end = value_start + value_len;
    // Grow reserved for the longest varints, so this resize does not reallocate. That matters
    // because a reallocation here would free the old buffer without going through the retired_
    // handling.
    data_.resize(end);
    std::memcpy(data_.data() + offset, buf, n);
    std::memcpy(data_.data() + key_start + key_len, buf + n, vn);
  } else {
    data_.resize(end);
    std::memcpy(data_.data() + offset, buf, n);
  }
  // Cleared so that no index from an earlier record is used. Callers choose the index after
  // Prepare returns; log data and ingest records leave it null.
  deferred_op_.index_ = nullptr;
  deferred_op_.offset_ = static_cast<uint32_t>(offset);
  deferred_op_.key = std::span<char>(data_.data() + key_start, key_len);
  deferred_op_.value =
      has_value ? std::span<char>(data_.data() + value_start, value_len) : std::span<char>();
  return &deferred_op_;
}

namespace {
// Lengths beyond 32 bits cannot fit a batch; they are refused as too large.
bool TooLong(std::string_view s) { return s.size() >= kMaxBatchSize; }
// The empty case is skipped because an empty view may hold a null pointer, which memcpy must not
// be given. dst must be at least as long as src.
void CopyInto(std::span<char> dst, std::string_view src) {
  if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
}
}  // namespace

// Common path of the point writes. A missing value gives a key-only record, while an empty value
// is stored with length 0. The length checks come before the casts to 32 bits, which would
// otherwise cut off a long size.
Error Batch::PointWrite(InternalKeyKind kind, std::string_view key,
                        std::optional<std::string_view> value) {
  CheckNotCommitting();
  if (TooLong(key) || (value && TooLong(*value))) return ErrBatchTooLarge();
  auto op = Prepare(kind, static_cast<uint32_t>(key.size()),
                    value ? static_cast<uint32_t>(value->size()) : kNoValue);
  if (!op) return op.error();
  (*op)->index_ = index_;
  CopyInto((*op)->key, key);
  if (value) CopyInto((*op)->value, *value);
  return (*op)->Finish();
}

Error Batch::Set(std::string_view key, std::string_view value, const WriteOptions*) {
  return PointWrite(InternalKeyKind::kSet, key, value);
}
Error Batch::Merge(std::string_view key, std::string_view value, const WriteOptions*) {
  return PointWrite(InternalKeyKind::kMerge, key, value);
}
Error Batch::Delete(std::string_view key, const WriteOptions*) {
  return PointWrite(InternalKeyKind::kDelete, key, std::nullopt);
}
Error Batch::SingleDelete(std::string_view key, const WriteOptions*) {
  return PointWrite(InternalKeyKind::kSingleDelete, key, std::nullopt);
}

Error Batch::DeleteSized(std::string_view key, uint32_t deleted_value_size, const WriteOptions*) {
  CheckNotCommitting();
  if (TooLong(key)) return ErrBatchTooLarge();
  auto op = DeleteSizedDeferred(static_cast<uint32_t>(key.size()), deleted_value_size);
  if (!op) return op.error();
  // Only the key is left to copy; DeleteSizedDeferred has already written the size into the value.
  CopyInto((*op)->key, key);
  return (*op)->Finish();
}

// Counts a range deletion and, in an indexed batch, directs the current op to the range deletion
// index, which is created on first use. It must run after Prepare, which clears the op's index.
// The cached fragments are dropped because they lack the new record.
void Batch::CountRangeDel() {
  count_range_dels_++;
  if (index_ == nullptr) return;
  tombstones_.reset();
  tombstones_seq_num_ = 0;
  if (!range_del_index_) {
    range_del_index_ =
        std::make_unique<batchskl::Skiplist>(&data_, comparer_->Compare, comparer_->AbbreviatedKey);
  }
  deferred_op_.index_ = range_del_index_.get();
}

// Does for range keys what CountRangeDel does for range deletions, with an index and cache of
// their own.
void Batch::CountRangeKey() {
  count_range_keys_++;
  if (index_ == nullptr) return;
  range_keys_.reset();
  range_keys_seq_num_ = 0;
  if (!range_key_index_) {
    range_key_index_ =
        std::make_unique<batchskl::Skiplist>(&data_, comparer_->Compare, comparer_->AbbreviatedKey);
  }
  deferred_op_.index_ = range_key_index_.get();
}

Error Batch::DeleteRange(std::string_view start, std::string_view end, const WriteOptions*) {
  CheckNotCommitting();
  if (TooLong(start) || TooLong(end)) return ErrBatchTooLarge();
  auto op =
      DeleteRangeDeferred(static_cast<uint32_t>(start.size()), static_cast<uint32_t>(end.size()));
  if (!op) return op.error();
  CopyInto((*op)->key, start);
  CopyInto((*op)->value, end);
  return (*op)->Finish();
}

Error Batch::RangeKeySet(std::string_view start, std::string_view end, std::string_view suffix,
                         std::string_view value, const WriteOptions*) {
  CheckNotCommitting();
  const rangekey::SuffixValue pairs[1] = {{suffix, value}};
  // The end key, suffix and value are all encoded into the record's value, so one check of this
  // length covers the three of them.
  const size_t vlen = rangekey::EncodedSetValueLen(end, pairs);
  if (TooLong(start) || vlen >= kMaxBatchSize) return ErrBatchTooLarge();
  auto op = Prepare(InternalKeyKind::kRangeKeySet, static_cast<uint32_t>(start.size()),
                    static_cast<uint32_t>(vlen));
  if (!op) return op.error();
  CountRangeKey();
  CopyInto((*op)->key, start);
  // The space was reserved from the computed length; a different encoded length would leave stray
  // bytes in the record or run past it, so it panics.
  if (rangekey::EncodeSetValue((*op)->value.data(), end, pairs) != vlen) {
    platform::ThrowPanic("unexpected internal value length mismatch");
  }
  return (*op)->Finish();
}

Error Batch::RangeKeyUnset(std::string_view start, std::string_view end, std::string_view suffix,
                           const WriteOptions*) {
  CheckNotCommitting();
  const std::string_view suffixes[1] = {suffix};
  const size_t vlen = rangekey::EncodedUnsetValueLen(end, suffixes);
  if (TooLong(start) || vlen >= kMaxBatchSize) return ErrBatchTooLarge();
  auto op = Prepare(InternalKeyKind::kRangeKeyUnset, static_cast<uint32_t>(start.size()),
                    static_cast<uint32_t>(vlen));
  if (!op) return op.error();
  CountRangeKey();
  CopyInto((*op)->key, start);
  if (rangekey::EncodeUnsetValue((*op)->value.data(), end, suffixes) != vlen) {
    platform::ThrowPanic("unexpected internal value length mismatch");
  }
  return (*op)->Finish();
}

Error Batch::RangeKeyDelete(std::string_view start, std::string_view end, const WriteOptions*) {
  CheckNotCommitting();
  if (TooLong(start) || TooLong(end)) return ErrBatchTooLarge();
  auto op = RangeKeyDeleteDeferred(static_cast<uint32_t>(start.size()),
                                   static_cast<uint32_t>(end.size()));
  if (!op) return op.error();
  CopyInto((*op)->key, start);
  CopyInto((*op)->value, end);
  return (*op)->Finish();
}

Error Batch::LogData(std::string_view data, const WriteOptions*) {
  CheckNotCommitting();
  if (TooLong(data)) return ErrBatchTooLarge();
  // Prepare counts and charges each record, but log data adds neither to the batch's count nor to
  // its memtable size, so both are put back below.
  const uint64_t count = count_, mem_size = mem_table_size_;
  auto op = Prepare(InternalKeyKind::kLogData, static_cast<uint32_t>(data.size()), kNoValue);
  if (!op) return op.error();
  CopyInto((*op)->key, data);
  count_ = count;
  mem_table_size_ = mem_size;
  return {};
}

// Stores the key's kind and user key; its sequence number is not kept. For range keys the value
// must already be in encoded form, since it is copied as it is.
Error Batch::AddInternalKey(const base::InternalKey& key, std::string_view value,
                            const WriteOptions* opts) {
  CheckNotCommitting();
  const InternalKeyKind kind = key.Kind();
  if (kind == InternalKeyKind::kRangeDelete) {
    platform::ThrowPanic("unexpected range delete in AddInternalKey");
  }
  // Log data is never counted; kinds stored without a value drop it, so that the record
  // stays readable.
  if (kind == InternalKeyKind::kLogData) return LogData(key.user_key, opts);
  const bool with_value = batchrepr::KindCarriesValue(kind);
  if (TooLong(key.user_key) || (with_value && TooLong(value))) return ErrBatchTooLarge();
  auto op = Prepare(kind, static_cast<uint32_t>(key.user_key.size()),
                    with_value ? static_cast<uint32_t>(value.size()) : kNoValue);
  if (!op) return op.error();
  if (IsRangeKey(kind)) {
    CountRangeKey();
  } else {
    (*op)->index_ = index_;
  }
  CopyInto((*op)->key, key.user_key);
  if (with_value) CopyInto((*op)->value, value);
  return (*op)->Finish();
}

// For callers that write the key and value straight into the buffer. They must fill both spans and
// call Finish before the next write to this batch, because that write reuses the op and may move
// the bytes.
Result<DeferredBatchOp*> Batch::SetDeferred(uint32_t key_len, uint32_t value_len) {
  CheckNotCommitting();
  // kNoValue marks a key-only reservation; no value that long fits a batch.
  if (value_len == kNoValue) return platform::Unexpected(ErrBatchTooLarge());
  auto op = Prepare(InternalKeyKind::kSet, key_len, value_len);
  if (op) (*op)->index_ = index_;
  return op;
}

Result<DeferredBatchOp*> Batch::MergeDeferred(uint32_t key_len, uint32_t value_len) {
  CheckNotCommitting();
  if (value_len == kNoValue) return platform::Unexpected(ErrBatchTooLarge());
  auto op = Prepare(InternalKeyKind::kMerge, key_len, value_len);
  if (op) (*op)->index_ = index_;
  return op;
}

Result<DeferredBatchOp*> Batch::DeleteDeferred(uint32_t key_len) {
  CheckNotCommitting();
  auto op = Prepare(InternalKeyKind::kDelete, key_len, kNoValue);
  if (op) (*op)->index_ = index_;
  return op;
}

Result<DeferredBatchOp*> Batch::SingleDeleteDeferred(uint32_t key_len) {
  CheckNotCommitting();
  auto op = Prepare(InternalKeyKind::kSingleDelete, key_len, kNoValue);
  if (op) (*op)->index_ = index_;
  return op;
}

Result<DeferredBatchOp*> Batch::DeleteSizedDeferred(uint32_t key_len, uint32_t deleted_value_size) {
  CheckNotCommitting();
  // The size the deletion frees: the value and the key.
  const uint64_t v = uint64_t{deleted_value_size} + key_len;
  // The sum can exceed 32 bits, so there is room for a full 64-bit varint. A deleted value of 100
  // bytes with a key of 8 gives 108, one byte; 120 with 8 gives 128, which takes two.
  char buf[10];
  const size_t n = base::PutUvarint(buf, v) - buf;
  auto op = Prepare(InternalKeyKind::kDeleteSized, key_len, static_cast<uint32_t>(n));
  if (!op) return op;
  minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatDeleteSized);
  std::memcpy((*op)->value.data(), buf, n);
  (*op)->index_ = index_;
  return op;
}

Result<DeferredBatchOp*> Batch::DeleteRangeDeferred(uint32_t start_len, uint32_t end_len) {
  CheckNotCommitting();
  if (end_len == kNoValue) return platform::Unexpected(ErrBatchTooLarge());
  auto op = Prepare(InternalKeyKind::kRangeDelete, start_len, end_len);
  // Must follow a successful Prepare, so that a refused record is not counted and the index choice
  // is not cleared again.
  if (op) CountRangeDel();
  return op;
}

Result<DeferredBatchOp*> Batch::RangeKeyDeleteDeferred(uint32_t start_len, uint32_t end_len) {
  CheckNotCommitting();
  if (end_len == kNoValue) return platform::Unexpected(ErrBatchTooLarge());
  auto op = Prepare(InternalKeyKind::kRangeKeyDelete, start_len, end_len);
  if (op) CountRangeKey();
  return op;
}

// Adds a record whose key is the table number as a varint. It may only be the first record or
// follow other ingest or excise records; mixing it with ordinary writes panics.
Error Batch::IngestSST(base::TableNum table_num) {
  const bool first = data_.size() <= batchrepr::kHeaderLen;
  if (!first && !ingested_sst_batch_) platform::ThrowPanic("varnel: invalid call to ingestSST");
  char buf[10];
  const size_t n = base::PutUvarint(buf, static_cast<uint64_t>(table_num)) - buf;
  // Saved and restored because the record takes no memtable space. Unlike log data, it stays in
  // the batch's count.
  const uint64_t mem_size = mem_table_size_;
  auto op = Prepare(InternalKeyKind::kIngestSST, static_cast<uint32_t>(n), kNoValue);
  if (!op) return op.error();
  ingested_sst_batch_ = true;
  std::memcpy((*op)->key.data(), buf, n);
  mem_table_size_ = mem_size;
  minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatIngestSST);
  return {};
}

// Follows the same rules as IngestSST: first or after its like, counted, but without memtable
// size. The start goes into the key and the end into the value.
Error Batch::Excise(std::string_view start, std::string_view end) {
  const bool first = data_.size() <= batchrepr::kHeaderLen;
  if (!first && !ingested_sst_batch_) platform::ThrowPanic("varnel: invalid call to excise");
  if (TooLong(start) || TooLong(end)) return ErrBatchTooLarge();
  const uint64_t mem_size = mem_table_size_;
  auto op = Prepare(InternalKeyKind::kExcise, static_cast<uint32_t>(start.size()),
                    static_cast<uint32_t>(end.size()));
  if (!op) return op.error();
  ingested_sst_batch_ = true;
  CopyInto((*op)->key, start);
  CopyInto((*op)->value, end);
  mem_table_size_ = mem_size;
  minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatExcise);
  return {};
}

// Appends the records of other without its header. A plain batch not bound to a store takes the
// bytes as they are; otherwise the appended records are walked to index them and to update the
// range counts and the memtable size.
Error Batch::Apply(const Batch& other, const WriteOptions*) {
  if (ingested_sst_batch_) platform::ThrowPanic("varnel: invalid batch application");
  if (other.data_.empty()) return {};
  if (other.data_.size() < batchrepr::kHeaderLen) return ErrInvalidBatch();
  const size_t n = other.data_.size() - batchrepr::kHeaderLen;
  if (!Fits(n)) return ErrBatchTooLarge();
  const bool walk = db_ != nullptr || index_ != nullptr;
  if (walk) {
    // Checked before anything is appended, so that a refused batch leaves this one unchanged.
    batchrepr::Reader check(std::string_view(other.data_).substr(batchrepr::kHeaderLen));
    for (;;) {
      auto e = check.Next();
      if (!e) return e.error();
      if (!e->has_value()) break;
      const InternalKeyKind k = (**e).kind;
      if (k == InternalKeyKind::kIngestSST || k == InternalKeyKind::kExcise) {
        return errors::Wrapf(ErrInvalidBatch(), "varnel: invalid key kind for batch: %s",
                             base::KindString(k).c_str());
      }
    }
  }
  if (data_.empty()) Init(0);
  const size_t offset = data_.size();
  Grow(n);
  data_.append(other.data_, batchrepr::kHeaderLen, n);
  count_ += other.count_;
  if (!walk) return {};

  const std::string_view all(data_);
  batchrepr::Reader r(all.substr(offset));
  for (;;) {
    // The offset comes from what is still unread. If the buffer is 500 bytes and the appended part
    // starts at 200, the first rest is 300 long and gives 200; after a 40-byte record it gives
    // 240.
    const uint32_t rec_offset = static_cast<uint32_t>(all.size() - r.rest().size());
    auto e = r.Next();
    if (!e) return e.error();
    if (!e->has_value()) return {};
    const batchrepr::Entry& ent = **e;
    batchskl::Skiplist* index = nullptr;
    switch (ent.kind) {
      case InternalKeyKind::kLogData:
        continue;
      case InternalKeyKind::kRangeDelete:
        CountRangeDel();
        // CountRangeDel hands its index over through the shared op, so it is picked up from there.
        index = deferred_op_.index_;
        break;
      case InternalKeyKind::kRangeKeyDelete:
      case InternalKeyKind::kRangeKeyUnset:
      case InternalKeyKind::kRangeKeySet:
        CountRangeKey();
        index = deferred_op_.index_;
        break;
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kSet:
      case InternalKeyKind::kMerge:
      case InternalKeyKind::kSingleDelete:
      case InternalKeyKind::kSetWithDelete:
      case InternalKeyKind::kDeleteSized:
        index = index_;
        break;
      default:
        return UnrecognizedKind(ent.kind);
    }
    // A batch bound to a store but without an index comes here as well, only for its counts and
    // sizes.
    if (index_ != nullptr && index != nullptr) {
      if (Error err = index->Add(rec_offset); err) return err;
    }
    mem_table_size_ += MemTableEntrySize(static_cast<uint32_t>(ent.key.size()),
                                         static_cast<uint32_t>(ent.value.value_or("").size()));
  }
}

// Recomputes the memtable size, the range counts and the minimum format version from the stored
// records. On a damaged or unknown record it returns the error, with the totals covering just the
// records before it.
Error Batch::RefreshMemTableSize() {
  mem_table_size_ = 0;
  if (data_.size() < batchrepr::kHeaderLen) return {};
  count_range_dels_ = 0;
  count_range_keys_ = 0;
  minimum_format_major_version_ = 0;
  batchrepr::Reader r = Reader();
  for (;;) {
    auto e = r.Next();
    if (!e) return e.error();
    if (!e->has_value()) return {};
    const batchrepr::Entry& ent = **e;
    const uint64_t size = MemTableEntrySize(static_cast<uint32_t>(ent.key.size()),
                                            static_cast<uint32_t>(ent.value.value_or("").size()));
    switch (ent.kind) {
      case InternalKeyKind::kLogData:
        break;
      case InternalKeyKind::kRangeDelete:
        count_range_dels_++;
        mem_table_size_ += size;
        break;
      case InternalKeyKind::kRangeKeyDelete:
      case InternalKeyKind::kRangeKeyUnset:
      case InternalKeyKind::kRangeKeySet:
        count_range_keys_++;
        mem_table_size_ += size;
        break;
      // Ingest and excise records raise the format version but add no memtable size, as when they
      // were first written.
      case InternalKeyKind::kIngestSST:
        minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatIngestSST);
        break;
      case InternalKeyKind::kDeleteSized:
        minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatDeleteSized);
        mem_table_size_ += size;
        break;
      case InternalKeyKind::kExcise:
        minimum_format_major_version_ = std::max(minimum_format_major_version_, kFormatExcise);
        break;
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kSet:
      case InternalKeyKind::kMerge:
      case InternalKeyKind::kSingleDelete:
      case InternalKeyKind::kSetWithDelete:
        mem_table_size_ += size;
        break;
      default:
        return UnrecognizedKind(ent.kind);
    }
  }
}

Error Batch::SetRepr(std::string data) {
  if (data.size() < batchrepr::kHeaderLen) return ErrInvalidBatch();
  // Moving a string that keeps its bytes inside the object would move those bytes and break views,
  // so a short one is forced onto the heap first.
  if (data.capacity() < kMinHeapCapacity) data.reserve(kMinHeapCapacity);
  if (lifecycle_.load(std::memory_order_acquire) != 0) RetireBuffer();
  data_ = std::move(data);
  // The count is taken from the header, not by counting records. The length check above makes the
  // header present.
  count_ = batchrepr::ReadHeader(data_)->count;
  if (db_ != nullptr) return RefreshMemTableSize();
  return {};
}

// Writes only raise count_, so the header's count is brought up to date here. The returned view is
// valid until the buffer next changes or is released.
std::string_view Batch::Repr() {
  if (data_.empty()) Init(0);
  batchrepr::SetCount(std::span<char>(data_.data(), data_.size()), Count());
  return data_;
}

batchrepr::Reader Batch::Reader() const { return batchrepr::Read(data_); }

// The sequence number fills the first 8 bytes of the header; a shorter buffer has none and reads
// as 0.
base::SeqNum Batch::SeqNum() const { return data_.size() < 8 ? 0 : batchrepr::ReadSeqNum(data_); }

uint32_t Batch::Count() const {
  // The total is kept in 64 bits because Apply adds whole counts, but the header has room for only
  // 32.
  if (count_ > UINT32_MAX) platform::ThrowPanic(ErrInvalidBatch().Message());
  return static_cast<uint32_t>(count_);
}

void Batch::SetSeqNum(base::SeqNum seq) {
  if (data_.empty()) Init(0);
  batchrepr::SetSeqNum(std::span<char>(data_.data(), data_.size()), seq);
}

// Changes the header alone. count_ stays as it was, and the next Repr writes it over this value.
void Batch::SetCount(uint32_t n) {
  if (data_.empty()) Init(0);
  batchrepr::SetCount(std::span<char>(data_.data(), data_.size()), n);
}

std::string Batch::TakeData() {
  std::string d = std::move(data_);
  // A moved-from string has unspecified contents, so it is replaced by an empty one. The next
  // write then sees an empty buffer and calls Init.
  DropBuffer(&data_);
  return d;
}

Error Batch::SyncWait() {
  const auto start = std::chrono::steady_clock::now();
  fsync_wait_.Wait();
  // Unbinding the batch from its store makes Release keep a failed batch out of the pools.
  if (commit_err_) db_ = nullptr;
  const auto waited = std::chrono::steady_clock::now() - start;
  commit_stats_.commit_wait_duration += waited;
  commit_stats_.total_duration += waited;
  return commit_err_;
}

void Batch::Ref() { lifecycle_.fetch_add(1, std::memory_order_acq_rel); }

// Drops one reference. If Close came while one reference was held, the word is kClosedBit + 1;
// this call brings it to kClosedBit alone and so does the release that Close put off.
void Batch::Unref() {
  // acq_rel: the writer's reads of the bytes happen before whoever releases the batch.
  const int32_t v = lifecycle_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v == kClosedBit) {
    lifecycle_.store(0, std::memory_order_relaxed);
    Release();
  }
}

// Releases the batch at once if nobody holds a reference, otherwise marks it closed and leaves the
// release to the last Unref. A second Close during that wait returns ErrClosed. The caller must
// not use the batch after closing, since it may already be pooled or deleted.
Error Batch::Close() {
  for (;;) {
    int32_t v = lifecycle_.load(std::memory_order_acquire);
    if (v == 0) {
      Release();
      return {};
    }
    if (v & kClosedBit) return ErrClosed();
    // If a reference came or went since the load, the exchange fails and the loop decides again,
    // so a count that has just dropped to 0 is released here.
    if (lifecycle_.compare_exchange_weak(v, v | kClosedBit, std::memory_order_acq_rel)) return {};
  }
}

// Puts the current bytes aside for whoever still views them and leaves data_ empty, without an
// allocation.
void Batch::RetireBuffer() {
  if (data_.capacity() == 0 && data_.empty()) return;
  retired_.push_back(std::move(data_));
  DropBuffer(&data_);
}

void Batch::Reset() {
  // A referenced buffer has to be set aside first, because ResetInternal overwrites the header in
  // place.
  if (lifecycle_.load(std::memory_order_acquire) != 0) RetireBuffer();
  ResetInternal();
}

// Clears the records and commit state but keeps the store, comparer, index and options, so the
// batch can be filled again at once.
void Batch::ResetInternal() {
  mem_table_size_ = 0;
  count_ = 0;
  count_range_dels_ = 0;
  count_range_keys_ = 0;
  deferred_op_ = DeferredBatchOp();
  range_del_index_.reset();
  range_key_index_.reset();
  tombstones_.reset();
  tombstones_seq_num_ = 0;
  range_keys_.reset();
  range_keys_seq_num_ = 0;
  flushable_.reset();
  minimum_format_major_version_ = 0;
  commit_stats_ = BatchCommitStats();
  commit_state_.word.store(0, std::memory_order_relaxed);
  commit_state_.next = nullptr;
  commit_state_.mem = nullptr;
  commit_state_.err = Error();
  commit_err_ = Error();
  ingested_sst_batch_ = false;
  committing_ = false;
  applied_.store(false, std::memory_order_relaxed);
  growth_offset_for_testing_ = 0;
  EnsureDefaultOptions();
  const bool referenced = lifecycle_.load(std::memory_order_acquire) != 0;
  // Retired buffers are freed only when no reference is left, as a holder may still be reading one
  // of them.
  if (!referenced) retired_.clear();
  if (data_.capacity() > static_cast<size_t>(opts_.max_retained_size_bytes)) {
    if (referenced) {
      RetireBuffer();
    } else {
      DropBuffer(&data_);
    }
  } else if (!data_.empty()) {
    // Shrinks the contents to a blank header while keeping the allocation for the next records.
    data_.assign(batchrepr::kHeaderLen, '\0');
  }
  // The old offsets point at records that are gone, so the index starts afresh once the buffer has
  // its final contents.
  if (index_ != nullptr) index_->Init(&data_, comparer_->Compare, comparer_->AbbreviatedKey);
}

void Batch::Release() {
  if (db_ == nullptr) {
    // Never bound to a store, or its commit failed: it is not pooled again.
    if (heap_) delete this;
    return;
  }
  db_ = nullptr;
  // Must run before the comparer and index are cleared, since it uses the comparer to set up the
  // index again.
  ResetInternal();
  comparer_ = nullptr;
  // Remembered before the pointer is cleared, because it decides which pool the batch goes back
  // to.
  const bool indexed = index_ != nullptr;
  index_ = nullptr;
  if (!heap_) return;
  // If the pool does not take the batch, it is deleted here.
  if (!(indexed ? IndexedPool() : PlainPool()).Put(this)) delete this;
}

Batch* NewBatch(DB* db, std::span<const BatchOption> opts) {
  Batch* b = PlainPool().Take();
  if (b == nullptr) b = new Batch();
  // Tells Release that it may pool or delete this object; a batch without the mark is left to its
  // owner.
  b->heap_ = true;
  b->db_ = db;
  b->EnsureDefaultOptions();
  for (const BatchOption& o : opts) o(&b->opts_);
  return b;
}

Batch* NewBatchWithSize(DB* db, size_t size, std::span<const BatchOption> opts) {
  Batch* b = NewBatch(db, opts);
  if (b->data_.capacity() < size) {
    std::string fresh;
    fresh.reserve(std::max(size, kMinHeapCapacity));
    // The string stays empty and has only capacity, so the first write still runs Init and adds
    // the header.
    b->data_ = std::move(fresh);
  }
  return b;
}

Batch* NewIndexedBatch(DB* db, const base::Comparer* comparer) {
  Batch* b = IndexedPool().Take();
  if (b == nullptr) {
    b = new Batch();
    b->point_index_ = std::make_unique<batchskl::Skiplist>();
  }
  b->heap_ = true;
  b->comparer_ = comparer;
  b->db_ = db;
  b->index_ = b->point_index_.get();
  // The index is given the address of the string, not of its bytes, so it keeps working when the
  // buffer grows and the bytes move.
  b->index_->Init(&b->data_, comparer->Compare, comparer->AbbreviatedKey);
  b->EnsureDefaultOptions();
  return b;
}

Batch* NewIndexedBatchWithSize(DB* db, const base::Comparer* comparer, size_t size) {
  Batch* b = NewIndexedBatch(db, comparer);
  if (b->data_.capacity() < size) {
    std::string fresh;
    fresh.reserve(std::max(size, kMinHeapCapacity));
    b->data_ = std::move(fresh);
  }
  return b;
}

// --- Reading an indexed batch ---

void Batch::InitInternalIter(const IterOptions* opts, BatchIter* iter) {
  iter->batch_ = this;
  iter->iter_ = index_->NewIter(opts ? opts->lower_bound : std::nullopt,
                                opts ? opts->upper_bound : std::nullopt);
  iter->snapshot_ = base::kSeqNumMax;
  iter->err_ = Error();
  iter->kv_ = base::InternalKV();
}

std::unique_ptr<BatchIter> Batch::NewInternalIter(const IterOptions* opts) {
  auto it = std::make_unique<BatchIter>();
  InitInternalIter(opts, it.get());
  return it;
}

keyspan::FragmentIteratorPtr Batch::NewRangeDelIter(const IterOptions*,
                                                    base::SeqNum batch_snapshot) {
  return SpanIter(false, batch_snapshot);
}

keyspan::FragmentIteratorPtr Batch::NewRangeKeyIter(const IterOptions*,
                                                    base::SeqNum batch_snapshot) {
  return SpanIter(true, batch_snapshot);
}

// Builds the sorted fragments of the batch's range deletions or range keys as seen at
// batch_snapshot, or serves them from the cache. The lists are shared pointers, so iterators
// already handed out keep theirs when a later write drops the cache.
keyspan::FragmentIteratorPtr Batch::SpanIter(bool range_keys, base::SeqNum batch_snapshot) {
  batchskl::Skiplist* index = range_keys ? range_key_index_.get() : range_del_index_.get();
  auto& cache = range_keys ? range_keys_ : tombstones_;
  base::SeqNum& cache_seq = range_keys ? range_keys_seq_num_ : tombstones_seq_num_;
  if (index == nullptr) {
    return NewSharedSpansIter(comparer_->Compare, std::make_shared<const SpanList>());
  }
  // A new range record clears the cache, so a cached list lacks nothing that a snapshot at or
  // after its own could see. An older snapshot needs a list of its own.
  if (cache && batch_snapshot >= cache_seq) return NewSharedSpansIter(comparer_->Compare, cache);

  auto spans = std::make_shared<SpanList>();
  spans->reserve(range_keys ? count_range_keys_ : count_range_dels_);
  keyspan::Fragmenter frag;
  frag.cmp = comparer_->Compare;
  frag.format = comparer_->FormatKey;
  frag.emit = [&](keyspan::Span s) { spans->push_back(std::move(s)); };
  BatchIter it;
  it.batch_ = this;
  it.iter_ = index->NewIter(std::nullopt, std::nullopt);
  it.snapshot_ = batch_snapshot;
  bool finish = true;
  // The index yields records in key order, which the fragmenter relies on, and BatchIter leaves
  // out those the snapshot must not see.
  for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) {
    if (range_keys) {
      auto s = rangekey::Decode(kv->k, kv->InPlaceValue());
      if (!s) {
        // Only a damaged record fails here; the spans found so far are served.
        finish = false;
        break;
      }
      frag.Add(*s);
    } else {
      // A range deletion holds its start in the key and its end in the value.
      frag.Add(keyspan::Span(kv->k.user_key, kv->InPlaceValue(), {keyspan::Key(kv->k.trailer)}));
    }
  }
  if (finish) frag.Finish();
  std::shared_ptr<const SpanList> result = std::move(spans);
  // Only a list built at the batch's current end is cached; one from an older snapshot would hide
  // later records from the next reader.
  if (batch_snapshot == NextSeqNum()) {
    cache = result;
    cache_seq = batch_snapshot;
  }
  return NewSharedSpansIter(comparer_->Compare, std::move(result));
}

// --- BatchIter ---

base::InternalKV* BatchIter::Current(const base::InternalKey* k) {
  // One kv_ is reused for all positions, so a returned pointer holds its contents only until the
  // iterator moves.
  kv_.k = *k;
  const batchskl::KeyInfo info = iter_.KeyInfo();
  const std::string_view data(batch_->data_);
  std::string_view value;
  if (info.offset >= data.size()) {
    // The record is still returned, with an empty value; the error itself comes out of Close.
    err_ = ErrCorruptedBatch();
  } else if (batchrepr::KindCarriesValue(k->Kind()) && k->Kind() != InternalKeyKind::kExcise) {
    if (auto d = batchrepr::DecodeStr(data.substr(info.key_end))) value = d->str;
  }
  kv_.v = base::InternalValue::MakeInPlace(value);
  return &kv_;
}

// Moves on past records at or above the snapshot: with a snapshot of 5, number 4 is visible and 5
// is not. Running off the end clears kv_.
base::InternalKV* BatchIter::Forward(const base::InternalKey* k) {
  while (k != nullptr && k->SeqNum() >= snapshot_) k = iter_.Next();
  if (k == nullptr) {
    kv_ = base::InternalKV();
    return nullptr;
  }
  return Current(k);
}

base::InternalKV* BatchIter::Backward(const base::InternalKey* k) {
  while (k != nullptr && k->SeqNum() >= snapshot_) k = iter_.Prev();
  if (k == nullptr) {
    kv_ = base::InternalKV();
    return nullptr;
  }
  return Current(k);
}

base::InternalKV* BatchIter::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  err_ = Error();
  if (flags.TrySeekUsingNext() && flags.BatchJustRefreshed()) {
    // After a refresh, new records may lie before the current position, and a seek that only steps
    // forward would miss them.
    flags = flags.DisableTrySeekUsingNext();
  }
  return Forward(iter_.SeekGE(key, flags));
}

base::InternalKV* BatchIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                          base::SeekGEFlags flags) {
  base::InternalKV* kv = SeekGE(key, flags);
  if (kv == nullptr) return nullptr;
  const base::Comparer* c = batch_->comparer_;
  // Without a Split function the whole user key counts as the prefix.
  const std::string_view p = c->Split ? c->Split.Prefix(kv->k.user_key) : kv->k.user_key;
  // Only the first key found is compared. If it has another prefix, the iterator reports the end
  // instead of moving on.
  if (p != prefix) {
    kv_ = base::InternalKV();
    return nullptr;
  }
  return kv;
}

base::InternalKV* BatchIter::SeekLT(std::string_view key, base::SeekLTFlags) {
  err_ = Error();
  return Backward(iter_.SeekLT(key));
}

base::InternalKV* BatchIter::First() {
  err_ = Error();
  return Forward(iter_.First());
}

base::InternalKV* BatchIter::Last() {
  err_ = Error();
  return Backward(iter_.Last());
}

// Unlike First, Last and the seeks, a step does not clear err_, so an error met earlier is still
// there for Close.
base::InternalKV* BatchIter::Next() { return Forward(iter_.Next()); }
base::InternalKV* BatchIter::Prev() { return Backward(iter_.Prev()); }

base::InternalKV* BatchIter::NextPrefix(std::string_view succ_key) {
  // The next prefix lies ahead of the current position, so the seek may try stepping forward
  // before searching from the top.
  return Forward(iter_.SeekGE(succ_key, base::kSeekGEFlagsNone.EnableTrySeekUsingNext()));
}

platform::Error BatchIter::Close() {
  (void)iter_.Close();
  return err_;
}

void BatchIter::SetBounds(std::optional<std::string_view> lower,
                          std::optional<std::string_view> upper) {
  iter_.SetBounds(lower, upper);
}

void BatchIter::DebugTree(treeprinter::Node tp) {
  tp.Child(base::DebugNodeText("varnel::BatchIter", this));
}

}  // namespace varnel
