/*
 * Turns finished blocks into stored blocks with a trailer, and stored bytes back into blocks. A
 * fixed registry maps a lower-cased name to a profile; a Compressor built from it holds one codec
 * per family of blocks, picks one by block kind and keeps the result only if it is small enough.
 * The outcome is counted in the statistics and returned as an indicator, which is checksummed
 * together with the stored bytes. Reading goes from indicator to algorithm to a decompressor that
 * is closed after the call. Statistics must be read before Close, which clears them.
 */
#include "varnel/sstable/block/compressor.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/random/random.h"
#include "platform/text/text.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable::block {

namespace errors = platform::errors;
using compression::Algorithm;
using compression::Setting;

namespace {

class Registry {
 public:
  Registry() {
    using namespace compression;
    // The settings are for data, value and other blocks in that order, then come the minimum
    // reduction and the adaptive cutoff, both in percent.
    Register("NoCompression", kPresetNone, kPresetNone, kPresetNone, 12, 0);
    Register("Snappy", kPresetSnappy, kPresetSnappy, kPresetSnappy, 12, 0);
    Register("ZSTD", kPresetZstdLevel3, kPresetZstdLevel3, kPresetZstdLevel3, 12, 0);
    Register("MinLZ", kPresetMinLZLevel1, kPresetMinLZLevel1, kPresetMinLZLevel1, 12, 0);
    Register("Fastest", kPresetMinLZLevel1, kPresetMinLZLevel1, kPresetMinLZLevel1, 12, 0);
    // Data blocks share the setting of other blocks here, so only value blocks get an adaptive
    // codec, with a cutoff of 30 * 0.01 = 0.3.
    Register("Fast", kPresetMinLZLevel1, kPresetZstdLevel1, kPresetMinLZLevel1, 10, 30);
    Register("Balanced", kPresetZstdLevel1, kPresetZstdLevel1, kPresetMinLZLevel1, 5, 20);
    Register("Good", kPresetZstdLevel3, kPresetZstdLevel3, kPresetMinLZLevel1, 5, 10);
  }
  const CompressionProfile* Find(std::string_view name) const {
    auto it = by_name_.find(platform::text::Lower(name));
    return it == by_name_.end() ? nullptr : it->second.get();
  }

 private:
  void Register(const char* name, Setting data, Setting value, Setting other, uint8_t min_red,
                uint8_t cutoff) {
    auto p = std::make_unique<CompressionProfile>(
        CompressionProfile{name, data, value, other, min_red, cutoff});
    // The key is lower-cased as in Find, so names that differ only in case collide here; the
    // profile's own name keeps the spelling given.
    if (!by_name_.emplace(platform::text::Lower(name), std::move(p)).second) {
      platform::Panicf("duplicate compression profile: %s", name);
    }
  }
  std::map<std::string, std::unique_ptr<CompressionProfile>> by_name_;
};

const Registry& TheRegistry() {
  // Built on first use and never deleted, so profile pointers stay valid until the process ends,
  // even during static destruction.
  static const Registry* r = new Registry();
  return *r;
}

CompressionIndicator IndicatorFromAlgorithm(Algorithm a) {
  switch (a) {
    case Algorithm::kNoCompression:
      return CompressionIndicator::kNone;
    case Algorithm::kSnappy:
      return CompressionIndicator::kSnappy;
    case Algorithm::kZstd:
      return CompressionIndicator::kZstd;
    case Algorithm::kMinLZ:
      return CompressionIndicator::kMinLZ;
  }
  platform::ThrowPanic("invalid algorithm");
}

std::unique_ptr<compression::Compressor> MaybeAdaptive(const CompressionProfile& p, Setting s) {
  // With no cutoff, or with the same setting on both sides, there is nothing to choose between and
  // a plain codec is enough.
  if (p.adaptive_reduction_cutoff_percent == 0 || s == p.other_blocks) {
    return compression::GetCompressor(s);
  }
  return compression::NewAdaptiveCompressor(p.other_blocks, s,
                                            p.adaptive_reduction_cutoff_percent * 0.01, 10, 262144,
                                            platform::random::Uint64());
}

platform::Error InvalidCompressionType() { return errors::New("Invalid compression type."); }

}  // namespace

