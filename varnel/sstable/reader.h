// An open sorted-table file: its footer, meta-index and properties read once at open, the
// handles of every block later reads need, and the iterators, span iterators and whole-table
// operations over it.
//
// Thread-safety: from NewReader until Close nothing in a Reader changes, so any number of
// threads may make iterators, read blocks and run the whole-table operations at once. Close
// must follow every other use, and every iterator made from the reader must be closed first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/filter.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/properties.h"
#include "varnel/sstable/valblk/reader.h"
#include "varnel/sstable/valblk/valblk.h"
#include "varnel/sstable/virtual/virtual.h"

namespace varnel::sstable {

class Iterator;
class BlockPropertiesFilterer;

// The blob files a table references, by the table's own reference ids.
class BlobReferences {
 public:
  virtual ~BlobReferences() = default;
  virtual base::BlobFileID BlobFileIDByID(uint32_t id) const = 0;
  virtual std::optional<uint32_t> IDByBlobFileID(base::BlobFileID id) const = 0;
};

struct TableBlobContext {
  base::ValueFetcher* value_fetcher = nullptr;  // may be absent
  const BlobReferences* references = nullptr;   // may be absent
  // When set, blob handles are handed to it instead (reference id, value length, the rest of
  // the handle).
  std::function<base::InternalValue(uint32_t ref_id, uint32_t value_len, std::string_view rest)>
      blob_handle_fn;
};

// The read environment of iterators.
struct ReadEnv {
  const virtual_::VirtualReaderParams* virtual_params = nullptr;  // none: a physical table
  bool is_shared_ingested = false;
  block::ReadEnv block;
};

// The settings of one point iterator. Bounds are user keys; their bytes must outlive the
// iterator (or the next SetBounds).
struct IterOptions {
  std::optional<std::string_view> lower;
  std::optional<std::string_view> upper;
  block::IterTransforms transforms;
  BlockPropertiesFilterer* filterer = nullptr;  // taken over by the iterator
  // The table filter is consulted only when its block is at most this long.
  uint32_t filter_block_size_limit = 0;
  ReadEnv env;
  valblk::ReaderProvider* reader_provider = nullptr;
  TableBlobContext blob_context;
};

struct ReaderOptions {
  block::ReaderOptions reader_options;
  // Used when the table names it or names none; nullptr: the default bytewise comparer.
  const base::Comparer* comparer = nullptr;
  // The merger accepted by name; empty: "varnel.concatenate".
  std::string merger_name;
  std::map<std::string, const base::Comparer*, std::less<>> comparers;
  std::vector<std::string> mergers;
  // Empty: the default key schema of the default comparer, bundle size 16.
  std::map<std::string, const colblk::KeySchema*, std::less<>> key_schemas;
  std::map<std::string, base::FilterPolicy*, std::less<>> filters;
  FilterMetricsTracker* filter_metrics_tracker = nullptr;
};

// Where every block of a table lies.
// Decodes a properties block as format f stores it.
platform::Result<Properties> DecodePropertiesBlock(TableFormat f, std::string_view data);

struct NamedBlockHandle {
  block::Handle handle;
  std::string name;
};

class Reader;
// One line of text for a key and its value.
using KVFormatter =
    std::function<std::string(const base::InternalKey& key, std::string_view value)>;

struct TableLayout {
  struct DataBlock {
    block::Handle handle;
    std::string props;
  };
  std::vector<DataBlock> data;
  std::vector<block::Handle> index;
  block::Handle top_index;
  std::vector<NamedBlockHandle> filter;
  block::Handle range_del;
  block::Handle range_key;
  std::vector<block::Handle> value_block;
  block::Handle value_index;
  block::Handle properties;
  block::Handle meta_index;
  block::Handle blob_reference_index;
  block::Handle footer;
  TableFormat format = TableFormat::kUnspecified;

  // The first filter entry with exactly that meta-index name ("fullfilter." included).
  std::optional<block::Handle> FilterByName(std::string_view name) const;
  // Every block, named, sorted by offset.
  std::vector<NamedBlockHandle> OrderedBlocks() const;
  // The blocks in file order as a text tree; verbose also decodes each block, fmt (when
  // given) rendering every key and value. Never fails: a block that does not decode carries
  // its error in the text. r must be the reader the layout came from.
  std::string Describe(bool verbose, Reader* r, const KVFormatter& fmt = nullptr) const;
};

// The disk-usage estimate of bytes of data blocks: those bytes plus the same share of the value
// blocks, from the table's stored data and value-block sizes; saturates at 2^64 - 1.
uint64_t WithValueBlockShare(uint64_t bytes, uint64_t data_size, uint64_t value_blocks_size);

// What a point lookup found in a table: the newest entry of a key visible at the read's sequence
// number.
struct PointLookupResult {
  enum class Status : uint8_t {
    kAbsent,  // the table holds no visible entry of the key
    kFound,   // kind and seq_num are the entry's; a set's value was copied out
    // The lookup cannot settle the key alone (its value is kept apart from it, or its entries
    // may continue past the block read): read it through the table's point iterator.
    kUnsupported,
  };
  Status status = Status::kAbsent;
  base::InternalKeyKind kind = base::InternalKeyKind::kInvalid;
  base::SeqNum seq_num = 0;
};

class Reader final : public valblk::ExternalBlockReader {
 public:
  // The readable stays the caller's when the open fails; after a successful open the reader
  // closes it in Close. The object itself stays the caller's either way, and must outlive the
  // reader.
  static platform::Result<std::unique_ptr<Reader>> Open(base::Context* ctx,
                                                        objstorage::Readable* readable,
                                                        ReaderOptions opts);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Closes the readable. Later uses, and a second Close, give "varnel/table: reader is closed".
  [[nodiscard]] platform::Error Close();

