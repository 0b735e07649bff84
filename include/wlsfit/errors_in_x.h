// Polynomial fits with errors in both coordinates: x measured with a
// standard deviation too, so that each point may move along x as well.
//
// FitErrorsInX chooses the coefficients b of p and a correction d_i for
// each point that minimise
//
//   S = sum_i wy_i (y_i - p(x_i + d_i))^2 + wx_i d_i^2,
//
// wx = 1 / sigma_x^2 and wy = 1 / sigma_y^2 per point (wx = +inf: the point's
// x is exact, its d 0). Each step of its Gauss-Newton iteration eliminates
// the corrections point by point, which leaves the weighted fit of
// polynomial_fit.h: FitPolynomial of y_i + p'(t_i) d_i at t_i = x_i + d_i
// with the weights wx wy / (wx + wy p'(t_i)^2). So each step is that fit's
// passes over the points, in its exact arithmetic, and the answer is the
// same bits for every thread count. Once the steps shrink at a steady rate,
// every other step is lengthened by it (the same fit with its targets moved
// further); only a full step ends the iteration, and each counts as a step.
//
// At the answer the last step's fit is the answer's fit: its coefficients
// are b, its unscaled_covariance is the inverse of the reduced Gauss-Newton
// matrix (what orthogonal distance codes report as cov_beta), its
// residual_standard_deviation squared is S / (n - order - 1) (their
// res_var) and its standard_deviations are sqrt(diag(cov_beta) res_var)
// (their sd_beta).
//
// A fit that has not settled within the iterations allowed is refused
// (fitted false, the reason in error), never returned as fitted. Prints
// nothing.
//
// Working memory beyond the points: two columns of n doubles (the
// corrections of the current coefficients and those of the step being
// tried; the first becomes ErrorsInXFit::corrections when asked for), and
// for each thread a block of reduced points of fixed size. The trial's
// column cannot go: S of a trial is known only once all of its corrections
// are made, and a trial that raises S is halved from the current
// corrections, which writing the trial in their place would have lost.
// The threads are options.fit.threads; any number gives the same bits.

#ifndef WLSFIT_ERRORS_IN_X_H_
#define WLSFIT_ERRORS_IN_X_H_

#include <cstddef>
#include <string>
#include <vector>

#include "fit_result.h"
#include "options.h"

namespace wls {

struct ErrorsInXOptions {
  unsigned max_iterations = 200;
  bool keep_corrections = false;  // fill ErrorsInXFit::corrections
  FitOptions fit;                 // for each step's weighted fit; its threads for the whole iteration
  // Coefficients held at the values given, in the powers of x, as
  // FitPolynomial holds them: each step's fit keeps them.
  std::vector<FixedTerm> fixed;
};

struct ErrorsInXFit {
  // fitted, error, the coefficients and their uncertainties as described
  // above; the chebyshev form is that of the last step, in t = x + d.
  PolynomialFitDouble fit;
  double sum_of_squares = 0;     // S at the answer
  double residual_variance = 0;  // S / (n - order - 1); NaN without a degree of freedom
  unsigned iterations = 0;       // steps taken
  bool converged = false;        // fit.fitted implies converged
  std::vector<double> corrections;  // d_i, when asked for and fitted
};

// x_weight null: every x exact (the fit of polynomial_fit.h); y_weight
// null: every y weight 1. A weight that is negative or NaN, an x or y that
// is not finite, is refused as FitPolynomial refuses it; an x weight of 0
// is refused (that x says nothing).
ErrorsInXFit FitErrorsInX(const double* x, const double* y, const double* x_weight, const double* y_weight,
                          std::size_t n, unsigned char order, const ErrorsInXOptions& options = {});

// York's straight line (York et al. 2004, "Unified equations for the slope,
// intercept, and standard errors of the best straight line"): the line with
// errors in x and y whose correlation r_i may differ from 0 at each point.
// With every r 0 it is FitErrorsInX's line; its standard errors are then the
// square roots of FitErrorsInX's unscaled covariance (York's convention: the
// weights are known), and goodness_of_fit is FitErrorsInX's residual
// variance.
struct YorkLine {
  bool fitted = false;
  std::string error;
  double intercept = 0, slope = 0;
  double intercept_standard_error = 0, slope_standard_error = 0;
  double covariance = 0;       // of intercept and slope
  double sum_of_squares = 0;   // S = sum W_i (y_i - a - b x_i)^2
  double goodness_of_fit = 0;  // S / (n - 2)
  unsigned iterations = 0;
};

// correlation null: every r 0. Weights as FitErrorsInX's but finite and
// positive in both coordinates; |r| < 1. Prints nothing.
YorkLine FitYorkLine(const double* x, const double* y, const double* x_weight, const double* y_weight,
                     const double* correlation, std::size_t n, unsigned max_iterations = 200);

}  // namespace wls

#endif  // WLSFIT_ERRORS_IN_X_H_
