// The double fit as passes over chunks: every chunking and every grouping of
// the merges gives the bits of the fit over one chunk; states survive their
// bytes; chunks that are not the data once each, and bytes that are not a
// state, are refused with a sentence.

#include "wlsfit/fit_passes.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "block_sums.h"
#include "double_columns.h"
#include "same_bits.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

struct Chunk {
  std::size_t first, size;
};

// Sizes that add up to n, from a fixed generator: zeros, ones and sizes that
// straddle the blocks' boundaries.
std::vector<Chunk> UnevenChunks(std::size_t n) {
  std::vector<Chunk> chunks;
  std::uint32_t state = 12345;
  for (std::size_t first = 0; first < n;) {
    state = state * 1103515245u + 12345u;
    const std::size_t pick = (state >> 16) % 7;
    const std::size_t size = std::min<std::size_t>(n - first, pick == 0 ? 0 : pick == 1 ? 1 : (state >> 8) % 600);
    chunks.push_back({first, size});
    first += size;
  }
  chunks.push_back({n, 0});
  return chunks;
}

std::vector<Chunk> EqualChunks(std::size_t n, std::size_t count) {
  std::vector<Chunk> chunks;
  const std::size_t size = (n + count - 1) / count;
  for (std::size_t first = 0; first < n; first += size) chunks.push_back({first, std::min(size, n - first)});
  return chunks;
}

enum class Grouping { kInOrder, kReversedTree };

// Each chunk's state goes through its bytes, as it would between machines.
template <typename State>
State ThroughBytes(const State& state) {
  State copy;
  const std::string why = FromBytes(ToBytes(state), copy);
  EXPECT_EQ(why, "");
  EXPECT_EQ(ToBytes(copy), ToBytes(state));
  return copy;
}

template <typename State>
State MergeAll(std::vector<State> states, Grouping grouping) {
  if (grouping == Grouping::kInOrder) {
    State merged = states[0];
    for (std::size_t i = 1; i < states.size(); ++i) merged = Merge(merged, states[i]);
    return merged;
  }
  std::reverse(states.begin(), states.end());
  while (states.size() > 1) {
    std::vector<State> next;
    for (std::size_t i = 0; i < states.size(); i += 3) {
      State merged = states[i];
      for (std::size_t j = i + 1; j < std::min(i + 3, states.size()); ++j) merged = Merge(merged, states[j]);
      next.push_back(ThroughBytes(merged));
    }
    states = std::move(next);
  }
  return states[0];
}

struct Data {
  const double *x, *y, *w;
};

template <typename State>
State PassOver(const std::vector<Chunk>& chunks, Grouping grouping,
               const std::function<State(const Chunk&)>& chunk_state) {
  std::vector<State> states;
  for (const Chunk& chunk : chunks) states.push_back(ThroughBytes(chunk_state(chunk)));
  return MergeAll(std::move(states), grouping);
}

// moments_order above order: each chunk's moments are summed for that order
// and taken down to the fit's.
PolynomialFitDouble FitInChunks(const Data& data, unsigned char order, const std::vector<Chunk>& chunks,
                                Grouping grouping, int* residual_passes = nullptr, unsigned char moments_order = 0) {
  const auto at = [&](const double* column, const Chunk& chunk) {
    return column != nullptr ? column + chunk.first : nullptr;
  };
  const unsigned char survey_order = std::max(order, moments_order);
  const FitSurvey survey = PassOver<FitSurvey>(chunks, grouping, [&](const Chunk& chunk) {
    return SurveyChunk(at(data.x, chunk), at(data.y, chunk), at(data.w, chunk), chunk.size, chunk.first,
                       survey_order);
  });
  const FitPlan plan = ThroughBytes(PlanFit(SurveyForOrder(survey, order)));
  const FitPlan moments_plan = PlanFit(survey);
  if (!plan.error.empty()) return FinishFit(plan, FitStep{});
  FitStep step = ThroughBytes(SolveMoments(plan, PassOver<FitMoments>(chunks, grouping, [&](const Chunk& chunk) {
    return MomentsForOrder(MomentChunk(moments_plan, at(data.x, chunk), at(data.y, chunk), at(data.w, chunk),
                                       chunk.size, chunk.first),
                           plan);
  })));
  while (NeedsResiduals(step)) {
    const FitResiduals residuals = PassOver<FitResiduals>(chunks, grouping, [&](const Chunk& chunk) {
      return ResidualChunk(plan, step, at(data.x, chunk), at(data.y, chunk), at(data.w, chunk), chunk.size,
                           chunk.first);
    });
    step = ThroughBytes(Refine(plan, step, residuals));
  }
  if (residual_passes != nullptr) *residual_passes = step.passes;
  return FinishFit(plan, step);
}

