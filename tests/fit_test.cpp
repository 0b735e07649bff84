#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fit_cases.h"
#include "reference_fits.h"
#include "weighted_least_square.h"
#include "wlsfit/normal_equations.h"

using namespace wls;

namespace {

using Coefficients = Eigen::Matrix<float, -1, 1, 0, -1, 1>;

struct CapturedFit {
  bool fitted;
  Coefficients coefficients;
  std::string output;
};

CapturedFit FitCapturingOutput(const std::vector<Point2D>& points, unsigned char order) {
  testing::internal::CaptureStdout();
  auto [fitted, coefficients] = WeightedLeastSquare(points, order);
  return {fitted, coefficients, testing::internal::GetCapturedStdout()};
}

std::string Show(const Eigen::VectorXf& v) {
  std::ostringstream out;
  out.precision(9);
  out << "[" << v.transpose() << "]";
  return out.str();
}

// Equal as bit patterns, so that 0 and -0 or two NaNs are told apart.
testing::AssertionResult SameBits(const Eigen::VectorXf& actual, const Eigen::VectorXf& expected) {
  if (actual.size() == expected.size() &&
      std::memcmp(actual.data(), expected.data(), sizeof(float) * actual.size()) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << Show(actual) << " differs from " << Show(expected);
}

std::vector<Point2D> WithWeights(std::vector<Point2D> points, const std::vector<float>& weights) {
  for (std::size_t i = 0; i < points.size(); ++i) points[i].weight = weights[i];
  return points;
}

std::vector<Point2D> Line(std::size_t n) {
  std::vector<Point2D> points;
  for (std::size_t i = 0; i < n; ++i) points.emplace_back(static_cast<float>(i), 2.f * i + 1.f);
  return points;
}

// A smooth, well-conditioned problem: x spread over [-1, 1], a quadratic with a
// little noise.
std::vector<Point2D> WellConditioned() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> x(-1.f, 1.f), noise(-0.01f, 0.01f), weight(0.5f, 2.f);
  std::vector<Point2D> points;
  for (int i = 0; i < 40; ++i) {
    const float xi = x(random);
    points.emplace_back(xi, 0.5f - xi + 2.f * xi * xi + noise(random), weight(random));
  }
  return points;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Refusal {
  const char* name;
  std::vector<Point2D> points;
  unsigned char order;
  const char* line;
};

// In the order the routine tests them: size, each weight, the total, the result.
const Refusal kRefusals[] = {
    {"OrderZero", Line(5), 0, "Insufficient sampling points to fit a 0 order polynomial, please check it!\n"},
    {"OrderZeroBeforeNegativeWeight", WithWeights(Line(2), {-1, 1}), 0,
     "Insufficient sampling points to fit a 0 order polynomial, please check it!\n"},
    {"NoPoints", {}, 3, "Insufficient sampling points to fit a 3 order polynomial, please check it!\n"},
    {"OnlyOrderPoints", Line(3), 3, "Insufficient sampling points to fit a 3 order polynomial, please check it!\n"},
    {"Order255Needs256Points", Line(255), 255,
     "Insufficient sampling points to fit a 255 order polynomial, please check it!\n"},
    {"FirstNegativeWeightOnly", WithWeights(Line(3), {1, -2, -3}), 1,
     "Invalid weight -2 of point 1, please check it!\n"},
    {"NegativeWeightBeforeTotal", WithWeights(Line(3), {0, 0, -1e-9f}), 1,
     "Invalid weight -1e-09 of point 2, please check it!\n"},
    {"NegativeInfiniteWeight", WithWeights(Line(2), {1, -kInf}), 1,
     "Invalid weight -inf of point 1, please check it!\n"},
    {"AllWeightsZero", WithWeights(Line(3), {0, 0, 0}), 1, "The total weight 0 is too small, please check it!\n"},
    {"TotalAtThreshold", WithWeights(Line(2), {kMinTotalWeight / 2, kMinTotalWeight / 2}), 1,
     "The total weight 1e-06 is too small, please check it!\n"},
    {"NaNWeight", WithWeights(Line(3), {1, kNaN, 1}), 1, "The total weight nan is too small, please check it!\n"},
    {"AllXEqual", {{2, 1}, {2, 3}, {2, 5}}, 1, "The fitted coefficients are not finite, please check it!\n"},
    {"InfiniteWeight", WithWeights(Line(3), {1, kInf, 1}), 1,
     "The fitted coefficients are not finite, please check it!\n"},
    {"PowersOverflow", {{1e15f, 1}, {2e15f, 2}, {3e15f, 3}, {4e15f, 4}}, 3,
     "The fitted coefficients are not finite, please check it!\n"},
    {"NaNAbscissa", {{0, 1}, {kNaN, 2}, {2, 3}}, 1, "The fitted coefficients are not finite, please check it!\n"},
    {"InfiniteOrdinate", {{0, 1}, {1, kInf}, {2, 3}}, 1,
     "The fitted coefficients are not finite, please check it!\n"},
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, PrintsItsLineAndReturnsNothing) {
  const Refusal& refusal = GetParam();
  const CapturedFit fit = FitCapturingOutput(refusal.points, refusal.order);
  EXPECT_FALSE(fit.fitted);
  EXPECT_EQ(fit.coefficients.size(), 0);
  EXPECT_EQ(fit.output, refusal.line);
}

// The same line in shares; the checks of the points run before any share is
// handed out, so that only a fit whose coefficients are not finite asks the
// runner.
TEST_P(RefusalTest, RefusesAlikeInShares) {
  const Refusal& refusal = GetParam();
  bool asked = false;
  const ShareRunner noting = [&](unsigned shares, const std::function<void(unsigned)>& share) {
    asked = true;
    for (unsigned s = 0; s < shares; ++s) share(s);
  };
  testing::internal::CaptureStdout();
  const auto [fitted, coefficients] = WeightedLeastSquareInShares(refusal.points, refusal.order, 3, noting);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refusal.line);
  EXPECT_FALSE(fitted);
  EXPECT_EQ(coefficients.size(), 0);
  const bool sums_ran = std::string(refusal.line).find("coefficients are not finite") != std::string::npos;
  EXPECT_EQ(asked, sums_ran);
}

INSTANTIATE_TEST_SUITE_P(Fit, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(Fit, TotalJustAboveThresholdIsAccepted) {
  const float first = kMinTotalWeight / 2;
  const float second = std::nextafter(kMinTotalWeight, 1.f) - first;
  ASSERT_EQ(first + second, std::nextafter(kMinTotalWeight, 1.f));

  const CapturedFit fit = FitCapturingOutput(WithWeights(Line(2), {first, second}), 1);
  ASSERT_TRUE(fit.fitted) << fit.output;
  EXPECT_EQ(fit.output, "");
  EXPECT_NEAR(fit.coefficients(0), 1.f, 1e-5f);
  EXPECT_NEAR(fit.coefficients(1), 2.f, 1e-5f);
}

TEST(Fit, NegativeZeroWeightActsAsZero) {
  std::vector<Point2D> points = {{0, 5}, {1, 1}, {2, 2}, {3, 3}};
  const CapturedFit negative = FitCapturingOutput(WithWeights(points, {-0.f, 1, 1, 1}), 1);
  const CapturedFit positive = FitCapturingOutput(WithWeights(points, {0.f, 1, 1, 1}), 1);
  ASSERT_TRUE(negative.fitted) << negative.output;
  EXPECT_EQ(negative.output, "");
  ASSERT_TRUE(positive.fitted);
  EXPECT_TRUE(negative.coefficients.isApprox(positive.coefficients, 0.f))
      << Show(negative.coefficients) << " vs " << Show(positive.coefficients);
  EXPECT_NEAR(negative.coefficients(0), 0.f, 1e-5f);
  EXPECT_NEAR(negative.coefficients(1), 1.f, 1e-5f);
}

struct Interpolation {
  const char* name;
  std::vector<float> truth;  // ascending powers
  std::vector<float> x;
  // Inputs are exact in float, so what is left is rounding, amplified by the
  // condition number of the normal matrix: about 30, 1.2e3 and 3.6e4 here.
  float tolerance;
};

void PrintTo(const Interpolation& interpolation, std::ostream* out) { *out << interpolation.name; }

class InterpolationTest : public testing::TestWithParam<Interpolation> {};

// With exactly order + 1 distinct x the fit passes through every point.
TEST_P(InterpolationTest, RecoversThePolynomial) {
  const Interpolation& c = GetParam();
  const Eigen::Map<const Eigen::VectorXf> truth(c.truth.data(), c.truth.size());
  std::vector<Point2D> points;
  for (float x : c.x) points.emplace_back(x, static_cast<float>(Polynomial(truth, x)), 1.f + x * x);

  const CapturedFit fit = FitCapturingOutput(points, static_cast<unsigned char>(c.truth.size() - 1));
  ASSERT_TRUE(fit.fitted) << fit.output;
  EXPECT_EQ(fit.output, "");
  EXPECT_LT((fit.coefficients - truth).cwiseAbs().maxCoeff(), c.tolerance) << Show(fit.coefficients) << " vs " << Show(truth);
}

INSTANTIATE_TEST_SUITE_P(Fit, InterpolationTest,
                         testing::Values(Interpolation{"Line", {1, -2}, {-1, 3}, 1e-5f},
                                         Interpolation{"Cubic", {1, -2, 0.5f, 0.25f}, {-1, 0, 1, 2}, 1e-4f},
                                         Interpolation{"Quintic", {0, 1, 0, -1, 0, 0.5f},
                                                       {-1, -0.5f, 0, 0.5f, 1, 1.5f}, 5e-3f}),
                         [](const testing::TestParamInfo<Interpolation>& info) { return info.param.name; });

TEST(Fit, ZeroWeightPointDoesNotChangeABit) {
  std::vector<Point2D> base = WithHalfWeights(DemoPoints(), kDemoWeightings[1]);
  base[10].weight = 0;
  const auto [fitted, expected] = WeightedLeastSquare(base, 3);
  ASSERT_TRUE(fitted);
  for (const Point2D stray : {Point2D(-7.5f, 1e6f, 0.f), Point2D(300.f, -4e4f, 0.f), Point2D(0.f, 0.f, 0.f)}) {
    std::vector<Point2D> points = base;
    points[10] = stray;
    const auto [also_fitted, actual] = WeightedLeastSquare(points, 3);
    ASSERT_TRUE(also_fitted);
    EXPECT_TRUE(SameBits(actual, expected)) << "stray point at x = " << stray.x;
  }
}

TEST(Fit, ScalingAllWeightsChangesOnlyRounding) {
  const std::vector<Point2D> points = WellConditioned();
  const auto [fitted, expected] = WeightedLeastSquare(points, 2);
  ASSERT_TRUE(fitted);
  // Normalised weights: a power of two divides out exactly, other factors
  // only round.
  for (const float factor : {0.125f, 1024.f, 7.3f, 1e-3f, 3e5f}) {
    std::vector<Point2D> scaled = points;
    for (Point2D& p : scaled) p.weight *= factor;
    const auto [scaled_fitted, actual] = WeightedLeastSquare(scaled, 2);
    ASSERT_TRUE(scaled_fitted);
    if (std::exp2(std::round(std::log2(factor))) == factor) {
      EXPECT_TRUE(SameBits(actual, expected)) << "factor " << factor;
    } else {
      // Condition number of this normal matrix is about 10; a few float
      // roundings of each weight move the coefficients by well under 1e-5.
      EXPECT_TRUE(actual.isApprox(expected, 1e-5f)) << "factor " << factor << ": " << Show(actual);
    }
  }
}

TEST(Fit, LeavesThePointsUntouched) {
  const std::vector<Point2D> points = WithHalfWeights(DemoPoints(), kDemoWeightings[2]);
  std::vector<Point2D> copy = points;
  EXPECT_TRUE(FitCapturingOutput(copy, 3).fitted);
  EXPECT_FALSE(FitCapturingOutput(copy, 0).fitted);
  ASSERT_EQ(copy.size(), points.size());
  EXPECT_EQ(std::memcmp(copy.data(), points.data(), sizeof(Point2D) * points.size()), 0);
}

class DemoWeightingTest : public testing::TestWithParam<HalfWeights> {};

// Within the rounding bound of the normal equations (NormalEquationsBound).
TEST_P(DemoWeightingTest, CurveAgreesWithDoublePrecisionFit) {
  const std::vector<Point2D> points = WithHalfWeights(DemoPoints(), GetParam());
  const auto [fitted, coefficients] = WeightedLeastSquare(points, 3);
  ASSERT_TRUE(fitted);
  const Eigen::VectorXd reference = DoubleReferenceFit(points, 3);
  const double bound = NormalEquationsBound(points, 3);
  for (const Point2D& p : points) {
    EXPECT_NEAR(Polynomial(coefficients, p.x), Polynomial(reference, p.x), bound) << "at x = " << p.x;
  }
}

INSTANTIATE_TEST_SUITE_P(Fit, DemoWeightingTest, testing::ValuesIn(kDemoWeightings),
                         [](const testing::TestParamInfo<HalfWeights>& info) { return info.param.name; });

struct RandomSet {
  std::size_t n;
  unsigned char order;
  float x_low, x_high;
};

void PrintTo(const RandomSet& set, std::ostream* out) {
  *out << set.n << " points, order " << int{set.order} << ", x in [" << set.x_low << ", " << set.x_high << "]";
}

class RandomSetTest : public testing::TestWithParam<RandomSet> {};

// Any order of the same sums is an equally good evaluation of the normal
// equations, so the fit and the dense formulation (whose order is Eigen's and
// varies with the platform) agree to within the rounding bound of either.
TEST_P(RandomSetTest, AgreesWithTheDenseFormulationToRounding) {
  const RandomSet& set = GetParam();
  std::mt19937 random(static_cast<unsigned>(set.n * 31 + set.order));
  std::uniform_real_distribution<float> x(set.x_low, set.x_high), y(-100.f, 100.f), weight(0.f, 3.f);
  std::vector<Point2D> points;
  for (std::size_t i = 0; i < set.n; ++i) points.emplace_back(x(random), y(random), weight(random));

  const auto [fitted, coefficients] = WeightedLeastSquare(points, set.order);
  ASSERT_TRUE(fitted);
  const Eigen::VectorXf dense = DenseWeightedLeastSquare(points, set.order);
  const double bound = NormalEquationsBound(points, set.order);
  for (const Point2D& p : points) {
    ASSERT_NEAR(Polynomial(coefficients, p.x), Polynomial(dense, p.x), bound) << "at x = " << p.x;
  }
}

// Sizes on both sides of where the sums change shape: one plain sum below
// n + 2 (order + 1) = 20, blocks of points beyond 1016.
INSTANTIATE_TEST_SUITE_P(Fit, RandomSetTest,
                         testing::Values(RandomSet{2, 1, -1, 1}, RandomSet{11, 2, -5, 5}, RandomSet{13, 4, -1, 1},
                                         RandomSet{64, 5, -2, 2}, RandomSet{1000, 1, -1e3f, 1e3f},
                                         RandomSet{2500, 7, -1, 1}, RandomSet{1361, 9, -1, 1},
                                         RandomSet{4099, 2, 0, 10}, RandomSet{130, 11, -1, 1}),
                         [](const testing::TestParamInfo<RandomSet>& info) {
                           return "N" + std::to_string(info.param.n) + "Order" + std::to_string(info.param.order);
                         });

std::map<std::string, std::string> RecordedBits(const char* path) {
  std::ifstream file(path);
  std::map<std::string, std::string> lines;
  for (std::string line; std::getline(file, line);) lines[line.substr(0, line.find(' '))] = line;
  return lines;
}

// The cubic's coefficients at sizes across every change of the sums' shape,
// recorded on x86-64 with Eigen 3.4 before the sums became the routine's own:
// every build gives these bits.
TEST(FitBits, CubicKeepsItsRecordedBits) {
  const std::map<std::string, std::string> recorded = RecordedBits(CUBIC_BITS_PATH);
  ASSERT_FALSE(recorded.empty()) << "cannot read " << CUBIC_BITS_PATH;
  int compared = 0;
  for (const FitCase& fit : FixedFitCases()) {
    if (fit.order != 3) continue;
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order);
    EXPECT_EQ(FitBitsLine(fit, fitted, coefficients), recorded.at(fit.name));
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(recorded.size())) << "a recorded case is no longer fitted";
}

std::vector<Point2D> SineWave(std::size_t n) {
  std::vector<Point2D> points;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = -1.f + 2.f * float(i) / float(n);
    points.emplace_back(x, std::sin(3 * x) + 1e-3f * float(i % 7), 1.f + float(i % 3));
  }
  return points;
}

