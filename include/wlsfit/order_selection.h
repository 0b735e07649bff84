// The choice of a polynomial's order by an information criterion: every order
// from 0 up to a bound fitted from one pass of moments over the points, each
// scored by AIC and BIC as R's AIC() and BIC() score a weighted lm.
//
// Each fit is bit for bit FitPolynomial's of the same order. The
// log-likelihood of an order is that of a weighted Gaussian regression
// (LikelihoodOf in fit_summary.h, which SummarizeFit gives for any fit),
//
//   0.5 (sum log w_i - N (log 2 pi + 1 - log N + log sum w_i r_i^2)),
//
// N the points of positive weight, with order + 2 parameters (the
// coefficients and the variance): AIC = 2 (order + 2) - 2 log L,
// BIC = log(N) (order + 2) - 2 log L. The order chosen has the lowest
// criterion; of equal ones, the lowest order.
#ifndef WLSFIT_ORDER_SELECTION_H_
#define WLSFIT_ORDER_SELECTION_H_

#include <cstddef>
#include <string>
#include <vector>

#include "fit_passes.h"
#include "log_weights.h"
#include "polynomial_fit.h"

namespace wls {

enum class OrderCriterion { kBic, kAic };

struct OrderScore {
  unsigned char order = 0;
  double log_likelihood = 0, aic = 0, bic = 0;
  double residual_standard_deviation = 0, r_squared = 0;
};

struct OrderSelection {
  std::string error;  // a refusal: then nothing else is set
  OrderCriterion criterion = OrderCriterion::kBic;
  // Orders 0, 1, ... as far as they go: up to the bound asked for, but no
  // order that needs more distinct x than there are or leaves no degree of
  // freedom, nor one the fit refuses (limit then says why the table ends).
  std::vector<OrderScore> orders;
  std::string limit;  // why the table stops below the bound asked for, or empty
  unsigned char chosen = 0;
  PolynomialFitDouble fit;  // the fit of the order chosen
};

// The default bound on the order: 10, or fewer where there are too few
// points of positive weight to leave a degree of freedom at 10.
unsigned char DefaultMaxOrder(std::size_t points_used);

// weight null: every weight 1. Refuses bad points as FitPolynomial does, and
// data that cannot be fitted even at order 0. options: the passes over the
// points on up to options.threads threads, with the bits of one.
OrderSelection SelectOrder(const double* x, const double* y, const double* weight, std::size_t n,
                           unsigned char max_order, OrderCriterion criterion = OrderCriterion::kBic,
                           const FitOptions& options = {});

// ---- SelectOrder in pieces, for a driver that runs the passes over chunks
// of the points itself (wlsfit.dask). SelectOrder is
//
//   FitSurvey survey = SurveyChunk(..., max_order) merged over the chunks;
//   OrderRange range = OrdersWithin(survey, max_order);   // range.error: a refusal
//   FitMoments moments = MomentChunk(range.plan, ...) merged;
//   double log_weights = Total(LogWeightChunk(...) merged);
//   OrderSelection selection = NoOrders(criterion, range);
//   for (order = 0; order <= range.highest; ++order) {
//     FitProgress progress = ProgressForOrder(survey, moments, order);   // pass_driver.h
//     fit = FinishedFit(progress) after the residual passes it asks for;
//     if (!AddOrder(selection, fit, log_weights)) break;
//   }
//
// and gives the same bits for any chunking.

// The orders a survey (made at max_order) allows: 0 to highest, with the
// plan of the highest for the pass of moments.
struct OrderRange {
  std::string error;  // a refusal: then nothing else is set
  std::string limit;  // why highest is below max_order, or empty
  unsigned char highest = 0;
  FitPlan plan;
};
OrderRange OrdersWithin(const FitSurvey& survey, unsigned char max_order);

// An empty table for the orders of the range, which must not be refused.
OrderSelection NoOrders(OrderCriterion criterion, const OrderRange& range);
// Scores the fit of the next order, selection.orders.size(), and keeps it
// when the criterion chooses it. A refused fit ends the table: at order 0
// as selection.error, above it as selection.limit. Returns whether the
// table may go on.
bool AddOrder(OrderSelection& selection, PolynomialFitDouble fit, double log_weights);

}  // namespace wls

#endif  // WLSFIT_ORDER_SELECTION_H_
