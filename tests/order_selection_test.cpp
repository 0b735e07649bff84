// The choice of order against R's AIC() and BIC() of weighted lm fits
// (tests/fixtures/r/*.orders, from scripts/r_orders.R).

#include "wlsfit/order_selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "double_columns.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

// Joined directly to "r/" below, so FIXTURES_PATH must already end in a path separator.
const std::string kFixtures = FIXTURES_PATH;

// A max_order of -1 means the file gave no max_order line, or could not be read at all; SetUp
// refuses that case.
struct RScores {
  int max_order = -1;
  std::vector<OrderScore> orders;
};

// Reads lines of whitespace-separated fields: "max_order K" sets the bound, and "o k loglik aic
// bic sigma r2" adds one row. Rows are kept in file order, and any other key is ignored.
RScores ReadOrders(const std::string& path) {
  std::ifstream file(path);
  RScores scores;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "max_order") fields >> scores.max_order;
    // The max_order line also falls through to here and is skipped, because its key is not "o".
    if (key != "o") continue;
    OrderScore score;
    int order = 0;
    // The order is read into an int and then narrowed, because streaming into an unsigned char
    // would read a single character instead of a number.
    fields >> order >> score.log_likelihood >> score.aic >> score.bic >> score.residual_standard_deviation >>
        score.r_squared;
    score.order = static_cast<unsigned char>(order);
    scores.orders.push_back(score);
  }
  return scores;
}

// The pointer to member picks the AIC or the BIC column. min_element returns the first of equal
// minima, so a tie goes to the row listed first. The list must not be empty.
unsigned char LowestOf(const std::vector<OrderScore>& orders, double OrderScore::*criterion) {
  const auto lowest = std::min_element(orders.begin(), orders.end(), [&](const OrderScore& a, const OrderScore& b) {
    return a.*criterion < b.*criterion;
  });
  return lowest->order;
}

// Compares bit patterns, which is stricter than ==: +0 and -0 differ, and a NaN matches a NaN with
// the same bits.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Shapes are compared first. memcmp is skipped for an empty matrix, whose data pointer may be
// null.
bool SameBits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

// The parameter names a dataset whose points are r/<name>.txt and whose R scores are
// r/<name>.orders.
class OrderSelectionTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    data_ = ReadColumns(kFixtures + "r/" + GetParam() + ".txt");
    r_ = ReadOrders(kFixtures + "r/" + GetParam() + ".orders");
    ASSERT_FALSE(data_.x.empty());
    ASSERT_GE(r_.max_order, 0);
  }

  // Uses R's own bound, so both tables should have the same number of rows. The weights are null
  // when the data file has no weight column.
  OrderSelection Select(OrderCriterion criterion) const {
    return SelectOrder(data_.x.data(), data_.y.data(), data_.has_weight ? data_.weight.data() : nullptr,
                       data_.x.size(), static_cast<unsigned char>(r_.max_order), criterion);
  }

  Columns data_;
  RScores r_;
};

TEST_P(OrderSelectionTest, ScoresAreRsToNineDigits) {
  const OrderSelection selection = Select(OrderCriterion::kBic);
  ASSERT_EQ(selection.error, "");
  EXPECT_EQ(selection.limit, "");
  ASSERT_EQ(selection.orders.size(), r_.orders.size());
  for (std::size_t k = 0; k < r_.orders.size(); ++k) {
    const OrderScore& ours = selection.orders[k];
    const OrderScore& r = r_.orders[k];
    EXPECT_EQ(ours.order, k);
    // A relative tolerance of 1e-9 |b|, so a zero R value must be matched exactly. r_squared uses
    // an absolute tolerance instead, since it can lie near zero.
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
    EXPECT_TRUE(near(ours.log_likelihood, r.log_likelihood)) << "order " << k << ": " << ours.log_likelihood;
    EXPECT_TRUE(near(ours.aic, r.aic)) << "order " << k << ": " << ours.aic << " against " << r.aic;
    EXPECT_TRUE(near(ours.bic, r.bic)) << "order " << k << ": " << ours.bic << " against " << r.bic;
    EXPECT_TRUE(near(ours.residual_standard_deviation, r.residual_standard_deviation)) << "order " << k;
    EXPECT_NEAR(ours.r_squared, r.r_squared, 1e-9) << "order " << k;
  }
  // At order 0 the fit is the weighted mean, and r_squared must be exactly 0, not 1 - RSS/TSS
  // rounded.
  EXPECT_EQ(selection.orders[0].r_squared, 0);  // not the rounding of RSS / TSS
}

