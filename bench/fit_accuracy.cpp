// Prints two tables:
//
// - how far the fitted curves of WeightedLeastSquare, FitPolynomial and
//   Eigen's single-precision QR are from a double-precision solution of the
//   same weighted problem (see ReferenceCurve), on 50-point sets: the largest
//   |fitted value - reference| at the points, relative to the largest |y|;
// - on the NIST StRD polynomial sets, the correct significant digits of each
//   method's coefficients against NIST's certified values (the minimum over
//   the coefficients of the log relative error), with the best a float can
//   do: the exact solution of the float data, rounded to float.
//
//   fit_accuracy [FIXTURES]    FIXTURES: the folder holding nist/ and exact/
//                              (default: the source tree's tests/fixtures)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

#include "wlsfit/polynomial_fit.h"
#include "reference_fits.h"
#include "weighted_least_square.h"

using namespace wls;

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
Eigen::VectorXf FloatQrFit(const std::vector<Point2D>& points, int order = 3) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXf design(n, order + 1);
  Eigen::VectorXf y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const float scale = std::sqrt(points[i].weight);
    float power = scale;
    for (int k = 0; k <= order; ++k, power *= points[i].x) design(i, k) = power;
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

  // FitPolynomial shifts and scales by itself: it gets the points as they are.
  const PolynomialFit accurate = FitPolynomial(points, 3);
  const auto in_own_x = [](const auto& c) { return Curve([&c](double x) { return Polynomial(c, x); }); };

  char routine[32] = "refused", own[32] = "refused", value[32] = "refused";
  if (accepted) std::snprintf(routine, sizeof routine, "%.1e", RelativeError(points, in_x(coefficients), reference_curve));
  if (accurate.fitted) {
    std::snprintf(own, sizeof own, "%.1e", RelativeError(points, in_own_x(accurate.coefficients), reference_curve));
    const Curve by_value = [&accurate](double x) { return double{accurate.Value(static_cast<float>(x))}; };
    std::snprintf(value, sizeof value, "%.1e", RelativeError(points, by_value, reference_curve));
  }
  std::printf("| %-52s | %-8s | %-19s | %-19s | %-19s | %-15.1e |\n", name.c_str(), accepted ? "yes" : "no", routine,
              own, value, RelativeError(points, in_x(qr), reference_curve));
}

// ---- the NIST sets

struct NistSet {
  std::vector<Point2D> points;
  std::vector<double> x, y;  // the data as doubles
  std::vector<double> certified;
};

NistSet ReadNist(const std::string& path) {
  std::ifstream file(path);
  NistSet set;
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line[0] == '#' ? line.substr(1) : line);
    if (line[0] == '#') {
      std::string name;
      double value;
      if (fields >> name && name.size() > 1 && name[0] == 'B' && fields >> value) set.certified.push_back(value);
      continue;
    }
    double x, y;
    if (fields >> x >> y) {
      set.points.emplace_back(static_cast<float>(x), static_cast<float>(y), 1.f);
      set.x.push_back(x);
      set.y.push_back(y);
    }
  }
  return set;
}

// The exact solution of the data rounded to float or double, from
// scripts/exact_fit.py (its bits in hexadecimal).
template <typename Scalar>
std::vector<Scalar> ReadRoundedExact(const std::string& path) {
  using Bits = std::conditional_t<sizeof(Scalar) == 4, std::uint32_t, std::uint64_t>;
  std::ifstream file(path);
  std::vector<Scalar> coefficients;
  for (std::string kind; file >> kind;) {
    std::string rest;
    if (kind == "c") {
      std::size_t k;
      std::string bits;
      file >> k >> bits;
      const auto pattern = static_cast<Bits>(std::stoull(bits, nullptr, 16));
      Scalar value;
      std::memcpy(&value, &pattern, sizeof value);
      coefficients.push_back(value);
    }
    std::getline(file, rest);
  }
  return coefficients;
}

