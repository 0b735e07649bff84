// Robust fits against MASS::rlm (tests/fixtures/r/NAME.huber and
// NAME.bisquare, from scripts/r_robust.R), and the behaviours rlm's numbers
// do not show: a scale of 0, refusals, weights of 0, held terms, float data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "double_columns.h"
#include "wlsfit/polynomial_fit.h"
#include "r_robust_fit.h"
#include "wlsfit/robust_fit.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

RobustFitDouble FitColumns(const Columns& columns, unsigned char order, RobustLoss loss,
                           const std::vector<FixedTerm>& fixed = {}) {
  return FitRobust(columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr,
                   columns.x.size(), order, loss, fixed);
}

double Relative(double actual, double expected) { return std::abs(actual - expected) / std::abs(expected); }

struct RlmCase {
  const char* name;  // of the data, tests/fixtures/r/NAME.txt
  RobustLoss loss;
};

void PrintTo(const RlmCase& c, std::ostream* out) { *out << c.name << "_" << RobustLossName(c.loss); }

class RlmAgreement : public testing::TestWithParam<RlmCase> {};

// rlm's coefficients and scale to 7 significant digits, its weights to 1e-7,
// and, from its run with the same stopping rule, the very iteration count
// and convergence flag. slow_bisquare stops after 100 iterations unconverged
// in both, and is compared there.
TEST_P(RlmAgreement, MatchesRlm) {
  const std::string name = GetParam().name;
  const RRobustFit r = ReadRRobustFit(kFixtures + "r/" + name + "." + RobustLossName(GetParam().loss));
  ASSERT_FALSE(r.coefficients.empty());
  const Columns columns = ReadColumns(kFixtures + "r/" + name + ".txt");
  const RobustFitDouble robust =
      FitColumns(columns, static_cast<unsigned char>(r.coefficients.size() - 1), GetParam().loss);
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  for (std::size_t k = 0; k < r.coefficients.size(); ++k) {
    EXPECT_LT(Relative(robust.fit.coefficients(k), r.coefficients[k]), 1e-7)
        << "x^" << k << ": " << robust.fit.coefficients(k) << " against " << r.coefficients[k];
  }
  EXPECT_LT(Relative(robust.scale, r.scale), 1e-7) << robust.scale << " against " << r.scale;
  ASSERT_EQ(robust.robust_weights.size(), r.weights.size());
  for (std::size_t i = 0; i < r.weights.size(); ++i) {
    EXPECT_NEAR(robust.robust_weights[i], r.weights[i], 1e-7) << "point " << i;
  }
  EXPECT_EQ(robust.iterations, r.iterations);
  EXPECT_EQ(robust.converged, r.converged);
  EXPECT_FALSE(robust.zero_scale);
  EXPECT_EQ(robust.loss, GetParam().loss);
}

constexpr RlmCase kRlmCases[] = {
    {"cars", RobustLoss::kHuber},
    {"cars", RobustLoss::kBisquare},
    {"faithful", RobustLoss::kHuber},
    {"faithful", RobustLoss::kBisquare},
    {"women", RobustLoss::kHuber},
    {"women", RobustLoss::kBisquare},
    {"loblolly_ivw", RobustLoss::kHuber},
    {"loblolly_ivw", RobustLoss::kBisquare},
    {"phones", RobustLoss::kHuber},
    {"phones", RobustLoss::kBisquare},
    {"outliers_quadratic", RobustLoss::kHuber},
    {"outliers_quadratic", RobustLoss::kBisquare},
    {"slow_bisquare", RobustLoss::kHuber},
    {"slow_bisquare", RobustLoss::kBisquare},
};

INSTANTIATE_TEST_SUITE_P(R, RlmAgreement, testing::ValuesIn(kRlmCases),
                         [](const testing::TestParamInfo<RlmCase>& info) {
                           return std::string(info.param.name) + "_" + RobustLossName(info.param.loss);
                         });

class RobustLosses : public testing::TestWithParam<RobustLoss> {};

// The calls of 1964-69, recorded as minutes, get little weight, and the
// robust line follows the other years where least squares is pulled off them.
TEST_P(RobustLosses, PhonesOutliersLoseTheirWeight) {
  const Columns phones = ReadColumns(kFixtures + "r/phones.txt");
  const RobustFitDouble robust = FitColumns(phones, 1, GetParam());
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  const PolynomialFitDouble least_squares = FitPolynomial(phones.x.data(), phones.y.data(), nullptr, phones.x.size(), 1);
  ASSERT_TRUE(least_squares.fitted);
  double robust_miss = 0, least_squares_miss = 0;
  for (std::size_t i = 0; i < phones.x.size(); ++i) {
    const bool minutes = phones.x[i] >= 64 && phones.x[i] <= 69;
    if (minutes) {
      EXPECT_LT(robust.robust_weights[i], 0.5) << phones.x[i];
      continue;
    }
    if (phones.x[i] > 62) continue;  // 1963 and 1970 on are off the early trend in both
    robust_miss = std::max(robust_miss, std::abs(phones.y[i] - robust.fit.Value(phones.x[i])));
    least_squares_miss = std::max(least_squares_miss, std::abs(phones.y[i] - least_squares.Value(phones.x[i])));
  }
  EXPECT_LT(robust_miss, 10);
  EXPECT_GT(least_squares_miss, 2 * robust_miss);
  EXPECT_LT(robust.fit.coefficients(1), least_squares.coefficients(1) / 2);
}

