// Compression profiles (which setting each family of blocks gets, how much a block must shrink
// to be stored compressed, and whether to switch adaptively between a fast and a slower
// setting), the compressor that applies one to a stream of blocks, and the step from a
// finished block to a physical block with its trailer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "varnel/internal/compression/compression.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/physical_block.h"

namespace varnel::sstable::block {

struct CompressionProfile {
  std::string name;
  compression::Setting data_blocks;   // kind 1
  compression::Setting value_blocks;  // kinds 3 and 4
  compression::Setting other_blocks;  // every other kind; the fast side of adaptive choices
  // A block is stored compressed only when compression saves at least this many percent.
  uint8_t min_reduction_percent = 0;
  // 0: no adaptive compression; else the saving (percent) below which the fast setting wins.
  uint8_t adaptive_reduction_cutoff_percent = 0;

  bool UsesMinLZ() const;
};

// The registered profiles, found by name in any letter case: "NoCompression", "Snappy",
// "ZSTD", "MinLZ", "Fastest", "Fast", "Balanced", "Good". nullptr for any other name.
const CompressionProfile* CompressionProfileByName(std::string_view name);
// "Snappy", the profile of components that are given none.
const CompressionProfile* DefaultCompressionProfile();

// The algorithm of a stored indicator; nullopt for one that names no supported algorithm.
std::optional<compression::Algorithm> IndicatorAlgorithm(CompressionIndicator i);

// The length the stored bytes decompress to. "Invalid compression type." for an unsupported
// indicator; codec errors as the codec reports them.
platform::Result<size_t> DecompressedLen(CompressionIndicator i, std::string_view stored);
// Decompresses into dst, which has exactly the decompressed length; failures are corruption.
platform::Error DecompressInto(CompressionIndicator i, std::string_view stored,
                               std::span<char> dst);

struct CompressionStatsForSetting {
  compression::Setting setting;
  uint64_t uncompressed_bytes = 0;
  uint64_t compressed_bytes = 0;
};

// Per-setting totals, at most four settings, in the order first seen.
class CompressionStats {
 public:
  // Panics "too many compression settings" on a fifth setting.
  void Add(compression::Setting s, uint64_t uncompressed, uint64_t compressed);
  void MergeWith(const CompressionStats& other);
  void All(
      const std::function<bool(compression::Setting, const CompressionStatsForSetting&)>& fn) const;
  // "%s:%d/%d" per setting (compressed/uncompressed), joined by commas; "" when empty. Stored
  // in table properties, so the form is part of the table format.
  std::string String() const;
  int Count() const { return n_; }

 private:
  int n_ = 0;
  std::array<CompressionStatsForSetting, 4> entries_{};
};

// Applies a profile to the blocks of one writer. Not thread-safe.
class Compressor {
 public:
  Compressor() = default;
  explicit Compressor(const CompressionProfile& p);
  // With codecs of the caller's choosing (tests).
  Compressor(uint8_t min_reduction_percent, std::unique_ptr<compression::Compressor> data,
             std::unique_ptr<compression::Compressor> value,
             std::unique_ptr<compression::Compressor> other)
      : min_reduction_percent_(min_reduction_percent),
        data_(std::move(data)),
        value_(std::move(value)),
        other_(std::move(other)) {}
  Compressor(Compressor&&) = default;
  Compressor& operator=(Compressor&&) = default;

  // Compresses src (of kind k) into *dst (replaced; its storage reused) and returns the
  // indicator of what *dst holds: src itself with indicator 0 when compression did not save
  // the profile's minimum.
  CompressionIndicator Compress(std::string* dst, std::string_view src, blockkind::Kind k);
  // Records a block of n bytes stored without compression.
  void UncompressedBlock(size_t n, blockkind::Kind k);
  const CompressionStats& Stats() const { return stats_; }
  void Close();

 private:
  uint8_t min_reduction_percent_ = 0;
  std::unique_ptr<compression::Compressor> data_;
  std::unique_ptr<compression::Compressor> value_;
  std::unique_ptr<compression::Compressor> other_;
  CompressionStats stats_;
};

Compressor MakeCompressor(const CompressionProfile& p);

// Compresses block (of kind k) into *dst, checksums it and returns the physical block, whose
// data views *dst until it is reused.
PhysicalBlock CompressAndChecksum(std::string* dst, std::string_view block, blockkind::Kind k,
                                  Compressor* c, Checksummer* cs);
// Copies block into *dst uncompressed (counted as such in c's statistics) and checksums it.
PhysicalBlock CopyAndChecksum(std::string* dst, std::string_view block, blockkind::Kind k,
                              Compressor* c, Checksummer* cs);
// The same into a buffer from the pool; the caller releases it once the block is written.
std::pair<std::unique_ptr<TempBuffer>, PhysicalBlock> CompressAndChecksumToTempBuffer(
    std::string_view block, blockkind::Kind k, Compressor* c, Checksummer* cs);
std::pair<std::unique_ptr<TempBuffer>, PhysicalBlock> CopyAndChecksumToTempBuffer(
    std::string_view block, blockkind::Kind k, Compressor* c, Checksummer* cs);

}  // namespace varnel::sstable::block
