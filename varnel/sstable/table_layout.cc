// Where a table's blocks lie, the checksum validation of all of them, and the disk-usage
// estimate of a key range.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/defer/defer.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block_iters.h"
#include "varnel/sstable/reader.h"

namespace varnel::sstable {

namespace {

using platform::Error;
using platform::Unexpected;

// Works out where a table's blocks lie by reading its metaindex, index and value index, and builds
// two things on that: a checksum pass over the blocks and a byte estimate for a key range.
// LayoutInto fills a TableLayout and keeps a failed handle on the block it is about to read, so
// ValidateBlockChecksums can still check blocks lower in the file when the walk stops early. The
// index helpers are templates over the index iterator, which is picked by whether the table format
// is columnar.
Error CorruptIndexEntry(const Error& err) {
  return base::CorruptionErrorf("varnel/table: corrupt index entry: %s", err.Message().c_str());
}

// Appends every entry of the index block bytes to *out.
template <typename I>
Error AppendEntries(const base::Comparer* cmp, std::string_view block, TableLayout* layout,
                    bool data, bool wrap_init_error) {
  I it;
  if (Error err = it.Init(cmp, block, {}); err) {
    // Only the block behind the table's own index handle gets the wrapped message; WalkIndex asks
    // for a second-level block's error to come back unchanged.
    return wrap_init_error ? platform::errors::Wrapf(err, "reading index block") : err;
  }
  for (bool ok = it.First(); ok; ok = it.Next()) {
    // An entry that does not decode ends the walk, but the entries appended before it stay in
    // *layout.
    auto bhp = it.BlockHandleWithProperties();
    if (!bhp) {
      (void)it.Close();
      return CorruptIndexEntry(bhp.error());
    }
    if (data) {
      layout->data.push_back({bhp->handle, std::string(bhp->props)});
    } else {
      layout->index.push_back(bhp->handle);
    }
  }
  // Next returns false at the end of the block and on failure alike, so the iterator's error has
  // to be read to tell them apart.
  Error err = it.Error();
  (void)it.Close();
  return err;
}

// *failed names the index block that could not be read or decoded.
template <typename I>
Error WalkIndex(Reader* r, block::BufferHandle top, bool two_level, TableLayout* layout,
                std::optional<block::Handle>* failed) {
  const base::Comparer* cmp = r->Comparer();
  *failed = r->IndexHandle();
  // In a single-level table the one index block points straight at data blocks, so it is listed
  // under index and top_index is left alone.
  if (!two_level) {
    layout->index.push_back(r->IndexHandle());
    return AppendEntries<I>(cmp, top.BlockData(), layout, true, true);
  }
  layout->top_index = r->IndexHandle();
  // The partitions added by the next call start at first. The loop below appends to data only, so
  // index does not grow while it is being walked.
  const size_t first = layout->index.size();
  if (Error err = AppendEntries<I>(cmp, top.BlockData(), layout, false, true); err) return err;
  for (size_t i = first; i < layout->index.size(); i++) {
    *failed = layout->index[i];
    block::ReadEnv env;
    auto h = r->ReadIndexBlock(nullptr, env, nullptr, layout->index[i]);
    if (!h) return h.error();
    Error err = AppendEntries<I>(cmp, h->BlockData(), layout, true, false);
    // Released before err is looked at, so a decode failure does not leave the buffer held.
    // *failed still names this partition.
    h->Release();
    if (err) return err;
  }
  failed->reset();
  return {};
}

// Seeks an index iterator over h to key; nullopt when no entry is at or after key.
template <typename I>
platform::Result<std::optional<block::Handle>> SeekHandle(I* it, std::string_view key) {
  // A false SeekGE means either a failure or that key lies past the last entry; only the second
  // gives an empty optional.
  if (!it->SeekGE(key)) {
    if (Error err = it->Error(); err) return Unexpected(err);
    return std::optional<block::Handle>();
  }
  auto bhp = it->BlockHandleWithProperties();
  if (!bhp) return Unexpected(CorruptIndexEntry(bhp.error()));
  return std::optional<block::Handle>(bhp->handle);
}

// Finds the data blocks for start and end through the index alone and measures the file span
// between them, without reading a data block. Whole blocks count, so a narrow range inside one
// block is charged for all of it.
template <typename I>
platform::Result<uint64_t> EstimateDiskUsageWith(Reader* r, std::string_view start,
                                                 std::string_view end) {
  block::ReadEnv env;
  auto top = r->ReadTopLevelIndexBlock(nullptr, env, nullptr);
  if (!top) return Unexpected(top.error());
  std::vector<block::BufferHandle> held{*top};
  // Declared before the iterators, so on each return path it runs after they are destroyed. A
  // buffer read later has to be pushed to held to be released here.
  platform::Defer release([&held] {
    for (block::BufferHandle& h : held) h.Release();
  });
  const base::Comparer* cmp = r->Comparer();
  // The iterators view the held blocks without owning them.
  I top_it, start_it, end_it;
  // In a single-level table both stay on top_it. That works because the handle for start is copied
  // into start_bh before the seek for end moves the iterator.
  I* start_iter = &top_it;
  I* end_iter = &top_it;
  if (Error err = top_it.Init(cmp, top->BlockData(), {}); err) return Unexpected(err);
  // Top-level entries point at index partitions, so start and end each take one seek in top_it and
  // a second one in their own partition.
  if (r->GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex))) {
    auto sh = SeekHandle(&top_it, start);
    if (!sh) return Unexpected(sh.error());
    // Every partition ends before start, so the range covers nothing in this table.
    if (!*sh) return uint64_t{0};
    auto sb = r->ReadIndexBlock(nullptr, env, nullptr, **sh);
    if (!sb) return Unexpected(sb.error());
    // Pushed before Init, so the buffer is released even if Init fails.
    held.push_back(*sb);
    if (Error err = start_it.Init(cmp, sb->BlockData(), {}); err) return Unexpected(err);
    start_iter = &start_it;
    auto eh = SeekHandle(&top_it, end);
    if (!eh) return Unexpected(eh.error());
    if (*eh) {
      auto eb = r->ReadIndexBlock(nullptr, env, nullptr, **eh);
      if (!eb) return Unexpected(eb.error());
      held.push_back(*eb);
      if (Error err = end_it.Init(cmp, eb->BlockData(), {}); err) return Unexpected(err);
      end_iter = &end_it;
    } else {
      // No partition reaches end. The null iterator leaves end_bh empty, and the range is then
      // measured up to data_size.
      end_iter = nullptr;
    }
  }
  auto start_bh = SeekHandle(start_iter, start);
  if (!start_bh) return Unexpected(start_bh.error());
  if (!*start_bh) return uint64_t{0};
  auto props = r->ReadPropertiesBlock(nullptr, nullptr);
  if (!props) return Unexpected(props.error());
  auto interpolate = [&](uint64_t b) {
    return WithValueBlockShare(b, props->data_size, props->value_blocks_size);
  };
  std::optional<block::Handle> end_bh;
  if (end_iter != nullptr) {
    auto e = SeekHandle(end_iter, end);
    if (!e) return Unexpected(e.error());
    end_bh = *e;
  }
  const uint64_t start_off = (*start_bh)->offset;
  if (!end_bh) {
    // The guard keeps the unsigned subtraction from wrapping. With data_size 10000 and start_off
    // 4000 the span is 6000.
    return interpolate(props->data_size > start_off ? props->data_size - start_off : 0);
  }
  // The block found for end is counted in full with its trailer. With start_off 4096 and an end
  // block at 8192 of length 1000, the span is 5096 plus kTrailerLen.
  const uint64_t end_off = end_bh->offset + end_bh->length + block::kTrailerLen;
  return interpolate(end_off > start_off ? end_off - start_off : 0);
}

}  // namespace

