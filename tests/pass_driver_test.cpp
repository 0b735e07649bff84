// The pass driver: which pass a fit needs next, for the data that need no
// residual pass, one or two; the fit at the end bit for bit FitPolynomial's
// over any chunking; refusals that end the fit at the pass that makes them;
// states handed over out of turn; and the one merge of per-thread states.

#include "wlsfit/pass_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "double_columns.h"
#include "same_bits.h"
#include "threads.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

// Runs each pass over chunks of `size` points (the last one shorter, and an
// empty one at the end), merged from the last to the first, and records
// which pass it was asked for.
struct RecordingChunks {
  const double *x, *y, *w;
  std::size_t n, size;
  std::vector<FitPass>* asked;
  std::optional<FitPass> fails;  // the pass it cannot run, if any

  template <typename State>
  static FitPass KindOf() {
    if constexpr (std::is_same_v<State, FitSurvey>) return FitPass::kSurvey;
    if constexpr (std::is_same_v<State, FitMoments>) return FitPass::kMoments;
    return FitPass::kResiduals;
  }

  template <typename Pass, typename State>
  bool operator()(const Pass& pass, State& merged) const {
    asked->push_back(KindOf<State>());
    if (fails == KindOf<State>()) return false;
    std::vector<State> states;
    for (std::size_t first = 0; first < n; first += size) {
      const std::size_t count = std::min(size, n - first);
      states.push_back(pass(x + first, y + first, w != nullptr ? w + first : nullptr, count, first));
    }
    states.push_back(pass(x, y, w, 0, n));
    merged = states.back();
    for (std::size_t i = states.size() - 1; i-- > 0;) merged = Merge(states[i], merged);
    return true;
  }
};

std::vector<FitPass> Sequence(int residual_passes) {
  std::vector<FitPass> passes = {FitPass::kSurvey, FitPass::kMoments};
  passes.insert(passes.end(), static_cast<std::size_t>(residual_passes), FitPass::kResiduals);
  return passes;
}

struct DrivenCase {
  const char* name;
  const char* data;  // under fixtures/
  unsigned char order;
  std::vector<FixedTerm> fixed;
  int residual_passes;  // that the fit makes
};

void PrintTo(const DrivenCase& c, std::ostream* out) { *out << c.name; }

const DrivenCase kDrivenCases[] = {
    {"NoResidualPass", "exact_double/random_weighted_cubic.txt", 3, {}, 0},
    {"HeldTerm", "exact_double/random_weighted_cubic.txt", 3, {{1, 2.0}}, 0},
    {"ResumsTheSquares", "nist/Wampler1.dat", 5, {}, 1},
    {"Refines", "exact_double/heavy_1e15.txt", 3, {}, 2},
};

class DrivenFitTest : public testing::TestWithParam<DrivenCase> {};