// Enough points for the threads, with sizes that end inside a block, a run
// and a window (the last over 2^20 points); an order of fixed size and one of
// the general case.
TEST(FitBits, EveryThreadCountGivesTheBitsOfOne) {
  for (const auto& [n, order] : {std::pair{std::size_t{300007}, 3}, std::pair{std::size_t{(1 << 18) + 1017}, 13},
                                 std::pair{std::size_t{(1 << 20) + 1017}, 3}}) {
    const std::vector<Point2D> points = SineWave(n);
    const auto order_k = static_cast<unsigned char>(order);
    const auto [fitted, one] = WeightedLeastSquare(points, order_k, FitOptions{1});
    ASSERT_TRUE(fitted);
    for (unsigned threads : {2u, 3u, 0u}) {
      const auto [also_fitted, many] = WeightedLeastSquare(points, order_k, FitOptions{threads});
      ASSERT_TRUE(also_fitted);
      EXPECT_TRUE(SameBits(many, one)) << n << " points, order " << order << ", " << threads << " threads";
    }
  }
}

// Runners that keep the contract in other ways than the library's threads:
// the shares in reverse, the last share first on a thread of its own, and a
// share that finds nothing left to take. Which share computes what must
// leave no trace in the bits.
void Backwards(unsigned shares, const std::function<void(unsigned)>& share) {
  for (unsigned s = shares; s-- > 0;) share(s);
}
void LastOnItsOwnThread(unsigned shares, const std::function<void(unsigned)>& share) {
  std::thread last(share, shares - 1);
  last.join();
  for (unsigned s = 0; s + 1 < shares; ++s) share(s);
}
void AllConcurrent(unsigned shares, const std::function<void(unsigned)>& share) {
  std::vector<std::thread> pool;
  for (unsigned s = 0; s < shares; ++s) pool.emplace_back(share, s);
  for (std::thread& thread : pool) thread.join();
}

