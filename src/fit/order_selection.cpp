#include "order_selection.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fit_passes.h"
#include "fit_summary.h"
#include "threads.h"

namespace {

const double* WeightsFrom(const double* weight, std::size_t first) {
  return weight != nullptr ? weight + first : nullptr;
}

PolynomialFitDouble FitFromMoments(const FitSurvey& survey, const FitMoments& moments, unsigned char order,
                                   const double* x, const double* y, const double* weight, std::size_t n,
                                   unsigned threads) {
  const FitPlan plan = PlanFit(SurveyForOrder(survey, order));
  FitStep step = SolveMoments(plan, MomentsForOrder(moments, plan));
  while (NeedsResiduals(step)) {
    step = Refine(plan, step, fit::PassOverChunks<FitResiduals>(n, threads, [&](std::size_t first, std::size_t count) {
                    return ResidualChunk(plan, step, x + first, y + first, WeightsFrom(weight, first), count, first);
                  }));
  }
  return FinishFit(plan, step);
}

// The likelihood of fit_summary.h, with order + 1 free terms.
OrderScore ScoreOf(const PolynomialFitDouble& fit, unsigned char order, double log_weights) {
  OrderScore score;
  score.order = order;
  score.residual_standard_deviation = fit.residual_standard_deviation;
  score.r_squared = fit.r_squared;
  const Likelihood likelihood = LikelihoodOf(fit, std::size_t{order} + 1, log_weights);
  score.log_likelihood = likelihood.log_likelihood;
  score.aic = likelihood.aic;
  score.bic = likelihood.bic;
  return score;
}

double CriterionOf(const OrderScore& score, OrderCriterion criterion) {
  return criterion == OrderCriterion::kAic ? score.aic : score.bic;
}

}  // namespace

unsigned char DefaultMaxOrder(std::size_t points_used) {
  if (points_used < 3) return 0;
  return static_cast<unsigned char>(std::min<std::size_t>(10, points_used - 2));
}

OrderSelection SelectOrder(const double* x, const double* y, const double* weight, std::size_t n,
                           unsigned char max_order, OrderCriterion criterion, const FitOptions& options) {
  OrderSelection selection;
  selection.criterion = criterion;
  const unsigned threads = fit::ChunkThreads(options, n);
  const FitSurvey survey = fit::PassOverChunks<FitSurvey>(n, threads, [&](std::size_t first, std::size_t count) {
    return SurveyChunk(x + first, y + first, WeightsFrom(weight, first), count, first, max_order);
  });
  const FitPlan order_zero = PlanFit(SurveyForOrder(survey, 0));
  if (!order_zero.error.empty()) {
    selection.error = order_zero.error;
    return selection;
  }
  if (survey.used < 2) {
    selection.error = "choosing an order needs 2 points of positive weight or more, and there is 1.";
    return selection;
  }

  std::size_t top = max_order;
  if (survey.distinct.size() < top + 1) {
    top = survey.distinct.size() - 1;
    selection.limit = "the table stops at order " + std::to_string(top) + ": there are only " +
                      std::to_string(survey.distinct.size()) + " distinct x of positive weight.";
  }
  if (top + 2 > survey.used) {
    top = survey.used - 2;
    selection.limit = "the table stops at order " + std::to_string(top) +
                      ": a higher order would leave no degree of freedom.";
  }
  const auto highest = static_cast<unsigned char>(top);
  const FitPlan plan = PlanFit(SurveyForOrder(survey, highest));
  if (!plan.error.empty()) {
    selection.error = plan.error;
    return selection;
  }
  // One pass of the moments of the highest order: every lower order's come
  // from them.
  const FitMoments moments = fit::PassOverChunks<FitMoments>(n, threads, [&](std::size_t first, std::size_t count) {
    return MomentChunk(plan, x + first, y + first, WeightsFrom(weight, first), count, first);
  });
  const double log_weights = SumOfLogWeights(weight, n, threads);
  for (unsigned order = 0; order <= highest; ++order) {
    PolynomialFitDouble fit =
        FitFromMoments(survey, moments, static_cast<unsigned char>(order), x, y, weight, n, threads);
    if (!fit.fitted) {
      if (order == 0) {
        selection.error = fit.error;
        return selection;
      }
      selection.limit = "the table stops at order " + std::to_string(order - 1) + ": order " +
                        std::to_string(order) + " cannot be fitted: " + fit.error;
      break;
    }
    selection.orders.push_back(ScoreOf(fit, static_cast<unsigned char>(order), log_weights));
    const double value = CriterionOf(selection.orders.back(), criterion);
    if (order == 0 || value < CriterionOf(selection.orders[selection.chosen], criterion)) {
      selection.chosen = static_cast<unsigned char>(order);
      selection.fit = std::move(fit);
    }
  }
  return selection;
}
