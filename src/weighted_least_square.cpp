#include "weighted_least_square.h"

#include <cstddef>
#include <iostream>
#include <locale>
#include <sstream>

#include <Eigen/LU>

namespace {

using Vector = Eigen::Matrix<float, -1, 1, 0, -1, 1>;
using Matrix = Eigen::Matrix<float, -1, -1, 0, -1, -1>;
using FitResult = std::pair<bool, Vector>;

// Writes one diagnostic line to standard output and returns the refusal. The
// line is formatted apart from std::cout so that flags or a locale a caller has
// set on std::cout cannot change its text.
template <typename... Parts>
FitResult Refuse(const Parts&... parts) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  (line << ... << parts);
  std::cout << line.str() << std::endl;
  return {false, Vector()};
}

}  // namespace

FitResult WeightedLeastSquare(const std::vector<Point2D>& points,
                              unsigned char order) {
  const std::size_t n = points.size();
  const std::size_t terms = std::size_t{order} + 1;
  if (order == 0 || n < terms) {
    return Refuse("Insufficient sampling points to fit a ",
                  static_cast<unsigned>(order),
                  " order polynomial, please check it!");
  }

  // Every check runs before anything of size n is allocated.
  float total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float weight = points.at(i).weight;
    if (weight < 0) {
      return Refuse("Invalid weight ", weight, " of point ", i,
                    ", please check it!");
    }
    total += weight;
  }
  if (!(total > kMinTotalWeight)) {
    return Refuse("The total weight ", total, " is too small, please check it!");
  }

  // A(i, k) = x_i^k by repeated multiplication; the normalised weights stay a
  // vector, so B = A^T diag(w) costs n (order + 1) products, not n^2.
  Matrix design(n, terms);
  Vector y(n);
  Vector normalised_weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point2D& point = points.at(i);
    design(i, 0) = 1;
    for (std::size_t k = 1; k < terms; ++k) {
      design(i, k) = design(i, k - 1) * point.x;
    }
    y(i) = point.y;
    normalised_weights(i) = point.weight / total;
  }

  const Matrix weighted_transpose =
      design.transpose() * normalised_weights.asDiagonal();
  const Matrix normal = weighted_transpose * design;
  Vector coefficients = (normal.inverse() * weighted_transpose) * y;

  if (!coefficients.allFinite()) {
    return Refuse("The fitted coefficients are not finite, please check it!");
  }
  return {true, std::move(coefficients)};
}
