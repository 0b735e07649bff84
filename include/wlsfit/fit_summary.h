// What a statistician reads after the coefficients, as R's summary.lm,
// logLik, AIC, BIC, residuals and hatvalues give them for a weighted lm, and
// MASS's summary.rlm for a robust fit.
//
// Held terms: R has none; a held coefficient is read as R reads an offset.
// Its t value and p-value are NaN, and it counts in neither the degrees of
// freedom nor the parameters of the likelihood; the F test is that of the
// free terms other than the constant, against the model of the held terms
// and the constant (or of the held terms alone when the constant is held,
// the sums of squares then about 0, as R's r.squared of a model without
// intercept).
//
// No degree of freedom left: every statistic scaled by the residual
// variance (t, p, F and its p-value, adjusted R^2) is NaN, as in R; the
// log-likelihood is +inf (a fit through every point) and AIC and BIC -inf.
//
// Reproducible: p-values come from Boost.Math in 128-bit software floating
// point, rounded to double, as Predict's quantiles do, and every sum over
// the points runs in index order, so the same data give the same bits on
// every platform and thread count. Prints nothing.

#ifndef WLSFIT_FIT_SUMMARY_H_
#define WLSFIT_FIT_SUMMARY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "polynomial_fit.h"
#include "robust_fit.h"

namespace wls {

// The log-likelihood of a weighted Gaussian regression, as R's logLik.lm,
//
//   0.5 (sum log w_i - N (log 2 pi + 1 - log N + log sum w_i r_i^2)),
//
// over the N points of positive weight, with sum w r^2 = s^2 dof from the
// fit's residual standard deviation s, taken as logarithms so that no square
// overflows (+inf for dof 0 or s 0: a fit through every point); and AIC =
// 2 k - 2 log L, BIC = log(N) k - 2 log L, k the parameters (the free
// coefficients and the variance).
struct Likelihood {
  double log_likelihood = 0, aic = 0, bic = 0;
  std::size_t parameters = 0;
};
Likelihood LikelihoodOf(const PolynomialFitDouble& fit, std::size_t free_terms, double sum_of_log_weights);

// sum log w over the points of positive weight (weight null: 0): the Total
// of log_weights.h's LogWeightChunk over the chunks, exact and rounded
// once, so the same bits for any thread count (up to threads, 0 for every
// core) and any split of the points.
double SumOfLogWeights(const double* weight, std::size_t n, unsigned threads = 1);

struct FitStatistics {
  std::string error;  // why there are none (the fit was refused), or empty
  // Of each coefficient, ascending powers: coefficient / standard deviation
  // and its two-sided p-value for Student's t on the degrees of freedom;
  // NaN for a held one.
  Eigen::VectorXd t_values, p_values;
  // 1 - (1 - R^2) (N - i) / dof, i 1 with a free constant and 0 without.
  double adjusted_r_squared = 0;
  // (MSS / (free terms - i)) / s^2 on (free terms - i, dof) degrees of
  // freedom and its upper tail; NaN (with numerator_df 0) when no free
  // term but the constant is left, as R prints no F then.
  double f_statistic = 0, f_p_value = 0;
  std::size_t f_numerator_df = 0, f_denominator_df = 0;
  Likelihood likelihood;
};

// The statistics of a fit, sum_of_log_weights that of its points
// (SumOfLogWeights of the weights it was fitted with; 0 for every weight 1),
// fixed the terms it held. The F statistic is R^2 / (1 - R^2) dof / df1
// from the fit's R^2, which is MSS / (MSS + RSS) as in R: its relative error
// is near 1e-16 / (1 - R^2), 10 digits for R^2 up to 1 - 1e-6 (where F is
// in the millions and its p-value far below any level anyone tests at).
FitStatistics SummarizeFit(const PolynomialFitDouble& fit, double sum_of_log_weights,
                           const std::vector<FixedTerm>& fixed = {});

// Each point's fitted value p(x_i), residual y_i - p(x_i) (unweighted, as R's
// residuals(lm)) and leverage w_i T_i^T G^-1 T_i (R's hatvalues), in input
// order; a point of weight 0 has its fitted value and residual and leverage
// 0. The leverages do not depend on the residual variance: with no degree
// of freedom left they are 1.
struct FitDiagnostics {
  std::vector<double> fitted_values, residuals, leverage;
};
FitDiagnostics DiagnoseFit(const PolynomialFitDouble& fit, const double* x, const double* y, const double* weight,
                           std::size_t n);

// The standard errors of MASS's summary.rlm (method "XtX") of a robust fit:
// sqrt(diag (X^T W X)^-1) of the prior weights W times
//
//   sqrt(sum (psi(u_i) s)^2 / (N - p)) kappa / m,  m = mean psi'(u_i),
//   kappa = 1 + p var(psi'(u_i)) / (N m^2),
//
// u_i = sqrt(w_i) r_i / s over the N points of positive weight, s the
// fit's scale and p the free terms (0 for a held one). NaN where that is
// undefined (no degree of freedom, m = 0); empty when the fit was refused.
Eigen::VectorXd RobustStandardDeviations(const RobustFitDouble& robust, const double* x, const double* y,
                                         const double* weight, std::size_t n,
                                         const std::vector<FixedTerm>& fixed = {});

}  // namespace wls

#endif  // WLSFIT_FIT_SUMMARY_H_
