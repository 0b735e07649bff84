// Prints how far the fitted curves of WeightedLeastSquare and of Eigen's
// single-precision QR are from a double-precision solution of the same
// weighted problem (see ReferenceCurve), on 50-point sets: the largest |fitted value - reference|
// at the points, relative to the largest |y|.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "reference_fits.h"
#include "weighted_least_square.h"

namespace {

// The exact cubic of the synthetic sets.
double Cubic(double x) { return 1 + 2 * x - 3 * x * x + 0.5 * x * x * x; }

// 50 points with x uniform in [low, high], y on the cubic plus noise of 1e-4
// of its largest magnitude there, weights uniform in [0.5, 1.5].
std::vector<Point2D> CubicPoints(float low, float high) {
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> x(low, high), unit(-1.f, 1.f), weight(0.5f, 1.5f);
  const double scale = std::max({std::abs(Cubic(low)), std::abs(Cubic(high)), 1.0});
  std::vector<Point2D> points;
  for (int i = 0; i < 50; ++i) {
    const float xi = x(random);
    points.emplace_back(xi, static_cast<float>(Cubic(xi) + 1e-4 * scale * unit(random)), weight(random));
  }
  return points;
}

// Eigen's Householder QR in single precision on rows scaled by sqrt(weight).
Eigen::VectorXf FloatQrFit(const std::vector<Point2D>& points) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXf design(n, 4);
  Eigen::VectorXf y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const float scale = std::sqrt(points[i].weight);
    float power = scale;
    for (int k = 0; k < 4; ++k, power *= points[i].x) design(i, k) = power;
    y(i) = scale * points[i].y;
  }
  return design.householderQr().solve(y);
}

using Curve = std::function<double(double)>;

// The double-precision reference: column-pivoting QR on rows scaled by
// sqrt(weight), in t = (x - middle) / half-width so that even x far from zero
// leaves it well conditioned.
Curve ReferenceCurve(const std::vector<Point2D>& points) {
  const auto [low, high] = std::minmax_element(points.begin(), points.end(),
                                               [](const Point2D& a, const Point2D& b) { return a.x < b.x; });
  const double middle = (double{low->x} + high->x) / 2, half_width = (double{high->x} - low->x) / 2;
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXd design(n, 4);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double scale = std::sqrt(double{points[i].weight}), t = (points[i].x - middle) / half_width;
    for (int k = 0; k < 4; ++k) design(i, k) = scale * std::pow(t, k);
    y(i) = scale * points[i].y;
  }
  const Eigen::VectorXd c = design.colPivHouseholderQr().solve(y);
  return [c, middle, half_width](double x) { return Polynomial(c, (x - middle) / half_width); };
}

double RelativeError(const std::vector<Point2D>& points, const Curve& fitted, const Curve& reference) {
  double error = 0, largest_y = 0;
  for (const Point2D& p : points) {
    error = std::max(error, std::abs(fitted(p.x) - reference(p.x)));
    largest_y = std::max(largest_y, std::abs(double{p.y}));
  }
  return error / largest_y;
}

void PrintRow(const std::string& name, const std::vector<Point2D>& points, float shift = 0, float scale = 1) {
  const Curve reference_curve = ReferenceCurve(points);

  // The routine fits in t = (x - shift) / scale; its curve is read back in x.
  std::vector<Point2D> moved = points;
  for (Point2D& p : moved) p.x = (p.x - shift) / scale;
  const auto [accepted, coefficients] = WeightedLeastSquare(moved, 3);
  const Eigen::VectorXf qr = FloatQrFit(moved);
  const auto in_x = [&](const auto& c) {
    return Curve([&c, shift, scale](double x) { return Polynomial(c, (x - shift) / scale); });
  };

  char routine[32] = "refused";
  if (accepted) std::snprintf(routine, sizeof routine, "%.1e", RelativeError(points, in_x(coefficients), reference_curve));
  std::printf("| %-52s | %-8s | %-19s | %-15.1e |\n", name.c_str(), accepted ? "yes" : "no", routine,
              RelativeError(points, in_x(qr), reference_curve));
}

}  // namespace

int main() {
  std::printf("| %-52s | %-8s | %-19s | %-15s |\n", "50 points", "accepted", "WeightedLeastSquare", "float QR");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(10, '-').c_str(),
              std::string(21, '-').c_str(), std::string(17, '-').c_str());
  for (const HalfWeights& weighting : kDemoWeightings) {
    PrintRow(std::string("demo data, ") + weighting.name, WithHalfWeights(DemoPoints(), weighting));
  }
  PrintRow("cubic + noise, x in [-1, 1]", CubicPoints(-1, 1));
  PrintRow("cubic + noise, x in [0, 100]", CubicPoints(0, 100));
  PrintRow("cubic + noise, x in [1000, 1010]", CubicPoints(1000, 1010));
  PrintRow("cubic + noise, x in [1000, 1010], fit in (x-1005)/5", CubicPoints(1000, 1010), 1005, 5);
  return 0;
}