struct ChunkedCase {
  const char* name;
  const char* data;  // under fixtures/
  unsigned char order;
  int residual_passes;  // that the fit makes
};

void PrintTo(const ChunkedCase& c, std::ostream* out) { *out << c.name; }

const ChunkedCase kChunkedCases[] = {
    {"Timestamps", "exact_double/timestamps.txt", 2, 0},
    {"RandomWeightedCubic", "exact_double/random_weighted_cubic.txt", 3, 0},
    {"FilipOrder10", "nist/Filip.dat", 10, 0},
    {"Wampler1ResumsTheSquares", "nist/Wampler1.dat", 5, 1},
    {"Weights1e15Refines", "exact_double/heavy_1e15.txt", 3, 2},
};

class ChunkedFitTest : public testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedFitTest, EveryChunkingGivesTheBitsOfOneChunk) {
  const Columns columns = ReadColumns(kFixtures + GetParam().data);
  const std::size_t n = columns.x.size();
  ASSERT_GT(n, 0u);
  const Data data{columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr};
  const PolynomialFitDouble whole = FitPolynomial(data.x, data.y, data.w, n, GetParam().order);
  ASSERT_TRUE(whole.fitted) << whole.error;
  std::vector<Chunk> points_one_by_one;
  for (std::size_t i = 0; i < n; ++i) points_one_by_one.push_back({i, 1});
  const std::vector<std::vector<Chunk>> chunkings = {
      {{0, n}}, EqualChunks(n, 7), UnevenChunks(n), points_one_by_one, {{0, 0}, {0, n / 2}, {n / 2, n - n / 2}}};
  for (const std::vector<Chunk>& chunks : chunkings) {
    for (Grouping grouping : {Grouping::kInOrder, Grouping::kReversedTree}) {
      SCOPED_TRACE(testing::Message() << chunks.size() << " chunks, grouping " << int(grouping));
      int passes = -1;
      ExpectSameBits(FitInChunks(data, GetParam().order, chunks, grouping, &passes), whole);
      EXPECT_EQ(passes, GetParam().residual_passes);
    }
  }
}

// The moments of a higher order serve every lower one, however the points
// are chunked: a chunk's moments are taken down before the merge, with the
// points of its unfinished blocks still waiting.
TEST_P(ChunkedFitTest, MomentsOfAHigherOrderGiveTheBitsOfEachLowerOne) {
  const Columns columns = ReadColumns(kFixtures + GetParam().data);
  const std::size_t n = columns.x.size();
  const Data data{columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr};
  const auto higher = static_cast<unsigned char>(GetParam().order + 2);
  for (unsigned order = 0; order <= GetParam().order; ++order) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    const auto k = static_cast<unsigned char>(order);
    ExpectSameBits(FitInChunks(data, k, UnevenChunks(n), Grouping::kReversedTree, nullptr, higher),
                   FitPolynomial(data.x, data.y, data.w, n, k));
  }
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, ChunkedFitTest, testing::ValuesIn(kChunkedCases),
                         [](const testing::TestParamInfo<ChunkedCase>& info) { return info.param.name; });

// 2,000 points of a cubic, with a bad point or too few distinct x.
struct Cubic {
  std::vector<double> x, y, w;
  explicit Cubic(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x.push_back(double(i % 97) / 7);
      y.push_back(1 + x.back() * (2 - x.back() * (0.5 - x.back() / 9)) + double(i % 13) / 100);
      w.push_back(1 + double(i % 5));
    }
  }
};

TEST(ChunkedFitTest, MomentsServeOnlyALowerOrderOfTheSameData) {
  const Cubic cubic(600);
  const FitSurvey survey = SurveyChunk(cubic.x.data(), cubic.y.data(), cubic.w.data(), 600, 0, 3);
  const FitMoments moments = MomentChunk(PlanFit(survey), cubic.x.data(), cubic.y.data(), cubic.w.data(), 600, 0);
  const FitSurvey other = SurveyChunk(cubic.x.data(), cubic.y.data(), nullptr, 600, 0, 3);
  for (const FitPlan& plan : {PlanFit(SurveyForOrder(other, 2)), PlanFit(SurveyForOrder(survey, 2), {{0, 1.0}})}) {
    EXPECT_EQ(MomentsForOrder(moments, plan).error, "the states belong to different fits.");
  }
  EXPECT_EQ(SurveyForOrder(survey, 4).error, "the states belong to different fits.");
}

