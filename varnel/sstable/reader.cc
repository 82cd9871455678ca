/*
 * Opens a sorted table and serves its blocks and its range deletion and range key iterators. Open
 * works from the end of the table inwards: the footer locates the metaindex, the metaindex locates
 * the properties and optional blocks, and the properties decide which comparer and key schema
 * apply. Later block reads go through block_reader_, with an initializer that suits the table
 * format. The top-level index and the chosen filter are also pinned in atomic slots, so repeated
 * reads can skip the block reader. Close drops those pins and leaves an error behind that later
 * calls report.
 */
#include "varnel/sstable/reader.h"

#include <algorithm>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/filter_iter.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/truncate_iter.h"
#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/colblk/keyspan_block.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/rowblk/fragment_iter.h"

namespace varnel::sstable {

namespace {

using platform::Error;
using platform::Unexpected;

constexpr int64_t kOpenReadBeforeSize = 32768;

// Allocated once and never freed, so the reference stays valid even while other static objects are
// being destroyed.
const Error& ErrReaderClosed() {
  static const Error* const e = new Error(platform::errors::New("varnel/table: reader is closed"));
  return *e;
}

uint64_t Num(base::DiskFileNum n) { return static_cast<uint64_t>(n); }

}  // namespace

// Covers a reader that was never closed. After Close the slots are already null, so nothing is
// released twice.
Reader::~Reader() { ReleasePinned(); }

// The exchange hands each slot's reference to exactly one caller, so repeated or overlapping calls
// cannot release the same reference twice.
void Reader::ReleasePinned() {
  for (std::atomic<cache::Value*>* slot : {&pinned_index_, &pinned_filter_}) {
    if (cache::Value* v = slot->exchange(nullptr, std::memory_order_acq_rel)) v->Release();
  }
}

// Serves a block from its slot if it is pinned there, and otherwise reads it and tries to pin it.
// The slot is not checked against h, so a slot must be used for one block handle only.
platform::Result<block::BufferHandle> Reader::ReadPinned(std::atomic<cache::Value*>& slot,
                                                         base::Context* ctx, block::ReadEnv& env,
                                                         objstorage::ReadHandle* rh,
                                                         block::Handle h,
                                                         block::blockkind::Kind kind,
                                                         const block::InitMetadataFn& init) {
  // Acquire: the block's bytes were written before it was published.
  if (cache::Value* v = slot.load(std::memory_order_acquire); v != nullptr) {
    // The block reader is bypassed on this path, so the hit has to be reported to env here. No
    // reference is acquired either: the slot's own reference keeps the value alive until
    // ReleasePinned drops it.
    env.BlockServedFromCache(h.length);
    return block::BufferHandle::Borrowed(v);
  }
  auto r = block_reader_.Read(ctx, env, rh, h, kind, init);
  if (!r) return r;
  // A block that has no cache value cannot be pinned; it is simply returned, and the next call
  // reads again.
  if (cache::Value* v = r->CacheValue(); v != nullptr) {
    // The slot's reference is taken before the value is published. Taken afterwards, it could come
    // too late: a ReleasePinned on another thread might already have dropped a reference the slot
    // did not own.
    v->Acquire();
    cache::Value* expected = nullptr;
    // Release: publishes the bytes to the readers that load the slot.
    if (!slot.compare_exchange_strong(expected, v, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      v->Release();  // another reader pinned it first
    }
  }
  // The caller's handle keeps the reference it got from Read, separate from the slot's, whether or
  // not the pinning succeeded.
  return r;
}

platform::Result<block::BufferHandle> Reader::ReadTopLevelIndexBlock(base::Context* ctx,
                                                                     block::ReadEnv& env,
                                                                     objstorage::ReadHandle* rh) {
  return ReadPinned(pinned_index_, ctx, env, rh, index_bh_, block::blockkind::kSSTableIndex,
                    index_init_);
}

// Builds a reader or returns an error; a partly set up reader is never handed out. The steps
// depend on each other: the footer supplies the checksum type and the handles, the metaindex
// supplies the properties handle, and the properties name the comparer, merger and key schema to
// look up in opts.
platform::Result<std::unique_ptr<Reader>> Reader::Open(base::Context* ctx,
                                                       objstorage::Readable* readable,
                                                       ReaderOptions opts) {
  if (readable == nullptr) return Unexpected(platform::errors::New("varnel/table: nil file"));
  if (opts.comparer == nullptr) opts.comparer = base::DefaultComparer();
  if (opts.merger_name.empty()) opts.merger_name = "varnel.concatenate";
  std::unique_ptr<Reader> r(new Reader());
  // The map holds plain pointers, so the fallback schema is owned by the reader itself. That keeps
  // key_schema_ valid after opts goes out of scope.
  if (opts.key_schemas.empty()) {
    r->default_key_schema_ =
        std::make_unique<colblk::KeySchema>(colblk::DefaultKeySchema(base::DefaultComparer(), 16));
    opts.key_schemas.emplace(r->default_key_schema_->name, r->default_key_schema_.get());
  }
  r->filter_metrics_tracker_ = opts.filter_metrics_tracker;

  // One read handle serves the footer, metaindex and properties reads. The deferred close is
  // declared after rh, so it runs before rh is destroyed, on error returns as well.
  std::unique_ptr<objstorage::ReadHandle> rh = readable->NewReadHandle(kOpenReadBeforeSize);
  platform::Defer close_rh([h = rh.get()] {
    if (h != nullptr) (void)h->Close();
  });

  const base::DiskFileNum file_num = opts.reader_options.file_num;
  auto footer = ReadFooter(ctx, readable, rh.get(), file_num);
  if (!footer) return Unexpected(footer.error());
  // Must follow the footer, which says which checksum the blocks carry; nothing can be read
  // through block_reader_ before this.
  r->block_reader_.Init(readable, opts.reader_options, footer->checksum);
  r->table_format_ = footer->format;
  r->index_bh_ = footer->index_bh;
  r->metaindex_bh_ = footer->metaindex_bh;
  r->footer_bh_ = footer->footer_bh;
  // The key schema is still unknown here, so for a columnar table this sets the index and keyspan
  // initializers only. The second call below adds the one for data blocks.
  r->InitBlockInits();

  // Metaindex and properties are decoded into the reader's own fields and their blocks released,
  // so the buffers need to last no longer than Open.
  block::BufferPool pool;
  pool.Init(3);
  if (Error err = r->InitMetaindexBlocks(ctx, &pool, rh.get(), opts); err) return Unexpected(err);
  auto props = r->ReadPropertiesBlockInternal(ctx, &pool, rh.get());
  if (!props) return Unexpected(props.error());
  r->props_ = std::move(*props);
  r->user_properties_ = r->props_.user_properties;
  r->attributes_ = r->props_.ToAttributes();

  // Every failed check is kept: the first as the cause, later ones as secondary errors.
  Error err;
  auto fail = [&err](Error e) { err = err ? platform::errors::WithSecondary(err, e) : e; };
  // From kVarnelV7 on, the footer repeats the attributes that can be derived from the properties.
  // The bits must be equal: a footer with 0x11 over properties that give 0x01 fails, and so does
  // the reverse.
  if (r->table_format_ >= TableFormat::kVarnelV7 && footer->attributes != r->attributes_.Bits()) {
    Attributes stored;
    stored.Add(Attributes(footer->attributes));
    fail(base::CorruptionErrorf(
        "varnel/table: %lu: attributes mismatch: %s (footer) vs %s (derived)", Num(file_num),
        stored.String().c_str(), r->attributes_.String().c_str()));
  }
  const std::string& cname = r->props_.comparer_name;
  // A table without a comparer name is taken to use the caller's comparer. An unknown name has to
  // fail, since keys sorted by one order cannot be searched by another.
  if (cname.empty() || cname == opts.comparer->Name) {
    r->comparer_ = opts.comparer;
  } else if (auto it = opts.comparers.find(cname); it != opts.comparers.end()) {
    r->comparer_ = it->second;
  } else {
    fail(platform::errors::Newf("varnel/table: %lu: unknown comparer %s", Num(file_num),
                                cname.c_str()));
  }
  const std::string& mname = r->props_.merger_name;
  // An empty name or "nullptr" means there is no merger to match. Only the name is checked; the
  // reader keeps no merger.
  if (!mname.empty() && mname != "nullptr" && mname != opts.merger_name &&
      std::find(opts.mergers.begin(), opts.mergers.end(), mname) == opts.mergers.end()) {
    fail(platform::errors::Newf("varnel/table: %lu: unknown merger %s", Num(file_num),
                                mname.c_str()));
  }
  if (BlockColumnar(r->table_format_)) {
    auto it = opts.key_schemas.find(r->props_.key_schema_name);
    if (it == opts.key_schemas.end()) {
      std::vector<std::string> names;
      for (const auto& [name, _] : opts.key_schemas) names.push_back(platform::text::Quote(name));
      // Sorted so that the message does not depend on the order in which the map yields its names.
      std::sort(names.begin(), names.end());
      std::string list = "[";
      for (size_t i = 0; i < names.size(); i++) list += (i ? " " : "") + names[i];
      list += "]";
      fail(platform::errors::Newf(
          "varnel/table: %lu: unknown key schema %s; known key schemas: %s", Num(file_num),
          platform::text::Quote(r->props_.key_schema_name).c_str(), list.c_str()));
      // Returns without waiting for the common check below, because there is no schema to set up
      // the data blocks with. Earlier failures are still attached to err.
      return Unexpected(err);
    }
    r->key_schema_ = it->second;
    // Repeated now that key_schema_ is set, since data_init_ captures the schema pointer and could
    // not be built before.
    r->InitBlockInits();
  }
  if (err) return Unexpected(err);
  return r;
}

// Chooses the functions that fill a block's metadata when it is read. Row blocks need none, so all
// three are cleared. Depends on table_format_ and key_schema_, and has to be run again when either
// changes.
void Reader::InitBlockInits() {
  if (!BlockColumnar(table_format_)) {
    data_init_ = {};
    index_init_ = {};
    keyspan_init_ = {};
    return;
  }
  const colblk::KeySchema* schema = key_schema_;
  if (schema != nullptr) {
    // Captures the schema pointer instead of the reader, so the schema must live as long as any
    // copy of this function. The cast requires md to be large enough and suitably aligned for a
    // DataBlockMetadata.
    data_init_ = [schema](std::span<uint8_t> md, std::string_view data) {
      return colblk::InitDataBlockMetadata(
          schema, reinterpret_cast<colblk::DataBlockMetadata*>(md.data()), data);
    };
  }
  index_init_ = colblk::InitIndexBlockMetadata;
  keyspan_init_ = colblk::InitKeyspanBlockMetadata;
}

// The first successful call returns no error but stores the closed error, so a second call returns
// "reader is closed". If an error was already held, or closing the block reader fails, the first
// and later calls all return that error. An error held earlier takes precedence over the one from
// closing.
Error Reader::Close() {
  if (!closed_) {
    closed_ = true;
    // Pins are dropped before the block reader is closed, while it is still in working order.
    ReleasePinned();
    Error cerr = block_reader_.Close();
    if (!err_) err_ = cerr;
    if (!err_) {
      err_ = ErrReaderClosed();
      return {};
    }
    return err_;
  }
  return err_;
}

// Fails once the reader is closed, because Close leaves err_ set even on success.
platform::Result<TableFormat> Reader::GetTableFormat() const {
  if (err_) return Unexpected(err_);
  return table_format_;
}

// Copies the block handles out of the metaindex. Only the properties entry is required; the
// handles of other missing entries keep their initial value, and later readers take a zero length
// to mean that the block does not exist.
Error Reader::InitMetaindexBlocks(base::Context* ctx, block::BufferPool* pool,
                                  objstorage::ReadHandle* rh, const ReaderOptions& opts) {
  auto mi = ReadAndDecodeMetaindex(ctx, pool, rh);
  if (!mi) return mi.error();
  value_bih_ = mi->value_index;
  const auto& m = mi->handles;
  auto props = m.find("rocksdb.properties");
  if (props == m.end()) {
    return platform::errors::New(
        "did not read any value for the properties block in the meta index");
  }
  properties_bh_ = props->second;
  if (auto it = m.find("varnel.blob_ref_index"); it != m.end()) blob_ref_index_bh_ = it->second;
  // The newer name wins if both are present. The older one alone is an error, not an empty result,
  // because ignoring it would bring deleted keys back.
  if (auto it = m.find("rocksdb.range_del2"); it != m.end()) {
    range_del_bh_ = it->second;
  } else if (m.contains("rocksdb.range_del")) {
    return base::CorruptionErrorf("varnel/table: unexpected range-del block type: %s",
                                  "rocksdb.range_del");
  }
  if (auto it = m.find("varnel.range_key"); it != m.end()) range_key_bh_ = it->second;
  // Takes the first configured policy that has a block in this table. Handle and policy are set
  // together, as the filter's bytes make sense only to the policy that wrote them.
  for (const auto& [name, policy] : opts.filters) {
    if (auto it = m.find(std::string(kMetaFilterPrefix) + name); it != m.end()) {
      filter_bh_ = it->second;
      filter_policy_ = policy;
      break;
    }
  }
  return {};
}

platform::Result<Metaindex> Reader::ReadAndDecodeMetaindex(base::Context* ctx,
                                                           block::BufferPool* pool,
                                                           objstorage::ReadHandle* rh) {
  block::ReadEnv env;
  env.buffer_pool = pool;
  auto h = block_reader_.Read(ctx, env, rh, metaindex_bh_, block::blockkind::kMetadata, {});
  if (!h) return Unexpected(h.error());
  // Deferred so that the block is still held while the decoders below read from data.
  platform::Defer release([&h] { h->Release(); });
  const std::string_view data = h->BlockData();
  // Compares the size of the data with the length in the handle, so a metaindex that changes size
  // on decoding, as a compressed one would, is rejected.
  if (data.size() != metaindex_bh_.length) {
    return Unexpected(
        base::CorruptionErrorf("varnel/table: unexpected metaindex block size: %zu vs %lu",
                               data.size(), static_cast<unsigned long>(metaindex_bh_.length)));
  }
  // The metaindex turns columnar at kVarnelV6, one format before the properties block does. A
  // kVarnelV6 table therefore has a columnar metaindex and row-based properties.
  return table_format_ < TableFormat::kVarnelV6 ? DecodeMetaindex(data)
                                                : DecodeColumnarMetaIndex(data);
}

platform::Result<Properties> DecodePropertiesBlock(TableFormat f, std::string_view data) {
  Properties p;
  Error err = f < TableFormat::kVarnelV7 ? p.LoadFromRowBlock(data) : p.LoadFromColumnarBlock(data);
  if (err) return Unexpected(err);
  return p;
}

// Accepts a null pool and then uses a small one of its own. The block is released only after
// decoding, and before that local pool goes away.
platform::Result<Properties> Reader::ReadPropertiesBlockInternal(base::Context* ctx,
                                                                 block::BufferPool* pool,
                                                                 objstorage::ReadHandle* rh) {
  block::BufferPool local;
  if (pool == nullptr) {
    local.Init(2);
    pool = &local;
  }
  block::ReadEnv env;
  env.buffer_pool = pool;
  auto h = block_reader_.Read(ctx, env, rh, properties_bh_, block::blockkind::kMetadata, {});
  if (!h) return Unexpected(h.error());
  auto p = DecodePropertiesBlock(table_format_, h->BlockData());
  h->Release();
  return p;
}

// Reads and decodes the block again instead of returning the copy that Open kept in props_.
platform::Result<Properties> Reader::ReadPropertiesBlock(base::Context* ctx,
                                                         block::BufferPool* pool) {
  return ReadPropertiesBlockInternal(ctx, pool, nullptr);
}

platform::Result<block::BufferHandle> Reader::ReadDataBlock(base::Context* ctx, block::ReadEnv& env,
                                                            objstorage::ReadHandle* rh,
                                                            block::Handle h) {
  return block_reader_.Read(ctx, env, rh, h, block::blockkind::kSSTableData, data_init_);
}
// Does not use the pinned slot, whichever handle is passed; ReadTopLevelIndexBlock is the pinned
// path.
platform::Result<block::BufferHandle> Reader::ReadIndexBlock(base::Context* ctx,
                                                             block::ReadEnv& env,
                                                             objstorage::ReadHandle* rh,
                                                             block::Handle h) {
  return block_reader_.Read(ctx, env, rh, h, block::blockkind::kSSTableIndex, index_init_);
}
platform::Result<block::BufferHandle> Reader::ReadFilterBlock(base::Context* ctx,
                                                              block::ReadEnv& env,
                                                              objstorage::ReadHandle* rh,
                                                              block::Handle h) {
  // Only the filter found by InitMetaindexBlocks may use the slot. ReadPinned does not compare
  // handles, so any other one would be answered with the pinned filter's bytes.
  if (h == filter_bh_) {
    return ReadPinned(pinned_filter_, ctx, env, rh, h, block::blockkind::kFilter, {});
  }
  return block_reader_.Read(ctx, env, rh, h, block::blockkind::kFilter, {});
}
platform::Result<block::BufferHandle> Reader::ReadRangeDelBlock(base::Context* ctx,
                                                                block::ReadEnv& env,
                                                                objstorage::ReadHandle* rh,
                                                                block::Handle h) {
  return block_reader_.Read(ctx, env, rh, h, block::blockkind::kRangeDel, keyspan_init_);
}
platform::Result<block::BufferHandle> Reader::ReadRangeKeyBlock(base::Context* ctx,
                                                                block::ReadEnv& env,
                                                                objstorage::ReadHandle* rh,
                                                                block::Handle h) {
  return block_reader_.Read(ctx, env, rh, h, block::blockkind::kRangeKey, keyspan_init_);
}
platform::Result<block::BufferHandle> Reader::ReadBlobRefIndexBlock(base::Context* ctx,
                                                                    block::ReadEnv& env) {
  // A zero length means that the metaindex had no such entry. Asking for the block anyway is
  // reported as corruption.
  if (blob_ref_index_bh_.length == 0) {
    return platform::Unexpected(
        base::CorruptionErrorf("varnel: table has no blob reference index"));
  }
  return block_reader_.Read(ctx, env, nullptr, blob_ref_index_bh_,
                            block::blockkind::kBlobReferenceValueLivenessIndex, {});
}
platform::Result<block::BufferHandle> Reader::ReadValueBlockExternal(const base::Context* ctx,
                                                                     block::Handle h) {
  block::ReadEnv env;
  // Uses a fresh ReadEnv, so nothing set in a caller's environment applies to this read. The cast
  // is there because Read takes a non-const context.
  return block_reader_.Read(const_cast<base::Context*>(ctx), env, nullptr, h,
                            block::blockkind::kSSTableValue, {});
}

// A false result means the prefix is not in the table; true means only that it may be. The filter
// has to be the block at filter_bh_, which filter_policy_ was chosen for.
bool Reader::FilterMayContain(std::string_view filter, std::string_view prefix) const {
  return TableFilterReader(filter_policy_, filter_metrics_tracker_).MayContain(filter, prefix);
}

// Builds the iterator in layers: the block's own iterator, then the transformer for shared
// ingested range keys, then truncation to the virtual table's bounds. Without a block it returns a
// null iterator and no error, so callers must test for null.
platform::Result<keyspan::FragmentIteratorPtr> Reader::NewRawSpanIter(
    base::Context* ctx, block::Handle bh, bool range_keys,
    const block::FragmentIterTransforms& transforms, const ReadEnv& env) {
  if (bh.length == 0) return keyspan::FragmentIteratorPtr();
  block::ReadEnv benv = env.block;
  auto h = range_keys ? ReadRangeKeyBlock(ctx, benv, nullptr, bh)
                      : ReadRangeDelBlock(ctx, benv, nullptr, bh);
  if (!h) return Unexpected(h.error());
  block::FragmentIterTransforms t = transforms;
  // Cleared only in the copy t, so that the block iterator does not apply the number.
  // ForeignSSTTransformer below takes it from the unchanged transforms.
  if (range_keys && env.is_shared_ingested) t.synthetic_seq_num = 0;
  keyspan::FragmentIteratorPtr it;
  if (!BlockColumnar(table_format_)) {
    auto rit = rowblk::NewFragmentIter(FileNum(), comparer_, *h, t);
    if (!rit) return Unexpected(rit.error());
    it = std::move(*rit);
  } else {
    it = colblk::NewKeyspanIter(&comparer_->Compare, *h, t);
  }
  if (range_keys && env.virtual_params != nullptr && env.is_shared_ingested) {
    // A foreign table's range keys come coalesced, all at the sequence number it was given.
    it = keyspan::MakeIter<keyspan::TransformerIter>(
        std::move(it),
        std::make_unique<rangekey::ForeignSSTTransformer>(transforms.synthetic_seq_num),
        comparer_->CompareRangeSuffixes);
  }
  if (env.virtual_params != nullptr) {
    const virtual_::VirtualReaderParams* v = env.virtual_params;
    base::UserKeyBounds bounds;
    bounds.start = v->lower.user_key;
    bounds.end.key = v->upper.user_key;
    // An exclusive sentinel as upper bound leaves its user key outside the table; any other upper
    // bound includes it. With lower bound c and an exclusive m, a span [a, z) is cut to [c, m).
    bounds.end.kind = v->upper.IsExclusiveSentinel() ? base::BoundaryKind::kExclusive
                                                     : base::BoundaryKind::kInclusive;
    it = keyspan::Truncate(comparer_->Compare, std::move(it), bounds);
  }
  return it;
}

// Passes false for range_keys, so the sequence number in transforms reaches the block iterator
// unchanged even for shared ingested tables.
platform::Result<keyspan::FragmentIteratorPtr> Reader::NewRawRangeDelIter(
    base::Context* ctx, const block::FragmentIterTransforms& transforms, const ReadEnv& env) {
  return NewRawSpanIter(ctx, range_del_bh_, false, transforms, env);
}
platform::Result<keyspan::FragmentIteratorPtr> Reader::NewRawRangeKeyIter(
    base::Context* ctx, const block::FragmentIterTransforms& transforms, const ReadEnv& env) {
  return NewRawSpanIter(ctx, range_key_bh_, true, transforms, env);
}

}  // namespace varnel::sstable
