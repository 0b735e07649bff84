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
#include <optional>
#include <vector>

#include "fit_result.h"
#include "options.h"
#include "order_selection.h"
#include "robust_fit.h"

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

// ---- Float series, robust fits and the choice of order, each series as
// its single routine gives it alone (defined in series_variants.cpp).
//
// These share no sums between series: the float fit's kernel has no half
// for many series, a robust fit reweights each series' points by its own
// residuals, and the choice of order sums its moments up to each series'
// own bound. So each series is handed,
// compacted over the points it keeps, to the routine that fits one series:
// x and the shared weights are compacted once for every series that keeps
// the same points, and read in place, without a copy, by the series that
// keep every point (as is a series' y in a block of point stride 1). Series
// k is bit for bit that routine's result for series k alone, for any thread
// count: the threads take whole series (or, with more threads than series,
// each series' routine takes them over its chunks), never part of a sum.
// A series the routine refuses gets its refusal in its own slot, the
// others are fitted. Print nothing; throw std::bad_alloc when their
// working arrays cannot be allocated.

// A block of float values, laid out as SeriesBlock's doubles.
struct SeriesBlockFloat {
  const float* first = nullptr;  // null for weights: every weight 1
  std::ptrdiff_t series_stride = 0;
  std::ptrdiff_t point_stride = 1;
};

inline SeriesBlockFloat SeriesColumnMajor(const float* values, std::size_t n) {
  return {values, static_cast<std::ptrdiff_t>(n), 1};
}
inline SeriesBlockFloat SeriesRowMajor(const float* values, std::size_t series) {
  return {values, 1, static_cast<std::ptrdiff_t>(series)};
}
inline SeriesBlockFloat SharedColumn(const float* values) { return {values, 0, 1}; }

// SeriesFitInput's fields, of floats.
struct SeriesFitInputFloat {
  const float* x = nullptr;
  std::size_t n = 0;
  std::size_t series = 0;
  SeriesBlockFloat y;
  SeriesBlockFloat weight;
  MissingValues missing = MissingValues::kOmit;
};

// Series k is FitPolynomial(x_k, y_k, w_k, n_k, order, fixed) of the float
// entry point, over the points series k keeps (a NaN y is missing under
// kOmit, as in FitSeries), with its refusals.
std::vector<PolynomialFit> FitSeries(const SeriesFitInputFloat& input, unsigned char order,
                                     const std::vector<FixedTerm>& fixed = {}, const FitOptions& options = {});

// Series k is FitRobust(x_k, y_k, w_k, n_k, order, loss, fixed) over the
// points series k keeps; its robust_weights are those of its kept points,
// in their order.
std::vector<RobustFitDouble> FitRobustSeries(const SeriesFitInput& input, unsigned char order, RobustLoss loss,
                                             const std::vector<FixedTerm>& fixed = {},
                                             const FitOptions& options = {});

// Series k is SelectOrder(x_k, y_k, w_k, n_k, bound, criterion) over the
// points series k keeps, bound max_order, or without one each series' own
// DefaultMaxOrder of its points of positive weight.
std::vector<OrderSelection> SelectOrderSeries(const SeriesFitInput& input, std::optional<unsigned char> max_order,
                                              OrderCriterion criterion = OrderCriterion::kBic,
                                              const FitOptions& options = {});

}  // namespace wls

#endif  // WLSFIT_SERIES_FIT_H_