TEST_P(OrderSelectionTest, ChoosesTheLowestCriterionAndItsFitIsTheFitOfThatOrder) {
  // Each criterion is paired with the column that R's minimum is taken over.
  for (const auto& [criterion, member] : {std::pair{OrderCriterion::kBic, &OrderScore::bic},
                                          std::pair{OrderCriterion::kAic, &OrderScore::aic}}) {
    const OrderSelection selection = Select(criterion);
    ASSERT_EQ(selection.error, "");
    EXPECT_EQ(selection.chosen, LowestOf(r_.orders, member));
    // Refitting the chosen order directly must give the same bits as the fit the selection kept.
    const PolynomialFitDouble direct =
        FitPolynomial(data_.x.data(), data_.y.data(), data_.has_weight ? data_.weight.data() : nullptr,
                      data_.x.size(), selection.chosen);
    ASSERT_TRUE(selection.fit.fitted);
    EXPECT_TRUE(SameBits(selection.fit.coefficients, direct.coefficients));
    EXPECT_TRUE(SameBits(selection.fit.covariance, direct.covariance));
    EXPECT_TRUE(SameBits(selection.fit.residual_standard_deviation, direct.residual_standard_deviation));
    EXPECT_TRUE(SameBits(selection.fit.r_squared, direct.r_squared));
  }
}

// cars: AIC takes the quadratic, BIC the line. faithful and airmiles differ
// too; the others agree.
INSTANTIATE_TEST_SUITE_P(R, OrderSelectionTest,
                         testing::Values("cars", "women", "pressure", "faithful", "co2", "airmiles",
                                         "chickweight_means", "loblolly_ivw"));

// Expected sizes: 7 points with 4 distinct x stop at order 3 (4 orders). 5 points stop at 3,
// because order 4 has 5 coefficients and leaves 0 degrees of freedom. A bound of 2 gives orders 0
// to 2 with no limit sentence.
TEST(OrderSelection, TheTableStopsWhereThePointsDo) {
  struct Case {
    const char* name;
    std::vector<double> x;
    unsigned char max_order;
    std::size_t orders;
    std::string limit;
  };
  const Case cases[] = {
      {"four distinct x", {0, 1, 1, 2, 3, 3, 3}, 10, 4,
       "the table stops at order 3: there are only 4 distinct x of positive weight."},
      {"a degree of freedom left", {0, 1, 2, 3, 4}, 10, 4,
       "the table stops at order 3: a higher order would leave no degree of freedom."},
      {"the bound asked for", {0, 1, 2, 3, 4, 5, 6, 7}, 2, 3, ""},
  };
  for (const Case& c : cases) {
    std::vector<double> y;
    // One rule makes y for every case, so only x and the bound decide how long the table is.
    for (double x : c.x) y.push_back(std::cos(x) + 0.01 * x * x * x);
    const OrderSelection selection = SelectOrder(c.x.data(), y.data(), nullptr, c.x.size(), c.max_order);
    ASSERT_EQ(selection.error, "") << c.name;
    EXPECT_EQ(selection.orders.size(), c.orders) << c.name;
    EXPECT_EQ(selection.limit, c.limit) << c.name;
  }
}

TEST(OrderSelection, RefusesWhatCannotBeScored) {
  // Case by case: a NaN y under a positive weight, a single point, weights that leave one positive
  // point, and 0 points.
  const double x[] = {0, 1, 2}, y[] = {1, std::nan(""), 3}, one[] = {5}, weight[] = {1, 0, 0};
  EXPECT_EQ(SelectOrder(x, y, nullptr, 3, 2).error, "point 1 has a positive weight and no number for y.");
  EXPECT_EQ(SelectOrder(one, one, nullptr, 1, 2).error,
            "choosing an order needs 2 points of positive weight or more, and there is 1.");
  EXPECT_EQ(SelectOrder(x, x, weight, 3, 2).error,
            "choosing an order needs 2 points of positive weight or more, and there is 1.");
  // With no points at all, the distinct-x sentence comes back rather than the point-count one.
  EXPECT_EQ(SelectOrder(x, x, nullptr, 0, 2).error,
            "a polynomial of order 0 needs 1 distinct x of positive weight, and there are 0.");
}

