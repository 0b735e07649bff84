// FitPolynomial against exact solutions of float data (scripts/exact_fit.py,
// rational arithmetic) and NIST's certified values, its refusals, and what a
// weight of 0 does.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

// "x y" or "x y weight" lines; '#' lines and a line of column names skipped.
std::vector<Point2D> ReadPoints(const std::string& path) {
  // A file that cannot be opened gives no lines and so an empty vector, which SetUp reports with
  // ASSERT_FALSE.
  std::ifstream file(path);
  std::vector<Point2D> points;
  for (std::string line; std::getline(file, line);) {
    // The empty test runs first, so line[0] is never read on an empty line. A leading 'x' marks
    // the column-name line.
    if (line.empty() || line[0] == '#' || line[0] == 'x') continue;
    std::istringstream fields(line);
    double x = 0, y = 0, weight = 1;
    fields >> x >> y;
    // If the third field is missing, the extraction fails; assigning 1 again makes the default
    // hold whatever the failed read left in weight.
    if (!(fields >> weight)) weight = 1;
    // Values are parsed as double and then rounded to float, the precision the fit receives.
    points.emplace_back(static_cast<float>(x), static_cast<float>(y), static_cast<float>(weight));
  }
  return points;
}

// Expected results for one fit, indexed by power of x. ReadExact fills every field; ReadCertified
// leaves coefficients empty.
struct Reference {
  std::vector<float> coefficients;  // the exact solution rounded to float
  std::vector<double> exact;        // the exact solution to 20 digits
  std::vector<double> standard_deviations;
  double residual_standard_deviation = 0;
  double r_squared = 0;
};

// Reads whitespace-separated records, each led by a keyword. "c" records are appended in the order
// they appear, so the file must list them by ascending power.
Reference ReadExact(const std::string& path) {
  std::ifstream file(path);
  Reference reference;
  for (std::string kind; file >> kind;) {
    if (kind == "c") {
      std::size_t k;
      std::string bits;
      double value;
      file >> k >> bits >> value;
      // The float travels as its hexadecimal bit pattern so that the expected rounding is compared
      // bit for bit, not re-parsed from decimal. memcpy copies the 32 bits into a float without
      // breaking type aliasing.
      const std::uint32_t pattern = static_cast<std::uint32_t>(std::stoul(bits, nullptr, 16));
      float coefficient;
      std::memcpy(&coefficient, &pattern, sizeof coefficient);
      reference.coefficients.push_back(coefficient);
      reference.exact.push_back(value);
    } else if (kind == "sd") {
      std::size_t k;
      double value;
      file >> k >> value;
      reference.standard_deviations.push_back(value);
    } else if (kind == "residual_sd") {
      file >> reference.residual_standard_deviation;
    } else if (kind == "r_squared") {
      file >> reference.r_squared;
    } else {
      // An unknown keyword has the rest of its line discarded, so the next read starts at a
      // keyword again.
      std::string rest;
      std::getline(file, rest);
    }
  }
  return reference;
}

// NIST's certified values, from the header of its data file.
Reference ReadCertified(const std::string& path) {
  std::ifstream file(path);
  Reference reference;
  // Reads only the header, stopping at the first line not led by '#'. An empty line also stops it,
  // since line[0] of an empty string is the null character.
  for (std::string line; std::getline(file, line) && line[0] == '#';) {
    std::istringstream fields(line.substr(1));
    std::string name;
    fields >> name;
    double value = 0, deviation = 0;
    // Parameters named B plus a digit (B0, B1, ...) hold a value and its certified deviation,
    // taken in order of appearance.
    if (name.size() > 1 && name[0] == 'B' && std::isdigit(static_cast<unsigned char>(name[1]))) {
      fields >> value >> deviation;
      reference.exact.push_back(value);
      reference.standard_deviations.push_back(deviation);
    } else if (name == "residual_standard_deviation") {
      fields >> reference.residual_standard_deviation;
    } else if (name == "r_squared") {
      fields >> reference.r_squared;
    }
  }
  return reference;
}

