// Block compression: the algorithms and levels the engine can store blocks with, one
// compressor and one decompressor per algorithm, and an adaptive compressor that picks per
// block between a fast and a stronger setting.
//
// Formats (only these bind; blocks written by any conforming encoder decode):
//   none        the bytes themselves.
//   Snappy      one Snappy block (its own varint length header, then elements).
//   Zstandard   an unsigned varint of the decoded length, then one Zstandard frame.
//   MinLZ       one MinLZ block (platform/minlz). Sources above 8 MiB are written as Snappy
//               instead, and the compressor says so in the setting it returns.
//
// Decoders treat their input as untrusted: a damaged block gives an error marked as
// corruption, never an access outside the given buffers, and no decoder accepts a stated
// length above its limit (8 MiB for MinLZ, kMaxDecodedLen for the others), so a damaged
// length cannot make a caller allocate without bound.
//
// Thread-safety: a Compressor (adaptive ones too) is used by one thread at a time; each writer
// owns its own. Decompressors are stateless and shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/random/pcg.h"
#include "varnel/internal/ewma/ewma.h"

namespace varnel::compression {

enum class Algorithm : uint8_t {
  kNoCompression = 0,
  kSnappy = 1,
  kZstd = 2,
  kMinLZ = 3,
};
// "NoCompression", "Snappy", "ZSTD", "MinLZ"; any other value "unknown(%d)".
std::string String(Algorithm a);

struct Setting {
  Algorithm algorithm = Algorithm::kNoCompression;
  uint8_t level = 0;

  // algorithm | level << 8.
  constexpr uint16_t ToUint16() const {
    return static_cast<uint16_t>(static_cast<uint16_t>(algorithm) | (uint16_t{level} << 8));
  }
  static constexpr Setting FromUint16(uint16_t v) {
    return Setting{static_cast<Algorithm>(v & 0xff), static_cast<uint8_t>(v >> 8)};
  }
  // The algorithm's name, followed by the level unless it is 0: "ZSTD3", "MinLZ1", "Snappy".
  std::string String() const;

  friend constexpr bool operator==(const Setting&, const Setting&) = default;
};

inline constexpr Setting kPresetNone{Algorithm::kNoCompression, 0};
inline constexpr Setting kPresetSnappy{Algorithm::kSnappy, 0};
inline constexpr Setting kPresetMinLZLevel1{Algorithm::kMinLZ, 1};
inline constexpr Setting kPresetMinLZLevel2{Algorithm::kMinLZ, 2};
inline constexpr Setting kPresetZstdLevel1{Algorithm::kZstd, 1};
inline constexpr Setting kPresetZstdLevel3{Algorithm::kZstd, 3};
inline constexpr Setting kPresetZstdLevel5{Algorithm::kZstd, 5};
inline constexpr Setting kPresetZstdLevel7{Algorithm::kZstd, 7};
// Every preset above, in that order.
std::span<const Setting> AllPresets();

// The largest decoded length a Snappy or Zstandard block may state; larger ones are refused
// as corrupt before anything is allocated. (MinLZ blocks stop at 8 MiB by their format.)
inline constexpr size_t kMaxDecodedLen = size_t{64} << 20;

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Gives back pooled state. Nothing may be compressed afterwards; destroying a compressor
  // without Close also releases it.
  virtual void Close() = 0;
  // Compresses src into *dst, which afterwards holds exactly the compressed bytes (its old
  // contents are not kept; its storage is reused when large enough), and returns the setting
  // actually used, which the block must be labelled with.
  virtual Setting Compress(std::string* dst, std::string_view src) = 0;
};

// The compressor of a setting. Settings come from the engine's own tables: an unknown
// algorithm panics "Invalid compression type.", a MinLZ level other than 1 or 2 panics
// "unexpected MinLZ level %d".
std::unique_ptr<Compressor> GetCompressor(Setting s);

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  virtual void Close() = 0;
  // Decodes compressed into buf, whose size must be exactly what DecompressedLen reported;
  // any other outcome (a damaged block, a block of another length) is an error marked as
  // corruption.
  virtual platform::Error DecompressInto(std::span<uint8_t> buf, std::string_view compressed) = 0;
  // The length compressed decodes to, from its header; a malformed header or a length above
  // the decoder's limit is an error marked as corruption.
  virtual platform::Result<size_t> DecompressedLen(std::string_view compressed) = 0;
};

// The shared, stateless decompressor of an algorithm. Callers map stored indicators to
// algorithms first; any other value panics "Invalid compression type.".
Decompressor* GetDecompressor(Algorithm a);

// Compresses a block with `fast`, or with `slow` when the slow setting has recently been
// saving at least reduction_cutoff (a fraction) of the fast output's size. The estimate is a
// byte-weighted moving average of samples: the first block, and then on average one block in
// sample_every (picked by a generator seeded with the given seed), is compressed both ways.
class AdaptiveCompressor final : public Compressor {
 public:
  AdaptiveCompressor(std::unique_ptr<Compressor> fast, std::unique_ptr<Compressor> slow,
                     double reduction_cutoff, int64_t sample_every, double sample_half_life,
                     uint64_t seed);
  AdaptiveCompressor(const AdaptiveCompressor&) = delete;
  AdaptiveCompressor& operator=(const AdaptiveCompressor&) = delete;
  ~AdaptiveCompressor() override;

  void Close() override;
  Setting Compress(std::string* dst, std::string_view src) override;

  // The current estimate of the slow setting's saving; not a number before the first sample.
  double Estimate() const { return estimator_.Estimate(); }

 private:
  std::unique_ptr<Compressor> fast_;
  std::unique_ptr<Compressor> slow_;
  double reduction_cutoff_;
  int64_t sample_every_;
  ewma::Bytes estimator_;
  platform::random::PCG rng_;
  std::string buf_;  // the fast output of sampled blocks
};

// sample_half_life counts bytes.
std::unique_ptr<AdaptiveCompressor> NewAdaptiveCompressor(Setting fast, Setting slow,
                                                          double reduction_cutoff,
                                                          int64_t sample_every,
                                                          double sample_half_life, uint64_t seed);

}  // namespace varnel::compression