TEST_P(DrivenFitTest, AsksForThePassesTheFitNeedsAndGivesItsBits) {
  const DrivenCase& c = GetParam();
  const Columns columns = ReadColumns(kFixtures + c.data);
  const std::size_t n = columns.x.size();
  const double* w = columns.has_weight ? columns.weight.data() : nullptr;
  const PolynomialFitDouble whole = FitPolynomial(columns.x.data(), columns.y.data(), w, n, c.order, c.fixed);
  ASSERT_TRUE(whole.fitted) << whole.error;
  for (std::size_t size : {n, std::size_t{7}, std::size_t{300}}) {
    SCOPED_TRACE(testing::Message() << "chunks of " << size);
    std::vector<FitPass> asked;
    FitProgress progress = StartFit(c.order, c.fixed);
    ASSERT_TRUE(RunPasses(progress, RecordingChunks{columns.x.data(), columns.y.data(), w, n, size, &asked, {}}));
    EXPECT_EQ(progress.next, FitPass::kDone);
    EXPECT_EQ(asked, Sequence(c.residual_passes));
    ExpectSameBits(FinishedFit(progress), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(PassDriver, DrivenFitTest, testing::ValuesIn(kDrivenCases),
                         [](const testing::TestParamInfo<DrivenCase>& info) { return info.param.name; });

// The choice of order's path, which holds no terms: moments made at a higher
// order, taken down.
class LowerOrderTest : public testing::TestWithParam<DrivenCase> {};

TEST_P(LowerOrderTest, FromHigherMomentsGivesItsOwnFitsBits) {
  const DrivenCase& c = GetParam();
  const Columns columns = ReadColumns(kFixtures + c.data);
  const std::size_t n = columns.x.size();
  const double* w = columns.has_weight ? columns.weight.data() : nullptr;
  const auto higher = static_cast<unsigned char>(c.order + 2);
  std::vector<FitPass> asked;
  const RecordingChunks chunks{columns.x.data(), columns.y.data(), w, n, 41, &asked, {}};
  FitSurvey survey;
  chunks(SurveyPass{higher}, survey);
  FitMoments moments;
  chunks(MomentPass{PlanFit(survey)}, moments);
  for (unsigned order = 0; order <= c.order; ++order) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    const auto k = static_cast<unsigned char>(order);
    FitProgress progress = ProgressForOrder(survey, moments, k);
    ASSERT_NE(progress.next, FitPass::kSurvey);
    ASSERT_NE(progress.next, FitPass::kMoments);
    ASSERT_TRUE(RunPasses(progress, chunks));
    ExpectSameBits(FinishedFit(progress), FitPolynomial(columns.x.data(), columns.y.data(), w, n, k));
  }
}

INSTANTIATE_TEST_SUITE_P(PassDriver, LowerOrderTest, testing::Values(kDrivenCases[0], kDrivenCases[2], kDrivenCases[3]),
                         [](const testing::TestParamInfo<DrivenCase>& info) { return info.param.name; });

// A refusal ends the fit at the pass that makes it, with FitPolynomial's
// sentence, and no pass is asked for after it.
TEST(PassDriverTest, ARefusalEndsTheFitAtItsPass) {
  std::vector<double> x, y, w;
  for (int i = 0; i < 500; ++i) {
    x.push_back(i % 2 == 0 ? 1.0 : 2.0);
    y.push_back(0.5 * i);
    w.push_back(1.0);
  }
  std::vector<double> bad_weight = w;
  bad_weight[321] = -2;
  const std::vector<double> x5 = {0, 1, 2, 3, 4}, y5 = {1, 3, 5, 8, 9};
  const struct {
    const char* name;
    std::vector<double> x, y, w;
    unsigned char order;
    std::vector<FixedTerm> fixed;
    std::vector<FitPass> asked;
  } cases[] = {
      {"a bad point, at the survey", x, y, bad_weight, 1, {}, {FitPass::kSurvey}},
      {"too few distinct x, at the survey", x, y, w, 2, {}, {FitPass::kSurvey}},
      {"nearly all the weight on one point, at the moments", x5, y5, {1, 1e100, 1, 1, 1}, 1, {},
       {FitPass::kSurvey, FitPass::kMoments}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PolynomialFitDouble whole = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), c.order, c.fixed);
    ASSERT_FALSE(whole.fitted);
    std::vector<FitPass> asked;
    FitProgress progress = StartFit(c.order, c.fixed);
    ASSERT_TRUE(RunPasses(progress, RecordingChunks{c.x.data(), c.y.data(), c.w.data(), c.x.size(), 64, &asked, {}}));
    EXPECT_EQ(progress.next, FitPass::kDone);
    EXPECT_EQ(asked, c.asked);
    const PolynomialFitDouble driven = FinishedFit(progress);
    EXPECT_FALSE(driven.fitted);
    EXPECT_EQ(driven.error, whole.error);
  }
}

TEST(PassDriverTest, StatesOutOfTurnEndTheFitWithASentence) {
  std::vector<double> x, y;
  for (int i = 0; i < 100; ++i) {
    x.push_back(i);
    y.push_back(3.0 - i);
  }
  const FitSurvey survey = SurveyChunk(x.data(), y.data(), nullptr, x.size(), 0, 1);
  const FitPlan plan = PlanFit(survey);
  const FitMoments moments = MomentChunk(plan, x.data(), y.data(), nullptr, x.size(), 0);
  const FitResiduals residuals =
      ResidualChunk(plan, SolveMoments(plan, moments), x.data(), y.data(), nullptr, x.size(), 0);
  const std::string kOutOfTurn = "the state given is not of the pass the fit needs next.";
  const struct {
    const char* name;
    void (*hand_over)(FitProgress&, const FitSurvey&, const FitMoments&, const FitResiduals&);
    std::string error;
  } cases[] = {
      {"moments before the survey", [](FitProgress& p, const FitSurvey&, const FitMoments& m,
                                       const FitResiduals&) { TakeMoments(p, m); },
       kOutOfTurn},
      {"a second survey", [](FitProgress& p, const FitSurvey& s, const FitMoments&,
                             const FitResiduals&) { TakeSurvey(p, s), TakeSurvey(p, s); },
       kOutOfTurn},
      {"residuals the fit did not ask for",
       [](FitProgress& p, const FitSurvey& s, const FitMoments&, const FitResiduals& r) {
         TakeSurvey(p, s), TakeResiduals(p, r);
       },
       kOutOfTurn},
      {"a survey of another order", [](FitProgress& p, const FitSurvey& s, const FitMoments&,
                                       const FitResiduals&) { TakeSurvey(p, SurveyForOrder(s, 0)); },
       "the survey was made for another order than the fit's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitProgress progress = StartFit(1);
    c.hand_over(progress, survey, moments, residuals);
    EXPECT_EQ(progress.next, FitPass::kDone);
    const PolynomialFitDouble fit = FinishedFit(progress);
    EXPECT_FALSE(fit.fitted);
    EXPECT_EQ(fit.error, c.error);
    // Once ended, the fit stays refused with its first sentence.
    TakeMoments(progress, moments);
    EXPECT_EQ(FinishedFit(progress).error, c.error);
  }
}

// A driver whose pass fails keeps the progress where it was, and the fit
// says it is not finished rather than giving a result.
TEST(PassDriverTest, AFailedPassLeavesTheProgressBeforeIt) {
  std::vector<double> x, y;
  for (int i = 0; i < 100; ++i) {
    x.push_back(i);
    y.push_back(3.0 - i);
  }
  std::vector<FitPass> asked;
  FitProgress progress = StartFit(1);
  EXPECT_FALSE(RunPasses(progress, RecordingChunks{x.data(), y.data(), nullptr, x.size(), 30, &asked,
                                                   FitPass::kMoments}));
  EXPECT_EQ(progress.next, FitPass::kMoments);
  EXPECT_EQ(asked, (std::vector<FitPass>{FitPass::kSurvey, FitPass::kMoments}));
  const PolynomialFitDouble fit = FinishedFit(progress);
  EXPECT_FALSE(fit.fitted);
  EXPECT_EQ(fit.error, "the fit needs another pass over the points.");
}

// A state whose merge shows its grouping: the shares' states must be merged
// in share order, each share's own chunks in the order it took them, and a
// share that took none left out.
struct Trail {
  std::string marks;
};
Trail Merge(const Trail& a, const Trail& b) { return {"(" + a.marks + b.marks + ")"}; }

TEST(ShareStatesTest, MergesEachShareInTurnAndThenTheSharesInOrder) {
  const struct {
    const char* name;
    unsigned shares;
    std::vector<std::pair<unsigned, const char*>> chunks;  // share, mark
    std::optional<std::string> merged;
  } cases[] = {
      {"no chunk taken", 3, {}, std::nullopt},
      {"one share", 1, {{0, "a"}, {0, "b"}, {0, "c"}}, "((ab)c)"},
      {"shares out of turn, the first and the last idle", 4, {{2, "a"}, {1, "b"}, {2, "c"}}, "(b(ac))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ShareStates<Trail> states(c.shares);
    for (const auto& [share, mark] : c.chunks) internal::MergeInto(states, share, Trail{mark});
    const std::optional<Trail> merged = internal::MergedShares(states);
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (merged) {
      EXPECT_EQ(merged->marks, *c.merged);
    }
  }
}

}  // namespace
