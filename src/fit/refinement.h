// The residual sums that refine a solution, and the error bounds that
// decide whether a fit refines or refuses. Internal to the fit.

#ifndef FIT_REFINEMENT_H_
#define FIT_REFINEMENT_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "chebyshev_basis.h"
#include "dense_algebra.h"
#include "double_double.h"

namespace wls::internal {

// Refinement stops after this many residual passes.
constexpr int kMaxRefinements = 12;
// Below this fraction of the curve's size a term counts as 0 (see the header).
constexpr double kNegligibleTerm = 0x1p-24;

// The size under which coefficient k counts as 0: its term would stay below
// kNegligibleTerm of the curve over the data.
template <typename Range>
std::vector<double> NegligibleSizes(const std::vector<DoubleDouble>& a, const Range& survey,
                                    double fraction = kNegligibleTerm) {
  double curve = 0;  // |T_k| <= 1 over the data
  for (const DoubleDouble& value : a) curve += std::abs(value.hi);
  const double reach = std::max(std::abs(double{survey.min_x}), std::abs(double{survey.max_x}));
  std::vector<double> sizes(a.size());
  double power = 1;
  for (std::size_t k = 0; k < a.size(); ++k, power *= reach) sizes[k] = fraction * curve / power;
  return sizes;
}

struct Residuals {
  std::vector<DoubleDouble> correlation;  // sum w r T(t)
  double squares = 0;                     // sum w r^2
  DoubleDouble squares_dd;                // the same in double-double
  DoubleDouble total_squares;             // sum w (y - mean)^2, in double-double
};

inline Residuals NoResiduals(std::size_t terms) {
  Residuals sums;
  sums.correlation.assign(terms, DoubleDouble{});
  return sums;
}

// Adds a point of positive weight, its y and weight already scaled. basis is
// room for the basis' values.
template <typename Basis>
void AddResidual(double x, double y, double weight, const Scaling& scaling, const std::vector<DoubleDouble>& a,
                 DoubleDouble mean, std::vector<DoubleDouble>& basis, Residuals& sums) {
  const std::size_t terms = a.size();
  const DoubleDouble difference = TwoSum(x, -scaling.center);
  const DoubleDouble t =
      DoubleDouble{difference.hi * scaling.difference_scale, difference.lo * scaling.difference_scale} *
      scaling.inverse_half_scaled;
  Basis::ValuesAt(t, basis);
  DoubleDouble fitted;
  for (std::size_t k = 0; k < terms; ++k) fitted = fitted + a[k] * basis[k];
  const DoubleDouble residual = Exact(y) - fitted;
  const DoubleDouble weighted = residual * weight;
  for (std::size_t k = 0; k < terms; ++k) sums.correlation[k] = sums.correlation[k] + weighted * basis[k];
  const double r = Sum(residual);
  sums.squares += weight * r * r;
  sums.squares_dd = sums.squares_dd + weighted * residual;
  const DoubleDouble deviation = Exact(y) - mean;
  sums.total_squares = sums.total_squares + (deviation * deviation) * weight;
}

// sum_j |G^-1_ij|, a row's weight in the error that G's entries carry to
// the solution.
template <typename T>
std::vector<double> InverseRowSums(const std::vector<T>& inverse, std::size_t terms) {
  std::vector<double> rows(terms, 0.0);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) rows[i] += std::abs(High(inverse[i * terms + j]));
  }
  return rows;
}

// Entries of G wrong by up to entry_error each (|T_k| <= 1, so each is
// within entry_error of sum w) move (G^-1)_ii by up to entry_error times
// row_i^2: the largest such change relative to (G^-1)_ii.
template <typename T>
double InverseErrorBound(const std::vector<T>& inverse, std::size_t terms, double entry_error) {
  const std::vector<double> rows = InverseRowSums(inverse, terms);
  double largest = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    largest = std::max(largest, entry_error * rows[i] * rows[i] / High(inverse[i * terms + i]));
  }
  return largest;
}

// The relative error of the double-double moments of n points: the sums'
// (one block's lanes, then one rounding for each block joined) and that of
// T_k(t) for k below `moments`, which grows as k^2 in the product rule.
inline double MomentError(std::size_t n, std::size_t moments) {
  return (512.0 + double(n) / 128.0 + 4.0 * double(moments) * double(moments)) * 0x1p-104;
}


}  // namespace wls::internal

#endif  // FIT_REFINEMENT_H_