// Adds the part of the value blocks that matches the share bytes has in data_size. With bytes
// 1000, data_size 4000 and value_blocks_size 2000 the share is 500 and the result 1500. A zero
// data_size returns bytes unchanged, which also avoids a division by zero.
uint64_t WithValueBlockShare(uint64_t bytes, uint64_t data_size, uint64_t value_blocks_size) {
  if (data_size == 0 || value_blocks_size == 0) return bytes;
  const double share = static_cast<double>(bytes) / static_cast<double>(data_size) *
                       static_cast<double>(value_blocks_size);
  // The sizes are stored bytes: a share at or past 2^64 saturates the estimate.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // This test must come before the cast, since converting a double of 2^64 or more to uint64_t is
  // undefined.
  if (!(share < 18446744073709551616.0)) return kMax;
  const uint64_t s = static_cast<uint64_t>(std::trunc(share));
  // The sum can overflow even when the share fits, so s is compared with the room left above
  // bytes.
  return s > kMax - bytes ? kMax : bytes + s;
}

// Matches the whole metaindex name, prefix included, because LayoutInto stores it that way. With
// duplicate names the first one wins.
std::optional<block::Handle> TableLayout::FilterByName(std::string_view name) const {
  for (const NamedBlockHandle& f : filter) {
    if (f.name == name) return f.handle;
  }
  return std::nullopt;
}

