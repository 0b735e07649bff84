// Many series that share x: K series of values at the same n points, each
// fitted by the double fit of polynomial_fit.h, with its own gaps.
//
// The values of every series sit in one block, addressed by two strides, so
// that a column-major (n, K) block (SeriesColumnMajor), a row-major one
// (SeriesRowMajor) and a column of a wider table are all taken without a
// copy. Weights are one column shared by every series (SharedColumn), or a
// block laid out as the values are, or none (every weight 1).
//
// Each series' result is bit for bit what FitPolynomial(x, y_k, w_k, n_k,
// order, fixed) gives for that series alone, its missing points removed
// (y_k, w_k and x compacted over the points it keeps, in their order), for
// any thread count. Where the weights are one column (or none), the
// survey of x and the weights and the moments the Gram matrix is made of
// are summed once for all the series that keep the same points; each
// series then adds only what its y brings.
//
// A series that cannot be fitted gets its refusal in its own slot (fitted
// false, the reason in error, the sentence FitPolynomial gives for that
// series alone, its point indices counted over the points it keeps); the
// others are fitted. Prints nothing; throws std::bad_alloc when its working
// arrays cannot be allocated.

#ifndef WLSFIT_SERIES_FIT_H_
#define WLSFIT_SERIES_FIT_H_

#include <cstddef>
#include <vector>

#include "fit_result.h"
#include "options.h"

namespace wls {

// Values of K series at n points: the value of point i of series k is
// first[k * series_stride + i * point_stride]. A series_stride of 0 gives
// every series the same column (shared weights).
struct SeriesBlock {
  const double* first = nullptr;  // null for weights: every weight 1
  std::ptrdiff_t series_stride = 0;
  std::ptrdiff_t point_stride = 1;
};

// An (n, K) block with each series' n values together (Fortran order, a
// column per series), an (n, K) block with each point's K values together
// (C order, numpy's (n, K) array), and one column for every series.
inline SeriesBlock SeriesColumnMajor(const double* values, std::size_t n) {
  return {values, static_cast<std::ptrdiff_t>(n), 1};
}
inline SeriesBlock SeriesRowMajor(const double* values, std::size_t series) {
  return {values, 1, static_cast<std::ptrdiff_t>(series)};
}
inline SeriesBlock SharedColumn(const double* values) { return {values, 0, 1}; }

// What a NaN y is.
enum class MissingValues {
  kOmit,    // a missing value: the point is left out of that series
  kRefuse,  // a bad point, as FitPolynomial has it: the series is refused
};

struct SeriesFitInput {
  const double* x = nullptr;  // n values, shared by every series
  std::size_t n = 0;
  std::size_t series = 0;  // K
  SeriesBlock y;
  SeriesBlock weight;  // weight.first null: every weight 1
  MissingValues missing = MissingValues::kOmit;
};

// One fit per series, series k in slot k, of the order with the terms held
// as FitPolynomial holds them. Only a NaN y is missing under kOmit: a NaN x
// or weight, an infinite value, a negative weight refuse the series they
// belong to (a bad x or weight every series that keeps its point), as
// FitPolynomial refuses them.
std::vector<PolynomialFitDouble> FitSeries(const SeriesFitInput& input, unsigned char order,
                                           const std::vector<FixedTerm>& fixed = {},
                                           const FitOptions& options = {});

}  // namespace wls

#endif  // WLSFIT_SERIES_FIT_H_