// Correct significant digits: the least over the coefficients of
// -log10(|estimate - certified| / |certified|), 15 where they agree exactly.
template <typename Coefficients>
double LeastDigits(const Coefficients& estimate, const std::vector<double>& certified) {
  double least = 15;
  for (std::size_t k = 0; k < certified.size(); ++k) {
    const double error = std::abs(static_cast<double>(estimate[static_cast<Eigen::Index>(k)]) - certified[k]);
    if (error == 0) continue;
    least = std::min(least, std::max(0.0, -std::log10(error / std::abs(certified[k]))));
  }
  return least;
}

void PrintNistRow(const std::string& fixtures, const char* name, unsigned char order) {
  const NistSet set = ReadNist(fixtures + "/nist/" + name + ".dat");
  const std::vector<float> best = ReadRoundedExact<float>(fixtures + "/exact/" + name + ".exact");
  const std::vector<double> best_double =
      ReadRoundedExact<double>(fixtures + "/exact_double/nist/" + name + ".exact");
  if (set.points.empty() || best.size() != std::size_t{order} + 1 || best_double.size() != best.size()) {
    std::printf("| %-9s | cannot read its files under %s |\n", name, fixtures.c_str());
    return;
  }
  const auto [accepted, coefficients] = WeightedLeastSquare(set.points, order);
  const PolynomialFit accurate = FitPolynomial(set.points, order);
  const Eigen::VectorXf qr = FloatQrFit(set.points, order);
  const PolynomialFitDouble in_double = FitPolynomial(set.x.data(), set.y.data(), nullptr, set.x.size(), order);
  char routine[16] = "refused", own[16] = "refused", own_double[16] = "refused";
  if (in_double.fitted) {
    std::snprintf(own_double, sizeof own_double, "%.1f", LeastDigits(in_double.coefficients, set.certified));
  }
  if (accepted) std::snprintf(routine, sizeof routine, "%.1f", LeastDigits(coefficients, set.certified));
  if (accurate.fitted) std::snprintf(own, sizeof own, "%.1f", LeastDigits(accurate.coefficients, set.certified));
  std::printf("| %-9s | %6d | %-19s | %-13s | %-22.1f | %-10.1f | %-20s | %-11.1f |\n", name, order, routine, own,
              LeastDigits(qr, set.certified), LeastDigits(best, set.certified), own_double,
              LeastDigits(best_double, set.certified));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fixtures = argc > 1 ? argv[1] : FIXTURES_PATH;
  std::printf("| %-52s | %-8s | %-19s | %-19s | %-19s | %-15s |\n", "50 points", "accepted", "WeightedLeastSquare",
              "FitPolynomial", "FitPolynomial Value", "float QR");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(10, '-').c_str(),
              std::string(21, '-').c_str(), std::string(21, '-').c_str(), std::string(21, '-').c_str(),
              std::string(17, '-').c_str());
  for (const HalfWeights& weighting : kDemoWeightings) {
    PrintRow(std::string("demo data, ") + weighting.name, WithHalfWeights(DemoPoints(), weighting));
  }
  PrintRow("cubic + noise, x in [-1, 1]", CubicPoints(-1, 1));
  PrintRow("cubic + noise, x in [0, 100]", CubicPoints(0, 100));
  PrintRow("cubic + noise, x in [1000, 1010]", CubicPoints(1000, 1010));
  PrintRow("cubic + noise, x in [1000, 1010], fit in (x-1005)/5", CubicPoints(1000, 1010), 1005, 5);

  std::printf("\nCorrect significant digits against NIST's certified coefficients:\n\n");
  std::printf("| data set  | degree | WeightedLeastSquare | FitPolynomial | Eigen float QR         | best float | "
              "FitPolynomial double | best double |\n");
  std::printf("|-----------|--------|---------------------|---------------|------------------------|------------|"
              "----------------------|-------------|\n");
  const std::pair<const char*, unsigned char> kSets[] = {{"Norris", 1},   {"Pontius", 2},  {"Wampler1", 5},
                                                        {"Wampler2", 5}, {"Wampler3", 5}, {"Wampler4", 5},
                                                        {"Wampler5", 5}, {"Filip", 10}};
  for (const auto& [name, order] : kSets) PrintNistRow(fixtures, name, order);
  return 0;
}
