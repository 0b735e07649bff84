// The curve and band polyfit draws, on a weighted cubic with x in [1000,
// 1010]: there p(x)^T C p(x) in powers of x cancels to a negative variance,
// and the band must still be the standard deviation of the fitted value.
// The reference fits the same points in u = x - 1005, where nothing cancels,
// in long double.

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "fit_plot.h"
#include "point_reader.h"
#include "polynomial_fit.h"

namespace {

constexpr int kOrder = 3;

struct Reference {
  Eigen::Matrix<long double, kOrder + 1, 1> coefficients;  // in powers of u
  Eigen::Matrix<long double, kOrder + 1, kOrder + 1> covariance;

  static Eigen::Matrix<long double, kOrder + 1, 1> Powers(double x) {
    const long double u = static_cast<long double>(x) - 1005;
    Eigen::Matrix<long double, kOrder + 1, 1> powers;
    for (int k = 0; k <= kOrder; ++k) powers(k) = std::pow(u, k);
    return powers;
  }
  long double Value(double x) const { return Powers(x).dot(coefficients); }
  long double StandardDeviation(double x) const {
    const auto powers = Powers(x);
    return std::sqrt(powers.dot(covariance * powers));
  }
};

Reference ShiftedFit(const PointReading& points) {
  using Matrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    if (points.weight[i] > 0) used.push_back(i);
  }
  const auto n = static_cast<Eigen::Index>(used.size());
  Matrix design(n, kOrder + 1);
  Vector y(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::size_t i = used[static_cast<std::size_t>(r)];
    const long double root = std::sqrt(static_cast<long double>(points.weight[i]));
    design.row(r) = Reference::Powers(points.x[i]).transpose() * root;
    y(r) = points.y[i] * root;
  }
  const Eigen::ColPivHouseholderQR<Matrix> qr(design);
  Reference reference;
  reference.coefficients = qr.solve(y);
  const long double variance = (y - design * reference.coefficients).squaredNorm() / (n - kOrder - 1);
  reference.covariance = variance * (design.transpose() * design).inverse();
  return reference;
}

TEST(CurveSamples, BandIsTheFittedValuesStandardDeviationFarFromZero) {
  PointReading points = ReadPoints(std::string(FIXTURES_PATH) + "exact_double/cubic_x1000_1010.txt",
                                   PointColumns{1, 2, 3, 0, false});
  ASSERT_EQ(points.outcome, PointReading::Outcome::kRead) << points.error;
  // A point of weight 0 first and far off: it neither counts in the fit nor
  // stretches the range drawn.
  points.x.insert(points.x.begin(), 0);
  points.y.insert(points.y.begin(), 1e6);
  points.weight.insert(points.weight.begin(), 0);

  const PolynomialFitDouble fit =
      FitPolynomial(points.x.data(), points.y.data(), points.weight.data(), points.x.size(), kOrder);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const FitSummary summary{"accurate", fit.coefficients, false, &fit, fit.points_used};
  const std::vector<CurveSample> samples = CurveSamples(points, summary);

  double low = points.x[1], high = points.x[1];
  for (std::size_t i = 1; i < points.x.size(); ++i) {
    low = std::min(low, points.x[i]);
    high = std::max(high, points.x[i]);
  }
  ASSERT_GT(samples.size(), 100u);
  EXPECT_EQ(samples.front().x, low);
  EXPECT_EQ(samples.back().x, high);

  const Reference reference = ShiftedFit(points);
  for (const CurveSample& sample : samples) {
    const auto value = static_cast<double>(reference.Value(sample.x));
    const auto band = static_cast<double>(reference.StandardDeviation(sample.x));
    ASSERT_GT(band, 0);
    EXPECT_NEAR(sample.value, value, 1e-12 * fit.residual_standard_deviation) << "at x = " << sample.x;
    EXPECT_NEAR(sample.high - sample.value, band, 1e-9 * band) << "at x = " << sample.x;
    EXPECT_NEAR(sample.value - sample.low, band, 1e-9 * band) << "at x = " << sample.x;
  }
}

// The normal equations give no uncertainties: the curve alone, from their
// coefficients.
TEST(CurveSamples, NoBandWithoutUncertainties) {
  PointReading points;
  points.x = {-1, 0, 2, 5};
  points.y = {0, 0, 0, 0};
  points.weight = {1, 1, 1, 0};
  const FitSummary summary{"normal-equations", Eigen::Vector3d(1, -2, 0.5), true, nullptr, 3};
  const std::vector<CurveSample> samples = CurveSamples(points, summary);
  ASSERT_GT(samples.size(), 2u);
  EXPECT_EQ(samples.front().x, -1);
  EXPECT_EQ(samples.back().x, 2);
  for (const CurveSample& sample : samples) {
    EXPECT_NEAR(sample.value, 1 - 2 * sample.x + 0.5 * sample.x * sample.x, 1e-14);
    EXPECT_EQ(sample.low, sample.value);
    EXPECT_EQ(sample.high, sample.value);
  }
}

}  // namespace