// More than half the points exactly on y = 1 + 2x: the scale is 0 and the fit
// is that line, exactly (x on [-4, 4], where the scaled form is exact too).
// Two outliers at one x, opposite and equal, leave least squares on the line
// from the start; one alone is thrown out by the bisquare's weight of 0
// first.
TEST_P(RobustLosses, ZeroScaleStopsOnTheExactLine) {
  std::vector<double> x, y;
  for (int i = -4; i <= 4; ++i) {
    x.push_back(i);
    y.push_back(1 + 2 * i);
  }
  x.insert(x.end(), {2, 2});
  y.insert(y.end(), {5 + 10, 5 - 10});
  const RobustFitDouble robust = FitRobust(x.data(), y.data(), nullptr, x.size(), 1, GetParam());
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  EXPECT_TRUE(robust.zero_scale);
  EXPECT_TRUE(robust.converged);
  EXPECT_EQ(robust.scale, 0);
  EXPECT_EQ(robust.iterations, 0);
  EXPECT_EQ(robust.fit.coefficients(0), 1);
  EXPECT_EQ(robust.fit.coefficients(1), 2);
  EXPECT_EQ(robust.robust_weights, std::vector<double>(x.size(), 1.0));
}

TEST(RobustFit, BisquareReachesZeroScaleAfterRejectingAnOutlier) {
  std::vector<double> x, y;
  for (int i = -4; i <= 4; ++i) {
    x.push_back(i);
    y.push_back(1 + 2 * i);
  }
  x.push_back(3);
  y.push_back(40);
  const RobustFitDouble robust = FitRobust(x.data(), y.data(), nullptr, x.size(), 1, RobustLoss::kBisquare);
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  EXPECT_TRUE(robust.zero_scale);
  EXPECT_TRUE(robust.converged);
  EXPECT_GT(robust.iterations, 0);
  EXPECT_EQ(robust.fit.coefficients(0), 1);
  EXPECT_EQ(robust.fit.coefficients(1), 2);
  EXPECT_EQ(robust.robust_weights.back(), 0);
}

// A weight of 0 removes its point, whatever its x and y: the fit is the one
// without it, to the bit, and its robustness weight reads 1.
TEST_P(RobustLosses, PointOfWeightZeroTakesNoPart) {
  Columns columns = ReadColumns(kFixtures + "r/outliers_quadratic.txt");
  const RobustFitDouble without = FitColumns(columns, 2, GetParam());
  columns.x.insert(columns.x.begin() + 5, std::numeric_limits<double>::quiet_NaN());
  columns.y.insert(columns.y.begin() + 5, 1e300);
  columns.weight.insert(columns.weight.begin() + 5, 0);
  const RobustFitDouble with = FitColumns(columns, 2, GetParam());
  ASSERT_TRUE(with.fit.fitted) << with.fit.error;
  for (Eigen::Index k = 0; k < 3; ++k) EXPECT_EQ(with.fit.coefficients(k), without.fit.coefficients(k));
  EXPECT_EQ(with.scale, without.scale);
  EXPECT_EQ(with.iterations, without.iterations);
  std::vector<double> weights = with.robust_weights;
  EXPECT_EQ(weights[5], 1);
  weights.erase(weights.begin() + 5);
  EXPECT_EQ(weights, without.robust_weights);
}

