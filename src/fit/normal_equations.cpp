/*
 * Fits points in shares spread over worker threads. The thread count comes from the options and
 * the number of points.
 */
#include "wlsfit/normal_equations.h"

#include <functional>

#include "threads.h"

namespace wls {

std::pair<bool, Eigen::Matrix<float, -1, 1, 0, -1, 1> > WeightedLeastSquare(
    const std::vector<Point2D>& points, unsigned char order, const FitOptions& options) {
  const ShareRunner on_threads = [](unsigned shares, const std::function<void(unsigned)>& share) {
    internal::RunShares(shares, share);
  };
  return WeightedLeastSquareInShares(points, order, internal::ThreadsFor(options, points.size()), on_threads);
}

}  // namespace wls
