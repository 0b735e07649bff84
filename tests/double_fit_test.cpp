// FitPolynomial on double data against the exact solutions of those doubles
// (scripts/make_double_cases.py, rational arithmetic), NIST's certified
// values and R's lm (scripts/r_reference.R); the two builds of the moment
// kernel against each other; and the float fit's uncertainties where its
// weights span many orders of magnitude.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exact_double.h"
#include "exact_zero.h"
#include "kernel_points.h"
#include "double_columns.h"
#include "moment_sums.h"
#include "wlsfit/fit_summary.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

PolynomialFitDouble FitColumns(const Columns& columns, unsigned char order) {
  return FitPolynomial(columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr,
                       columns.x.size(), order);
}

double RelativeDifference(double actual, double expected) { return std::abs(actual - expected) / std::abs(expected); }

struct ExactCase {
  const char* name;
  const char* data;   // under fixtures/
  const char* exact;  // under fixtures/exact_double/
  unsigned char order;
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

const ExactCase kExactCases[] = {
    {"Norris", "nist/Norris.dat", "nist/Norris.exact", 1},
    {"Pontius", "nist/Pontius.dat", "nist/Pontius.exact", 2},
    {"Wampler1", "nist/Wampler1.dat", "nist/Wampler1.exact", 5},
    {"Wampler2", "nist/Wampler2.dat", "nist/Wampler2.exact", 5},
    {"Wampler3", "nist/Wampler3.dat", "nist/Wampler3.exact", 5},
    {"Wampler4", "nist/Wampler4.dat", "nist/Wampler4.exact", 5},
    {"Wampler5", "nist/Wampler5.dat", "nist/Wampler5.exact", 5},
    {"Filip", "nist/Filip.dat", "nist/Filip.exact", 10},
    {"Timestamps", "exact_double/timestamps.txt", "timestamps.exact", 2},
    {"MjdWithSigma", "exact_double/mjd_sigma.txt", "mjd_sigma.exact", 3},
    {"Weights1e13", "exact_double/heavy_1e13.txt", "heavy_1e13.exact", 3},
    {"Weights1e15", "exact_double/heavy_1e15.txt", "heavy_1e15.exact", 3},
    {"CubicAtX1000", "exact_double/cubic_x1000_1010.txt", "cubic_x1000_1010.exact", 3},
    {"Order12On20Points", "exact_double/order12_n20.txt", "order12_n20.exact", 12},
    {"RandomWeightedCubic", "exact_double/random_weighted_cubic.txt", "random_weighted_cubic.exact", 3},
};

class ExactDoubleTest : public testing::TestWithParam<ExactCase> {
 protected:
  void SetUp() override {
    columns_ = ReadColumns(kFixtures + GetParam().data);
    ASSERT_FALSE(columns_.x.empty()) << "cannot read " << GetParam().data;
    fit_ = FitColumns(columns_, GetParam().order);
    ASSERT_TRUE(fit_.fitted) << fit_.error;
    exact_ = ReadExactFit(kFixtures + "exact_double/" + GetParam().exact);
    ASSERT_EQ(exact_.coefficients.size(), std::size_t{GetParam().order} + 1u);
    for (std::size_t i = 0; i < columns_.x.size(); ++i) {
      reach_ = std::max(reach_, std::abs(columns_.x[i]));
      curve_ = std::max(curve_, static_cast<double>(std::abs(ExactValue(columns_.x[i]))));
    }
  }
  long double ExactValue(double x) const {
    long double value = 0;
    for (std::size_t k = exact_.precise.size(); k-- > 0;) value = value * x + exact_.precise[k];
    return value;
  }
  // 2^-53 of the curve's size over the data, carried to the power's scale.
  double Negligible(std::size_t power) const { return std::ldexp(curve_, -53) / std::pow(reach_, power); }

