// Fits with coefficients held at given values: against the exact solution of
// the constrained problem (tests/fixtures/exact_double/fixed_*.exact, from
// scripts/make_double_cases.py) to one unit in the last place, and against
// R's lm without those terms or with offset() (tests/fixtures/r/*.fixed).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "double_columns.h"
#include "exact_double.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/polynomial_fit.h"
#include "r_held_fit.h"

using namespace wls;

namespace {

// Paths below are joined to this by plain concatenation, as in kFixtures + "r/cars.txt", so
// FIXTURES_PATH must end in a separator or no fixture is found.
const std::string kFixtures = FIXTURES_PATH;

// One parameterized case: the data to fit, the exact constrained solution, an optional R
// reference, the polynomial order, and the held terms as {power, value} pairs.
struct FixedCase {
  const char* name;
  const char* data;   // under fixtures/
  const char* exact;  // under fixtures/exact_double/
  // When null, AgreesWithRsFitWithoutTheHeldTerms skips this case.
  const char* r;      // under fixtures/r/, or null
  // A fit of this order has order + 1 coefficients, and both reference files must hold exactly
  // that many.
  unsigned char order;
  // Each listed power must come out exactly at its value, with zero standard deviation and zero
  // covariance.
  std::vector<FixedTerm> fixed;
};

// Google Test prints a parameter with this in failure messages and listings, so only the case name
// shows and not the raw struct.
void PrintTo(const FixedCase& c, std::ostream* out) { *out << c.name; }

// The first four cases have R references; the two fits on exact_double data have none. Holding {0,
// 0} forces the fit through the origin, while {1, 0.15} holds the slope at 0.15.
const FixedCase kCases[] = {
    {"CarsThroughTheOrigin", "r/cars.txt", "fixed_cars.exact", "cars.fixed", 1, {{0, 0}}},
    {"WomenThroughTheOrigin", "r/women.txt", "fixed_women.exact", "women.fixed", 2, {{0, 0}}},
    {"FaithfulSlopeHeld", "r/faithful.txt", "fixed_faithful.exact", "faithful.fixed", 2, {{1, 0.15}}},
    {"LoblollyWeightedThroughTheOrigin", "r/loblolly_ivw.txt", "fixed_loblolly_ivw.exact", "loblolly_ivw.fixed", 2,
     {{0, 0}}},
    {"CubicFarFromTheOriginThroughIt", "exact_double/cubic_x1000_1010.txt", "fixed_cubic_x1000_1010.exact", nullptr,
     3, {{0, 0}}},
    {"TimestampsSlopeHeld", "exact_double/timestamps.txt", "fixed_timestamps.exact", nullptr, 2, {{1, 1.35}}},
};

// This is the relative error, except that an expected value of zero falls back to the absolute
// error. For example, actual 1e-15 against expected 0 gives 1e-15 instead of dividing by zero.
double Relative(double actual, double expected) {
  return expected == 0 ? std::abs(actual) : std::abs(actual - expected) / std::abs(expected);
}

// SetUp fits each case once, and every TEST_P then compares fit_ against a different reference.
class FixedTermsTest : public testing::TestWithParam<FixedCase> {
 protected:
  void SetUp() override {
    columns_ = ReadColumns(kFixtures + GetParam().data);
    // A fatal failure in SetUp skips the test body, so no test reads through the pointers of empty
    // columns.
    ASSERT_FALSE(columns_.x.empty());
    // A null weight pointer asks for an unweighted fit when the file has no weight column.
    fit_ = FitPolynomial(columns_.x.data(), columns_.y.data(), columns_.has_weight ? columns_.weight.data() : nullptr,
                         columns_.x.size(), GetParam().order, GetParam().fixed);
    // On refusal, fit_.error holds the sentence, which is printed with the failure.
    ASSERT_TRUE(fit_.fitted) << fit_.error;
  }
  Columns columns_;
  PolynomialFitDouble fit_;
};

TEST_P(FixedTermsTest, IsTheExactConstrainedSolutionToOneUlp) {
  const ExactFit exact = ReadExactFit(kFixtures + "exact_double/" + GetParam().exact);
  // The size is checked before indexing exact.coefficients. For example, order 2 needs 3
  // coefficients.
  ASSERT_EQ(exact.coefficients.size(), std::size_t{GetParam().order} + 1);
  for (std::size_t k = 0; k < exact.coefficients.size(); ++k) {
    const auto at = static_cast<Eigen::Index>(k);
    // A coefficient may differ from the exactly rounded solution by at most one unit in the last
    // place, in either direction.
    EXPECT_LE(std::abs(UlpsApart(fit_.coefficients(at), exact.coefficients[k])), 1) << "x^" << k;
    EXPECT_LT(Relative(fit_.standard_deviations(at), exact.standard_deviations[k]), 1e-12) << "x^" << k;
  }
  // Every held term is checked bit for bit: the value exactly as given, and a zero standard
  // deviation. The covariance row is checked, and so are the row and column of the unscaled
  // covariance.
  for (const FixedTerm& term : GetParam().fixed) {
    EXPECT_EQ(fit_.coefficients(term.power), term.value);
    EXPECT_EQ(fit_.standard_deviations(term.power), 0.0);
    EXPECT_EQ(fit_.covariance.row(term.power).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(fit_.unscaled_covariance.row(term.power).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(fit_.unscaled_covariance.col(term.power).cwiseAbs().maxCoeff(), 0.0);
  }
  EXPECT_LT(UnscaledCovarianceError(fit_.unscaled_covariance, exact.unscaled_covariance), 1e-12);
  // Degrees of freedom are whole numbers and must match exactly.
  EXPECT_EQ(fit_.degrees_of_freedom, exact.degrees_of_freedom);
  EXPECT_LT(Relative(fit_.residual_standard_deviation, exact.residual_standard_deviation), 1e-12);
  EXPECT_LT(Relative(fit_.r_squared, exact.r_squared), 1e-12);
}

// The tolerance of 1e-10 here is looser than the 1e-12 and one-ulp bounds used against the exact
// solution.
TEST_P(FixedTermsTest, AgreesWithRsFitWithoutTheHeldTerms) {
  if (GetParam().r == nullptr) GTEST_SKIP() << "no R reference";
  const RHeldFit r = ReadRHeldFit(kFixtures + "r/" + GetParam().r);
  ASSERT_EQ(r.coefficients.size(), std::size_t{GetParam().order} + 1);
  for (std::size_t k = 0; k < r.coefficients.size(); ++k) {
    const auto at = static_cast<Eigen::Index>(k);
    // A held coefficient of 0 in the R reference makes Relative compare absolute values.
    EXPECT_LT(Relative(fit_.coefficients(at), r.coefficients[k]), 1e-10) << "x^" << k;
    EXPECT_LT(Relative(fit_.standard_deviations(at), r.standard_errors[k]), 1e-10) << "x^" << k;
  }
  EXPECT_LT(Relative(fit_.residual_standard_deviation, r.sigma), 1e-10);
  EXPECT_LT(Relative(fit_.r_squared, r.r_squared), 1e-10);
  EXPECT_EQ(fit_.degrees_of_freedom, r.df);
}

// The chunked path runs survey, plan, moments, residual passes and finish over two halves. It
// sends the plan and every step through bytes, and the result must equal the single-call fit bit
// for bit. A float fit of the same data must then hold the same terms and degrees of freedom.
TEST_P(FixedTermsTest, ChunksAndTheFloatFitAgree) {
  // Two chunks through their bytes give the same bits.
  const double* w = columns_.has_weight ? columns_.weight.data() : nullptr;
  // For odd n, the second chunk gets the extra point. For example, n = 5 gives chunks of 2 and 3
  // starting at indices 0 and 2.
  const std::size_t n = columns_.x.size(), half = n / 2;
  const unsigned char order = GetParam().order;
  const FitSurvey survey = Merge(SurveyChunk(columns_.x.data(), columns_.y.data(), w, half, 0, order),
                                 SurveyChunk(columns_.x.data() + half, columns_.y.data() + half,
                                             w != nullptr ? w + half : nullptr, n - half, half, order));
  FitPlan plan;
  // FromBytes returns an empty string on success. From here on only the copy read back is used, so
  // anything ToBytes leaves out would change the result.
  ASSERT_EQ(FromBytes(ToBytes(PlanFit(survey, GetParam().fixed)), plan), "");
  // This shifts x, y and the optional weight to the chunk's first point, then passes the size and
  // that first index to any of the chunk routines.
  const auto chunk = [&](auto make, std::size_t first, std::size_t size) {
    return make(columns_.x.data() + first, columns_.y.data() + first, w != nullptr ? w + first : nullptr, size,
                first);
  };
  FitStep step = SolveMoments(plan, Merge(chunk([&](auto... a) { return MomentChunk(plan, a...); }, 0, half),
                                          chunk([&](auto... a) { return MomentChunk(plan, a...); }, half, n - half)));
  // Each residual pass works from a copy of the step read back from bytes, and Refine merges the
  // two chunks' residuals into the next step.
  while (NeedsResiduals(step)) {
    FitStep copy;
    ASSERT_EQ(FromBytes(ToBytes(step), copy), "");
    const auto residuals = [&](auto... a) { return ResidualChunk(plan, copy, a...); };
    step = Refine(plan, copy, Merge(chunk(residuals, 0, half), chunk(residuals, half, n - half)));
  }
  const PolynomialFitDouble chunked = FinishFit(plan, step);
  ASSERT_TRUE(chunked.fitted) << chunked.error;
  // EXPECT_EQ on the Eigen vectors is exact equality, so merged chunks must reproduce every bit.
  EXPECT_EQ(chunked.coefficients, fit_.coefficients);
  EXPECT_EQ(chunked.standard_deviations, fit_.standard_deviations);

  // wf copies the weight column even when it is empty, and it is passed only when the data has
  // weights.
  const std::vector<float> x(columns_.x.begin(), columns_.x.end()), y(columns_.y.begin(), columns_.y.end()),
      wf(columns_.weight.begin(), columns_.weight.end());
  const PolynomialFit single = FitPolynomial(x.data(), y.data(), w != nullptr ? wf.data() : nullptr, n, order,
                                             GetParam().fixed);
  ASSERT_TRUE(single.fitted) << single.error;
  // A held value must survive as float exactly. For example, 0.15 becomes float(0.15), and the
  // coefficient must equal that float.
  for (const FixedTerm& term : GetParam().fixed) EXPECT_EQ(single.coefficients(term.power), float(term.value));
  EXPECT_EQ(single.degrees_of_freedom, fit_.degrees_of_freedom);
}

// Each case name becomes the test name, so it must be a valid Google Test identifier.
INSTANTIATE_TEST_SUITE_P(DoubleFit, FixedTermsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FixedCase>& info) { return info.param.name; });

// Every malformed set of held terms is refused with the same sentence by FitPolynomial and by
// FixedTermsError. FixedTermsError gets only the order and the terms, with no data.
TEST(FixedTermsTest, RefusesHeldTermsThatCannotBe) {
  const std::vector<double> x = {0, 1, 2, 3, 4}, y = {1, 3, 2, 5, 4};
  const struct {
    const char* name;
    unsigned char order;
    std::vector<FixedTerm> fixed;
    const char* error;
  } cases[] = {
      {"a power above the order", 2, {{3, 1}}, "the coefficient of x^3 is held, but the order of the fit is 2."},
      {"a power twice", 2, {{1, 1}, {1, 2}}, "the coefficient of x^1 is held twice."},
      {"every term", 1, {{0, 1}, {1, 2}}, "every coefficient is held: there is nothing left to fit."},
      {"a value not finite", 1, {{0, std::nan("")}}, "the value held for the coefficient of x^0 is not finite."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), nullptr, x.size(), c.order, c.fixed);
    EXPECT_FALSE(fit.fitted);
    EXPECT_EQ(fit.error, c.error);
    EXPECT_EQ(FixedTermsError(c.order, c.fixed), c.error);
  }
  // The method solves with every term's Gram matrix, so it needs order + 1
  // distinct x even where fewer would determine the free terms.
  const std::vector<double> one_x = {2, 2, 2}, ys = {3.9, 4.0, 4.1};
  // With x all equal to 2 there is 1 distinct x. Order 1 still asks for 2, even though x^0 is held
  // at 0.
  EXPECT_EQ(FitPolynomial(one_x.data(), ys.data(), nullptr, 3, 1, {{0, 0}}).error,
            "a polynomial of order 1 needs 2 distinct x of positive weight, and there is 1.");
}

// The check the command makes before reading is the fit's own: the same
// sentence, or none, for terms in any order, the first fault by power.
TEST(FixedTermsTest, CheckAgreesWithTheFitsRefusal) {
  // The data can carry an order 3 fit, so each refusal below comes from the terms alone.
  const std::vector<double> x = {0, 1, 2, 3, 4}, y = {1, 3, 2, 5, 4};
  const double nan = std::nan("");
  const struct {
    const char* name;
    unsigned char order;
    std::vector<FixedTerm> fixed;
    // This is a non-empty sentence exactly when FitPolynomial must refuse.
    const char* error;  // "" when the terms can be held
  } cases[] = {
      {"nothing held", 2, {}, ""},
      {"one term", 2, {{1, 0.5}}, ""},
      {"terms out of order", 3, {{3, 1}, {0, -2}}, ""},
      {"a twice-held power before one above the order", 2, {{5, 1}, {1, 1}, {1, 2}},
       "the coefficient of x^1 is held twice."},
      {"a power above the order before a value not finite", 1, {{3, nan}, {1, 1}},
       "the coefficient of x^3 is held, but the order of the fit is 1."},
      {"a value not finite before every term held", 1, {{1, 2}, {0, nan}},
       "the value held for the coefficient of x^0 is not finite."},
      {"the constant of order 0", 0, {{0, 3}}, "every coefficient is held: there is nothing left to fit."},
  };
  // In the cases above, order 2 with {5,1},{1,1},{1,2} reports power 1 held twice before power 5.
  // With order 1 and {3,nan}, power 3 is reported as above the order, not as not finite. With
  // order 1 and {0,nan}, the value that is not finite comes before every term being held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FixedTermsError(c.order, c.fixed), c.error);
    const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), nullptr, x.size(), c.order, c.fixed);
    // fitted must be true exactly when no sentence is expected.
    EXPECT_EQ(fit.fitted, std::string(c.error).empty());
    EXPECT_EQ(fit.error, c.error);
  }
}

}  // namespace