// Held terms stay as given, and the last fit is the held fit with the
// weights w psi(u) / u the result reports, to the bit.
TEST_P(RobustLosses, HeldTermsPassThrough) {
  const Columns columns = ReadColumns(kFixtures + "r/loblolly_ivw.txt");
  const std::vector<FixedTerm> held = {{0, -1.5}};
  const RobustFitDouble robust = FitColumns(columns, 2, GetParam(), held);
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  EXPECT_EQ(robust.fit.coefficients(0), -1.5);
  EXPECT_EQ(robust.fit.standard_deviations(0), 0);
  std::vector<double> weights(columns.x.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = columns.weight[i] * robust.robust_weights[i];
  const PolynomialFitDouble last =
      FitPolynomial(columns.x.data(), columns.y.data(), weights.data(), columns.x.size(), 2, held);
  ASSERT_TRUE(last.fitted);
  for (Eigen::Index k = 0; k < 3; ++k) EXPECT_EQ(robust.fit.coefficients(k), last.coefficients(k));
  const RobustFitDouble free = FitColumns(columns, 2, GetParam());
  EXPECT_NE(robust.fit.coefficients(1), free.fit.coefficients(1));
}

// The float fit is the double fit of the same values, rounded once.
TEST_P(RobustLosses, FloatDataGiveTheDoubleFitRounded) {
  const Columns columns = ReadColumns(kFixtures + "r/phones.txt");
  const std::vector<float> x(columns.x.begin(), columns.x.end()), y(columns.y.begin(), columns.y.end());
  const std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
  const RobustFit single = FitRobust(x.data(), y.data(), nullptr, x.size(), 1, GetParam());
  const RobustFitDouble exact = FitRobust(xd.data(), yd.data(), nullptr, xd.size(), 1, GetParam());
  ASSERT_TRUE(single.fit.fitted) << single.fit.error;
  ASSERT_TRUE(exact.fit.fitted);
  for (Eigen::Index k = 0; k < 2; ++k) {
    EXPECT_EQ(single.fit.coefficients(k), static_cast<float>(exact.fit.coefficients(k)));
    EXPECT_EQ(single.fit.standard_deviations(k), static_cast<float>(exact.fit.standard_deviations(k)));
  }
  EXPECT_EQ(single.fit.residual_standard_deviation, static_cast<float>(exact.fit.residual_standard_deviation));
  EXPECT_EQ(single.scale, exact.scale);
  EXPECT_EQ(single.iterations, exact.iterations);
  EXPECT_EQ(single.converged, exact.converged);
  EXPECT_EQ(single.robust_weights, exact.robust_weights);
}

INSTANTIATE_TEST_SUITE_P(Losses, RobustLosses, testing::Values(RobustLoss::kHuber, RobustLoss::kBisquare),
                         [](const testing::TestParamInfo<RobustLoss>& info) {
                           return std::string(RobustLossName(info.param));
                         });

struct RefusalCase {
  const char* name;
  std::vector<double> x, y, weight;
  unsigned char order;
  RobustLoss loss;
  const char* says;  // a part of the sentence
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RobustRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(RobustRefusals, SaysWhy) {
  const RefusalCase& c = GetParam();
  const RobustFitDouble robust = FitRobust(c.x.data(), c.y.data(), c.weight.data(), c.x.size(), c.order, c.loss);
  EXPECT_FALSE(robust.fit.fitted);
  EXPECT_NE(robust.fit.error.find(c.says), std::string::npos) << robust.fit.error;
  EXPECT_EQ(robust.fit.error.back(), '.');
  EXPECT_TRUE(robust.robust_weights.empty());
  EXPECT_EQ(robust.fit.coefficients.size(), 0);
}

const RefusalCase kRefusals[] = {
    {"NegativeWeight", {1, 2, 3}, {1, 2, 3}, {1, -1, 1}, 1, RobustLoss::kHuber, "negative weight"},
    {"TooFewDistinctX", {1, 1, 1}, {1, 2, 3}, {1, 1, 1}, 1, RobustLoss::kHuber, "distinct x"},
    // Seven points at x = 0 and one far off the line at each of x = 1, 2:
    // the bisquare gives those two no weight and leaves one x for a line.
    {"BisquareLeavesOneX",
     {0, 0, 0, 0, 0, 0, 0, 1, 2},
     {0, 0.1, -0.1, 0.2, -0.2, 0.05, -0.05, 100, -100},
     {1, 1, 1, 1, 1, 1, 1, 1, 1},
     1,
     RobustLoss::kBisquare,
     "bisquare weights of iteration 1 leave a fit that cannot be made"},
};

INSTANTIATE_TEST_SUITE_P(Refused, RobustRefusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });


// Enough points for the threads, with outliers: the fits, residuals and
// weights on any number of threads give the bits of one.
TEST(RobustThreads, EveryThreadCountGivesTheBitsOfOne) {
  const std::size_t n = 3 * 65536 + 301;
  std::vector<double> x(n), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = double(i) / double(n);
    y[i] = 3 - 2 * x[i] + x[i] * x[i] + 1e-2 * double(int(i * 7919 % 201) - 100) / 100;
    if (i % 97 == 0) y[i] += 5;
    w[i] = i % 13 == 4 ? 0.0 : 1 + double(i % 3);
  }
  for (const RobustLoss loss : {RobustLoss::kHuber, RobustLoss::kBisquare}) {
    const RobustFitDouble one = FitRobust(x.data(), y.data(), w.data(), n, 2, loss, {}, FitOptions{1});
    ASSERT_TRUE(one.fit.fitted) << one.fit.error;
    EXPECT_TRUE(one.converged);
    for (unsigned threads : {2u, 3u, 0u}) {
      SCOPED_TRACE(testing::Message() << RobustLossName(loss) << ", " << threads << " threads");
      const RobustFitDouble many = FitRobust(x.data(), y.data(), w.data(), n, 2, loss, {}, FitOptions{threads});
      ASSERT_TRUE(many.fit.fitted) << many.fit.error;
      EXPECT_EQ(std::memcmp(many.fit.coefficients.data(), one.fit.coefficients.data(), 3 * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&many.scale, &one.scale, sizeof(double)), 0);
      EXPECT_EQ(many.iterations, one.iterations);
      EXPECT_TRUE(many.robust_weights == one.robust_weights);
    }
  }
}

}  // namespace