bool CompressionProfile::UsesMinLZ() const {
  return data_blocks.algorithm == Algorithm::kMinLZ ||
         value_blocks.algorithm == Algorithm::kMinLZ || other_blocks.algorithm == Algorithm::kMinLZ;
}

const CompressionProfile* CompressionProfileByName(std::string_view name) {
  return TheRegistry().Find(name);
}

const CompressionProfile* DefaultCompressionProfile() { return CompressionProfileByName("Snappy"); }

std::optional<Algorithm> IndicatorAlgorithm(CompressionIndicator i) {
  switch (i) {
    case CompressionIndicator::kNone:
      return Algorithm::kNoCompression;
    case CompressionIndicator::kSnappy:
      return Algorithm::kSnappy;
    case CompressionIndicator::kZstd:
      return Algorithm::kZstd;
    case CompressionIndicator::kMinLZ:
      return Algorithm::kMinLZ;
    default:
      return std::nullopt;
  }
}

platform::Result<size_t> DecompressedLen(CompressionIndicator i, std::string_view stored) {
  std::optional<Algorithm> a = IndicatorAlgorithm(i);
  if (!a) return platform::Unexpected(InvalidCompressionType());
  compression::Decompressor* d = compression::GetDecompressor(*a);
  auto r = d->DecompressedLen(stored);
  d->Close();
  return r;
}

platform::Error DecompressInto(CompressionIndicator i, std::string_view stored,
                               std::span<char> dst) {
  std::optional<Algorithm> a = IndicatorAlgorithm(i);
  if (!a) return InvalidCompressionType();
  compression::Decompressor* d = compression::GetDecompressor(*a);
  platform::Error err = d->DecompressInto(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(dst.data()), dst.size()), stored);
  d->Close();
  // Codec failures get the corruption mark; the unsupported-indicator error above is returned as
  // it is.
  if (err) return base::MarkCorruptionError(err);
  return {};
}

void CompressionStats::Add(Setting s, uint64_t uncompressed, uint64_t compressed) {
  for (int i = 0; i < n_; i++) {
    if (entries_[i].setting == s) {
      entries_[i].uncompressed_bytes += uncompressed;
      entries_[i].compressed_bytes += compressed;
      return;
    }
  }
  // Checked after the search, so a full table still accepts settings it already holds. A profile
  // names three settings, which with kPresetNone for blocks stored raw makes four.
  if (n_ == static_cast<int>(entries_.size())) {
    platform::ThrowPanic("too many compression settings");
  }
  entries_[n_++] = CompressionStatsForSetting{s, uncompressed, compressed};
}

void CompressionStats::MergeWith(const CompressionStats& other) {
  for (int i = 0; i < other.n_; i++) {
    Add(other.entries_[i].setting, other.entries_[i].uncompressed_bytes,
        other.entries_[i].compressed_bytes);
  }
}

void CompressionStats::All(
    const std::function<bool(Setting, const CompressionStatsForSetting&)>& fn) const {
  for (int i = 0; i < n_; i++) {
    if (!fn(entries_[i].setting, entries_[i])) return;
  }
}

std::string CompressionStats::String() const {
  std::string out;
  for (int i = 0; i < n_; i++) {
    if (i > 0) out += ',';
    // The compressed total comes first, the reverse of Add's parameters: Add(s, 5, 2) alone prints
    // as 2/5.
    out += errors::Format("%s:%llu/%llu", entries_[i].setting.String().c_str(),
                          static_cast<unsigned long long>(entries_[i].compressed_bytes),
                          static_cast<unsigned long long>(entries_[i].uncompressed_bytes));
  }
  return out;
}

