#include "streamed_fit.h"

#include <cstddef>
#include <utility>

#include "wlsfit/fit_passes.h"
#include "wlsfit/order_selection.h"
#include "threads.h"

using namespace wls;

namespace {

// One pass over the stream: each thread merges the states of the batches it
// reads, and the threads' states are merged at the end; an empty chunk
// starts the merge, so that a stream of no points is a pass too.
template <typename State, typename ChunkState>
bool Pass(const PointStream& stream, unsigned threads, const ChunkState& chunk_state, State& merged,
          std::string& failure) {
  std::vector<State> states(threads);
  std::vector<char> taken(threads, 0);  // not vector<bool>: each thread writes its own
  failure = ForEachBatch(stream, threads,
                         [&](unsigned share, const double* x, const double* y, const double* weight, std::size_t n,
                             std::size_t first) {
                           State state = chunk_state(x, y, weight, n, first);
                           states[share] = taken[share] ? Merge(states[share], state) : std::move(state);
                           taken[share] = 1;
                         });
  if (!failure.empty()) return false;
  merged = chunk_state(nullptr, nullptr, nullptr, 0, 0);
  for (unsigned t = 0; t < threads; ++t) {
    if (taken[t]) merged = Merge(merged, states[t]);
  }
  return true;
}

// The survey of a batch with the exact sum of its log w, which merges in
// any order as the survey does.
struct SurveyAndLogs {
  FitSurvey survey;
  LogWeightSum logs;
};

SurveyAndLogs Merge(const SurveyAndLogs& a, const SurveyAndLogs& b) {
  return {Merge(a.survey, b.survey), Merge(a.logs, b.logs)};
}

PolynomialFitDouble Refused(std::string why) {
  PolynomialFitDouble fit;
  fit.fitted = false;
  fit.error = std::move(why);
  return fit;
}

}  // namespace

PolynomialFitDouble FitStream(const PointStream& stream, unsigned char order, const std::vector<FixedTerm>& fixed,
                              const FitOptions& options, std::string& failure, double* sum_of_log_weights) {
  const unsigned threads = wls::internal::ThreadsFor(options, stream.points);
  SurveyAndLogs surveyed;
  const auto survey_chunk = [&](const double* x, const double* y, const double* weight, std::size_t n,
                                std::size_t first) {
    return SurveyAndLogs{SurveyChunk(x, y, weight, n, first, order),
                         LogWeightChunk(sum_of_log_weights != nullptr ? weight : nullptr, n)};
  };
  if (!Pass(stream, threads, survey_chunk, surveyed, failure)) return Refused(failure);
  if (sum_of_log_weights != nullptr) *sum_of_log_weights = Total(surveyed.logs);
  const FitSurvey& survey = surveyed.survey;
  const FitPlan plan = PlanFit(survey, fixed);
  if (!plan.error.empty()) return Refused(plan.error);

  FitMoments moments;
  const auto moment_chunk = [&](const double* x, const double* y, const double* weight, std::size_t n,
                                std::size_t first) { return MomentChunk(plan, x, y, weight, n, first); };
  if (!Pass(stream, threads, moment_chunk, moments, failure)) return Refused(failure);
  FitStep step = SolveMoments(plan, moments);
  while (NeedsResiduals(step)) {
    FitResiduals residuals;
    const auto residual_chunk = [&](const double* x, const double* y, const double* weight, std::size_t n,
                                    std::size_t first) { return ResidualChunk(plan, step, x, y, weight, n, first); };
    if (!Pass(stream, threads, residual_chunk, residuals, failure)) return Refused(failure);
    step = Refine(plan, step, residuals);
  }
  return FinishFit(plan, step);
}

