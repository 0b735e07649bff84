// The basis the fits run in: the Chebyshev polynomials T_k of
// t = (x - center) / half, their values at t, the Gram matrix from their
// moments and the conversion of a combination of them to powers of x, all
// in double-double. Internal to the fit.

#ifndef FIT_CHEBYSHEV_BASIS_H_
#define FIT_CHEBYSHEV_BASIS_H_

#include <cmath>
#include <cstddef>
#include <vector>

#include "moment_sums.h"
#include "wlsfit/double_double.h"

namespace wls::internal {

struct Scaling {
  double center;
  double half;
  double inverse_half;          // for the double pass
  DoubleDouble inverse_half_dd;  // for the refinement passes
  // t = ((x - center) difference_scale) inverse_half_scaled, a power of two
  // moved from one factor to the other so that neither's Dekker split can
  // overflow, however narrow the span of x.
  double difference_scale;
  DoubleDouble inverse_half_scaled;
};

// From the range of x of a survey or a plan.
template <typename Range>
Scaling ScalingOf(const Range& survey) {
  const double low = survey.min_x, high = survey.max_x;
  Scaling scaling;
  scaling.center = low + (high - low) / 2;
  scaling.half = high > low ? (high - low) / 2 : 1;
  scaling.inverse_half = 1 / scaling.half;
  int exponent = 0;
  const double mantissa = std::frexp(scaling.half, &exponent);
  scaling.difference_scale = std::ldexp(1.0, -exponent);
  scaling.inverse_half_scaled = Divide(Exact(1), Exact(mantissa));
  // The same quotient moved by the power of two; infinite where 1 / half is.
  scaling.inverse_half_dd = {std::ldexp(scaling.inverse_half_scaled.hi, -exponent),
                             std::ldexp(scaling.inverse_half_scaled.lo, -exponent)};
  return scaling;
}

inline void ChebyshevAt(DoubleDouble t, std::vector<DoubleDouble>& value) {
  value[0] = Exact(1);
  if (value.size() > 1) value[1] = t;
  for (std::size_t k = 2; k < value.size(); ++k) value[k] = (t * value[k - 1]) * 2.0 - value[k - 2];
}

// conversion[i * terms + k]: the coefficient of x^i in T_k((x - center) / half).
inline std::vector<DoubleDouble> PowerConversion(const Scaling& scaling, std::size_t terms) {
  const DoubleDouble slope = scaling.inverse_half_dd;
  const DoubleDouble offset = -(scaling.inverse_half_dd * scaling.center);
  std::vector<DoubleDouble> conversion(terms * terms);
  const auto at = [&](std::size_t power, std::size_t k) -> DoubleDouble& { return conversion[power * terms + k]; };
  at(0, 0) = Exact(1);
  if (terms > 1) {
    at(0, 1) = offset;
    at(1, 1) = slope;
  }
  for (std::size_t k = 2; k < terms; ++k) {
    // T_k = 2 (slope x + offset) T_(k-1) - T_(k-2)
    for (std::size_t power = 0; power <= k; ++power) {
      DoubleDouble value = power < k ? at(power, k - 1) * offset : DoubleDouble{};
      if (power > 0) value = value + at(power - 1, k - 1) * slope;
      at(power, k) = value * 2.0 - at(power, k - 2);
    }
  }
  return conversion;
}

inline std::vector<DoubleDouble> ToPowers(const std::vector<DoubleDouble>& conversion, const std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size();
  std::vector<DoubleDouble> powers(terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t k = i; k < terms; ++k) powers[i] = powers[i] + conversion[i * terms + k] * a[k];
  }
  return powers;
}

// G_ij = sum w T_i T_j = (m_(i+j) + m_|i-j|) / 2.
inline std::vector<DoubleDouble> GramOf(const internal::MomentSums& sums, std::size_t terms) {
  std::vector<DoubleDouble> gram(terms * terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const DoubleDouble sum = sums.moment[i + j] + sums.moment[i > j ? i - j : j - i];
      gram[i * terms + j] = {sum.hi / 2, sum.lo / 2};
    }
  }
  return gram;
}

}  // namespace wls::internal

#endif  // FIT_CHEBYSHEV_BASIS_H_