// Lists blocks by file offset. The single handles count as absent when their length is zero, while
// the entries of data, index, filter and value_block are added untested. The stable sort keeps
// insertion order between equal offsets.
std::vector<NamedBlockHandle> TableLayout::OrderedBlocks() const {
  std::vector<NamedBlockHandle> v;
  auto add = [&v](block::Handle h, std::string name) { v.push_back({h, std::move(name)}); };
  auto add_nonempty = [&](block::Handle h, std::string name) {
    if (h.length != 0) add(h, std::move(name));
  };
  for (const DataBlock& d : data) add(d.handle, "data");
  for (block::Handle h : index) add(h, "index");
  add_nonempty(top_index, "top-index");
  for (const NamedBlockHandle& f : filter) add(f.handle, f.name);
  add_nonempty(range_del, "range-del");
  add_nonempty(range_key, "range-key");
  for (block::Handle h : value_block) add(h, "value-block");
  add_nonempty(value_index, "value-index");
  add_nonempty(properties, "properties");
  add_nonempty(meta_index, "meta-index");
  add_nonempty(blob_reference_index, "blob-reference-index");
  add_nonempty(footer, footer.length == kLevelDBFooterLen ? "leveldb-footer" : "footer");
  std::stable_sort(v.begin(), v.end(), [](const NamedBlockHandle& a, const NamedBlockHandle& b) {
    return a.handle.offset < b.handle.offset;
  });
  return v;
}

// Drops the partial layout and the failing handle on error. ValidateBlockChecksums calls
// LayoutInto directly because it needs both.
platform::Result<TableLayout> Reader::Layout() {
  TableLayout l;
  std::optional<block::Handle> failed;
  if (Error err = LayoutInto(&l, &failed); err) return Unexpected(err);
  return l;
}

// Copies the handles the reader already has, then reads the metaindex, index and value index for
// the rest. *failed is set ahead of these reads and cleared on success, so an error with *failed
// still empty comes from err_.
Error Reader::LayoutInto(TableLayout* l, std::optional<block::Handle>* failed) {
  if (err_) return err_;
  l->range_del = range_del_bh_;
  l->range_key = range_key_bh_;
  l->value_index = value_bih_.handle;
  l->properties = properties_bh_;
  l->meta_index = metaindex_bh_;
  l->footer = footer_bh_;
  l->format = table_format_;
  l->blob_reference_index = blob_ref_index_bh_;
  block::BufferPool pool;
  pool.Init(3);
  *failed = metaindex_bh_;
  auto mi = ReadAndDecodeMetaindex(nullptr, &pool, nullptr);
  if (!mi) return mi.error();
  for (const auto& [name, h] : mi->handles) {
    if (name.starts_with(kMetaFilterPrefix)) l->filter.push_back({h, name});
  }
  block::ReadEnv env;
  *failed = index_bh_;
  auto top = ReadTopLevelIndexBlock(nullptr, env, nullptr);
  if (!top) return top.error();
  const bool two_level = attributes_.Has(Attributes(Attributes::kTwoLevelIndex));
  Error err = BlockColumnar(table_format_)
                  ? WalkIndex<ColIndexIter>(this, *top, two_level, l, failed)
                  : WalkIndex<RowIndexIter>(this, *top, two_level, l, failed);
  // WalkIndex only borrows top, so it is released here, before the error check.
  top->Release();
  if (err) return err;
  if (value_bih_.handle.length != 0) {
    *failed = value_bih_.handle;
    auto h = block_reader_.Read(nullptr, env, nullptr, value_bih_.handle,
                                block::blockkind::kSSTableValue, {});
    if (!h) return h.error();
    auto blocks = valblk::DecodeIndex(h->BlockData(), value_bih_);
    h->Release();
    if (!blocks) return blocks.error();
    l->value_block = std::move(*blocks);
  }
  failed->reset();
  return {};
}

