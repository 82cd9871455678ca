/*
 * Chooses per block between two compressors by measuring, on sampled blocks, how much smaller the
 * slow output is than the fast one. Compress reads the running estimate, then either samples the
 * block with both compressors and feeds the result back, or trusts the estimate and runs just one.
 */
#include <cmath>

#include "varnel/internal/compression/compression.h"

namespace varnel::compression {
namespace {
// The scratch buffer a compressor keeps between samples, at most.
constexpr size_t kMaxRetainedBuf = 256 << 10;
}  // namespace

AdaptiveCompressor::AdaptiveCompressor(std::unique_ptr<Compressor> fast,
                                       std::unique_ptr<Compressor> slow, double reduction_cutoff,
                                       int64_t sample_every, double sample_half_life, uint64_t seed)
    : fast_(std::move(fast)),
      slow_(std::move(slow)),
      reduction_cutoff_(reduction_cutoff),
      sample_every_(sample_every),
      rng_(seed, seed) {
  estimator_.Init(sample_half_life);
}

AdaptiveCompressor::~AdaptiveCompressor() { Close(); }

// The destructor calls this too, so after an explicit Close the inner compressors are closed twice
// and must tolerate it.
void AdaptiveCompressor::Close() {
  if (fast_) fast_->Close();
  if (slow_) slow_->Close();
  // Swapping with a temporary frees the storage; clear() would keep the capacity.
  if (buf_.capacity() > kMaxRetainedBuf) std::string().swap(buf_);
}

Setting AdaptiveCompressor::Compress(std::string* dst, std::string_view src) {
  const double e = estimator_.Estimate();
  // Without an estimate there is nothing to choose by, so the first block is sampled.
  bool sample = std::isnan(e);
  if (!sample) {
    // A sample-every below 1 would divide by zero; it can only mean "sample every block".
    const uint64_t every = sample_every_ > 1 ? static_cast<uint64_t>(sample_every_) : 1;
    sample = rng_.Uint64() % every == 0;
  }
  if (sample) {
    const Setting fast_setting = fast_->Compress(&buf_, src);
    const Setting slow_setting = slow_->Compress(dst, src);
    // The fraction saved: 100 fast bytes against 80 slow ones give 0.2. An empty fast output
    // counts as no saving, which avoids dividing by zero.
    const double r =
        buf_.empty() ? 0 : 1 - static_cast<double>(dst->size()) / static_cast<double>(buf_.size());
    estimator_.SampledBlock(static_cast<int64_t>(src.size()), r);
    if (r < reduction_cutoff_) {
      // dst holds the slow output here, so the fast one must replace it to match the returned
      // setting.
      dst->assign(buf_);
      return fast_setting;
    }
    return slow_setting;
  }
  estimator_.NoSample(static_cast<int64_t>(src.size()));
  if (e < reduction_cutoff_) return fast_->Compress(dst, src);
  return slow_->Compress(dst, src);
}

std::unique_ptr<AdaptiveCompressor> NewAdaptiveCompressor(Setting fast, Setting slow,
                                                          double reduction_cutoff,
                                                          int64_t sample_every,
                                                          double sample_half_life, uint64_t seed) {
  return std::make_unique<AdaptiveCompressor>(GetCompressor(fast), GetCompressor(slow),
                                              reduction_cutoff, sample_every, sample_half_life,
                                              seed);
}

}  // namespace varnel::compression