// Counts the representable floats between a and b, so 0 means equal values. +0 and -0 both map to
// 0.
std::int64_t UlpsApart(float a, float b) {
  std::int32_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  // Map the sign-magnitude patterns onto a line of integers.
  const std::int64_t la = ia < 0 ? -std::int64_t{ia & 0x7fffffff} : ia;
  // Example: the smallest positive denormal has pattern 1, and its negative maps to -1, so the two
  // are 2 apart, stepping through zero.
  const std::int64_t lb = ib < 0 ? -std::int64_t{ib & 0x7fffffff} : ib;
  return std::abs(la - lb);
}

// The result is infinite or NaN when expected is 0, so callers test zero expectations on their own
// before using this.
double RelativeDifference(double actual, double expected) { return std::abs(actual - expected) / std::abs(expected); }

struct DataSet {
  const char* name;
  const char* data;  // under fixtures/
  const char* exact;
  // The polynomial's degree: the fit yields order + 1 coefficients.
  unsigned char order;
  bool certified;  // data is a NIST file with certified values
};

// GoogleTest prints the parameter through this on failure, showing the name instead of raw bytes.
void PrintTo(const DataSet& set, std::ostream* out) { *out << set.name; }

// Each name becomes the suffix of the test names through the lambda at instantiation, so names
// must be unique identifiers.
const DataSet kDataSets[] = {
    {"Norris", "nist/Norris.dat", "exact/Norris.exact", 1, true},
    {"Pontius", "nist/Pontius.dat", "exact/Pontius.exact", 2, true},
    {"Wampler1", "nist/Wampler1.dat", "exact/Wampler1.exact", 5, true},
    {"Wampler2", "nist/Wampler2.dat", "exact/Wampler2.exact", 5, true},
    {"Wampler3", "nist/Wampler3.dat", "exact/Wampler3.exact", 5, true},
    {"Wampler4", "nist/Wampler4.dat", "exact/Wampler4.exact", 5, true},
    {"Wampler5", "nist/Wampler5.dat", "exact/Wampler5.exact", 5, true},
    {"Filip", "nist/Filip.dat", "exact/Filip.exact", 10, true},
    {"DemoEqual", "exact/demo_Equal.txt", "exact/demo_Equal.exact", 3, false},
    {"DemoFirstHalfHeavy", "exact/demo_FirstHalfHeavy.txt", "exact/demo_FirstHalfHeavy.exact", 3, false},
    {"DemoSecondHalfHeavy", "exact/demo_SecondHalfHeavy.txt", "exact/demo_SecondHalfHeavy.exact", 3, false},
    {"CubicAtX1000", "exact/cubic_x1000_1010.txt", "exact/cubic_x1000_1010.exact", 3, false},
};

class DataSetTest : public testing::TestWithParam<DataSet> {
 protected:
  // Steps run in order: read points, fit, read the exact file, check the coefficient count, then
  // measure the data. A failed ASSERT here skips the test body.
  void SetUp() override {
    points_ = ReadPoints(kFixtures + GetParam().data);
    ASSERT_FALSE(points_.empty()) << "cannot read " << GetParam().data;
    fit_ = FitPolynomial(points_, GetParam().order);
    ASSERT_TRUE(fit_.fitted) << fit_.error;
    exact_ = ReadExact(kFixtures + GetParam().exact);
    // The count guard lets the tests below index fit_ by the exact file's sizes without going out
    // of range.
    ASSERT_EQ(exact_.coefficients.size(), std::size_t{GetParam().order} + 1u);
    for (const Point2D& p : points_) {
      // reach_ is the largest |x| and curve_ the largest |p(x)| of the exact polynomial over the
      // points; both start at 0 and only grow.
      reach_ = std::max(reach_, std::abs(double{p.x}));
      double value = 0;
      // Horner's rule from the highest power down; the k-- > 0 form counts an unsigned index down
      // to 0 without wrapping.
      for (std::size_t k = exact_.exact.size(); k-- > 0;) value = value * p.x + exact_.exact[k];
      curve_ = std::max(curve_, std::abs(value));
    }
  }

