// SummarizeFit, DiagnoseFit and RobustStandardDeviations against R's
// summary.lm, logLik, AIC, BIC, residuals, hatvalues and MASS's summary.rlm
// on R's data sets (tests/fixtures/r, from scripts/r_reference.R); and what
// R's numbers do not show: no degree of freedom left, x near 1e-200.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "double_columns.h"
#include "wlsfit/fit_summary.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/polynomial_fit.h"
#include "r_summary.h"
#include "wlsfit/robust_fit.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

const double* WeightsOf(const Columns& columns) { return columns.has_weight ? columns.weight.data() : nullptr; }

std::vector<FixedTerm> FixedOf(const RSummary& r) {
  std::vector<FixedTerm> fixed;
  for (const auto& [power, value] : r.fixed) fixed.push_back({static_cast<unsigned char>(power), value});
  return fixed;
}

// Agreement to 10 significant digits, NaN with NaN.
void ExpectAgrees(double actual, double expected, const std::string& what, double tolerance = 1e-10) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual << " against NaN";
    return;
  }
  EXPECT_LE(std::abs(actual - expected), tolerance * std::abs(expected))
      << what << ": " << actual << " against " << expected;
}

struct SummaryCase {
  const char* data;     // tests/fixtures/r/DATA.txt
  const char* summary;  // and tests/fixtures/r/DATA.SUMMARY
  // co2's cubic in raw powers of the years 1959 to 1997 costs R's lm its
  // digits beyond the eighth (its predictions differ from the exact ones by
  // 2e-9, prediction_test.cpp), so R is a reference to 1e-7 there.
  double tolerance = 1e-10;
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.data << "_" << c.summary; }

class RSummaryAgreement : public testing::TestWithParam<SummaryCase> {};

