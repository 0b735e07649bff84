// Weighted least-squares polynomial fitting in single precision.
//
// WeightedLeastSquare chooses the coefficients c0 ... c_order of
//
//   p(x) = c0 + c1 x + c2 x^2 + ... + c_order x^order
//
// that minimise the weighted sum of squared residuals
//
//   sum_i w_i (y_i - p(x_i))^2.
//
// A weight multiplies its point's squared residual, so for points with
// independent errors of standard deviation sigma_i the natural choice is
// w_i = 1 / sigma_i^2. Only the ratios of the weights matter: the weights are
// divided by their total before use, so scaling them all by one factor leaves
// the fit unchanged up to rounding. A weight of zero removes its point from the
// fit, provided the powers of its x up to the order are finite.
//
// Method and precision. The routine forms and solves the normal equations
//
//   (A^T W A) c = A^T W y,   A(i, k) = x_i^k,   W = diag(w_i / sum w),
//
// as c = ((A^T W A)^-1 A^T W) y, every step in single precision (about seven
// significant digits), inverting the small (order + 1)-square normal matrix
// through an LU decomposition with partial pivoting. The normal equations square
// the condition number of the problem, so digits are lost quickly as the order
// grows or as x moves away from zero: fitting x in [1000, 1010] leaves almost
// no correct digit in the coefficients. Shift and scale x first (fit in
// (x - x0) / s with x0 near the middle of the data and s about half its spread)
// when the data are not near [-1, 1]. The routine does not estimate the
// condition of the problem; it only refuses results that are not finite.
//
// Cost: time linear in the number of points n; working memory independent of
// n, since the points are read in passes and no n-sized matrix is formed.
//
// Reproducibility: the sums run in an order fixed by n and the order alone, in
// plain single-precision operations that are never fused, so the same points
// give the same bits on every platform the project tests: g++ and clang,
// optimised or not, x86-64 baseline and x86-64-v3 (AVX2, FMA), aarch64, and
// Eigen 3.3.9, 3.4 and 5.0.1. For order 3 those bits are, at every n, the ones
// the dense formulation (A, W and the products formed whole with Eigen) gives
// when built on x86-64 without FMA with Eigen 3.4, on a CPU with a 48 KiB L1
// data cache. For other orders they agree with that formulation to rounding.

#ifndef WEIGHTED_LEAST_SQUARE_H_
#define WEIGHTED_LEAST_SQUARE_H_

#include <functional>
#include <utility>
#include <vector>

#include <Eigen/Core>

// One weighted sample point. The weight must not be negative; a weight of zero
// removes the point from a fit (see above).
struct Point2D {
  Point2D(float x = 0, float y = 0, float weight = 1)
      : x(x), y(y), weight(weight) {}

  float x;
  float y;
  float weight;
};

// The total weight of a fit must exceed this value.
constexpr float kMinTotalWeight = 1e-6f;

// Fits the polynomial of the given order to the points by weighted least
// squares (see above). On success returns true and the order + 1 coefficients,
// constant term first. Otherwise returns false and an empty vector, after
// printing exactly one line to standard output (newline and flush included),
// for the first of these checks that fails:
//
//   order == 0 or fewer than order + 1 points:
//     "Insufficient sampling points to fit a <order> order polynomial, please check it!"
//   a negative weight (the first one, by index; -0 and NaN are not negative):
//     "Invalid weight <weight> of point <index>, please check it!"
//   the total weight not above kMinTotalWeight (NaN included):
//     "The total weight <total> is too small, please check it!"
//   a coefficient that is infinite or NaN (all x equal, an infinite weight,
//   powers of x that overflow):
//     "The fitted coefficients are not finite, please check it!"
//
// Finite coefficients are accepted however ill-conditioned the problem is.
// Prints nothing when it succeeds, never modifies the points, keeps no state
// between calls, and lets std::bad_alloc from its working arrays pass to the
// caller.
std::pair<bool, Eigen::Matrix<float, -1, 1, 0, -1, 1> > WeightedLeastSquare(
    const std::vector<Point2D>& points, unsigned char order);

namespace wls {

// Runs share(s) once for every s in [0, shares), in any order and on any
// threads, and returns when every share has returned. An exception a share
// throws may pass to the caller once all have returned.
using ShareRunner = std::function<void(unsigned shares, const std::function<void(unsigned share)>& share)>;

// WeightedLeastSquare(points, order), its sums cut into pieces fixed by n and
// the order alone and computed up to `shares` at a time by run_shares, then
// added in their order: the same bits, refusals and printed lines for every
// value of shares and every runner that keeps the contract above. With
// shares <= 1, run_shares is not called and the fit runs on the calling
// thread. The shares read the points and write working arrays of their own
// only; the working memory stays independent of n.
std::pair<bool, Eigen::Matrix<float, -1, 1, 0, -1, 1> > WeightedLeastSquareInShares(
    const std::vector<Point2D>& points, unsigned char order, unsigned shares, const ShareRunner& run_shares);

}  // namespace wls

#endif  // WEIGHTED_LEAST_SQUARE_H_
