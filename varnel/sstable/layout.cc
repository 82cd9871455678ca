/*
 * Appends blocks to a table file, keeps track of where they landed, and decodes the meta-index
 * again. Single-block writes all end in WritePrecompressedBlock, while CopyRawDataBlocks moves a
 * whole run; both advance offset_ only on success. Named blocks leave entries in handles_ and
 * index blocks leave their handle in last_index_block_handle_. Finish consumes both, so all blocks
 * and the attributes must be in place before it runs. The row and columnar decoders feed the same
 * MetaindexBuilder and so apply the same checks to each entry.
 */
#include "varnel/sstable/layout.h"

#include <algorithm>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable {

using platform::Result;
using platform::Unexpected;

// A null compression option selects the default profile. buf_ gets the same checksum type that
// Finish later names in the footer; blocks checksummed by a caller must use that type too, since
// the footer has room for just one.
LayoutWriter::LayoutWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts)
    : writable_(std::move(w)),
      cache_opts_(opts.internal.cache_opts),
      table_format_(opts.table_format),
      compressor_(block::MakeCompressor(
          opts.compression != nullptr ? *opts.compression : *block::DefaultCompressionProfile())),
      checksum_type_(opts.checksum),
      buf_(opts.checksum) {}

// Data blocks are compressed into the caller's buffer, whereas index, filter and other metadata
// blocks share buf_.
Result<block::Handle> LayoutWriter::WriteDataBlock(std::string_view b, BlockBuf* buf) {
  return WriteBlock(b, block::blockkind::kSSTableData, buf);
}

Result<block::Handle> LayoutWriter::WritePrecompressedDataBlock(const block::PhysicalBlock& b) {
  return WritePrecompressedBlock(b);
}

Result<block::Handle> LayoutWriter::WriteIndexBlock(std::string_view b) {
  Result<block::Handle> h = WriteBlock(b, block::blockkind::kSSTableIndex, &buf_);
  if (h) last_index_block_handle_ = *h;
  return h;
}

Result<block::Handle> LayoutWriter::WriteFilterBlock(FilterWriter* f) {
  Result<std::string_view> b = f->Finish();
  if (!b) return Unexpected(b.error());
  Result<block::Handle> h = WriteBlockUncompressed(*b, block::blockkind::kFilter, &buf_);
  // Recorded only after a successful write, so the meta-index cannot name a block whose write
  // failed.
  if (h) RecordToMetaindex(f->MetaName(), *h);
  return h;
}

Result<block::Handle> LayoutWriter::WritePropertiesBlock(std::string_view b) {
  Result<block::Handle> h = table_format_ >= TableFormat::kVarnelV7
                                ? WriteBlock(b, block::blockkind::kMetadata, &buf_)
                                : WriteBlockUncompressed(b, block::blockkind::kMetadata, &buf_);
  if (h) RecordToMetaindex(kPropertiesBlockName, *h);
  return h;
}

Result<block::Handle> LayoutWriter::WriteRangeDeletionBlock(std::string_view b) {
  return WriteNamedBlockUncompressed(b, block::blockkind::kRangeDel, kMetaRangeDelV2Name);
}

Result<block::Handle> LayoutWriter::WriteRangeKeyBlock(std::string_view b) {
  return WriteNamedBlockUncompressed(b, block::blockkind::kRangeKey, kMetaRangeKeyName);
}

Result<block::Handle> LayoutWriter::WriteBlobRefIndexBlock(std::string_view b) {
  return WriteNamedBlockUncompressed(b, block::blockkind::kBlobReferenceValueLivenessIndex,
                                     kMetaBlobRefIndexName);
}

Result<block::Handle> LayoutWriter::WriteValueBlock(const block::PhysicalBlock& b) {
  return WritePrecompressedBlock(b);
}

Result<block::Handle> LayoutWriter::WriteValueIndexBlock(const block::PhysicalBlock& b,
                                                         const valblk::IndexHandle& vih) {
  Result<block::Handle> h = WritePrecompressedBlock(b);
  if (!h) return h;
  // The value-block writer computed the index's place itself from the offset it was given.
  const size_t n = valblk::EncodeIndexHandle(tmp_, vih);
  RecordToMetaindexRaw(kMetaValueIndexName, std::string_view(tmp_, n));
  return h;
}

Result<block::Handle> LayoutWriter::WriteBlock(std::string_view b, block::blockkind::Kind k,
                                               BlockBuf* buf) {
  block::PhysicalBlock pb =
      block::CompressAndChecksum(&buf->data_buf, b, k, &compressor_, &buf->checksummer);
  return WritePrecompressedBlock(pb);
}