// Every figure of R's summary to 10 digits, the weighted cases and the held
// terms (R's offsets) included; the residuals, near 0 where a point sits on
// the curve, to 1e-10 of the largest.
TEST_P(RSummaryAgreement, MatchesR) {
  const SummaryCase& c = GetParam();
  const RSummary r = ReadRSummary(kFixtures + "r/" + c.data + "." + c.summary);
  ASSERT_FALSE(r.t.empty());
  const Columns columns = ReadColumns(kFixtures + "r/" + c.data + ".txt");
  const std::vector<FixedTerm> fixed = FixedOf(r);
  const PolynomialFitDouble fit = FitPolynomial(columns.x.data(), columns.y.data(), WeightsOf(columns),
                                                columns.x.size(), static_cast<unsigned char>(r.order), fixed);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const FitStatistics s =
      SummarizeFit(fit, SumOfLogWeights(WeightsOf(columns), columns.x.size()), fixed);
  ASSERT_EQ(s.error, "");
  for (std::size_t k = 0; k <= r.order; ++k) {
    ExpectAgrees(s.t_values(k), r.t[k], "t of x^" + std::to_string(k), c.tolerance);
    ExpectAgrees(s.p_values(k), r.p[k], "p of x^" + std::to_string(k), c.tolerance);
  }
  ExpectAgrees(s.adjusted_r_squared, r.adjusted_r_squared, "adjusted R^2", c.tolerance);
  ExpectAgrees(s.f_statistic, r.f, "F", c.tolerance);
  EXPECT_EQ(s.f_numerator_df, r.f_df1);
  EXPECT_EQ(s.f_denominator_df, r.f_df2);
  ExpectAgrees(s.f_p_value, r.f_p, "p of F", c.tolerance);
  ExpectAgrees(s.likelihood.log_likelihood, r.log_likelihood, "log-likelihood", c.tolerance);
  EXPECT_EQ(s.likelihood.parameters, r.parameters);
  ExpectAgrees(s.likelihood.aic, r.aic, "AIC", c.tolerance);
  ExpectAgrees(s.likelihood.bic, r.bic, "BIC", c.tolerance);

  const FitDiagnostics d = DiagnoseFit(fit, columns.x.data(), columns.y.data(), WeightsOf(columns), columns.x.size());
  ASSERT_EQ(d.fitted_values.size(), r.fitted.size());
  double largest_residual = 0;
  for (double residual : r.residuals) largest_residual = std::max(largest_residual, std::abs(residual));
  for (std::size_t i = 0; i < r.fitted.size(); ++i) {
    ExpectAgrees(d.fitted_values[i], r.fitted[i], "fitted value " + std::to_string(i), c.tolerance);
    EXPECT_LE(std::abs(d.residuals[i] - r.residuals[i]), c.tolerance * largest_residual) << "residual " << i;
    ExpectAgrees(d.leverage[i], r.leverage[i], "leverage " + std::to_string(i), c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FitSummary, RSummaryAgreement,
    testing::Values(SummaryCase{"cars", "summary"}, SummaryCase{"women", "summary"},
                    SummaryCase{"faithful", "summary"}, SummaryCase{"pressure", "summary"},
                    SummaryCase{"co2", "summary", 1e-7}, SummaryCase{"chickweight_means", "summary"},
                    SummaryCase{"loblolly_ivw", "summary"}, SummaryCase{"cars", "fixed_summary"},
                    SummaryCase{"faithful", "fixed_summary"}, SummaryCase{"loblolly_ivw", "fixed_summary"}),
    [](const testing::TestParamInfo<SummaryCase>& info) {
      return std::string(info.param.data) + "_" + info.param.summary;
    });

struct RobustSummaryCase {
  const char* data;
  RobustLoss loss;
};

void PrintTo(const RobustSummaryCase& c, std::ostream* out) { *out << c.data << "_" << RobustLossName(c.loss); }

class RlmSummaryAgreement : public testing::TestWithParam<RobustSummaryCase> {};

// summary.rlm's Std. Error of the rlm stopped by the same rule, to 10 digits,
// a weighted case among them.
TEST_P(RlmSummaryAgreement, MatchesSummaryRlm) {
  const RobustSummaryCase& c = GetParam();
  const RSummary r =
      ReadRSummary(kFixtures + "r/" + c.data + "." + RobustLossName(c.loss) + "_summary");
  ASSERT_FALSE(r.robust_errors.empty());
  const Columns columns = ReadColumns(kFixtures + "r/" + c.data + ".txt");
  const RobustFitDouble robust = FitRobust(columns.x.data(), columns.y.data(), WeightsOf(columns), columns.x.size(),
                                           static_cast<unsigned char>(r.order), c.loss);
  ASSERT_TRUE(robust.fit.fitted) << robust.fit.error;
  ExpectAgrees(robust.scale, r.scale, "scale");
  const Eigen::VectorXd errors =
      RobustStandardDeviations(robust, columns.x.data(), columns.y.data(), WeightsOf(columns), columns.x.size());
  ASSERT_EQ(errors.size(), static_cast<Eigen::Index>(r.order + 1));
  for (std::size_t k = 0; k <= r.order; ++k) {
    ExpectAgrees(robust.fit.coefficients(k), r.coefficients[k], "coefficient of x^" + std::to_string(k));
    ExpectAgrees(errors(k), r.robust_errors[k], "robust standard error of x^" + std::to_string(k));
  }
}

INSTANTIATE_TEST_SUITE_P(FitSummary, RlmSummaryAgreement,
                         testing::Values(RobustSummaryCase{"cars", RobustLoss::kHuber},
                                         RobustSummaryCase{"women", RobustLoss::kBisquare},
                                         RobustSummaryCase{"loblolly_ivw", RobustLoss::kHuber}),
                         [](const testing::TestParamInfo<RobustSummaryCase>& info) {
                           return std::string(info.param.data) + "_" + RobustLossName(info.param.loss);
                         });

// As many points of positive weight as coefficients: R's sigma, Std.
// Errors, t, p, F and adjusted R^2 are NaN, the likelihood +inf; the
// leverages are all 1. (With terms held the fit still needs order + 1
// distinct x, so a degree of freedom is left for each held term.)
TEST(FitSummary, NoDegreeOfFreedomIsUnknownNotExact) {
  const double x[] = {0, 1, 2, 7}, y[] = {1, 3, 4, 100}, w[] = {1, 2, 1, 0};
  for (const double* weight : {static_cast<const double*>(nullptr), w}) {
    const std::size_t n = weight == nullptr ? 3 : 4;
    SCOPED_TRACE(n);
    const PolynomialFitDouble fit = FitPolynomial(x, y, weight, n, 2);
    ASSERT_TRUE(fit.fitted) << fit.error;
    EXPECT_EQ(fit.degrees_of_freedom, 0u);
    EXPECT_TRUE(std::isnan(fit.residual_standard_deviation));
    EXPECT_TRUE(fit.standard_deviations.array().isNaN().all());
    EXPECT_TRUE(fit.covariance.array().isNaN().all() && fit.chebyshev_covariance.array().isNaN().all());
    const Prediction p = Predict(fit, 1.5, IntervalKind::kConfidence, 0.95);
    EXPECT_TRUE(std::isfinite(p.value) && std::isnan(p.standard_error) && std::isnan(p.lower));
    const FitStatistics s = SummarizeFit(fit, SumOfLogWeights(weight, n));
    EXPECT_TRUE(s.t_values.array().isNaN().all() && s.p_values.array().isNaN().all());
    EXPECT_TRUE(std::isnan(s.f_statistic) && std::isnan(s.f_p_value) && std::isnan(s.adjusted_r_squared));
    EXPECT_EQ(s.likelihood.log_likelihood, std::numeric_limits<double>::infinity());
    const FitDiagnostics d = DiagnoseFit(fit, x, y, weight, n);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(d.leverage[i], 1, 1e-14) << i;
      EXPECT_NEAR(d.residuals[i], 0, 1e-13) << i;
    }
    if (n == 4) {
      EXPECT_EQ(d.leverage[3], 0);  // weight 0: no part in the fit
    }
  }
}

// x near 1e-200: the slope is near 1e200 and fits, its variance near 1e400
// does not. The coefficients stand, the standard deviations fit and agree
// with those of the same points at x near 1 scaled back, and the entries
// beyond the range are infinities of their sign; t, the p-values and the
// intervals at new x are all there.
TEST(FitSummary, CovarianceBeyondTheRangeLeavesTheCoefficients) {
  std::vector<double> tiny, unit, y;
  for (int i = 1; i <= 10; ++i) {
    unit.push_back(i);
    tiny.push_back(1e-200 * i);
    y.push_back(1 + 2 * i + 0.01 * ((i * 7) % 5 - 2));
  }
  const PolynomialFitDouble fit = FitPolynomial(tiny.data(), y.data(), nullptr, tiny.size(), 1);
  const PolynomialFitDouble reference = FitPolynomial(unit.data(), y.data(), nullptr, unit.size(), 1);
  ASSERT_TRUE(fit.fitted) << fit.error;
  ASSERT_TRUE(reference.fitted) << reference.error;
  EXPECT_NEAR(fit.coefficients(0), reference.coefficients(0), 1e-13 * std::abs(reference.coefficients(0)));
  EXPECT_NEAR(fit.coefficients(1) * 1e-200, reference.coefficients(1), 1e-13 * std::abs(reference.coefficients(1)));
  EXPECT_NEAR(fit.standard_deviations(0), reference.standard_deviations(0), 1e-12 * reference.standard_deviations(0));
  EXPECT_NEAR(fit.standard_deviations(1) * 1e-200, reference.standard_deviations(1),
              1e-12 * reference.standard_deviations(1));
  EXPECT_TRUE(std::isfinite(fit.covariance(0, 0)));
  EXPECT_EQ(fit.covariance(1, 1), std::numeric_limits<double>::infinity());
  // The covariance of the two is within the range: 1e200 times the
  // reference's.
  EXPECT_NEAR(fit.covariance(0, 1) * 1e-200, reference.covariance(0, 1), 1e-12 * std::abs(reference.covariance(0, 1)));
  ExpectAgrees(fit.residual_standard_deviation, reference.residual_standard_deviation, "residual SD", 1e-12);
  const FitStatistics s = SummarizeFit(fit, 0);
  const FitStatistics r = SummarizeFit(reference, 0);
  ExpectAgrees(s.t_values(1), r.t_values(1), "t of the slope", 1e-12);
  ExpectAgrees(s.f_statistic, r.f_statistic, "F", 1e-12);
  const Prediction p = Predict(fit, 5.5e-200, IntervalKind::kPrediction, 0.95);
  const Prediction q = Predict(reference, 5.5, IntervalKind::kPrediction, 0.95);
  EXPECT_EQ(p.error, "");
  ExpectAgrees(p.standard_error, q.standard_error, "standard error at new x", 1e-12);
  ExpectAgrees(p.upper, q.upper, "upper bound", 1e-12);
  // The float fit and RoundedToFloat mark what passes a float's range
  // likewise, rather than refusing.
  std::vector<float> tiny_float, y_float;
  for (std::size_t i = 0; i < tiny.size(); ++i) {
    tiny_float.push_back(static_cast<float>(unit[i] * 1e-24));
    y_float.push_back(static_cast<float>(y[i]));
  }
  const PolynomialFit single =
      FitPolynomial(tiny_float.data(), y_float.data(), nullptr, tiny_float.size(), 1);
  ASSERT_TRUE(single.fitted) << single.error;
  EXPECT_EQ(single.covariance(1, 1), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isfinite(single.standard_deviations(1)));
  // Held terms: the double fit rounded to float.
  const PolynomialFit rounded =
      FitPolynomial(tiny_float.data(), y_float.data(), nullptr, tiny_float.size(), 1, {{0, 1.0}});
  ASSERT_TRUE(rounded.fitted) << rounded.error;
  EXPECT_EQ(rounded.covariance(1, 1), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isfinite(rounded.standard_deviations(1)));
}

// The order table's log-likelihood, AIC and BIC are SummarizeFit's of the
// fit of that order, bit for bit: one formula serves both.
TEST(FitSummary, OrderSelectionScoresAreTheSummarysLikelihood) {
  const Columns columns = ReadColumns(kFixtures + "r/loblolly_ivw.txt");
  const OrderSelection selection =
      SelectOrder(columns.x.data(), columns.y.data(), columns.weight.data(), columns.x.size(), 3);
  ASSERT_EQ(selection.error, "");
  const double log_weights = SumOfLogWeights(columns.weight.data(), columns.x.size());
  for (const OrderScore& score : selection.orders) {
    const PolynomialFitDouble fit =
        FitPolynomial(columns.x.data(), columns.y.data(), columns.weight.data(), columns.x.size(), score.order);
    const Likelihood likelihood = SummarizeFit(fit, log_weights).likelihood;
    EXPECT_EQ(likelihood.log_likelihood, score.log_likelihood) << "order " << int{score.order};
    EXPECT_EQ(likelihood.aic, score.aic) << "order " << int{score.order};
    EXPECT_EQ(likelihood.bic, score.bic) << "order " << int{score.order};
  }
}

}  // namespace