  // Within 2^-24 of the fitted curve's size over the data: the scale at
  // which a term, or an uncertainty that should be 0, is nothing.
  double Negligible(std::size_t power) const { return std::ldexp(curve_, -24) / std::pow(reach_, power); }

  std::vector<Point2D> points_;
  PolynomialFit fit_;
  Reference exact_;
  double reach_ = 0, curve_ = 0;
};

TEST_P(DataSetTest, CoefficientsAreTheExactSolutionRoundedToFloat) {
  for (std::size_t k = 0; k < exact_.coefficients.size(); ++k) {
    const float actual = fit_.coefficients(static_cast<Eigen::Index>(k));
    // A term too small to show in the float curve has no meaningful rounding to match, so it is
    // compared absolutely rather than in units in the last place.
    const bool near_zero = std::abs(exact_.exact[k]) < Negligible(k);
    if (near_zero) {
      EXPECT_LE(std::abs(actual - exact_.exact[k]), Negligible(k)) << "x^" << k;
    } else {
      // One unit in the last place of slack lets the fit round the other way from the exact
      // solution.
      EXPECT_LE(UlpsApart(actual, exact_.coefficients[k]), 1)
          << "x^" << k << ": " << actual << " against " << exact_.coefficients[k];
    }
  }
}

TEST_P(DataSetTest, UncertaintiesAreTheExactOnesToSixDigits) {
  for (std::size_t k = 0; k < exact_.standard_deviations.size(); ++k) {
    const double actual = fit_.standard_deviations(static_cast<Eigen::Index>(k));
    // An exact deviation of 0 cannot be compared relatively, so the fit's value must lie within
    // the negligible scale instead.
    if (exact_.standard_deviations[k] == 0) {
      EXPECT_LE(actual, Negligible(k)) << "x^" << k;
    } else {
      EXPECT_LT(RelativeDifference(actual, exact_.standard_deviations[k]), 1e-6) << "x^" << k << ": " << actual;
    }
    // The covariance diagonal must equal the square of the reported deviation at float precision.
    EXPECT_FLOAT_EQ(fit_.covariance(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)),
                    static_cast<float>(actual * actual));
  }
  if (exact_.residual_standard_deviation == 0) {
    EXPECT_LE(fit_.residual_standard_deviation, Negligible(0));
  } else {
    EXPECT_LT(RelativeDifference(fit_.residual_standard_deviation, exact_.residual_standard_deviation), 1e-6);
  }
  EXPECT_LT(RelativeDifference(fit_.r_squared, exact_.r_squared), 1e-6);
  EXPECT_EQ(fit_.degrees_of_freedom, points_.size() - exact_.coefficients.size());
}

TEST_P(DataSetTest, UncertaintiesMatchNistToFiveDigits) {
  // Demo sets have no certified header, so they are marked skipped rather than passed.
  if (!GetParam().certified) GTEST_SKIP() << "no certified values";
  const Reference certified = ReadCertified(kFixtures + GetParam().data);
  // The header must give one B parameter per coefficient.
  ASSERT_EQ(certified.standard_deviations.size(), exact_.coefficients.size());
  for (std::size_t k = 0; k < certified.standard_deviations.size(); ++k) {
    // A certified deviation of 0 cannot be compared relatively and is left to the exact-solution
    // test.
    if (certified.standard_deviations[k] == 0) continue;
    EXPECT_LT(RelativeDifference(fit_.standard_deviations(static_cast<Eigen::Index>(k)),
                                 certified.standard_deviations[k]),
              1e-5)
        << "x^" << k;
  }
  if (certified.residual_standard_deviation != 0) {
    EXPECT_LT(RelativeDifference(fit_.residual_standard_deviation, certified.residual_standard_deviation), 1e-5);
  }
}

// Value evaluates the scaled form: on Filip the powers of x cancel to a few
// digits, the scaled form keeps the curve to float precision.
TEST_P(DataSetTest, ValueFollowsTheExactCurve) {
  for (const Point2D& p : points_) {
    double exact = 0;
    for (std::size_t k = exact_.exact.size(); k-- > 0;) exact = exact * p.x + exact_.exact[k];
    // The tolerance is four float steps of the curve's largest size, the same at every point.
    // Where the curve is near zero, it is held to the curve's scale, not its own.
    EXPECT_NEAR(fit_.Value(p.x), exact, 4 * std::ldexp(curve_, -24)) << "at x = " << p.x;
  }
}