Compressor::Compressor(const CompressionProfile& p)
    : min_reduction_percent_(p.min_reduction_percent),
      data_(MaybeAdaptive(p, p.data_blocks)),
      value_(MaybeAdaptive(p, p.value_blocks)),
      other_(compression::GetCompressor(p.other_blocks)) {}

Compressor MakeCompressor(const CompressionProfile& p) { return Compressor(p); }

// src must not view *dst, because the codec overwrites *dst before src may be copied back into it.
CompressionIndicator Compressor::Compress(std::string* dst, std::string_view src,
                                          blockkind::Kind k) {
  compression::Compressor* c = other_.get();
  if (k == blockkind::kSSTableData) {
    c = data_.get();
  } else if (k == blockkind::kSSTableValue || k == blockkind::kBlobValue) {
    c = value_.get();
  }
  const Setting used = c->Compress(dst, src);
  const uint64_t n = src.size(), stored = dst->size();
  // Integer form of the minimum-reduction test: with 1000 bytes and a minimum of 12, 880 stored
  // bytes give 88000 > 88000, which is false, and are kept, while 881 are replaced by src. An
  // uncompressed result skips the test, which would only copy it a second time. The minimum must
  // not exceed 100, or the unsigned subtraction wraps.
  if (used.algorithm != Algorithm::kNoCompression &&
      stored * 100 > n * (100 - uint64_t{min_reduction_percent_})) {
    dst->assign(src);
    stats_.Add(compression::kPresetNone, n, n);
    return CompressionIndicator::kNone;
  }
  stats_.Add(used, n, stored);
  return IndicatorFromAlgorithm(used.algorithm);
}

void Compressor::UncompressedBlock(size_t n, blockkind::Kind) {
  stats_.Add(compression::kPresetNone, n, n);
}

void Compressor::Close() {
  for (auto* c : {&data_, &value_, &other_}) {
    // A codec is null in a default-constructed, moved-from or already closed Compressor, so Close
    // can be repeated. Compress needs the codecs and must not follow it.
    if (*c != nullptr) (*c)->Close();
    c->reset();
  }
  stats_ = CompressionStats();
}

PhysicalBlock CompressAndChecksum(std::string* dst, std::string_view block, blockkind::Kind k,
                                  Compressor* c, Checksummer* cs) {
  const auto ind = static_cast<uint8_t>(c->Compress(dst, block, k));
  // The checksum covers the stored bytes and the indicator, so it is taken after Compress has
  // settled both.
  return PhysicalBlock(*dst, MakeTrailer(ind, cs->Checksum(*dst, ind)));
}

PhysicalBlock CopyAndChecksum(std::string* dst, std::string_view block, blockkind::Kind k,
                              Compressor* c, Checksummer* cs) {
  dst->assign(block);
  c->UncompressedBlock(block.size(), k);
  return PhysicalBlock(*dst, MakeTrailer(0, cs->Checksum(*dst, 0)));
}

std::pair<std::unique_ptr<TempBuffer>, PhysicalBlock> CompressAndChecksumToTempBuffer(
    std::string_view block, blockkind::Kind k, Compressor* c, Checksummer* cs) {
  auto b = TempBuffer::Take();
  PhysicalBlock pb = CompressAndChecksum(b->Buf(), block, k, c, cs);
  // Moving the unique_ptr leaves the buffer itself in place, so the view in pb stays valid while
  // the caller holds the buffer unchanged.
  return {std::move(b), std::move(pb)};
}

std::pair<std::unique_ptr<TempBuffer>, PhysicalBlock> CopyAndChecksumToTempBuffer(
    std::string_view block, blockkind::Kind k, Compressor* c, Checksummer* cs) {
  auto b = TempBuffer::Take();
  PhysicalBlock pb = CopyAndChecksum(b->Buf(), block, k, c, cs);
  return {std::move(b), std::move(pb)};
}

}  // namespace varnel::sstable::block