  Columns columns_;
  PolynomialFitDouble fit_;
  ExactFit exact_;
  double reach_ = 0, curve_ = 0;
};

TEST_P(ExactDoubleTest, CoefficientsAreTheExactSolutionRoundedToDouble) {
  for (std::size_t k = 0; k < exact_.coefficients.size(); ++k) {
    const double actual = fit_.coefficients(static_cast<Eigen::Index>(k));
    if (std::abs(exact_.precise[k]) < Negligible(k)) {
      EXPECT_LE(std::abs(actual - static_cast<double>(exact_.precise[k])), Negligible(k)) << "x^" << k;
    } else {
      EXPECT_LE(UlpsApart(actual, exact_.coefficients[k]), 1)
          << "x^" << k << ": " << actual << " against " << exact_.coefficients[k];
    }
  }
}

// 12 significant digits, as the header promises.
constexpr double kTwelveDigits = 1e-12;

TEST_P(ExactDoubleTest, UncertaintiesAreTheExactOnesToTwelveDigits) {
  for (std::size_t k = 0; k < exact_.standard_deviations.size(); ++k) {
    const double actual = fit_.standard_deviations(static_cast<Eigen::Index>(k));
    if (exact_.standard_deviations[k] == 0) {
      EXPECT_LE(actual, Negligible(k)) << "x^" << k;
    } else {
      EXPECT_LT(RelativeDifference(actual, exact_.standard_deviations[k]), kTwelveDigits) << "x^" << k;
    }
  }
  if (exact_.residual_standard_deviation == 0) {
    EXPECT_LE(fit_.residual_standard_deviation, Negligible(0));
  } else {
    EXPECT_LT(RelativeDifference(fit_.residual_standard_deviation, exact_.residual_standard_deviation), kTwelveDigits);
  }
  EXPECT_LT(RelativeDifference(fit_.r_squared, exact_.r_squared), kTwelveDigits);
  EXPECT_EQ(fit_.degrees_of_freedom, columns_.x.size() - exact_.coefficients.size());
}

TEST_P(ExactDoubleTest, UnscaledCovarianceIsTheExactOneToTwelveDigits) {
  ASSERT_FALSE(exact_.unscaled_covariance.empty()) << "no unscaled lines in " << GetParam().exact;
  EXPECT_LT(UnscaledCovarianceError(fit_.unscaled_covariance, exact_.unscaled_covariance), kTwelveDigits);
  // Its diagonal times s^2 gives the standard deviations' squares.
  for (Eigen::Index k = 0; k < fit_.unscaled_covariance.rows(); ++k) {
    const double s = fit_.residual_standard_deviation;
    EXPECT_LT(RelativeDifference(std::sqrt(fit_.unscaled_covariance(k, k)) * s, fit_.standard_deviations(k)), 1e-13);
  }
}

// No degree of freedom left: the residual, the scaled covariance and s are
// 0, and (A^T W A)^-1, from the Gram matrix, is still the exact one; the
// float fit of the same points holds it to a float's precision.
TEST(UnscaledCovariance, IsThereWhenTheFitPassesThroughEveryPoint) {
  const Columns columns = ReadColumns(kFixtures + "exact_double/through_every_point.txt");
  const ExactFit exact = ReadExactFit(kFixtures + "exact_double/through_every_point.exact");
  ASSERT_EQ(exact.degrees_of_freedom, 0u);
  const PolynomialFitDouble fit = FitColumns(columns, 3);
  ASSERT_TRUE(fit.fitted) << fit.error;
  EXPECT_EQ(fit.degrees_of_freedom, 0u);
  EXPECT_LT(UnscaledCovarianceError(fit.unscaled_covariance, exact.unscaled_covariance), kTwelveDigits);

  const std::vector<float> x(columns.x.begin(), columns.x.end()), y(columns.y.begin(), columns.y.end()),
      w(columns.weight.begin(), columns.weight.end());
  const PolynomialFit single = FitPolynomial(x.data(), y.data(), w.data(), x.size(), 3);
  ASSERT_TRUE(single.fitted) << single.error;
  // The x and weights are floats exactly, so the exact matrix is the same.
  EXPECT_LT(UnscaledCovarianceError(single.unscaled_covariance, exact.unscaled_covariance), 1e-6);
}

// Value and ValueStandardDeviation from the scaled form, against the exact
// curve and against x^T C x in powers of x in long double wherever that form
// cancels too little to hide a wrong digit.
TEST_P(ExactDoubleTest, ValueAndItsDeviationFollowTheScaledForm) {
  const Eigen::Index terms = fit_.covariance.rows();
  int compared = 0;
  for (std::size_t i = 0; i < columns_.x.size(); ++i) {
    const double x = columns_.x[i];
    const long double exact = ExactValue(x);
    long double terms_size = 0, power_of_x = 1;
    for (const long double c : exact_.precise) terms_size += std::abs(c * power_of_x), power_of_x *= x;
    // The reference's own rounding in powers of x: 2^-60 of its terms' size.
    EXPECT_LE(std::abs(fit_.Value(x) - exact), 1e-14 * curve_ + 16 * Negligible(0) + std::ldexp(terms_size, -60))
        << "x = " << x;
    long double form = 0, magnitude = 0;
    std::vector<long double> power(static_cast<std::size_t>(terms), 1);
    for (Eigen::Index k = 1; k < terms; ++k) power[k] = power[k - 1] * x;
    for (Eigen::Index r = 0; r < terms; ++r) {
      for (Eigen::Index c = 0; c < terms; ++c) {
        form += power[r] * fit_.covariance(r, c) * power[c];
        magnitude += std::abs(power[r] * fit_.covariance(r, c) * power[c]);
      }
    }
    if (!(form > 0) || magnitude / form > 1e6) continue;  // long double's 64 bits would not hold 1e-9
    ++compared;
    EXPECT_LT(RelativeDifference(fit_.ValueStandardDeviation(x), std::sqrt(static_cast<double>(form))), 1e-9)
        << "x = " << x;
  }
  if (reach_ < 100 && GetParam().order <= 5 && fit_.residual_standard_deviation > 0) {
    EXPECT_GT(compared, 0);
  }
}

// sum w_i SE(x_i)^2 = s^2 trace(G^-1 G) = s^2 (order + 1) at any x, so far
// from 0 too, where no other form keeps its digits. Not where the weights
// span many orders of magnitude: there the heavy points' SE^2 is far below
// the covariance's size, and its double quadratic form holds an absolute,
// not a relative, error.
TEST_P(ExactDoubleTest, DeviationsAtThePointsAddUpToTheNumberOfTerms) {
  if (!(fit_.residual_standard_deviation > 0)) GTEST_SKIP() << "an exact fit has no uncertainty";
  if (std::string(GetParam().name).rfind("Weights", 0) == 0) GTEST_SKIP() << "weights spanning 10^13 and more";
  long double sum = 0;
  for (std::size_t i = 0; i < columns_.x.size(); ++i) {
    const long double deviation = fit_.ValueStandardDeviation(columns_.x[i]);
    sum += (columns_.has_weight ? columns_.weight[i] : 1.0) * deviation * deviation;
  }
  const double s = fit_.residual_standard_deviation;
  EXPECT_LT(RelativeDifference(static_cast<double>(sum / (s * s)), double(fit_.coefficients.size())), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, ExactDoubleTest, testing::ValuesIn(kExactCases),
                         [](const testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// Data whose exact coefficients include zeros (an intercept of exactly 0,
// odd terms on grids symmetric about 0, exact polynomials to order 20), free
// and with terms held: each is fitted and every coefficient keeps the
// header's promise, the 1-ulp one wherever the arithmetic reaches it.
class ExactZeroTest : public testing::TestWithParam<ExactZeroCase> {};

TEST_P(ExactZeroTest, IsFittedAndKeepsThePromise) {
  const Columns columns = ReadColumns(kFixtures + GetParam().data);
  ASSERT_FALSE(columns.x.empty()) << "cannot read " << GetParam().data;
  const PolynomialFitDouble fit =
      FitPolynomial(columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr,
                    columns.x.size(), GetParam().order, GetParam().fixed);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const ExactFit exact = ReadExactFit(kFixtures + GetParam().exact + ".exact");
  ASSERT_EQ(exact.coefficients.size(), std::size_t{GetParam().order} + 1u);
  for (std::size_t k = 0; k < exact.coefficients.size(); ++k) {
    EXPECT_EQ(BrokenPromise(fit, exact, columns.x, columns.y, k), "");
  }
  EXPECT_EQ(fit.degrees_of_freedom, exact.degrees_of_freedom);
  // R^2 is 0 where the exact slope is: to 12 digits of 1, its scale.
  EXPECT_NEAR(fit.r_squared, exact.r_squared, kTwelveDigits);
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, ExactZeroTest, testing::ValuesIn(ReadExactZeroCases(kFixtures)),
                         [](const testing::TestParamInfo<ExactZeroCase>& info) { return info.param.name; });

// ---- R's lm as a second opinion

struct RFit {
  unsigned order = 0;
  std::vector<double> coefficients, standard_errors;
  std::vector<unsigned> dropped;
  double sigma = 0, r_squared = 0;
};

RFit ReadLm(const std::string& path) {
  std::ifstream file(path);
  RFit fit;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    unsigned k = 0;
    double value = 0;
    if (kind == "order") fields >> fit.order;
    if (kind == "c" && fields >> k >> value) fit.coefficients.push_back(value);
    if (kind == "se" && fields >> k >> value) fit.standard_errors.push_back(value);
    if (kind == "dropped" && fields >> k) fit.dropped.push_back(k);
    if (kind == "sigma") fields >> fit.sigma;
    if (kind == "r_squared") fields >> fit.r_squared;
  }
  return fit;
}

// lm solves by QR in double from powers of x, so on the worst conditioned
// of these sets (co2's years, 1959 to 1997, to the cubic) it keeps 9 digits.
constexpr double kLmDigits = 1e-8;

class RTest : public testing::TestWithParam<const char*> {};

TEST_P(RTest, AgreesWithLm) {
  const std::string name = GetParam();
  const RFit r = ReadLm(kFixtures + "r/" + name + ".lm");
  ASSERT_FALSE(r.coefficients.empty()) << "cannot read " << name << ".lm";
  const Columns columns = ReadColumns(kFixtures + "r/" + name + ".txt");
  // Where lm drops the top terms as collinear, this fit keeps them; it is
  // compared with lm at the order lm fitted.
  const unsigned order = r.order - static_cast<unsigned>(r.dropped.size());
  if (!r.dropped.empty()) {
    EXPECT_TRUE(FitColumns(columns, static_cast<unsigned char>(r.order)).fitted);
  }
  const PolynomialFitDouble fit = FitColumns(columns, static_cast<unsigned char>(order));
  ASSERT_TRUE(fit.fitted) << fit.error;
  ASSERT_EQ(static_cast<std::size_t>(fit.coefficients.size()), r.coefficients.size());
  for (std::size_t k = 0; k < r.coefficients.size(); ++k) {
    const auto at = static_cast<Eigen::Index>(k);
    EXPECT_LT(RelativeDifference(fit.coefficients(at), r.coefficients[k]), kLmDigits) << "x^" << k;
    EXPECT_LT(RelativeDifference(fit.standard_deviations(at), r.standard_errors[k]), kLmDigits) << "x^" << k;
  }
  EXPECT_LT(RelativeDifference(fit.residual_standard_deviation, r.sigma), kLmDigits);
  EXPECT_LT(RelativeDifference(fit.r_squared, r.r_squared), kLmDigits);
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, RTest,
                         testing::Values("cars", "women", "pressure", "faithful", "co2", "airmiles",
                                         "chickweight_means", "loblolly_ivw"));

// ---- refusals

TEST(DoubleFit, RefusesWeightsBeyondDoubleDoublesReach) {
  // Three points 10^40 times heavier than the rest: G^-1 cannot keep 12
  // digits from sums that hold 106 bits.
  std::vector<double> x, y, w;
  for (int i = 0; i < 60; ++i) {
    x.push_back(-1 + i / 30.0);
    y.push_back(std::sin(3 * x.back()));
    w.push_back(i % 20 == 0 ? 1e40 : 1.0);
  }
  const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), w.data(), x.size(), 3);
  EXPECT_FALSE(fit.fitted);
  EXPECT_NE(fit.error.find("orders of magnitude"), std::string::npos) << fit.error;
  EXPECT_EQ(fit.coefficients.size(), 0);
}

struct DoubleRefusal {
  const char* name;
  std::vector<double> x, y, w;
  unsigned char order;
  const char* says;
};

void PrintTo(const DoubleRefusal& r, std::ostream* out) { *out << r.name; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();

class DoubleRefusalTest : public testing::TestWithParam<DoubleRefusal> {};

TEST_P(DoubleRefusalTest, SaysWhyAndReturnsNothing) {
  const DoubleRefusal& r = GetParam();
  const PolynomialFitDouble fit = FitPolynomial(r.x.data(), r.y.data(), r.w.data(), r.x.size(), r.order);
  EXPECT_FALSE(fit.fitted);
  EXPECT_NE(fit.error.find(r.says), std::string::npos) << fit.error;
  EXPECT_EQ(fit.coefficients.size() + fit.covariance.size() + fit.chebyshev.size(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DoubleFit, DoubleRefusalTest,
    testing::Values(DoubleRefusal{"NaNWeight", {0, 1, 2}, {1, 2, 3}, {1, kNaN, 1}, 1, "point 1 has a weight that is not a number"},
                    DoubleRefusal{"InfiniteY", {0, 1, 2}, {1, kInfinity, 3}, {1, 1, 1}, 1, "an infinite value for y"},
                    DoubleRefusal{"TooFewDistinctX", {1, 1, 2}, {1, 2, 3}, {1, 1, 0}, 1, "needs 2 distinct x"},
                    DoubleRefusal{"SpanBeyondADouble", {-kMax, kMax, 0}, {1, 2, 3}, {1, 1, 1}, 1,
                                  "span more than a double"},
                    DoubleRefusal{"CoefficientBeyondADouble", {0, 1e-300}, {0, kMax}, {1, 1}, 1,
                                  "does not fit in a double"}),
    [](const testing::TestParamInfo<DoubleRefusal>& info) { return std::string(info.param.name); });

// A refusal names what is out of reach: the weights when fewer points than
// coefficients carry nearly all the weight or when sums overflow from
// weights too unequal, the x when every weight is equal, a held
// coefficient far beyond the data, not "the points of a chunk" that nothing
// changed. Float data where the float fit's own refusal differs.
std::vector<double> Spread(int from, int to, int step) {
  std::vector<double> x;
  for (int e = from; e <= to; e += step) x.push_back(std::pow(10.0, e));
  return x;
}

TEST(DoubleFit, RefusalsNameTheirCause) {
  const std::vector<double> x4 = {0, 1, 2, 3}, y4 = {1, 3, 5, 8}, x5 = {0, 1, 2, 3, 4}, y5 = {1, 3, 5, 8, 9};
  const std::vector<double> wide = Spread(-300, 300, 50);
  const std::vector<double> wide_y(wide.size(), 1.0), wide_w(wide.size(), 1.0);
  std::vector<double> bumpy = wide_y;
  for (std::size_t i = 0; i < bumpy.size(); ++i) bumpy[i] = static_cast<double>(i % 7);
  const struct {
    const char* name;
    std::vector<double> x, y, w;
    unsigned char order;
    std::vector<FixedTerm> fixed;
    bool single;  // the float fit
    const char* says;
  } cases[] = {
      {"weights 1e-10 beside 1e300", x4, y4, {1e-10, 1e300, 1, 1}, 1, {}, false,
       "the weights span too many orders of magnitude (the largest is 1e+300) for the fit's sums to stay within a "
       "double's range, even in double-double precision."},
      {"x^0 held at 1e308", x4, y4, {1, 1, 1, 1}, 1, {{0, 1e308}}, false,
       "the coefficient of x^0 is held at 1e+308, so far from the data (y at most 8) that the squares of the "
       "residuals are beyond a double's range."},
      {"one point of weight 1e100", x5, y5, {1, 1e100, 1, 1, 1}, 1, {}, false,
       "the weights span too many orders of magnitude to tell 2 coefficients apart, even in double-double "
       "precision: nearly all the weight lies on fewer than 2 points (the largest weight is 1e+100)."},
      {"x from 1e-300 to 1e300, every weight 1", wide, bumpy, wide_w, 2, {}, false,
       "the x of the points, from 1e-300 to 1e+300, are spread too unevenly for the uncertainties to keep 12 "
       "digits, even in double-double precision: nearly all of them lie in a sliver of that range."},
      {"floats, one point of weight 1e30", x5, y5, {1, 1e30, 1, 1, 1}, 1, {}, true,
       "the weights span too many orders of magnitude for the uncertainties to keep 8 digits, even in "
       "double-double precision."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.single) {
      const std::vector<float> x(c.x.begin(), c.x.end()), y(c.y.begin(), c.y.end()), w(c.w.begin(), c.w.end());
      const PolynomialFit fit = FitPolynomial(x.data(), y.data(), w.data(), x.size(), c.order);
      EXPECT_FALSE(fit.fitted);
      EXPECT_EQ(fit.error, c.says);
    } else {
      const PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), c.order, c.fixed);
      EXPECT_FALSE(fit.fitted);
      EXPECT_EQ(fit.error, c.says);
      EXPECT_EQ(fit.coefficients.size(), 0);
    }
  }
}

// Values near the ends of the double range fit as well as ordinary ones:
// y and the weights are scaled by powers of two inside.
TEST(DoubleFit, ScalingYAndTheWeightsByPowersOfTwoScalesTheResultExactly) {
  const Columns columns = ReadColumns(kFixtures + "exact_double/random_weighted_cubic.txt");
  const PolynomialFitDouble plain = FitColumns(columns, 3);
  ASSERT_TRUE(plain.fitted) << plain.error;
  for (const int power : {-400, -300, 300, 450}) {
    Columns scaled = columns;
    for (double& y : scaled.y) y = std::ldexp(y, power);
    for (double& w : scaled.weight) w = std::ldexp(w, -power / 2);
    const PolynomialFitDouble fit = FitColumns(scaled, 3);
    ASSERT_TRUE(fit.fitted) << "2^" << power << ": " << fit.error;
    for (Eigen::Index k = 0; k < 4; ++k) {
      EXPECT_EQ(fit.coefficients(k), std::ldexp(plain.coefficients(k), power)) << "2^" << power << ", x^" << k;
      EXPECT_EQ(fit.standard_deviations(k), std::ldexp(plain.standard_deviations(k), power)) << "2^" << power;
    }
    EXPECT_EQ(fit.r_squared, plain.r_squared);
  }
}

// Weights that are all subnormal (below 2^-1022) are scaled up as far as a
// double's powers of two go: the fit is the fit of the same weights times
// 2^1060, bit for bit, where the scale itself once overflowed to inf and
// every sum came out NaN. Small integers times 2^-1060 are exact there.
TEST(DoubleFit, SubnormalWeightsFitAsTheSameWeightsScaledUp) {
  std::vector<double> x, y, w, tiny;
  for (int i = 0; i < 12; ++i) {
    x.push_back(i * 0.5);
    y.push_back(1 + 0.25 * i - 0.125 * i * i + (i % 3) * 0.0625);
    w.push_back(1 + i % 3);
    tiny.push_back(std::ldexp(w.back(), -1060));
  }
  ASSERT_LT(tiny.front(), std::numeric_limits<double>::min());
  const PolynomialFitDouble plain = FitPolynomial(x.data(), y.data(), w.data(), x.size(), 2);
  const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), tiny.data(), x.size(), 2);
  ASSERT_TRUE(plain.fitted) << plain.error;
  ASSERT_TRUE(fit.fitted) << fit.error;
  for (Eigen::Index k = 0; k < 3; ++k) {
    EXPECT_EQ(fit.coefficients(k), plain.coefficients(k)) << "x^" << k;
    EXPECT_EQ(fit.standard_deviations(k), plain.standard_deviations(k)) << "x^" << k;
  }
  EXPECT_EQ(fit.r_squared, plain.r_squared);
  // The leverages too, whose |L^-1 T|^2 alone is beyond a double's range.
  const FitDiagnostics tiny_diagnostics = DiagnoseFit(fit, x.data(), y.data(), tiny.data(), x.size());
  const FitDiagnostics plain_diagnostics = DiagnoseFit(plain, x.data(), y.data(), w.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(tiny_diagnostics.leverage[i], plain_diagnostics.leverage[i], 1e-14) << "point " << i;
  }
}

