/*
 * Picks a polynomial order. One survey pass bounds the orders through OrdersWithin. One moment
 * pass at the highest order follows, and an exact sum of log weights is taken over chunks. Each
 * order from 0 upward is then fitted from those moments and added to the table by AddOrder,
 * stopping at the first order that cannot be fitted. LogWeightChunk, Merge and Total make the
 * log-weight sum split-independent, so chunks on any thread give the same total.
 */
#include "wlsfit/order_selection.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "block_sums.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/fit_summary.h"
#include "wlsfit/pass_driver.h"
#include "threads.h"


namespace wls {

namespace {

const double* WeightsFrom(const double* weight, std::size_t first) {
  // A null column stays null for each chunk, so "every weight 1" survives the split.
  return weight != nullptr ? weight + first : nullptr;
}

PolynomialFitDouble FitFromMoments(const FitSurvey& survey, const FitMoments& moments, unsigned char order,
                                   const internal::ColumnPasses& columns) {
  // Each order starts from the same moments; RunPasses then runs whatever passes over the points
  // that order's fit still needs.
  FitProgress progress = ProgressForOrder(survey, moments, order);
  RunPasses(progress, columns);
  return FinishedFit(progress);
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
  // Example: 5 points give min(10, 3) = 3, 20 points give 10, and 2 points give 0.
  if (points_used < 3) return 0;
  return static_cast<unsigned char>(std::min<std::size_t>(10, points_used - 2));
}

OrderRange OrdersWithin(const FitSurvey& survey, unsigned char max_order) {
  OrderRange range;
  // The order-0 plan is checked first, so its refusal of bad points is reported before the count
  // checks below.
  const FitPlan order_zero = PlanFit(SurveyForOrder(survey, 0));
  if (!order_zero.error.empty()) {
    range.error = order_zero.error;
    return range;
  }
  if (survey.used < 2) {
    range.error = "choosing an order needs 2 points of positive weight or more, and there is 1.";
    return range;
  }
  std::size_t top = max_order;
  // Example: max_order 10 with 4 distinct x gives top 3.
  if (survey.distinct.size() < top + 1) {
    top = survey.distinct.size() - 1;
    range.limit = "the table stops at order " + std::to_string(top) + ": there are only " +
                  std::to_string(survey.distinct.size()) + " distinct x of positive weight.";
  }
  // With 4 points used, top 3 needs 5 and drops to 2. This check runs second, so its message
  // replaces the distinct-x one. Since used is at least 2 here, used - 2 cannot wrap.
  if (top + 2 > survey.used) {
    top = survey.used - 2;
    range.limit = "the table stops at order " + std::to_string(top) +
                  ": a higher order would leave no degree of freedom.";
  }
  range.highest = static_cast<unsigned char>(top);
  // The moment pass is planned at the highest order, and every lower order reads its moments from
  // that one pass.
  range.plan = PlanFit(SurveyForOrder(survey, range.highest));
  if (!range.plan.error.empty()) range.error = range.plan.error;
  return range;
}

// Exact rather than compensated in index order: a sum that any split of
// the points, between threads or machines, gives to the same bits.
LogWeightSum LogWeightChunk(const double* weight, std::size_t n) {
  // With null weights the sum stays empty, because log 1 adds nothing.
  LogWeightSum total{internal::NoExactSum()};
  if (weight == nullptr) return total;
  for (std::size_t i = 0; i < n; ++i) {
    // Weights that are 0, negative or NaN fail the test, so they add nothing.
    if (weight[i] > 0) internal::AddExact(total.sum, std::log(weight[i]));
  }
  return total;
}

LogWeightSum Merge(const LogWeightSum& a, const LogWeightSum& b) {
  LogWeightSum merged = a;
  // The exact addition makes the merged total independent of how the chunks were grouped.
  internal::AddExact(merged.sum, b.sum);
  return merged;
}

// The exact sum is rounded once, and its hi part is the double used in the likelihood.
double Total(const LogWeightSum& sum) { return internal::RoundExact(sum.sum).hi; }

OrderSelection NoOrders(OrderCriterion criterion, const OrderRange& range) {
  OrderSelection selection;
  selection.criterion = criterion;
  selection.limit = range.limit;
  return selection;
}

bool AddOrder(OrderSelection& selection, PolynomialFitDouble fit, double log_weights) {
  // The new row's order is the table's length, so fits must arrive as orders 0, 1, 2 and so on.
  const auto order = static_cast<unsigned char>(selection.orders.size());
  if (!fit.fitted) {
    // A failure at order 0 refuses the whole selection. A later failure only ends the table, and
    // the orders already scored stay.
    if (order == 0) {
      selection.error = fit.error;
    } else {
      selection.limit = "the table stops at order " + std::to_string(order - 1) + ": order " +
                        std::to_string(order) + " cannot be fitted: " + fit.error;
    }
    return false;
  }
  selection.orders.push_back(ScoreOf(fit, order, log_weights));
  const double value = CriterionOf(selection.orders.back(), selection.criterion);
  // The strict < keeps the lower order on a tie. Order 0 always takes the first place, since
  // chosen starts at 0.
  if (order == 0 || value < CriterionOf(selection.orders[selection.chosen], selection.criterion)) {
    selection.chosen = order;
    selection.fit = std::move(fit);
  }
  return true;
}

OrderSelection SelectOrder(const double* x, const double* y, const double* weight, std::size_t n,
                           unsigned char max_order, OrderCriterion criterion, const FitOptions& options) {
  const unsigned threads = internal::ChunkThreads(options, n);
  const internal::ColumnPasses columns{x, y, weight, n, threads};
  FitSurvey survey;
  columns(SurveyPass{max_order}, survey);
  const OrderRange range = OrdersWithin(survey, max_order);
  OrderSelection selection = NoOrders(criterion, range);
  // A refusal leaves orders empty and fit unset.
  if (!range.error.empty()) {
    selection.error = range.error;
    return selection;
  }
  // One pass of the moments of the highest order: every lower order's come
  // from them.
  FitMoments moments;
  columns(MomentPass{range.plan}, moments);
  const double log_weights =
      Total(internal::PassOverChunks<LogWeightSum>(n, threads, [&](std::size_t first, std::size_t count) {
        return LogWeightChunk(WeightsFrom(weight, first), count);
      }));
  for (unsigned order = 0; order <= range.highest; ++order) {
    PolynomialFitDouble fit = FitFromMoments(survey, moments, static_cast<unsigned char>(order), columns);
    // The loop stops at the first order AddOrder rejects, so later orders are never fitted.
    if (!AddOrder(selection, std::move(fit), log_weights)) break;
  }
  return selection;
}

}  // namespace wls
