// Fits a line through points on y = 1 + 2x with both installed routines and
// checks the coefficients.
#include <cmath>
#include <cstdio>
#include <vector>

#include <wlsfit/polynomial_fit.h>
#include <wlsfit/weighted_least_square.h>

int main() {
  const std::vector<Point2D> points = {{0, 1, 4}, {1, 3, 1}, {2, 5, 1}, {3, 7, 4}};
  const auto [fitted, c] = WeightedLeastSquare(points, 1);
  if (!fitted || c.size() != 2 || std::abs(c(0) - 1) > 1e-5f || std::abs(c(1) - 2) > 1e-5f) {
    std::fprintf(stderr, "unexpected fit\n");
    return 1;
  }
  const wls::PolynomialFit accurate = wls::FitPolynomial(points, 1);
  if (!accurate.fitted || accurate.coefficients(0) != 1 || accurate.coefficients(1) != 2) {
    std::fprintf(stderr, "unexpected accurate fit: %s\n", accurate.error.c_str());
    return 1;
  }
  std::printf("y = %g + %g x\n", c(0), c(1));
  return 0;
}
