// WeightedLeastSquare, the single-precision fit of the normal equations
// (weighted_least_square.h), with the blocks of its sums on threads: the
// described routine's shares (WeightedLeastSquareInShares) run on the
// library's threads.

#ifndef WLSFIT_NORMAL_EQUATIONS_H_
#define WLSFIT_NORMAL_EQUATIONS_H_

#include <utility>
#include <vector>

#include <Eigen/Core>

#include "options.h"
#include "weighted_least_square.h"

namespace wls {

// The fit of WeightedLeastSquare(points, order), with the blocks of its sums
// computed on up to options.threads threads and added in their order: the
// same bits for any thread count, the same refusals and the same line
// printed for each.
std::pair<bool, Eigen::Matrix<float, -1, 1, 0, -1, 1> > WeightedLeastSquare(
    const std::vector<Point2D>& points, unsigned char order, const FitOptions& options);

}  // namespace wls

#endif  // WLSFIT_NORMAL_EQUATIONS_H_