TEST(ChunkedFitTest, RefusesAsTheWholeFitDoesNamingThePointsOwnIndex) {
  Cubic bad(2000);
  bad.w[1234] = -1;
  bad.y[1500] = std::nan("");  // a later fault: the first by index is the one named
  const PolynomialFitDouble whole = FitPolynomial(bad.x.data(), bad.y.data(), bad.w.data(), 2000, 3);
  ASSERT_FALSE(whole.fitted);
  EXPECT_EQ(whole.error, "point 1234 has a negative weight (-1).");
  ExpectSameBits(FitInChunks({bad.x.data(), bad.y.data(), bad.w.data()}, 3, EqualChunks(2000, 9),
                             Grouping::kReversedTree),
                 whole);

  Cubic flat(2000);
  for (double& x : flat.x) x = std::fmod(x, 2.0) < 1 ? 1.0 : 2.0;
  const PolynomialFitDouble few = FitPolynomial(flat.x.data(), flat.y.data(), nullptr, 2000, 2);
  EXPECT_EQ(few.error, "a polynomial of order 2 needs 3 distinct x of positive weight, and there are 2.");
  ExpectSameBits(FitInChunks({flat.x.data(), flat.y.data(), nullptr}, 2, UnevenChunks(2000), Grouping::kInOrder), few);
}

TEST(ChunkedFitTest, RefusesChunksThatAreNotTheDataOnceEach) {
  const Cubic cubic(1000);
  const FitPlan plan = PlanFit(SurveyChunk(cubic.x.data(), cubic.y.data(), cubic.w.data(), 1000, 0, 3));
  ASSERT_EQ(plan.error, "");
  const auto chunk = [&](std::size_t first, std::size_t size) {
    return MomentChunk(plan, cubic.x.data() + first, cubic.y.data() + first, cubic.w.data() + first, size, first);
  };
  const struct {
    const char* name;
    std::vector<FitMoments> states;
    const char* error;
  } cases[] = {
      {"a point twice, in unfinished blocks", {chunk(0, 600), chunk(599, 401)}, "point 599 is in two chunks."},
      {"a whole block twice",
       {chunk(0, 1000), chunk(0, 256)},
       "the chunks hold 1256 points, more than the 1000 the survey saw."},
      {"a gap", {chunk(0, 500), chunk(501, 499)}, "the chunks hold 999 points, not the 1000 the survey saw, each once."},
      {"past the end", {chunk(0, 1000), MomentChunk(plan, cubic.x.data(), cubic.y.data(), nullptr, 5, 998)},
       "a chunk of 5 points from point 998 reaches past the 1000 points the survey saw."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitMoments merged = c.states[0];
    for (std::size_t i = 1; i < c.states.size(); ++i) merged = Merge(merged, c.states[i]);
    const FitStep step = SolveMoments(plan, merged);
    EXPECT_EQ(step.error, c.error);
    EXPECT_FALSE(FinishFit(plan, step).fitted);
  }
}

// A point written after the survey, whose sums are then not finite, is named;
// it is the chunk that changed, not the weights or the x of the data.
TEST(ChunkedFitTest, NamesAPointThatChangedAfterTheSurvey) {
  const Cubic cubic(1000);
  const FitPlan plan = PlanFit(SurveyChunk(cubic.x.data(), cubic.y.data(), cubic.w.data(), 1000, 0, 3));
  ASSERT_EQ(plan.error, "");
  const struct {
    const char* name;
    std::size_t index;
    double x, y;
  } cases[] = {
      {"y made infinite", 300, cubic.x[300], std::numeric_limits<double>::infinity()},
      {"x moved far outside the survey's range", 777, 1e300, cubic.y[777]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cubic changed = cubic;
    changed.x[c.index] = c.x;
    changed.y[c.index] = c.y;
    const FitMoments moments =
        MomentChunk(plan, changed.x.data(), changed.y.data(), changed.w.data(), 1000, 0);
    EXPECT_EQ(moments.error, "the points of a chunk are not those the survey saw: point " +
                                 std::to_string(c.index) + " has changed since.");
    EXPECT_FALSE(FinishFit(plan, SolveMoments(plan, moments)).fitted);
  }
}

TEST(ChunkedFitTest, RefusesBytesThatAreNotAWholeStateOfTheKindAsked) {
  const Cubic cubic(300);
  const FitPlan plan = PlanFit(SurveyChunk(cubic.x.data(), cubic.y.data(), nullptr, 300, 0, 3));
  const std::string moments = ToBytes(MomentChunk(plan, cubic.x.data(), cubic.y.data(), nullptr, 280, 0));
  std::string other_version = moments;
  other_version[4] = 9;
  // The top byte of the first digit: after the header (6 bytes), the empty
  // error (8), the plan (8 + 56 + 8: no fixed terms) and the sums' three counts (24).
  std::string bad_digit = moments;
  bad_digit[6 + 8 + 72 + 24 + 7] = '\x7f';
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"nothing", "", "the bytes are not a fit's moments."},
      {"a plan", ToBytes(plan), "the bytes are not a fit's moments."},
      {"another version", other_version, "the bytes are of another version of the fit's states."},
      {"one byte short", moments.substr(0, moments.size() - 1), "the bytes are not a whole fit's moments."},
      {"one byte more", moments + "x", "the bytes are not a whole fit's moments."},
      {"a digit out of range", bad_digit, "the bytes are not a whole fit's moments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitMoments state;
    state.error = "untouched";
    EXPECT_EQ(FromBytes(c.bytes, state), c.error);
    EXPECT_EQ(state.error, "untouched");
  }
}

// The exact sums behind the chunk-independence: any order of the same
// doubles gives the same bits, and cancellation loses nothing.
TEST(ExactSumTest, IsExactInAnyOrder) {
  const std::vector<double> values = {1e300, 1.0, -1e300, 0x1p-1074, 3.5e-310, -2.0, 0x1.fffffffffffffp1023,
                                      -0x1.fffffffffffffp1023, 1e-20, 0x1p-60};
  const double expected_hi = 1.0 - 2.0 + 1e-20;  // the rest lies below its last bit but one
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string first_bits;
  for (int permutation = 0; permutation < 24; ++permutation) {
    ExactSum sum = wls::internal::NoExactSum(), half = wls::internal::NoExactSum();
    for (std::size_t k = 0; k < order.size(); ++k) wls::internal::AddExact(k % 2 ? half : sum, values[order[k]]);
    wls::internal::AddExact(sum, half);
    const wls::internal::DoubleDouble total = wls::internal::RoundExact(sum);
    std::string bits(reinterpret_cast<const char*>(&total), sizeof total);
    if (permutation == 0) first_bits = bits;
    EXPECT_EQ(bits, first_bits);
    EXPECT_EQ(total.hi, expected_hi);
    // The sum is -1 + 2^-60 + 1e-20 and less: lo holds what hi cannot.
    EXPECT_NEAR(total.lo, 0x1p-60 + 1e-20, 1e-33);
    std::next_permutation(order.begin(), order.end());
  }
}

}  // namespace