Result<block::Handle> LayoutWriter::WriteBlockUncompressed(std::string_view b,
                                                           block::blockkind::Kind k,
                                                           BlockBuf* buf) {
  block::PhysicalBlock pb =
      block::CopyAndChecksum(&buf->data_buf, b, k, &compressor_, &buf->checksummer);
  return WritePrecompressedBlock(pb);
}

Result<block::Handle> LayoutWriter::WriteNamedBlockUncompressed(std::string_view b,
                                                                block::blockkind::Kind k,
                                                                std::string_view name) {
  Result<block::Handle> h = WriteBlockUncompressed(b, k, &buf_);
  if (h) RecordToMetaindex(name, *h);
  return h;
}

// The handle takes the offset before the write and the length without the trailer, while offset_
// advances by everything written. A block of 100 stored bytes at offset 4000 gets the handle
// {4000, 100}, and the next block starts at 4105.
Result<block::Handle> LayoutWriter::WritePrecompressedBlock(const block::PhysicalBlock& b) {
  if (writable_ == nullptr) {
    return Unexpected(platform::errors::AssertionFailedf("varnel: table file is closed"));
  }
  // A block cached under this file and offset belongs to an earlier file of the same number.
  if (cache_opts_.cache_handle != nullptr) {
    cache_opts_.cache_handle->Delete(cache_opts_.file_num, offset_);
  }
  Result<size_t> n = b.WriteTo(*writable_);
  // Part of the block may already have reached the file although offset_ has not moved. Later
  // handles could then be wrong, so the caller has to abort.
  if (!n) return Unexpected(n.error());
  const block::Handle h{offset_, b.LengthWithoutTrailer()};
  offset_ += *n;
  return h;
}

// The blocks must be consecutive and in file order, because only the first and last determine the
// range. For source handles {1000, 200} and {1205, 300}, the range is [1000, 1510). Copied to
// offset 50, the blocks land at 50 and 255, and 50 is returned.
Result<uint64_t> LayoutWriter::CopyRawDataBlocks(base::Context* ctx, objstorage::ReadHandle* rh,
                                                 const std::vector<IndexEntry>& blocks) {
  if (writable_ == nullptr) {
    return Unexpected(platform::errors::AssertionFailedf("varnel: table file is closed"));
  }
  // An empty run copies nothing; front() and back() below need at least one block.
  if (blocks.empty()) return offset_;
  const uint64_t start = blocks.front().bh.handle.offset;
  const block::Handle last = blocks.back().bh.handle;
  const uint64_t end = last.offset + last.length + block::kTrailerLen;
  // The offsets are unsigned, so without this check end - start would wrap to a huge length.
  if (end < start) {
    return Unexpected(platform::errors::AssertionFailedf(
        "varnel: raw block run ends before it starts [%lu, %lu)", static_cast<unsigned long>(start),
        static_cast<unsigned long>(end)));
  }
  const uint64_t base = offset_;
  if (cache_opts_.cache_handle != nullptr) {
    for (const IndexEntry& e : blocks) {
      cache_opts_.cache_handle->Delete(cache_opts_.file_num, base + (e.bh.handle.offset - start));
    }
  }
  if (platform::Error err = objstorage::Copy(ctx, *rh, *writable_, start, end - start); err) {
    return Unexpected(err);
  }
  offset_ += end - start;
  return base;
}

void LayoutWriter::RecordToMetaindex(std::string_view name, block::Handle h) {
  const size_t n = h.EncodeVarints(tmp_);
  RecordToMetaindexRaw(name, std::string_view(tmp_, n));
}

void LayoutWriter::RecordToMetaindexRaw(std::string_view name, std::string_view encoded) {
  // The encoded bytes usually sit in tmp_, which the next record overwrites, so the entry keeps a
  // view of a copy in handles_buf_.
  handles_.push_back(MetaIndexHandle{std::string(name), handles_buf_.Copy(encoded)});
}