// Every value checked here equals n - 2 held between 0 and 10, for example 5 → 3, 12 → 10 and 1000
// → 10.
TEST(OrderSelection, DefaultBound) {
  EXPECT_EQ(DefaultMaxOrder(0), 0);
  EXPECT_EQ(DefaultMaxOrder(2), 0);
  EXPECT_EQ(DefaultMaxOrder(5), 3);
  EXPECT_EQ(DefaultMaxOrder(12), 10);
  EXPECT_EQ(DefaultMaxOrder(1000), 10);
}


// Enough points for the threads: a cubic trend with noise, the weights given
// (their logarithms are summed) or not, a few zero.
TEST(OrderSelection, EveryThreadCountGivesTheBitsOfOne) {
  // 196,909 points.
  const std::size_t n = 3 * 65536 + 301;
  std::vector<double> x(n), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = -1 + 2 * double(i) / double(n) + 1e-9 * double(i % 13);
    // The noise term is 1e-3 times an integer in [-100, 100], so it lies within ±0.1.
    y[i] = 1 + x[i] * (0.5 - 2 * x[i] * x[i]) + 1e-3 * double(int(i * 7919 % 201) - 100);
    // Every 11th weight is 0. The others cycle through 0.5, 0.75, 1, 1.25 and 1.5.
    w[i] = i % 11 == 5 ? 0.0 : 0.5 + double(i % 5) / 4;
  }
  // The same checks run once with the weights and once with null, which stands for unit weights.
  for (const double* weight : {static_cast<const double*>(w.data()), static_cast<const double*>(nullptr)}) {
    // One thread gives the reference bits that every other thread count must reproduce.
    const OrderSelection one = SelectOrder(x.data(), y.data(), weight, n, 6, OrderCriterion::kAic, FitOptions{1});
    ASSERT_TRUE(one.error.empty()) << one.error;
    ASSERT_EQ(one.orders.size(), 7u);
    EXPECT_EQ(one.chosen, 3);
    // Each count, 0 included, must give exactly the one-thread scores, choice and fit.
    for (unsigned threads : {2u, 3u, 0u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, weights " << (weight != nullptr ? "given" : "1"));
      const OrderSelection many =
          SelectOrder(x.data(), y.data(), weight, n, 6, OrderCriterion::kAic, FitOptions{threads});
      ASSERT_EQ(many.orders.size(), one.orders.size());
      for (std::size_t k = 0; k < one.orders.size(); ++k) {
        EXPECT_TRUE(SameBits(many.orders[k].log_likelihood, one.orders[k].log_likelihood)) << "order " << k;
        EXPECT_TRUE(SameBits(many.orders[k].aic, one.orders[k].aic)) << "order " << k;
        EXPECT_TRUE(SameBits(many.orders[k].bic, one.orders[k].bic)) << "order " << k;
      }
      EXPECT_EQ(many.chosen, one.chosen);
      EXPECT_TRUE(SameBits(many.fit.coefficients, one.fit.coefficients));
      EXPECT_TRUE(SameBits(many.fit.covariance, one.fit.covariance));
    }
  }
}