namespace {

// Enough points for threads to start, in chunks that end inside a block of
// the last ones; a bad point in two chunks, the first of them reported.
TEST(ThreadsTest, AnyThreadCountGivesTheBitsOfOne) {
  const std::size_t n = 3 * 65536 + 300;
  Cubic cubic(n);
  for (std::size_t i = 0; i < n; ++i) cubic.y[i] += 1e-9 * double(i);  // a trend the cubic cannot follow
  Cubic bad = cubic;
  bad.y[150001] = std::nan("");
  bad.w[190000] = -1;
  // Three points that carry nearly all the weight: the fit refines by
  // passes over the residuals, which run on the threads too.
  Cubic heavy = cubic;
  for (std::size_t i : {7u, 70001u, 150002u}) heavy.w[i] = 1e15;
  for (const std::vector<FixedTerm>& fixed : {std::vector<FixedTerm>{}, std::vector<FixedTerm>{{1, 2.0}}}) {
    for (const Cubic* data : {&cubic, &heavy}) {
      const PolynomialFitDouble one =
          FitPolynomial(data->x.data(), data->y.data(), data->w.data(), n, 3, fixed, FitOptions{1});
      ASSERT_TRUE(one.fitted) << one.error;
      for (unsigned threads : {2u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << fixed.size() << " held");
        ExpectSameBits(
            FitPolynomial(data->x.data(), data->y.data(), data->w.data(), n, 3, fixed, FitOptions{threads}), one);
      }
    }
    for (unsigned threads : {1u, 2u, 3u}) {
      const PolynomialFitDouble refused =
          FitPolynomial(bad.x.data(), bad.y.data(), bad.w.data(), n, 3, fixed, FitOptions{threads});
      EXPECT_EQ(refused.error, "point 150001 has a positive weight and no number for y.");
    }
  }
}


// A share that throws leaves the others to finish and the caller to catch
// what it threw, whichever thread it ran on.
TEST(ThreadsTest, RunSharesPassesAShareExceptionToTheCaller) {
  for (unsigned failing : {0u, 2u}) {
    std::vector<int> done(3, 0);
    EXPECT_THROW(wls::internal::RunShares(3,
                                [&](unsigned s) {
                                  if (s == failing) throw std::bad_alloc();
                                  done[s] = 1;
                                }),
                 std::bad_alloc);
    for (unsigned s = 0; s < 3; ++s) EXPECT_EQ(done[s], s == failing ? 0 : 1) << "share " << s;
  }
}

}  // namespace
