// FitSeries against the single fit: every slot bit for bit what
// FitPolynomial gives for that series alone, its missing points removed,
// over a table of layouts, weights, gaps, refusals, held terms and threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_points.h"
#include "moment_sums.h"
#include "same_bits.h"
#include "series_cases.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/series_fit.h"

using namespace wls;

namespace {

// Filler for every second slot of the interleaved weight copy built in the test, so each real
// shared weight sits between two NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the table; the helpers in series_cases.h read n, series, order, layout, weights,
// damage and missing, and name is both the printed parameter and the test's name, so each name
// must be unique and made only of letters, digits and underscores.
struct SeriesCase {
  const char* name;
  std::size_t n, series;
  unsigned char order;
  Layout layout;
  Weights weights;
  Damage damage;
  MissingValues missing;
  std::vector<FixedTerm> fixed;
  unsigned threads;
  // Every slot not listed must come back fitted. Example: kGaps with kRefuse over 6 series puts
  // NaN only in series whose k % 3 is 1 or 2, so 1, 2, 4 and 5 are refused while 0 and 3 stay
  // whole.
  std::vector<std::size_t> refused;  // the slots that must come back refused
};

// Deterministic data with bits that no short decimal has: x an uneven grid
// far from 0, each series its own curve and noise.
SeriesData DataOf(const SeriesCase& c) {
  // x and every y and w row are filled before DamageSeries runs, because kBadWeight and
  // kZeroWeights write into w and kBadX into x.
  SeriesData data;
  for (std::size_t i = 0; i < c.n; ++i) {
    // The noise is in [-0.5, 0.5), so the jitter is under 0.005 against a step of 0.37 and x keeps
    // rising; point 0 lies in [999.995, 1000.005).
    data.x.push_back(1000.0 + 0.37 * static_cast<double>(i) + 0.01 * SeriesNoise(i, 99));
  }
  for (std::size_t k = 0; k < c.series; ++k) {
    std::vector<double> y, w;
    for (std::size_t i = 0; i < c.n; ++i) {
      // Shifting and scaling keeps t small: for 700 points t runs from about 0 to 699 * 0.37 / 100
      // = 2.5863.
      const double t = (data.x[i] - 1000.0) / 100.0;
      // Each series has its own offset k and curvature 0.01 * (k % 5), plus noise of its own, so
      // no two series fit alike.
      y.push_back(static_cast<double>(k) - 0.3 * t + 0.01 * static_cast<double>(k % 5) * t * t + SeriesNoise(i, k));
      // Per-series weights land in [0, 1) with noise of their own; shared ones are 1 +
      // SeriesNoise(i, 7777), in [0.5, 1.5) and identical in every row, which is why data.w[0] can
      // stand for the shared column here and in AloneOf.
      w.push_back(c.weights == Weights::kPerSeries ? 0.5 + SeriesNoise(i, k + 1000) : 1.0 + SeriesNoise(i, 7777));
    }
    data.y.push_back(y);
    data.w.push_back(w);
  }
  // order is passed because kTooFewPoints keeps exactly order points of series 2.
  DamageSeries(c.damage, c.order, data);
  return data;
}

// FitPolynomial on series k alone, its NaN y removed under kOmit.
PolynomialFitDouble SingleFit(const SeriesCase& c, const SeriesData& data, std::size_t k) {
  // A null weight() when the case has no weights makes the reference an unweighted fit, matching
  // an input with no weight set.
  const Alone<double> alone = AloneOf<double>(c, data, k);
  // The same held terms and order go to the reference as to FitSeries, so only the path through
  // the many-series code differs.
  return FitPolynomial(alone.x.data(), alone.y.data(), alone.weight(), alone.x.size(), c.order, c.fixed);
}

void ExpectSameFit(const PolynomialFitDouble& got, const PolynomialFitDouble& single, std::size_t k) {
  // Labels any failure inside ExpectSameBits with the series it came from.
  SCOPED_TRACE("series " + std::to_string(k));
  ExpectSameBits(got, single);
}

// gtest prints a failing parameter through this, showing the case name instead of raw bytes.
void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class SeriesFitTest : public testing::TestWithParam<SeriesCase> {};

TEST_P(SeriesFitTest, EverySlotIsItsSingleFit) {
  const SeriesCase& c = GetParam();
  // The data is built once; the blocks below and each reference fit read the same values.
  const SeriesData data = DataOf(c);
  // The weight block is built even when the case uses no weights; InputOf only reads it for
  // kPerSeries.
  const std::vector<double> y = Block<double>(data.y, c.layout), w = Block<double>(data.w, c.layout);
  // For kSharedStrided InputOf sets no weight, since it handles only kShared and kPerSeries; the
  // strided view is set just below.
  SeriesFitInput input = InputOf<SeriesFitInput>(c, data.x, y, w, data.w[0]);
  std::vector<double> strided;
  // Weight i goes to index 2 * i, with NaN at every odd index.
  for (double weight : data.w[0]) strided.insert(strided.end(), {weight, kNaN});
  // The 2 matches the interleave above, so a read outside the even slots would take a NaN.
  if (c.weights == Weights::kSharedStrided) input.weight = {strided.data(), 0, 2};
  const std::vector<PolynomialFitDouble> fits = FitSeries(input, c.order, c.fixed, FitOptions{c.threads});
  // ASSERT rather than EXPECT, because the loop indexes fits by every series.
  ASSERT_EQ(fits.size(), c.series);
  for (std::size_t k = 0; k < c.series; ++k) {
    const bool refused = std::find(c.refused.begin(), c.refused.end(), k) != c.refused.end();
    // The slot's error text is printed, so an unexpected refusal shows why.
    EXPECT_EQ(fits[k].fitted, !refused) << "series " << k << ": " << fits[k].error;
    // Even a refused slot is compared, so its refusal must match the single fit's bit for bit.
    ExpectSameFit(fits[k], SingleFit(c, data, k), k);
  }
}

// Every slot index from 0 to series - 1, for the case where a NaN x refuses all series.
std::vector<std::size_t> AllOf(std::size_t series) {
  std::vector<std::size_t> all;
  for (std::size_t k = 0; k < series; ++k) all.push_back(k);
  return all;
}

// 700 points span two whole blocks of the moment pass and a part; 200
// series of them are enough points for the threads to take series.
const SeriesCase kCases[] = {
    {"column_major_plain", 700, 5, 2, Layout::kColumnMajor, Weights::kNone, Damage::kNone, MissingValues::kOmit, {}, 1, {}},
    {"row_major_plain", 700, 5, 2, Layout::kRowMajor, Weights::kNone, Damage::kNone, MissingValues::kOmit, {}, 1, {}},
    {"shared_weights_gaps", 700, 9, 3, Layout::kColumnMajor, Weights::kShared, Damage::kGaps, MissingValues::kOmit, {}, 1, {}},
    {"per_series_weights_gaps", 700, 9, 2, Layout::kRowMajor, Weights::kPerSeries, Damage::kGaps, MissingValues::kOmit, {}, 1, {}},
    {"gaps_refused_as_bad_points", 300, 6, 2, Layout::kColumnMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kRefuse, {}, 1, {1, 2, 4, 5}},
    {"a_series_wholly_missing", 300, 4, 2, Layout::kRowMajor, Weights::kNone, Damage::kEveryPointGone,
     MissingValues::kOmit, {}, 1, {1}},
    {"too_few_points", 300, 4, 3, Layout::kColumnMajor, Weights::kShared, Damage::kTooFewPoints, MissingValues::kOmit,
     {}, 1, {2}},
    {"bad_weight_in_one_series", 300, 5, 2, Layout::kRowMajor, Weights::kPerSeries, Damage::kBadWeight,
     MissingValues::kOmit, {}, 1, {3}},
    {"infinite_y", 300, 3, 2, Layout::kColumnMajor, Weights::kNone, Damage::kInfiniteY, MissingValues::kOmit, {}, 1, {0}},
    {"bad_x_refuses_all", 300, 3, 1, Layout::kRowMajor, Weights::kShared, Damage::kBadX, MissingValues::kOmit, {}, 1,
     AllOf(3)},
    {"held_terms_gaps", 700, 6, 3, Layout::kColumnMajor, Weights::kShared, Damage::kGaps, MissingValues::kOmit,
     {{0, 0.5}, {3, 1e-6}}, 1, {}},
    {"shared_zero_weights", 700, 6, 2, Layout::kRowMajor, Weights::kShared, Damage::kZeroWeights,
     MissingValues::kOmit, {}, 1, {}},
    {"per_series_zero_weights", 700, 6, 3, Layout::kColumnMajor, Weights::kPerSeries, Damage::kZeroWeights,
     MissingValues::kOmit, {}, 1, {}},
    {"order_zero", 257, 4, 0, Layout::kRowMajor, Weights::kShared, Damage::kGaps, MissingValues::kOmit, {}, 1, {}},
    {"order_eight", 700, 4, 8, Layout::kColumnMajor, Weights::kNone, Damage::kGaps, MissingValues::kOmit, {}, 1, {}},
    {"threads_2_over_series", 700, 200, 2, Layout::kRowMajor, Weights::kShared, Damage::kGaps, MissingValues::kOmit,
     {}, 2, {}},
    {"threads_3_over_series", 700, 200, 2, Layout::kColumnMajor, Weights::kPerSeries, Damage::kGaps,
     MissingValues::kOmit, {{1, -0.003}}, 3, {}},
    {"threads_3_over_chunks", 140000, 2, 2, Layout::kColumnMajor, Weights::kShared, Damage::kGaps,
     MissingValues::kOmit, {}, 3, {}},
    // More series than a thread's tile, and more ranges than there are tables.
    {"random_gaps_columns", 700, 150, 2, Layout::kColumnMajor, Weights::kShared, Damage::kRandomGaps,
     MissingValues::kOmit, {}, 1, {}},
    {"random_gaps_rows_no_weights", 700, 150, 3, Layout::kRowMajor, Weights::kNone, Damage::kRandomGaps,
     MissingValues::kOmit, {}, 1, {}},
    {"random_gaps_order_six_held", 300, 30, 6, Layout::kColumnMajor, Weights::kShared, Damage::kRandomGaps,
     MissingValues::kOmit, {{2, 1e-3}}, 1, {}},
    {"random_gaps_threads_2", 700, 200, 2, Layout::kRowMajor, Weights::kShared, Damage::kRandomGaps,
     MissingValues::kOmit, {}, 2, {}},
    {"random_gaps_falling_x", 700, 80, 2, Layout::kColumnMajor, Weights::kShared, Damage::kRandomGapsFallingX,
     MissingValues::kOmit, {}, 1, {}},
    {"random_gaps_strided_weights", 300, 40, 2, Layout::kRowMajor, Weights::kSharedStrided, Damage::kRandomGaps,
     MissingValues::kOmit, {}, 1, {}},
};

// The lambda names each instantiated test after its case, instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesFitTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

// The kernel's two halves for many series, with either product, give the
// right-hand sides and squares of the whole kernel (Dekker's build), for
// every order's unrolled and general kernel, part blocks, masked points
// and values from tiny to large.
TEST(SeriesKernel, HalvesGiveTheWholeKernelsRightHandSides) {
  using namespace wls::internal;
  // A fixed seed, so the same points are drawn on every run.
  std::mt19937_64 random(20261217);
  // One scaling goes to both the whole kernel and the two halves, so their sums can be compared
  // bit for bit.
  const MomentScaling scaling{1000, 0.25, Divide(Exact(4), Exact(5.000000000000001)), 0x1p-3, 0.5};
  for (const bool fused : {false, true}) {
    // The fused product runs only where HaveFusedMomentBlock reports it; elsewhere only the Dekker
    // path is checked.
    if (fused && !HaveFusedMomentBlock()) continue;
    for (const std::size_t terms : {1u, 3u, 6u, 7u, 13u}) {
      for (const std::size_t count : {1u, 3u, 4u, 255u, 256u}) {
        const KernelPoints points = DrawKernelPoints(random, count);
        const std::vector<double>& x = points.x;
        const std::vector<double>& y = points.y;
        const std::vector<double>& w = points.w;
        // The reference: the whole kernel over the same points into empty sums.
        MomentSums whole = NoMoments(terms);
        AddMomentBlock(x.data(), y.data(), w.data(), count, scaling, whole);
        // count rounded up to a multiple of 4: 1, 3 and 4 give 4, while 255 and 256 give 256.
        const std::size_t stride = (count + 3) / 4 * 4;
        // hi and lo have room for terms - 1 rows of stride entries each, one row fewer than the
        // terms.
        std::vector<double> weight(stride), hi((terms - 1) * stride), lo((terms - 1) * stride);
        // The first half stores the basis that AddSeriesBlockTo then reads, so it must run first
        // with the same terms and stride.
        StoreBasisBlock(x.data(), w.data(), count, scaling, terms, stride, weight.data(), hi.data(), lo.data(), fused);
        std::vector<DoubleDouble> rhs(terms);
        DoubleDouble squares;
        // The second half takes y and the stored basis and writes the right-hand sides and the sum
        // of squares.
        AddSeriesBlockTo(y.data(), count,
                         {weight.data(), hi.data(), lo.data(), terms, stride, scaling.y_scale, rhs.data(), &squares},
                         fused);
        const std::string where = std::to_string(terms) + " terms, " + std::to_string(count) + " points, " +
                                  (fused ? "fused" : "Dekker");
        for (std::size_t k = 0; k < terms; ++k) {
          // A double-double matches only if both its hi and lo parts have the same bits.
          EXPECT_TRUE(SameValueBits(rhs[k].hi, whole.rhs[k].hi) && SameValueBits(rhs[k].lo, whole.rhs[k].lo)) << where << ", b" << k;
        }
        EXPECT_TRUE(SameValueBits(squares.hi, whole.squares.hi) && SameValueBits(squares.lo, whole.squares.lo)) << where;
      }
    }
  }
}

// The kernel's sums over points gathered from a store of every point give
// the whole kernel's moments, right-hand sides and squares over the same
// points gathered into columns, and without the moments the same right-hand
// sides and squares, for either product, every order's unrolled and
// general kernel, part blocks, masked points and values from tiny to large.
TEST(SeriesKernel, GatheredPointsGiveTheWholeKernelsSums) {
  using namespace wls::internal;
  std::mt19937_64 random(20261218);
  const MomentScaling scaling{1000, 0.25, Divide(Exact(4), Exact(5.000000000000001)), 0x1p-3, 0.5};
  // 301 is not a multiple of 4, so pad is 304 and stride 308, leaving four slots past the padded
  // store.
  constexpr std::size_t kStored = 301;
  const KernelPoints points = DrawKernelPoints(random, kStored);
  const std::vector<double>& x = points.x;
  const std::vector<double>& y = points.y;
  const std::vector<double>& w = points.w;
  const auto same = [](DoubleDouble a, DoubleDouble b) { return SameValueBits(a.hi, b.hi) && SameValueBits(a.lo, b.lo); };
  for (const bool fused : {false, true}) {
    if (fused && !HaveFusedMomentBlock()) continue;
    for (const std::size_t terms : {1u, 3u, 4u, 5u, 7u}) {
      // Moments need powers up to 2 * (terms - 1), hence 2 * terms - 1 of them and the basis
      // stored for that many.
      const std::size_t moments = 2 * terms - 1, pad = (kStored + 3) / 4 * 4, stride = pad + 4;
      std::vector<double> weight(stride), hi((moments - 1) * stride), lo((moments - 1) * stride);
      StoreBasisBlock(x.data(), w.data(), kStored, scaling, moments, stride, weight.data(), hi.data(), lo.data(), fused);
      const double no_weight = 0;
      // A single point of weight 0 is stored at offset pad, in the spare slots past every real
      // point, and pad is handed to the gathered kernel as well.
      StoreBasisBlock(x.data(), &no_weight, 1, scaling, moments, stride, weight.data() + pad, hi.data() + pad,
                      lo.data() + pad, fused);
      for (const std::size_t every : {1u, 2u, 3u}) {
        std::vector<std::uint32_t> point;
        std::vector<double> gx, gy, gw;
        // Picks points every-1, 2*every-1 and so on, at most 255. With every = 1 that is points 0
        // to 254; with 2, points 1 to 299 (150 points); with 3, points 2 to 299 (100 points).
        for (std::size_t i = every - 1; i < kStored && point.size() < 255; i += every) {
          point.push_back(static_cast<std::uint32_t>(i));
          // The same points are copied into plain columns, so the whole kernel sums exactly what
          // the gathered one reads by index.
          gx.push_back(x[i]), gy.push_back(y[i]), gw.push_back(w[i]);
        }
        MomentSums whole = NoMoments(terms);
        AddMomentBlock(gx.data(), gy.data(), gw.data(), gx.size(), scaling, whole);
        MomentSums gathered = NoMoments(terms), without = NoMoments(terms);
        // Reads y and the stored basis through the point indices, with moments written.
        AddGatheredBlockTo(y.data(), point.data(), point.size(),
                           {weight.data(), hi.data(), lo.data(), terms, stride, pad, scaling.y_scale,
                            gathered.moment.data(), gathered.rhs.data(), &gathered.squares},
                           fused);
        // The same call with a null moment pointer must still give identical right-hand sides and
        // squares.
        AddGatheredBlockTo(y.data(), point.data(), point.size(),
                           {weight.data(), hi.data(), lo.data(), terms, stride, pad, scaling.y_scale, nullptr,
                            without.rhs.data(), &without.squares},
                           fused);
        const std::string where = std::to_string(terms) + " terms, every " + std::to_string(every) + "th point, " +
                                  (fused ? "fused" : "Dekker");
        for (std::size_t k = 0; k < moments; ++k) EXPECT_TRUE(same(gathered.moment[k], whole.moment[k])) << where << ", m" << k;
        for (std::size_t k = 0; k < terms; ++k) {
          EXPECT_TRUE(same(gathered.rhs[k], whole.rhs[k]) && same(without.rhs[k], whole.rhs[k])) << where << ", b" << k;
        }
        EXPECT_TRUE(same(gathered.squares, whole.squares) && same(without.squares, whole.squares)) << where;
      }
    }
  }
}

TEST(SeriesFit, NoSeriesGivesNoSlots) {
  const double x[] = {1, 2, 3};
  // series is left at the input's default while n is 3; FitSeries must then return no slots at
  // all.
  SeriesFitInput input;
  input.x = x;
  input.n = 3;
  EXPECT_TRUE(FitSeries(input, 1).empty());
}

// No point at all: every series gets the single fit's refusal.
TEST(SeriesFit, NoPointsRefuseEverySeriesAsTheSingleFit) {
  // A single zero serves as both x and y, with n left at its default and a y block of 0 points.
  const double none = 0;
  SeriesFitInput input;
  input.x = &none;
  input.series = 2;
  input.y = SeriesColumnMajor(&none, 0);
  const std::vector<PolynomialFitDouble> fits = FitSeries(input, 1);
  // The reference is the single fit over 0 points at order 1.
  const PolynomialFitDouble single = FitPolynomial(&none, &none, nullptr, 0, 1);
  ASSERT_EQ(fits.size(), 2u);
  // Guarantees the comparison below is between refusals, not fits.
  ASSERT_FALSE(single.fitted);
  for (std::size_t k = 0; k < fits.size(); ++k) ExpectSameFit(fits[k], single, k);
}

}  // namespace