// Does no checksum arithmetic itself: it reads each listed block and drops the buffer, so damage
// shows up as a read error. The footer is not among the blocks read.
Error Reader::ValidateBlockChecksums() {
  TableLayout layout;
  std::optional<block::Handle> failed;
  const Error layout_err = LayoutInto(&layout, &failed);
  // Without a failed handle the reader itself was in error, and no block list was built.
  if (layout_err && !failed) return layout_err;
  // A layout cut short by a damaged block still lists the blocks before it; one of those may
  // be damaged as well and lie lower in the file.
  const TableLayout* l = &layout;
  enum Kind { kData, kIndex, kFilter, kRangeDel, kRangeKey, kPlain, kValue };
  struct Entry {
    block::Handle h;
    Kind kind;
  };
  std::vector<Entry> blocks;
  blocks.reserve(l->data.size() + l->value_block.size() + 8);
  for (const auto& d : l->data) blocks.push_back({d.handle, kData});
  for (block::Handle h : l->index) blocks.push_back({h, kIndex});
  blocks.push_back({l->top_index, kIndex});
  for (const auto& f : l->filter) blocks.push_back({f.handle, kFilter});
  blocks.push_back({l->range_del, kRangeDel});
  blocks.push_back({l->range_key, kRangeKey});
  blocks.push_back({l->properties, kPlain});
  blocks.push_back({l->meta_index, kPlain});
  blocks.push_back({l->blob_reference_index, kPlain});
  // Damaged value blocks would otherwise pass unnoticed until a value is fetched.
  for (block::Handle h : l->value_block) blocks.push_back({h, kValue});
  blocks.push_back({l->value_index, kValue});
  // Reading in offset order makes the returned error belong to the lowest failing block in the
  // file, whatever its kind.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Entry& a, const Entry& b) { return a.h.offset < b.h.offset; });
  for (const Entry& e : blocks) {
    // The single handles above are pushed unconditionally, and a zero length marks those that are
    // absent.
    if (e.h.length == 0) continue;
    // If the index block at offset 9000 failed, the listed blocks below 9000 are read and the loop
    // stops there. That block is already known to fail, and layout_err reports it.
    if (layout_err && e.h.offset >= failed->offset) break;
    block::ReadEnv env;
    platform::Result<block::BufferHandle> h;
    switch (e.kind) {
      case kData:
        h = ReadDataBlock(nullptr, env, nullptr, e.h);
        break;
      case kIndex:
        h = ReadIndexBlock(nullptr, env, nullptr, e.h);
        break;
      case kFilter:
        h = ReadFilterBlock(nullptr, env, nullptr, e.h);
        break;
      case kRangeDel:
        h = ReadRangeDelBlock(nullptr, env, nullptr, e.h);
        break;
      case kRangeKey:
        h = ReadRangeKeyBlock(nullptr, env, nullptr, e.h);
        break;
      case kPlain:
        h = block_reader_.Read(nullptr, env, nullptr, e.h, block::blockkind::kMetadata, {});
        break;
      case kValue:
        h = block_reader_.Read(nullptr, env, nullptr, e.h, block::blockkind::kSSTableValue, {});
        break;
    }
    if (!h) return h.error();
    h->Release();
  }
  return layout_err;
}

platform::Result<uint64_t> Reader::EstimateDiskUsage(std::string_view start, std::string_view end,
                                                     const ReadEnv& env) {
  // The range is first cut to the virtual table's bounds, so it is not charged for file space
  // outside them.
  if (env.virtual_params != nullptr) {
    auto c = env.virtual_params->ConstrainBounds(start, end, false, comparer_->Compare);
    start = c.first;
    end = c.last;
  }
  if (err_) return Unexpected(err_);
  return BlockColumnar(table_format_) ? EstimateDiskUsageWith<ColIndexIter>(this, start, end)
                                      : EstimateDiskUsageWith<RowIndexIter>(this, start, end);
}

}  // namespace varnel::sstable