INSTANTIATE_TEST_SUITE_P(PolynomialFit, DataSetTest, testing::ValuesIn(kDataSets),
                         [](const testing::TestParamInfo<DataSet>& info) { return info.param.name; });

// These serve both as bad input in the refusals and as the stray values of a weight-0 point.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Refusal {
  const char* name;
  std::vector<Point2D> points;
  unsigned char order;
  const char* error;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// Error strings are compared exactly, so any change to FitPolynomial's wording must be made here
// too. RepeatedX has three points at x = 2 and one of weight 0 at x = 3, so only one distinct x
// counts. In CoefficientTooLarge the line through (0, 0) and (1e-30, 1e30) has slope 1e60, past
// the float range.
const Refusal kRefusals[] = {
    {"NegativeWeight", {{0, 1}, {1, 2, -2}, {2, 3, -3}}, 1, "point 1 has a negative weight (-2)."},
    {"NaNWeight", {{0, 1}, {1, 2}, {2, 3, kNaN}}, 1, "point 2 has a weight that is not a number."},
    {"InfiniteWeight", {{0, 1, kInf}, {1, 2}}, 1, "point 0 has an infinite weight."},
    {"NaNX", {{0, 1}, {kNaN, 2}, {2, 3}}, 1, "point 1 has a positive weight and no number for x."},
    {"InfiniteY", {{0, 1}, {1, -kInf}, {2, 3}}, 1, "point 1 has a positive weight and an infinite value for y."},
    {"NoPoints", {}, 0, "a polynomial of order 0 needs 1 distinct x of positive weight, and there are 0."},
    {"AllWeightsZero", {{0, 1, 0}, {1, 2, 0}}, 0,
     "a polynomial of order 0 needs 1 distinct x of positive weight, and there are 0."},
    {"RepeatedX", {{2, 1}, {2, 3}, {2, 5}, {3, 1, 0}}, 1,
     "a polynomial of order 1 needs 2 distinct x of positive weight, and there is 1."},
    {"TooFewForOrder", {{0, 1}, {1, 2}, {2, 4}}, 3,
     "a polynomial of order 3 needs 4 distinct x of positive weight, and there are 3."},
    {"CoefficientTooLarge", {{0, 0}, {1e-30f, 1e30f}}, 1, "the coefficient of x^1 (1e+60) does not fit in a float."},
    // Weights over 33 orders of magnitude: G in double is noise, and even in
    // double-double its inverse cannot be promised. (Once accepted with
    // coefficients near 1e8 for y near 1e-38.)
    {"WeightsBeyondDoubleDouble",
     {{0x1.9ap+2f, 0x1p-126f, 0x1p-127f},
      {-0.f, 0x1.f8p-144f, 0x1.00008p-33f},
      {-0x1p-143f, -0x1.000084p-127f, 0x1.f8p-136f},
      {0x1.52p+1f, -0x1p-143f, 0x1.f8p-144f},
      {-0x1.00008p-63f, -0x1.04p-143f, 0x1.f8p-144f}},
     2,
     "the weights span too many orders of magnitude for the uncertainties to keep 8 digits, even in double-double "
     "precision."},
};

class RefusalTest : public testing::TestWithParam<Refusal> {};

// A refusal must leave every result empty and make Value NaN at any x.
TEST_P(RefusalTest, SaysWhyAndReturnsNothing) {
  const Refusal& refusal = GetParam();
  const PolynomialFit fit = FitPolynomial(refusal.points, refusal.order);
  EXPECT_FALSE(fit.fitted);
  EXPECT_EQ(fit.error, refusal.error);
  EXPECT_EQ(fit.coefficients.size(), 0);
  EXPECT_EQ(fit.standard_deviations.size(), 0);
  EXPECT_EQ(fit.covariance.size(), 0);
  EXPECT_TRUE(std::isnan(fit.Value(1)));
}