namespace {

// The sum of log w is exact and rounded once: the same bits in any order,
// split into any batches, on any number of threads; and the nearest double
// to the exact sum where that is known, here logarithms that cancel to the
// last bit of their total.
TEST(FitSummary, SumOfLogWeightsIsExactInAnyOrder) {
  std::vector<double> weights;
  for (int i = 0; i < 300000; ++i) weights.push_back(i % 17 == 0 ? 0.0 : 1e-300 * (1 + i % 13) + (i % 5) * 1e10);
  const double one = SumOfLogWeights(weights.data(), weights.size(), 1);
  EXPECT_EQ(SumOfLogWeights(weights.data(), weights.size(), 3), one);
  std::vector<double> reversed(weights.rbegin(), weights.rend());
  EXPECT_EQ(SumOfLogWeights(reversed.data(), reversed.size(), 2), one);
  const std::size_t third = weights.size() / 3;
  const LogWeightSum last = LogWeightChunk(weights.data() + third, weights.size() - third);
  EXPECT_EQ(Total(Merge(last, LogWeightChunk(weights.data(), third))), one);
  // w and 1 / w, both exact doubles (powers of two), cancel exactly, and
  // leave the one log of 3 alone.
  std::vector<double> cancelling;
  for (int k = 1; k <= 1000; ++k) {
    cancelling.push_back(std::ldexp(1.0, k % 900));
    cancelling.push_back(std::ldexp(1.0, -(k % 900)));
  }
  cancelling.push_back(3);
  EXPECT_EQ(SumOfLogWeights(cancelling.data(), cancelling.size()), std::log(3.0));
  EXPECT_EQ(SumOfLogWeights(nullptr, 5), 0.0);
}

}  // namespace