// SelectOrder run from its pieces over chunks of any sizes, merged in
// another grouping, as a driver that holds the chunks apart runs it.
OrderSelection SelectInChunks(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& w, const std::vector<std::size_t>& cuts,
                              unsigned char max_order, OrderCriterion criterion) {
  // cuts lists chunk boundaries, and state_of(a, b) makes the state of points [a, b). For cuts {0,
  // 1, 2, n} the result is Merge(s(0,1), Merge(s(1,2), s(2,n))). cuts needs at least two entries.
  const auto chunks = [&](const auto& state_of) {
    // Merged from the last chunk back: a grouping SelectOrder never uses.
    auto merged = state_of(cuts[cuts.size() - 2], cuts.back());
    // The post-decrement lets c run from cuts.size() - 3 down to 0 without wrapping below zero.
    for (std::size_t c = cuts.size() - 2; c-- > 0;) merged = Merge(state_of(cuts[c], cuts[c + 1]), merged);
    return merged;
  };
  const FitSurvey survey = chunks([&](std::size_t a, std::size_t b) {
    return SurveyChunk(x.data() + a, y.data() + a, w.data() + a, b - a, a, max_order);
  });
  const OrderRange range = OrdersWithin(survey, max_order);
  // The empty selection is built before the error check, so a refusal still carries the criterion
  // and the range.
  OrderSelection selection = NoOrders(criterion, range);
  if (!range.error.empty()) {
    selection.error = range.error;
    return selection;
  }
  // Moments are summed once, at the plan for the highest order. Each lower order takes its own
  // from these through MomentsForOrder.
  const FitMoments moments = chunks([&](std::size_t a, std::size_t b) {
    return MomentChunk(range.plan, x.data() + a, y.data() + a, w.data() + a, b - a, a);
  });
  const double log_weights =
      Total(chunks([&](std::size_t a, std::size_t b) { return LogWeightChunk(w.data() + a, b - a); }));
  for (unsigned order = 0; order <= range.highest; ++order) {
    const FitPlan plan = PlanFit(SurveyForOrder(survey, static_cast<unsigned char>(order)));
    FitStep step = SolveMoments(plan, MomentsForOrder(moments, plan));
    // Each residual pass is another sweep over all the chunks, repeated until the step no longer
    // asks for one.
    while (NeedsResiduals(step)) {
      step = Refine(plan, step, chunks([&](std::size_t a, std::size_t b) {
                      return ResidualChunk(plan, step, x.data() + a, y.data() + a, w.data() + a, b - a, a);
                    }));
    }
    // A false from AddOrder ends the table early, as SelectOrder's own loop is expected to.
    if (!AddOrder(selection, FinishFit(plan, step), log_weights)) break;
  }
  return selection;
}

TEST(OrderSelection, ItsPiecesOverChunksGiveItsBits) {
  // Weights over many binades, whose logarithms' sum in another order
  // rounds differently unless it is exact.
  const std::size_t n = 2000;
  std::vector<double> x(n), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // x holds 400 distinct values from 1000 to about 1057, each repeated 5 times.
    x[i] = 1000 + double(i % 400) / 7;
    y[i] = 3 - 0.02 * (x[i] - 1020) * (x[i] - 1020) + 1e-2 * double(int(i * 7919 % 201) - 100);
    // Weights are 1 to 1.875 scaled by 2^-30 up to 2^30. Every 17th weight is 0.
    w[i] = i % 17 == 3 ? 0.0 : std::ldexp(1.0 + double(i % 9) / 8, int(i % 61) - 30);
  }
  const std::vector<std::vector<std::size_t>> chunkings = {
      {0, n}, {0, 1, 2, 700, 701, 1999, n}, {0, 0, 255, 256, 257, 1000, 1000, n}};
  for (const OrderCriterion criterion : {OrderCriterion::kBic, OrderCriterion::kAic}) {
    const OrderSelection whole = SelectOrder(x.data(), y.data(), w.data(), n, 8, criterion);
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    for (const auto& cuts : chunkings) {
      SCOPED_TRACE(testing::Message() << cuts.size() - 1 << " chunks");
      const OrderSelection pieces = SelectInChunks(x, y, w, cuts, 8, criterion);
      ASSERT_TRUE(pieces.error.empty()) << pieces.error;
      ASSERT_EQ(pieces.orders.size(), whole.orders.size());
      for (std::size_t k = 0; k < whole.orders.size(); ++k) {
        EXPECT_TRUE(SameBits(pieces.orders[k].log_likelihood, whole.orders[k].log_likelihood)) << "order " << k;
        EXPECT_TRUE(SameBits(pieces.orders[k].bic, whole.orders[k].bic)) << "order " << k;
      }
      EXPECT_EQ(pieces.chosen, whole.chosen);
      EXPECT_EQ(pieces.limit, whole.limit);
      EXPECT_TRUE(SameBits(pieces.fit.coefficients, whole.fit.coefficients));
    }
  }
  // A refusal comes through the pieces as it does through SelectOrder.
  std::vector<double> bad = w;
  // Point 1500 lies inside the chunk [701, 1999) of chunkings[1], so the refusal comes from one
  // inner chunk.
  bad[1500] = -1;
  // The survey's refusal must reach the caller as the same sentence that SelectOrder gives for the
  // whole array.
  EXPECT_EQ(SelectInChunks(x, y, bad, chunkings[1], 8, OrderCriterion::kBic).error,
            SelectOrder(x.data(), y.data(), bad.data(), n, 8).error);
}

}  // namespace
