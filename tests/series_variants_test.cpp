// The float, robust and order-choosing fits of many series against their
// single routines: every slot bit for bit what the routine gives for that
// series alone, its missing points removed, over a table of layouts,
// weights, gaps, refused series and threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "same_bits.h"
#include "series_cases.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/robust_fit.h"
#include "wlsfit/series_fit.h"

using namespace wls;

namespace {

// Picks the branch of the test: the float FitSeries, FitRobustSeries with one of two losses, or
// SelectOrderSeries.
enum class Routine { kFloat, kHuber, kBisquare, kOrder };

// One row of the table, read by the shared helpers in series_cases.h; order still goes to
// DamageSeries when own_bound is set.
struct VariantCase {
  const char* name;
  Routine routine;
  std::size_t n, series;
  unsigned char order;  // the order, or the bound of the choice
  bool own_bound;       // the choice of order: each series' DefaultMaxOrder
  Layout layout;
  Weights weights;
  Damage damage;
  MissingValues missing;
  std::vector<FixedTerm> fixed;
  unsigned threads;
  std::vector<std::size_t> refused;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

// Values that a float holds exactly (so that the float and double cases fit
// the same numbers), x far from 0, each series its own curve and noise, and
// one point in 13 an outlier for the robust fits to set aside.
SeriesData DataOf(const VariantCase& c) {
  // Rounding through float makes every value one a float holds exactly, so the float copies in the
  // test lose nothing.
  const auto to_float = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  SeriesData data;
  for (std::size_t i = 0; i < c.n; ++i) {
    data.x.push_back(to_float(100.0 + 0.37 * static_cast<double>(i) + 0.01 * SeriesNoise(i, 99)));
  }
  for (std::size_t k = 0; k < c.series; ++k) {
    std::vector<double> y, w;
    for (std::size_t i = 0; i < c.n; ++i) {
      const double t = (data.x[i] - 100.0) / 100.0;
      // Outliers of 8, 16 or 24 by k % 3, at the points where (i + k) % 13 == 5: series 0 at
      // points 5, 18 and so on, series 1 at points 4, 17 and so on.
      const double outlier = (i + k) % 13 == 5 ? 8.0 * static_cast<double>(1 + k % 3) : 0.0;
      y.push_back(to_float(static_cast<double>(k) - 0.3 * t + 0.02 * static_cast<double>(k % 5) * t * t +
                           SeriesNoise(i, k) + outlier));
      // Per-series weights fall in [0.25, 1.25), always positive; shared ones fall in [0.5, 1.5)
      // and are the same in every row.
      w.push_back(to_float(c.weights == Weights::kPerSeries ? 0.75 + SeriesNoise(i, k + 1000)
                                                            : 1.0 + SeriesNoise(i, 7777)));
    }
    data.y.push_back(y);
    data.w.push_back(w);
  }
  // The damage comes after rounding; NaN, infinity and -1 are exact in float too.
  DamageSeries(c.damage, c.order, data);
  return data;
}

// Compares every field of the robust result, the final weights byte for byte, so NaN weights
// compare as well.
void ExpectSameRobust(const RobustFitDouble& got, const RobustFitDouble& single) {
  ExpectSameBits(got.fit, single.fit);
  EXPECT_EQ(got.loss, single.loss);
  EXPECT_TRUE(SameValueBits(got.scale, single.scale));
  EXPECT_EQ(got.iterations, single.iterations);
  EXPECT_EQ(got.converged, single.converged);
  EXPECT_EQ(got.zero_scale, single.zero_scale);
  ASSERT_EQ(got.robust_weights.size(), single.robust_weights.size());
  // memcmp is skipped for empty weights, where there is nothing to compare.
  EXPECT_TRUE(got.robust_weights.empty() || std::memcmp(got.robust_weights.data(), single.robust_weights.data(),
                                                        sizeof(double) * got.robust_weights.size()) == 0);
}

// Compares the refusal text, the criterion, the limit, the chosen order, every order's scores by
// their bits, and then the chosen fit.
void ExpectSameSelection(const OrderSelection& got, const OrderSelection& single) {
  EXPECT_EQ(got.error, single.error);
  EXPECT_EQ(got.criterion, single.criterion);
  EXPECT_EQ(got.limit, single.limit);
  EXPECT_EQ(got.chosen, single.chosen);
  ASSERT_EQ(got.orders.size(), single.orders.size());
  for (std::size_t j = 0; j < got.orders.size(); ++j) {
    const OrderScore &a = got.orders[j], &b = single.orders[j];
    EXPECT_EQ(a.order, b.order);
    EXPECT_TRUE(SameValueBits(a.log_likelihood, b.log_likelihood) && SameValueBits(a.aic, b.aic) &&
                SameValueBits(a.bic, b.bic) &&
                SameValueBits(a.residual_standard_deviation, b.residual_standard_deviation) &&
                SameValueBits(a.r_squared, b.r_squared))
        << "order " << j;
  }
  ExpectSameBits(got.fit, single.fit);
}

// The three overloads let ExpectRefusals read a refusal from whichever result type the routine
// returns; a selection counts as refused when its error text is set.
bool Refused(const PolynomialFit& fit) { return !fit.fitted; }
bool Refused(const RobustFitDouble& robust) { return !robust.fit.fitted; }
bool Refused(const OrderSelection& selection) { return !selection.error.empty(); }

template <typename Result>
void ExpectRefusals(const VariantCase& c, const std::vector<Result>& results) {
  // ASSERT stops before results is indexed by series.
  ASSERT_EQ(results.size(), c.series);
  for (std::size_t k = 0; k < c.series; ++k) {
    const bool refused = std::find(c.refused.begin(), c.refused.end(), k) != c.refused.end();
    EXPECT_EQ(Refused(results[k]), refused) << "series " << k;
  }
}

class SeriesVariantTest : public testing::TestWithParam<VariantCase> {};

TEST_P(SeriesVariantTest, EverySlotIsItsSingleRoutine) {
  const VariantCase& c = GetParam();
  const SeriesData data = DataOf(c);
  // Threads go only to the many-series routines; the single routines run with their defaults.
  const FitOptions options{c.threads};
  if (c.routine == Routine::kFloat) {
    // shared is the float copy of data.w[0], which equals every row unless weights are per series.
    const std::vector<float> x(data.x.begin(), data.x.end()), y = Block<float>(data.y, c.layout),
                             w = Block<float>(data.w, c.layout), shared(data.w[0].begin(), data.w[0].end());
    const std::vector<PolynomialFit> fits =
        FitSeries(InputOf<SeriesFitInputFloat>(c, x, y, w, shared), c.order, c.fixed, options);
    ExpectRefusals(c, fits);
    for (std::size_t k = 0; k < c.series; ++k) {
      SCOPED_TRACE("series " + std::to_string(k));
      const Alone<float> alone = AloneOf<float>(c, data, k);
      // The float reference runs with default options, one FitPolynomial call per series.
      ExpectSameBits(fits[k], FitPolynomial(alone.x.data(), alone.y.data(), alone.weight(), alone.x.size(), c.order,
                                           c.fixed, FitOptions{}));
    }
    return;
  }
  const std::vector<double> y = Block<double>(data.y, c.layout), w = Block<double>(data.w, c.layout);
  const SeriesFitInput input = InputOf<SeriesFitInput>(c, data.x, y, w, data.w[0]);
  if (c.routine == Routine::kOrder) {
    // With own_bound, no bound goes to SelectOrderSeries, and each series must choose its own
    // bound from its own points.
    const std::optional<unsigned char> bound = c.own_bound ? std::nullopt : std::optional<unsigned char>(c.order);
    const std::vector<OrderSelection> selections = SelectOrderSeries(input, bound, OrderCriterion::kAic, options);
    ExpectRefusals(c, selections);
    for (std::size_t k = 0; k < c.series; ++k) {
      SCOPED_TRACE("series " + std::to_string(k));
      const Alone<double> alone = AloneOf<double>(c, data, k);
      const double* weight = alone.weight();
      // The reference bound counts only points of positive weight. In order_own_bounds, series 2
      // keeps 3 points, each weighted at least 0.25, so used is 3.
      const std::size_t used =
          weight == nullptr ? alone.x.size()
                            : static_cast<std::size_t>(std::count_if(alone.w.begin(), alone.w.end(), [](double v) { return v > 0; }));
      ExpectSameSelection(selections[k], SelectOrder(alone.x.data(), alone.y.data(), weight, alone.x.size(),
                                                     c.own_bound ? DefaultMaxOrder(used) : c.order,
                                                     OrderCriterion::kAic));
    }
    return;
  }
  // Huber and bisquare share this branch; only the loss differs.
  const RobustLoss loss = c.routine == Routine::kHuber ? RobustLoss::kHuber : RobustLoss::kBisquare;
  const std::vector<RobustFitDouble> fits = FitRobustSeries(input, c.order, loss, c.fixed, options);
  ExpectRefusals(c, fits);
  for (std::size_t k = 0; k < c.series; ++k) {
    SCOPED_TRACE("series " + std::to_string(k));
    const Alone<double> alone = AloneOf<double>(c, data, k);
    const RobustFitDouble single =
        FitRobust(alone.x.data(), alone.y.data(), alone.weight(), alone.x.size(), c.order, loss, c.fixed);
    // The outliers are there for the robust fit to reweight.
    if (single.fit.fitted) {
      // More than one iteration shows the reweighting ran, so the comparison covers more than the
      // first weighted pass.
      EXPECT_GT(single.iterations, 1);
    }
    // Refused slots are compared too, field for field.
    ExpectSameRobust(fits[k], single);
  }
}

// 700 points span two whole blocks of the moment pass and a part; 200
// series of them are enough points for the threads to take series, and
// 140000 points of 2 series for each series' routine to take them.
const VariantCase kCases[] = {
    {"float_column_major", Routine::kFloat, 700, 5, 2, false, Layout::kColumnMajor, Weights::kNone, Damage::kNone,
     MissingValues::kOmit, {}, 1, {}},
    {"float_row_major_shared_gaps", Routine::kFloat, 700, 9, 3, false, Layout::kRowMajor, Weights::kShared,
     Damage::kGaps, MissingValues::kOmit, {}, 1, {}},
    {"float_own_weights_held", Routine::kFloat, 700, 6, 2, false, Layout::kColumnMajor, Weights::kPerSeries,
     Damage::kGaps, MissingValues::kOmit, {{0, 0.5}}, 1, {}},
    {"float_gaps_refused", Routine::kFloat, 300, 6, 2, false, Layout::kRowMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kRefuse, {}, 1, {1, 2, 4, 5}},
    {"float_wholly_missing", Routine::kFloat, 300, 4, 2, false, Layout::kColumnMajor, Weights::kNone,
     Damage::kEveryPointGone, MissingValues::kOmit, {}, 1, {1}},
    {"float_threads_2", Routine::kFloat, 700, 200, 2, false, Layout::kRowMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kOmit, {}, 2, {}},
    {"float_threads_3_per_series", Routine::kFloat, 140000, 2, 3, false, Layout::kColumnMajor, Weights::kPerSeries,
     Damage::kGaps, MissingValues::kOmit, {}, 3, {}},
    {"huber_shared_gaps", Routine::kHuber, 700, 9, 2, false, Layout::kColumnMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kOmit, {}, 1, {}},
    {"bisquare_own_weights_held", Routine::kBisquare, 700, 6, 3, false, Layout::kRowMajor, Weights::kPerSeries,
     Damage::kGaps, MissingValues::kOmit, {{1, -0.3}}, 1, {}},
    {"huber_too_few_points", Routine::kHuber, 300, 4, 3, false, Layout::kRowMajor, Weights::kNone,
     Damage::kTooFewPoints, MissingValues::kOmit, {}, 1, {2}},
    {"bisquare_bad_weight", Routine::kBisquare, 300, 5, 2, false, Layout::kColumnMajor, Weights::kPerSeries,
     Damage::kBadWeight, MissingValues::kOmit, {}, 1, {3}},
    {"huber_threads_3", Routine::kHuber, 700, 200, 2, false, Layout::kColumnMajor, Weights::kPerSeries, Damage::kGaps,
     MissingValues::kOmit, {}, 3, {}},
    {"bisquare_threads_2_per_series", Routine::kBisquare, 140000, 2, 2, false, Layout::kRowMajor, Weights::kShared,
     Damage::kGaps, MissingValues::kOmit, {}, 2, {}},
    {"order_bound_gaps", Routine::kOrder, 700, 9, 6, false, Layout::kRowMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kOmit, {}, 1, {}},
    // Series 2's own bound is lower than the others': DefaultMaxOrder of its
    // 3 points.
    {"order_own_bounds", Routine::kOrder, 300, 4, 3, true, Layout::kColumnMajor, Weights::kPerSeries,
     Damage::kTooFewPoints, MissingValues::kOmit, {}, 1, {}},
    {"order_infinite_y", Routine::kOrder, 300, 3, 4, false, Layout::kRowMajor, Weights::kNone, Damage::kInfiniteY,
     MissingValues::kOmit, {}, 1, {0}},
    {"order_wholly_missing", Routine::kOrder, 300, 3, 4, true, Layout::kColumnMajor, Weights::kShared,
     Damage::kEveryPointGone, MissingValues::kOmit, {}, 1, {1}},
    {"order_threads_2", Routine::kOrder, 700, 200, 5, true, Layout::kColumnMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kOmit, {}, 2, {}},
    {"order_threads_3_per_series", Routine::kOrder, 140000, 2, 4, false, Layout::kRowMajor, Weights::kPerSeries,
     Damage::kGaps, MissingValues::kOmit, {}, 3, {}},
};

// Names each test after its case, as in the table.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesVariantTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

}  // namespace
