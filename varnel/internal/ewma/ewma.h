// A byte-weighted, exponentially decaying average of a per-block measurement: a sample's
// weight grows with the bytes its block covers and halves for every half-life of bytes that
// pass after it, sampled or not. One owner at a time.
#pragma once

#include <cstdint>

namespace varnel::ewma {

class Bytes {
 public:
  // Clears everything; half_life counts bytes.
  void Init(double half_life);
  // The average; not a number before the first sample.
  double Estimate() const { return sum_ / total_weight_; }
  // Bytes that passed without a sample. Negative counts are ignored.
  void NoSample(int64_t n) {
    if (n < 0) return;
    // Saturates: a gap that long has decayed every earlier sample to nothing anyway.
    gap_ = n > INT64_MAX - gap_ ? INT64_MAX : gap_ + n;
  }
  // A sample taken over a block of n bytes. Ignored when n <= 0.
  void SampledBlock(int64_t n, double value);

 private:
  double Decay(double k) const;

  double alpha_ = 0;  // weight lost per byte
  double sum_ = 0;
  double total_weight_ = 0;
  int64_t gap_ = 0;  // bytes since the last sample, not yet decayed
};

}  // namespace varnel::ewma
