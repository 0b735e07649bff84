// Fits a line through points on y = 1 + 2x and checks the coefficients.
#include <cmath>
#include <cstdio>
#include <vector>

#include <weighted_least_square.h>

int main() {
  const std::vector<Point2D> points = {{0, 1, 4}, {1, 3, 1}, {2, 5, 1}, {3, 7, 4}};
  const auto [fitted, c] = WeightedLeastSquare(points, 1);
  if (!fitted || c.size() != 2 || std::abs(c(0) - 1) > 1e-5f || std::abs(c(1) - 2) > 1e-5f) {
    std::fprintf(stderr, "unexpected fit\n");
    return 1;
  }
  std::printf("y = %g + %g x\n", c(0), c(1));
  return 0;
}
