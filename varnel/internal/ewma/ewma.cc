#include "varnel/internal/ewma/ewma.h"

#include <cmath>

namespace varnel::ewma {

void Bytes::Init(double half_life) {
  *this = Bytes();
  alpha_ = -std::expm1(-0.6931471805599453 / half_life);
}

double Bytes::Decay(double k) const { return std::exp(k * std::log1p(-alpha_)); }

void Bytes::SampledBlock(int64_t n, double value) {
  if (n <= 0) return;
  // In double precision: n + gap_ may not fit an int64.
  const double d = Decay(static_cast<double>(n) + static_cast<double>(gap_));
  sum_ *= d;
  total_weight_ *= d;
  gap_ = 0;
  const double w = 1 - Decay(static_cast<double>(n));
  sum_ += value * w;
  total_weight_ += w;
}

}  // namespace varnel::ewma