  platform::Result<TableFormat> GetTableFormat() const;
  block::Reader& BlockReader() { return block_reader_; }
  const base::Comparer* Comparer() const { return comparer_; }
  sstable::Attributes GetAttributes() const { return attributes_; }
  const std::map<std::string, std::string, std::less<>>& UserProperties() const {
    return user_properties_;
  }
  const sstable::Properties& Props() const { return props_; }
  base::DiskFileNum FileNum() const { return block_reader_.FileNum(); }
  bool HasFilter() const { return filter_policy_ != nullptr; }
  // Whether the table has a range-deletion block (NewRawRangeDelIter returns none otherwise).
  bool HasRangeDelBlock() const { return range_del_bh_.length != 0; }
  block::Handle FilterHandle() const { return filter_bh_; }
  const colblk::KeySchema* KeySchema() const { return key_schema_; }
  valblk::IndexHandle ValueBlockIndexHandle() const { return value_bih_; }
  block::Handle IndexHandle() const { return index_bh_; }
  block::Handle MetaindexHandle() const { return metaindex_bh_; }

  // Point iterators (the reader must outlive them).
  platform::Result<std::unique_ptr<Iterator>> NewPointIter(base::Context* ctx,
                                                           const IterOptions& opts);
  platform::Result<std::unique_ptr<Iterator>> NewIter(const block::IterTransforms& transforms,
                                                      std::optional<std::string_view> lower,
                                                      std::optional<std::string_view> upper,
                                                      const TableBlobContext& blob_context = {});
  platform::Result<std::unique_ptr<Iterator>> NewCompactionIter(
      const block::IterTransforms& transforms, const ReadEnv& env, valblk::ReaderProvider* rp,
      const TableBlobContext& blob_context = {});

  // A point lookup of a user key that builds no iterator: the index, then the one data block
  // that may hold the key, through the block cache. The filter is not consulted: the caller
  // asks it first. A found set's value (kept in place) is copied into *value. A physical
  // table only: a virtual one's bounds are not applied.
  platform::Result<PointLookupResult> LookupPoint(base::Context* ctx, block::ReadEnv& env,
                                                  const block::IterTransforms& transforms,
                                                  std::string_view key, base::SeqNum seq_num,
                                                  std::string* value);

  // Whether a read at snapshot may hide the table's obsolete points: from (Varnel,v4), when
  // largest (the table's largest sequence number) is below snapshot. When so, the obsolete-key
  // filter is appended to filters, so blocks of obsolete keys alone are skipped unread.
  std::pair<bool, std::vector<base::BlockPropertyFilter*>>
  TryAddBlockPropertyFilterForHideObsoletePoints(
      base::SeqNum snapshot, base::SeqNum largest,
      std::vector<base::BlockPropertyFilter*> filters) const;

  // Span iterators; nullptr (and no error) when the table has no such block.
  platform::Result<keyspan::FragmentIteratorPtr> NewRawRangeDelIter(
      base::Context* ctx, const block::FragmentIterTransforms& transforms, const ReadEnv& env);
  platform::Result<keyspan::FragmentIteratorPtr> NewRawRangeKeyIter(
      base::Context* ctx, const block::FragmentIterTransforms& transforms, const ReadEnv& env);