// ---- the two builds of the moment kernel

// Dekker's products and fused ones are both exact, so the sums agree bit for
// bit, for every order's unrolled and general kernel and for zero weights,
// tiny and huge values.
TEST(MomentKernel, FusedAndDekkerProductsGiveTheSameBits) {
  if (!wls::internal::HaveFusedMomentBlock()) GTEST_SKIP() << "this CPU has no fused multiply-add";
  std::mt19937_64 random(20261216);
  for (const std::size_t terms : {1u, 2u, 4u, 6u, 7u, 13u, 40u}) {
    for (const std::size_t count : {1u, 3u, 4u, 255u, 256u}) {
      const KernelPoints points = DrawKernelPoints(random, count);
      const std::vector<double>& x = points.x;
      const std::vector<double>& y = points.y;
      const std::vector<double>& w = points.w;
      const wls::internal::MomentScaling scaling{1000, 0.25, wls::internal::Divide(wls::internal::Exact(4), wls::internal::Exact(5.000000000000001))};
      wls::internal::MomentSums dekker = wls::internal::NoMoments(terms), fused = wls::internal::NoMoments(terms);
      wls::internal::AddMomentBlock(x.data(), y.data(), w.data(), count, scaling, dekker);
      wls::internal::AddMomentBlockFused(x.data(), y.data(), w.data(), count, scaling, fused);
      for (std::size_t k = 0; k < dekker.moment.size(); ++k) {
        EXPECT_EQ(dekker.moment[k].hi, fused.moment[k].hi) << terms << " terms, " << count << " points, m" << k;
        EXPECT_EQ(dekker.moment[k].lo, fused.moment[k].lo) << terms << " terms, " << count << " points, m" << k;
      }
      for (std::size_t k = 0; k < terms; ++k) {
        EXPECT_EQ(dekker.rhs[k].hi, fused.rhs[k].hi) << terms << " terms, b" << k;
        EXPECT_EQ(dekker.rhs[k].lo, fused.rhs[k].lo) << terms << " terms, b" << k;
      }
      EXPECT_EQ(dekker.squares.hi, fused.squares.hi);
      EXPECT_EQ(dekker.squares.lo, fused.squares.lo);
    }
  }
}