Result<uint64_t> LayoutWriter::Finish() {
  if (writable_ == nullptr) {
    return Unexpected(platform::errors::AssertionFailedf("varnel: table file is closed"));
  }
  // Entries arrive in the order the blocks were written. std::string compares as unsigned bytes,
  // which gives the bytewise order the format requires.
  std::sort(handles_.begin(), handles_.end(),
            [](const MetaIndexHandle& a, const MetaIndexHandle& b) { return a.key < b.key; });

  Result<block::Handle> mh;
  if (table_format_ < TableFormat::kVarnelV6) {
    rowblk::Writer w;
    w.restart_interval = 1;
    for (const MetaIndexHandle& e : handles_) {
      if (platform::Error err = w.AddRaw(e.key, e.encoded_block_handle); err) {
        return Unexpected(err);
      }
    }
    // The block is written inside this branch because its bytes come from w, which is destroyed at
    // the branch's end.
    mh = WriteBlockUncompressed(w.Finish(), block::blockkind::kMetadata, &buf_);
  } else {
    colblk::KeyValueBlockWriter w;
    w.Init();
    for (const MetaIndexHandle& e : handles_) w.AddKV(e.key, e.encoded_block_handle);
    mh = WriteBlockUncompressed(w.Finish(w.Rows()), block::blockkind::kMetadata, &buf_);
  }
  if (!mh) return Unexpected(mh.error());

  Footer f;
  f.format = table_format_;
  f.attributes = attributes_.Bits();
  f.checksum = checksum_type_;
  f.metaindex_bh = *mh;
  // Stays the zero handle when no index block was written.
  f.index_bh = last_index_block_handle_;
  // tmp_ can be reused here since every recorded handle was copied out of it.
  const std::string_view footer = f.Encode(std::span<char>(tmp_, sizeof(tmp_)));
  if (platform::Error err = writable_->Write(footer); err) return Unexpected(err);
  offset_ += footer.size();

  platform::Error err = writable_->Finish();
  // Released whether or not the finish succeeded. From here IsFinished is true and a later Abort
  // does nothing.
  writable_.reset();
  compressor_.Close();
  if (err) return Unexpected(err);
  return offset_;
}

// The destructor calls this as well, so the early return makes repeated calls harmless and keeps
// the compressor from being closed twice.
void LayoutWriter::Abort() {
  if (writable_ == nullptr) return;
  writable_->Abort();
  writable_.reset();
  compressor_.Close();
}

// A value has to be consumed to its last byte. The handle {10, 20} encodes as the two bytes 0a 14;
// one more byte leaves the size at 3 against 2 consumed, and the entry is refused. The value index
// needs three further width bytes, 5 in total.
platform::Error MetaindexBuilder::Add(std::string_view name, std::string_view value) {
  if (name == kMetaValueIndexName) {
    Result<std::pair<valblk::IndexHandle, size_t>> vh = valblk::DecodeIndexHandle(value);
    if (!vh) return vh.error();
    if (vh->second == 0 || vh->second != value.size()) {
      return base::CorruptionErrorf("varnel/table: invalid table (bad value blocks index handle)");
    }
    m_.value_index = vh->first;
    // The value index is stored twice: with its widths in value_index and as a plain handle beside
    // the other blocks.
    m_.handles.insert_or_assign(std::string(name), vh->first.handle);
    return {};
  }
  const block::DecodedHandle d = block::DecodeHandle(value);
  // A decode that consumes nothing would match the size of an empty value, so zero is tested
  // separately.
  if (d.n == 0 || d.n != value.size()) {
    return base::CorruptionErrorf("varnel/table: invalid table (bad block handle)");
  }
  // If a name occurs twice, the later entry wins.
  m_.handles.insert_or_assign(std::string(name), d.handle);
  return {};
}

Result<Metaindex> DecodeMetaindex(std::string_view block) {
  rowblk::RawIter it;
  if (platform::Error err = it.Init(block); err) return Unexpected(err);
  MetaindexBuilder b;
  platform::Error err;
  it.All([&](std::string_view k, std::string_view v) {
    err = b.Add(k, v);
    return err.ok();
  });
  // A bad entry stops the walk and its error is kept. Otherwise the iterator is asked, since a
  // damaged block can end the walk early without the callback seeing an error.
  if (err.ok()) err = it.Error();
  it.Close();
  if (err) return Unexpected(err);
  return b.Take();
}

Result<Metaindex> DecodeColumnarMetaIndex(std::string_view block) {
  // This is colblk's decoder, not the class of the same name in this namespace.
  colblk::KeyValueBlockDecoder d;
  if (platform::Error err = d.Init(block); err) {
    return Unexpected(base::MarkCorruptionError(err));
  }
  MetaindexBuilder b;
  // Starts out as success, so a block with no rows yields an empty Metaindex.
  platform::Error err;
  d.All([&](std::string_view k, std::string_view v) {
    err = b.Add(k, v);
    return err.ok();
  });
  if (err) return Unexpected(err);
  return b.Take();
}

}  // namespace varnel::sstable
