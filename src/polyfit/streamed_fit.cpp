#include "streamed_fit.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "wlsfit/fit_passes.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/pass_driver.h"
#include "threads.h"

using namespace wls;

namespace {

// One pass over the stream: each thread merges the states of the batches it
// reads (threads.h's ShareStates); an empty chunk stands for a stream of no
// points, so that it is a pass too.
template <typename State, typename ChunkState>
bool Pass(const PointStream& stream, unsigned threads, const ChunkState& chunk_state, State& merged,
          std::string& failure) {
  wls::internal::ShareStates<State> shares(threads);
  failure = ForEachBatch(stream, threads,
                         [&](unsigned share, const double* x, const double* y, const double* weight, std::size_t n,
                             std::size_t first) { MergeInto(shares, share, chunk_state(x, y, weight, n, first)); });
  if (!failure.empty()) return false;
  std::optional<State> all = MergedShares(shares);
  merged = all ? std::move(*all) : chunk_state(nullptr, nullptr, nullptr, 0, 0);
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
  FitProgress progress = StartFit(order, fixed);
  TakeSurvey(progress, surveyed.survey);
  const auto over = [&](const auto& pass, auto& merged) { return Pass(stream, threads, pass, merged, failure); };
  if (!RunPasses(progress, over)) return Refused(failure);
  return FinishedFit(progress);
}