  // Block reads; the caller releases the returned handle.
  platform::Result<block::BufferHandle> ReadDataBlock(base::Context* ctx, block::ReadEnv& env,
                                                      objstorage::ReadHandle* rh, block::Handle h);
  platform::Result<block::BufferHandle> ReadIndexBlock(base::Context* ctx, block::ReadEnv& env,
                                                       objstorage::ReadHandle* rh, block::Handle h);
  // The top-level index and the filter are pinned by the reader once read through the cache:
  // every point read of the table probes them, and later reads skip the cache's lookup and
  // reference count.
  platform::Result<block::BufferHandle> ReadTopLevelIndexBlock(base::Context* ctx,
                                                               block::ReadEnv& env,
                                                               objstorage::ReadHandle* rh);
  platform::Result<block::BufferHandle> ReadFilterBlock(base::Context* ctx, block::ReadEnv& env,
                                                        objstorage::ReadHandle* rh,
                                                        block::Handle h);
  platform::Result<block::BufferHandle> ReadRangeDelBlock(base::Context* ctx, block::ReadEnv& env,
                                                          objstorage::ReadHandle* rh,
                                                          block::Handle h);
  platform::Result<block::BufferHandle> ReadRangeKeyBlock(base::Context* ctx, block::ReadEnv& env,
                                                          objstorage::ReadHandle* rh,
                                                          block::Handle h);
  // The blob-reference liveness block: which values of each referenced blob file the table
  // still uses. A table without one is corrupt when asked for it.
  platform::Result<block::BufferHandle> ReadBlobRefIndexBlock(base::Context* ctx,
                                                              block::ReadEnv& env);
  platform::Result<block::BufferHandle> ReadValueBlockExternal(const base::Context* ctx,
                                                               block::Handle h) override;
  platform::Result<Properties> ReadPropertiesBlock(base::Context* ctx, block::BufferPool* pool);

  // The filter's answer for a prefix (counted in the filter metrics).
  bool FilterMayContain(std::string_view filter, std::string_view prefix) const;

  platform::Result<Metaindex> ReadAndDecodeMetaindex(base::Context* ctx, block::BufferPool* pool,
                                                     objstorage::ReadHandle* rh);

  // Whole-table operations.
  platform::Result<TableLayout> Layout();
  // Reads every block the layout lists, value blocks and the value index included, in file
  // order; the first damaged one is the error, also when the layout itself cannot be completed
  // (a damaged index partition or value index) and a block below it is damaged too.
  [[nodiscard]] platform::Error ValidateBlockChecksums();
  platform::Result<uint64_t> EstimateDiskUsage(std::string_view start, std::string_view end,
                                               const ReadEnv& env = {});

  // The reader as its own value-block reader provider: GetReader never fails, Close does
  // nothing.
  valblk::ReaderProvider* AsReaderProvider() { return &trivial_rp_; }

 private:
  Reader() = default;
  void InitBlockInits();
  // Fills *l as far as the blocks it reads allow; on failure *failed is the block that could not
  // be read or decoded, when the failure lies in one.
  platform::Error LayoutInto(TableLayout* l, std::optional<block::Handle>* failed);
  platform::Error InitMetaindexBlocks(base::Context* ctx, block::BufferPool* pool,
                                      objstorage::ReadHandle* rh, const ReaderOptions& opts);
  platform::Result<Properties> ReadPropertiesBlockInternal(base::Context* ctx,
                                                           block::BufferPool* pool,
                                                           objstorage::ReadHandle* rh);
  platform::Result<keyspan::FragmentIteratorPtr> NewRawSpanIter(
      base::Context* ctx, block::Handle h, bool range_keys,
      const block::FragmentIterTransforms& transforms, const ReadEnv& env);

  // The pinned block in slot, or a read of h through the cache that pins what it got.
  platform::Result<block::BufferHandle> ReadPinned(std::atomic<cache::Value*>& slot,
                                                   base::Context* ctx, block::ReadEnv& env,
                                                   objstorage::ReadHandle* rh, block::Handle h,
                                                   block::blockkind::Kind kind,
                                                   const block::InitMetadataFn& init);
  void ReleasePinned();

  block::Reader block_reader_;
  // Each holds one reference once set; released at Close.
  std::atomic<cache::Value*> pinned_index_{nullptr};
  std::atomic<cache::Value*> pinned_filter_{nullptr};
  const colblk::KeySchema* key_schema_ = nullptr;
  FilterMetricsTracker* filter_metrics_tracker_ = nullptr;
  const base::Comparer* comparer_ = nullptr;
  base::FilterPolicy* filter_policy_ = nullptr;
  platform::Error err_;
  block::Handle index_bh_;
  block::Handle filter_bh_;
  block::Handle range_del_bh_;
  block::Handle range_key_bh_;
  valblk::IndexHandle value_bih_;
  block::Handle properties_bh_;
  block::Handle metaindex_bh_;
  block::Handle footer_bh_;
  block::Handle blob_ref_index_bh_;
  TableFormat table_format_ = TableFormat::kUnspecified;
  sstable::Attributes attributes_;
  block::InitMetadataFn data_init_;
  block::InitMetadataFn index_init_;
  block::InitMetadataFn keyspan_init_;
  std::map<std::string, std::string, std::less<>> user_properties_;
  Properties props_;
  // Keeps the default key schema alive when the options name none.
  std::unique_ptr<colblk::KeySchema> default_key_schema_;
  bool closed_ = false;
  class TrivialReaderProvider final : public valblk::ReaderProvider {
   public:
    explicit TrivialReaderProvider(Reader* r) : r_(r) {}
    platform::Result<valblk::ExternalBlockReader*> GetReader(const base::Context*) override {
      return r_;
    }
    void Close() override {}

   private:
    Reader* r_;
  };
  TrivialReaderProvider trivial_rp_{this};
};

}  // namespace varnel::sstable