// ---- the float fit where the weights span 10^13

TEST(FloatFit, UncertaintiesKeepSixDigitsWhenWeightsSpan1e13) {
  const Columns columns = ReadColumns(kFixtures + "exact_double/heavy_1e13.txt");
  std::vector<float> x, y, w;
  for (std::size_t i = 0; i < columns.x.size(); ++i) {
    x.push_back(static_cast<float>(columns.x[i]));
    y.push_back(static_cast<float>(columns.y[i]));
    w.push_back(static_cast<float>(columns.weight[i]));
  }
  const PolynomialFit fit = FitPolynomial(x.data(), y.data(), w.data(), x.size(), 3);
  ASSERT_TRUE(fit.fitted) << fit.error;
  // The reference: the double fit of the same floats, itself held to 12
  // digits of the exact solution above.
  const std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end()), wd(w.begin(), w.end());
  const PolynomialFitDouble reference = FitPolynomial(xd.data(), yd.data(), wd.data(), xd.size(), 3);
  ASSERT_TRUE(reference.fitted) << reference.error;
  for (Eigen::Index k = 0; k < 4; ++k) {
    EXPECT_LT(RelativeDifference(fit.standard_deviations(k), reference.standard_deviations(k)), 1e-6) << "x^" << k;
  }
  EXPECT_LT(RelativeDifference(fit.residual_standard_deviation, reference.residual_standard_deviation), 1e-6);
}

}  // namespace
