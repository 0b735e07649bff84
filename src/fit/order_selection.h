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
#ifndef ORDER_SELECTION_H_
#define ORDER_SELECTION_H_

#include <cstddef>
#include <string>
#include <vector>

#include "polynomial_fit.h"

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

#endif  // ORDER_SELECTION_H_