TEST(FitBits, AnyRunnerGivesTheBitsOfTheCallingThread) {
  const std::pair<const char*, void (*)(unsigned, const std::function<void(unsigned)>&)> runners[] = {
      {"backwards", Backwards}, {"last on its own thread", LastOnItsOwnThread}, {"all concurrent", AllConcurrent}};
  for (const auto& [n, order] : {std::pair{std::size_t{300007}, 3}, std::pair{std::size_t{20011}, 13}}) {
    const std::vector<Point2D> points = SineWave(n);
    const auto order_k = static_cast<unsigned char>(order);
    const auto [fitted, plain] = WeightedLeastSquare(points, order_k);
    ASSERT_TRUE(fitted);
    for (const auto& [name, runner] : runners) {
      for (unsigned shares : {2u, 5u, 64u}) {
        const auto [also_fitted, shared] = WeightedLeastSquareInShares(points, order_k, shares, runner);
        ASSERT_TRUE(also_fitted);
        EXPECT_TRUE(SameBits(shared, plain)) << n << " points, order " << order << ", " << shares << " shares "
                                             << name;
      }
    }
  }
}

// Where Eigen's own kernels add in the order the routine keeps (x86-64
// without FMA, Eigen 3.4 or later, a 48 KiB L1 data cache), the whole-matrix
// formulation gives the cubic's bits too.
TEST(FitBits, CubicEqualsTheDenseFormulationWhereEigenAddsInItsOrder) {
#if defined(__x86_64__) && !defined(__FMA__) && !defined(__AVX__) && EIGEN_VERSION_AT_LEAST(3, 4, 0)
  if (Eigen::l1CacheSize() != 48 * 1024) GTEST_SKIP() << "Eigen's blocks follow this CPU's L1 cache";
  for (const FitCase& fit : FixedFitCases()) {
    if (fit.order != 3 || fit.points.size() > 5000) continue;  // the dense weights take 4 n^2 bytes
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order);
    ASSERT_TRUE(fitted) << fit.name;
    EXPECT_TRUE(SameBits(coefficients, DenseWeightedLeastSquare(fit.points, fit.order))) << fit.name;
  }
#else
  GTEST_SKIP() << "Eigen's kernels add in another order on this platform";
#endif
}

}  // namespace
