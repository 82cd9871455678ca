// The layout writer: the one place where a table writer's blocks reach the file. Blocks arrive
// in file order; each is compressed (or copied), followed by its 5-byte trailer, and given a
// handle. Named metadata blocks are recorded in the meta-index, which Finish writes with the
// footer before it finishes the file.
//
// The meta-index maps block names to encoded handles, sorted bytewise by name, stored
// uncompressed as a metadata block: below (Varnel,v6) a row block whose every entry is a
// restart point (the bare name as key), from (Varnel,v6) a columnar key/value block. The value
// index's entry carries the handle followed by its three width bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/bytealloc/bytealloc.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/physical_block.h"
#include "varnel/sstable/filter.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/valblk/valblk.h"

namespace varnel::sstable {

// Meta-index block names.
inline constexpr std::string_view kMetaRangeDelV2Name = "rocksdb.range_del2";
inline constexpr std::string_view kMetaRangeDelV1Name = "rocksdb.range_del";  // refused on open
inline constexpr std::string_view kMetaRangeKeyName = "varnel.range_key";
inline constexpr std::string_view kMetaBlobRefIndexName = "varnel.blob_ref_index";
inline constexpr std::string_view kMetaValueIndexName = "varnel.value_index";

// A table writer's buffer for blocks it compresses itself: the output bytes and a checksummer
// of the table's checksum type.
struct BlockBuf {
  std::string data_buf;
  block::Checksummer checksummer;

  explicit BlockBuf(block::ChecksumType t) : checksummer(t) {}
};

// Belongs to one table writer; one task at a time.
class LayoutWriter final : public valblk::LayoutWriter {
 public:
  LayoutWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts);
  ~LayoutWriter() override { Abort(); }
  LayoutWriter(const LayoutWriter&) = delete;
  LayoutWriter& operator=(const LayoutWriter&) = delete;

  // Each returns the block's handle (its length excludes the trailer).
  [[nodiscard]] platform::Result<block::Handle> WriteDataBlock(std::string_view b, BlockBuf* buf);
  // A data block the writer's compression task already compressed and checksummed.
  [[nodiscard]] platform::Result<block::Handle> WritePrecompressedDataBlock(
      const block::PhysicalBlock& b);
  // The last index block written is the one the footer names (the top level of two).
  [[nodiscard]] platform::Result<block::Handle> WriteIndexBlock(std::string_view b);
  // Finishes the filter and writes it uncompressed, even when empty.
  [[nodiscard]] platform::Result<block::Handle> WriteFilterBlock(FilterWriter* f);
  // Compressed from (Varnel,v7), else stored as is.
  [[nodiscard]] platform::Result<block::Handle> WritePropertiesBlock(std::string_view b);
  [[nodiscard]] platform::Result<block::Handle> WriteRangeDeletionBlock(std::string_view b);
  [[nodiscard]] platform::Result<block::Handle> WriteRangeKeyBlock(std::string_view b);
  [[nodiscard]] platform::Result<block::Handle> WriteBlobRefIndexBlock(std::string_view b);
  // Appends the stored bytes of consecutive source blocks [blocks.front(), blocks.back()] with
  // their trailers, unchanged, in one copy. Returns the new file's offset of the first block;
  // every other block lies at the same distance from it as in the source.
  [[nodiscard]] platform::Result<uint64_t> CopyRawDataBlocks(base::Context* ctx,
                                                             objstorage::ReadHandle* rh,
                                                             const std::vector<IndexEntry>& blocks);
  platform::Result<block::Handle> WriteValueBlock(const block::PhysicalBlock& b) override;
  platform::Result<block::Handle> WriteValueIndexBlock(const block::PhysicalBlock& b,
                                                       const valblk::IndexHandle& h) override;

  // The footer names this word from (Varnel,v7).
  void SetAttributes(Attributes a) { attributes_ = a; }
  // Writes the meta-index and the footer, then finishes the file. Returns the file size. A
  // failure before the file's own finish leaves the writer open (the caller aborts it).
  [[nodiscard]] platform::Result<uint64_t> Finish();
  // Gives the object up unfinished unless it is finished already.
  void Abort();
  bool IsFinished() const { return writable_ == nullptr; }

  uint64_t Offset() const { return offset_; }
  block::Compressor* GetCompressor() { return &compressor_; }
  TableFormat Format() const { return table_format_; }
  block::ChecksumType Checksum() const { return checksum_type_; }

 private:
  platform::Result<block::Handle> WriteBlock(std::string_view b, block::blockkind::Kind k,
                                             BlockBuf* buf);
  platform::Result<block::Handle> WriteBlockUncompressed(std::string_view b,
                                                         block::blockkind::Kind k, BlockBuf* buf);
  platform::Result<block::Handle> WriteNamedBlockUncompressed(std::string_view b,
                                                              block::blockkind::Kind k,
                                                              std::string_view name);
  platform::Result<block::Handle> WritePrecompressedBlock(const block::PhysicalBlock& b);
  void RecordToMetaindex(std::string_view name, block::Handle h);
  void RecordToMetaindexRaw(std::string_view name, std::string_view encoded);

  struct MetaIndexHandle {
    std::string key;
    std::string_view encoded_block_handle;  // in handles_buf_
  };

  std::unique_ptr<objstorage::Writable> writable_;
  CacheOptions cache_opts_;
  TableFormat table_format_;
  block::Compressor compressor_;
  block::ChecksumType checksum_type_;
  Attributes attributes_;
  uint64_t offset_ = 0;
  block::Handle last_index_block_handle_;
  std::vector<MetaIndexHandle> handles_;
  bytealloc::A handles_buf_;
  char tmp_[120];
  BlockBuf buf_;
};

// A decoded meta-index: block name to handle, and the value index's handle (zero when the
// table has none).
struct Metaindex {
  std::map<std::string, block::Handle, std::less<>> handles;
  valblk::IndexHandle value_index;
};

// Decodes a row meta-index (below (Varnel,v6)). Malformed handles are corruption errors.
[[nodiscard]] platform::Result<Metaindex> DecodeMetaindex(std::string_view block);
// Decodes meta-index entries given one at a time: the checks of both decoders.
class MetaindexBuilder {
 public:
  [[nodiscard]] platform::Error Add(std::string_view name, std::string_view value);
  Metaindex Take() { return std::move(m_); }

 private:
  Metaindex m_;
};

// Decodes a columnar meta-index (from (Varnel,v6)).
[[nodiscard]] platform::Result<Metaindex> DecodeColumnarMetaIndex(std::string_view block);

}  // namespace varnel::sstable