namespace {

// The residuals' change summed over chunks, merged in any grouping, gives
// the bits of one sum: what lets a driver of chunks held apart test
// convergence as FitRobust does.
TEST(RobustPieces, TheChangeOfTheResidualsIsTheSameForAnySplit) {
  const std::size_t n = 1001;
  std::vector<double> before(n), after(n);
  for (std::size_t i = 0; i < n; ++i) {
    before[i] = std::ldexp(1.0 + double(i % 7) / 7, int(i % 83) - 40) * (i % 2 == 0 ? 1 : -1);
    after[i] = before[i] * (1 - std::ldexp(1.0, -int(i % 50)));
  }
  ResidualChangeSums whole = NoResidualChange();
  AddResidualChange(whole, before.data(), after.data(), n);
  const double expected = ResidualChangeOf(whole);
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{0, 1, 500, 501, n}, {0, 0, 333, 999, n}}) {
    ResidualChangeSums merged = NoResidualChange();
    for (std::size_t c = cuts.size() - 1; c-- > 0;) {  // from the last chunk back
      ResidualChangeSums part = NoResidualChange();
      AddResidualChange(part, before.data() + cuts[c], after.data() + cuts[c], cuts[c + 1] - cuts[c]);
      merged = Merge(part, merged);
    }
    const double got = ResidualChangeOf(merged);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
  }
  EXPECT_GT(expected, 0);
  EXPECT_LT(expected, 1);
}

// The scale of an even count is the mean of its two middles, halved first
// so that neither overflow nor a subnormal's halving can change it.
TEST(RobustPieces, MadScaleOfTheMiddles) {
  EXPECT_EQ(MadScaleOf(3, 3, 5), 3 / 0.6745);
  EXPECT_EQ(MadScaleOf(1, 3, 4), 2 / 0.6745);
  const double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(MadScaleOf(huge, huge, 2), huge / 0.6745);
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(MadScaleOf(tiny, tiny, 3), tiny / 0.6745);  // an odd count takes the middle as it is
}

// The table is what names the losses for the command and the module: each
// loss has one row, which its name finds, and no other text finds one.
TEST(RobustLossTable, EachLossHasOneRowThatItsNameFinds) {
  const std::vector<RobustLossRow>& rows = wls::RobustLosses();  // not the fixture above
  for (const RobustLoss loss : {RobustLoss::kHuber, RobustLoss::kBisquare}) {
    SCOPED_TRACE(RobustLossName(loss));
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const RobustLossRow& row) { return row.loss == loss; }), 1);
    EXPECT_EQ(RobustLossNamed(RobustLossName(loss)), loss);
  }
  for (const char* text : {"", "Huber", "huber ", "bisquar", "tukey"}) EXPECT_FALSE(RobustLossNamed(text)) << text;
}

// A row's tuning constant is the one its weight function has built in:
// Huber's weight is 1 up to |u| = k and k / |u| beyond, bisquare's falls to
// 0 at |u| = c and stays there.
TEST(RobustLossTable, TuningConstantIsTheWeightFunctions) {
  struct Case {
    RobustLoss loss;
    double times_tuning;  // u, in tuning constants
    double weight;
  };
  const Case cases[] = {{RobustLoss::kHuber, 0.5, 1},   {RobustLoss::kHuber, 1, 1},     {RobustLoss::kHuber, -2, 0.5},
                        {RobustLoss::kBisquare, 0, 1},  {RobustLoss::kBisquare, 1, 0},  {RobustLoss::kBisquare, -1, 0},
                        {RobustLoss::kBisquare, 3, 0}};
  for (const Case& c : cases) {
    const std::vector<RobustLossRow>& rows = wls::RobustLosses();  // not the fixture above
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const RobustLossRow& r) { return r.loss == c.loss; });
    ASSERT_NE(row, rows.end());
    SCOPED_TRACE(testing::Message() << row->name << " at u = " << c.times_tuning << " c");
    EXPECT_EQ(row->weight(c.times_tuning * row->tuning), c.weight);
    EXPECT_EQ(RobustWeight(c.loss, c.times_tuning * row->tuning), c.weight);
  }
}

}  // namespace