INSTANTIATE_TEST_SUITE_P(PolynomialFit, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

std::vector<Point2D> Pontius() { return ReadPoints(kFixtures + "nist/Pontius.dat"); }

// Unlike ==, this tells -0 from +0 and matches equal NaN patterns. The size check first keeps
// memcmp within the shorter vector.
bool SameBits(const Eigen::VectorXf& a, const Eigen::VectorXf& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

TEST(PolynomialFit, WeightZeroRemovesItsPointWhateverItsXAndY) {
  std::vector<Point2D> points = Pontius();
  // The fit with point 7 at weight 0 is the reference each stray must reproduce.
  points[7].weight = 0;
  const PolynomialFit expected = FitPolynomial(points, 2);
  ASSERT_TRUE(expected.fitted) << expected.error;
  // The strays include a weight of -0.f, which must count as 0 and not be refused as negative.
  // NaN, infinite and huge x and y must change no bit, so a weight-0 point takes part in no
  // arithmetic.
  for (const Point2D stray : {Point2D(kNaN, kNaN, 0.f), Point2D(kInf, -kInf, -0.f), Point2D(-1e30f, 3e38f, 0.f)}) {
    points[7] = stray;
    const PolynomialFit actual = FitPolynomial(points, 2);
    ASSERT_TRUE(actual.fitted) << actual.error;
    EXPECT_TRUE(SameBits(actual.coefficients, expected.coefficients)) << "stray point at x = " << stray.x;
    EXPECT_TRUE(SameBits(actual.standard_deviations, expected.standard_deviations));
    EXPECT_EQ(actual.points_used, expected.points_used);
  }
  // Removed outright, the point changes the order of the sums, not the answer.
  points.erase(points.begin() + 7);
  const PolynomialFit removed = FitPolynomial(points, 2);
  for (Eigen::Index k = 0; k < 3; ++k) {
    EXPECT_LE(UlpsApart(removed.coefficients(k), expected.coefficients(k)), 1) << "x^" << k;
  }
}

TEST(PolynomialFit, OrderZeroIsTheWeightedMean) {
  // The third point has weight 0 and is ignored: the mean is (1*2 + 3*4) / (1 + 3) = 3.5.
  const PolynomialFit fit = FitPolynomial({{1, 2, 1}, {5, 4, 3}, {9, 3.25f, 0}}, 0);
  ASSERT_TRUE(fit.fitted) << fit.error;
  EXPECT_EQ(fit.coefficients(0), 3.5f);  // (2 + 12) / 4
  // Residuals -1.5 and 0.5: s^2 = (2.25 + 0.75) / 1, the mean's variance s^2 / 4.
  EXPECT_FLOAT_EQ(fit.residual_standard_deviation, std::sqrt(3.f));
  EXPECT_FLOAT_EQ(fit.standard_deviations(0), std::sqrt(0.75f));
  EXPECT_EQ(fit.r_squared, 0.f);  // the mean explains nothing, exactly
  // Only the two weighted points count, leaving 2 - 1 = 1 degree of freedom.
  EXPECT_EQ(fit.points_used, 2u);
  EXPECT_EQ(fit.degrees_of_freedom, 1u);
}

TEST(PolynomialFit, InterpolationLeavesNoDegreeOfFreedom) {
  // Three distinct x for three coefficients. Check: at x = -1, 1 + 3 + 2 = 6; at x = 2, 1 - 6 + 8
  // = 3.
  const PolynomialFit fit = FitPolynomial({{-1, 6}, {0, 1}, {2, 3}}, 2);
  ASSERT_TRUE(fit.fitted) << fit.error;
  EXPECT_EQ(fit.coefficients(0), 1.f);  // 1 - 3x + 2x^2
  EXPECT_EQ(fit.coefficients(1), -3.f);
  EXPECT_EQ(fit.coefficients(2), 2.f);
  EXPECT_EQ(fit.degrees_of_freedom, 0u);
  // Unknown, not known exactly: R's sigma and Std. Errors are NaN here too.
  EXPECT_TRUE(std::isnan(fit.residual_standard_deviation));
  EXPECT_TRUE(fit.standard_deviations.array().isNaN().all());
  EXPECT_TRUE(fit.covariance.array().isNaN().all());
  EXPECT_TRUE(fit.chebyshev_covariance.array().isNaN().all());
  // The curve's uncertainty comes from the NaN covariance, so it is NaN too.
  EXPECT_TRUE(std::isnan(fit.ValueStandardDeviation(0.5)));
}

TEST(PolynomialFit, ScalingTheWeightsChangesNeitherFitNorUncertainties) {
  const std::vector<Point2D> points = Pontius();
  const PolynomialFit expected = FitPolynomial(points, 2);
  std::vector<Point2D> scaled = points;
  // Every weight becomes 1024, a power of two, and the coefficients must keep their exact bits.
  for (Point2D& p : scaled) p.weight = 1024;
  const PolynomialFit actual = FitPolynomial(scaled, 2);
  EXPECT_TRUE(SameBits(actual.coefficients, expected.coefficients));
  // s^2 (A^T W A)^-1 does not change with a common factor of the weights.
  for (Eigen::Index k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(actual.standard_deviations(k), expected.standard_deviations(k));
  }
}


// ---- threads

template <typename Scalar, int kRows, int kColumns>
bool SameMatrixBits(const Eigen::Matrix<Scalar, kRows, kColumns>& a, const Eigen::Matrix<Scalar, kRows, kColumns>& b) {
  // When both matrices are empty, memcmp is skipped, since their data pointers need not be valid.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(Scalar) * a.size()) == 0);
}

void ExpectSameFit(const PolynomialFit& actual, const PolynomialFit& expected) {
  ASSERT_EQ(actual.fitted, expected.fitted) << actual.error;
  EXPECT_EQ(actual.error, expected.error);
  EXPECT_TRUE(SameMatrixBits(actual.coefficients, expected.coefficients));
  EXPECT_TRUE(SameMatrixBits(actual.standard_deviations, expected.standard_deviations));
  EXPECT_TRUE(SameMatrixBits(actual.covariance, expected.covariance));
  // Bitwise, so NaN results from zero degrees of freedom compare equal when their patterns match.
  EXPECT_EQ(std::memcmp(&actual.residual_standard_deviation, &expected.residual_standard_deviation, sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(&actual.r_squared, &expected.r_squared, sizeof(float)), 0);
  EXPECT_EQ(actual.points_used, expected.points_used);
  EXPECT_TRUE(SameMatrixBits(actual.chebyshev, expected.chebyshev));
  EXPECT_TRUE(SameMatrixBits(actual.chebyshev_covariance, expected.chebyshev_covariance));
  EXPECT_TRUE(SameMatrixBits(actual.chebyshev_factor, expected.chebyshev_factor));
}

// Points of the float fit's paths, above the points where threads start and
// in chunks of 2^16 whose last is short and odd.
struct ThreadCase {
  const char* name;
  float noise;         // of y, about the cubic's size of 1 to 4
  float light_weight;  // of every tenth point
  bool cluster;        // the others near x = 0
};

// A linear congruential generator with a fixed seed, so each call with the same shape and n yields
// identical points.
std::vector<Point2D> ThreadCasePoints(const ThreadCase& shape, std::size_t n) {
  std::vector<Point2D> points;
  std::uint32_t state = 12345;
  const auto unit = [&state] {  // in [-1, 1)
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of state times 2^-23 lie in [0, 2) and are exact in float; subtracting 1
    // gives [-1, 1).
    return static_cast<float>(state >> 8) * 0x1p-23f - 1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Multiples of 10 get light_weight; with cluster set, the other points crowd into |x| < 1e-3
    // while the light ones span [-1, 1).
    const bool light = i % 10 == 0;
    const float x = shape.cluster && !light ? 1e-3f * unit() : unit();
    const float y = 2 + x * (1 + x * (0.5f - x)) + shape.noise * unit();
    // Among the other points, each with i % 7 == 3 has weight 0, so every chunk has skipped
    // points; the rest weigh from 0.5 to 1.5.
    points.emplace_back(x, y, light ? shape.light_weight : (i % 7 == 3 ? 0.f : 1.f + unit() / 2));
  }
  return points;
}

class FloatThreadsTest : public testing::TestWithParam<ThreadCase> {};

// The float fit's passes, one by one: the plain sums; the refinement (noise
// 1e-6 of the curve, a small difference of large sums); the Gram matrix in
// double-double (weights 1e-7 beside weights 1 near x = 0).
TEST_P(FloatThreadsTest, EveryThreadCountGivesTheBitsOfOne) {
  // Three full chunks of 65536 and a short, odd last chunk of 301.
  const std::size_t n = 3 * 65536 + 301;
  const std::vector<Point2D> points = ThreadCasePoints(GetParam(), n);
  const PolynomialFit one = FitPolynomial(points, 3, FitOptions{1});
  ASSERT_TRUE(one.fitted) << one.error;
  // Each thread count, 0 included, must reproduce the one-thread fit bit for bit, NaN fields and
  // all.
  for (unsigned threads : {2u, 3u, 0u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ExpectSameFit(FitPolynomial(points, 3, FitOptions{threads}), one);
  }
  std::vector<float> x, y, w;
  for (const Point2D& p : points) {
    x.push_back(p.x);
    y.push_back(p.y);
    w.push_back(p.weight);
  }
  // The overload taking separate x, y and weight arrays must give the same bits as the Point2D
  // overload.
  ExpectSameFit(FitPolynomial(x.data(), y.data(), w.data(), n, 3, {}, FitOptions{3}), one);
  // The chunks' sums make the whole: the fit keeps its promise of a unit in
  // the last place against the double fit of the same points.
  const std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end()), wd(w.begin(), w.end());
  // Float inputs widen to double exactly, so the double fit sees the very same points.
  const PolynomialFitDouble exact = FitPolynomial(xd.data(), yd.data(), wd.data(), n, 3);
  ASSERT_TRUE(exact.fitted) << exact.error;
  for (Eigen::Index k = 0; k < 4; ++k) {
    EXPECT_LE(UlpsApart(one.coefficients(k), static_cast<float>(exact.coefficients(k))), 1) << "x^" << k;
  }
}

constexpr ThreadCase kThreadCases[] = {
    {"plain", 0.5f, 1.f, false},
    {"refined", 1e-6f, 1.f, false},
    {"double_double_gram", 0.01f, 1e-7f, true},
};

INSTANTIATE_TEST_SUITE_P(PolynomialFit, FloatThreadsTest, testing::ValuesIn(kThreadCases),
                         [](const testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

// The first bad point by index wins whichever thread finds it, and the
// distinct x are counted across the chunks.
TEST(PolynomialFit, RefusalsOnThreadsAreThoseOfOne) {
  const std::size_t n = 3 * 65536;
  // x = i % 1000 gives 1000 distinct x, so the first bad point is the only reason to refuse.
  std::vector<Point2D> bad(n, Point2D(1, 2, 1));
  for (std::size_t i = 0; i < n; ++i) bad[i].x = static_cast<float>(i % 1000);
  bad[150001].y = kNaN;
  // Index 70000 lies in the second chunk of 65536 and 150001 in the third, so the lower index must
  // be reported whichever thread finishes first.
  bad[70000].weight = -1;
  // Chunk by chunk the distinct x are {3, 4}, {3}, {3, 5}: summed they would be 5 and wrongly
  // allow order 3. Merged they are 3, enough for order 2 only.
  std::vector<Point2D> few(n, Point2D(3, 2, 1));
  few[100].x = 4;
  few[190000].x = 5;
  for (unsigned threads : {1u, 2u, 3u, 0u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EXPECT_EQ(FitPolynomial(bad, 3, FitOptions{threads}).error, "point 70000 has a negative weight (-1).");
    EXPECT_EQ(FitPolynomial(few, 3, FitOptions{threads}).error,
              "a polynomial of order 3 needs 4 distinct x of positive weight, and there are 3.");
    EXPECT_TRUE(FitPolynomial(few, 2, FitOptions{threads}).fitted);
  }
}

}  // namespace
