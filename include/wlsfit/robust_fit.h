// Polynomial fits that resist outliers: M-estimation by iteratively
// reweighted least squares, as MASS::rlm computes it with its defaults
// (scale.est "MAD", init "ls", wt.method "inv.var", test.vec "resid").
//
// FitRobust starts from the accurate weighted least-squares fit of
// polynomial_fit.h with the given weights w and works with the standardised
// residuals s_i = sqrt(w_i) (y_i - p(x_i)). Each iteration takes the scale
//
//   scale = median |s_i| / 0.6745      over the points of positive weight
//
// (the mean of the two middle values for an even count), gives each point
// the robustness weight psi(u) / u of u = s_i / scale,
//
//   Huber     min(1, k / |u|),              k = 1.345
//   bisquare  (1 - min(1, |u / c|)^2)^2,    c = 4.685
//
// and fits again with the weights w_i psi(u_i) / u_i and the same held
// terms. It stops when the residuals change by
//
//   sqrt(sum (s_old - s_new)^2 / max(1e-20, sum s_old^2)) <= 1e-10,
//
// converged, or after 100 reweighted fits, not converged (not an error:
// the caller may warn). A scale of 0 (more than half the points on the
// curve) stops it too, with the fit as it stands, converged and zero_scale:
// rlm takes it for done.
//
// One deviation from rlm: a point of weight 0 takes no part at all. rlm
// multiplies its row by sqrt(0) and so counts it in the median as a residual
// of 0, which lowers the scale; here the median is over the points of
// positive weight only, so that a weight of 0 removes a point, whatever its
// x and y, as it does in FitPolynomial. Its robustness weight is reported
// as 1, as rlm reports it.
//
// Reproducible: the residuals are evaluated in double from each fit's scaled
// form, the sums of their change are exact, and the median is an order
// statistic, so the same data give the same bits on every platform, as the
// fits do, and for any split of the points: the fits, the residuals and the
// weights are computed on up to options.threads threads (FitOptions, in
// options.h), and the pieces below let a driver run the
// iteration over chunks held apart (wlsfit.dask) to the same bits.
// Prints nothing. Cost: up to 101 fits of the data, each linear in its size.

#ifndef WLSFIT_ROBUST_FIT_H_
#define WLSFIT_ROBUST_FIT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fit_passes.h"
#include "polynomial_fit.h"

namespace wls {

enum class RobustLoss { kHuber, kBisquare };

// The tuning constants of the losses, rlm's: 95% efficiency at the normal.
inline constexpr double kHuberK = 1.345;
inline constexpr double kBisquareC = 4.685;
inline constexpr int kRobustMaxIterations = 100;
inline constexpr double kRobustTolerance = 1e-10;

template <typename Scalar>
struct BasicRobustFit {
  // The last weighted fit, with the weights w_i psi(u_i) / u_i; its standard
  // deviations are those of that weighted least-squares fit, not robust ones.
  // On refusal fitted is false and fit.error says why.
  BasicPolynomialFit<Scalar> fit;
  RobustLoss loss = RobustLoss::kHuber;
  double scale = 0;      // of the last iteration's start, rlm's s
  int iterations = 0;    // reweighted fits made
  bool converged = false;
  bool zero_scale = false;  // stopped because the scale was 0 (not an error)
  // psi(u) / u of each input point in input order, those of the last
  // iteration (the weights of the last fit divided by w), rlm's w; 1 for a
  // point of weight 0, and all 1 when the first scale is 0. Empty on refusal.
  std::vector<double> robust_weights;
};

using RobustFit = BasicRobustFit<float>;
using RobustFitDouble = BasicRobustFit<double>;

// A loss as one row: its name (as the command and the Python module take
// it), its tuning constant, and its psi(u) / u, that constant built in.
// Adding a loss is adding its enumerator and its row.
struct RobustLossRow {
  RobustLoss loss;
  const char* name;
  double tuning;
  double (*weight)(double u);
};

// Every loss, a row each, in the order of the enumeration.
const std::vector<RobustLossRow>& RobustLosses();

// The loss of that name, or none.
std::optional<RobustLoss> RobustLossNamed(std::string_view name);

// The names as a refusal lists them, in the table's order: "huber or
// bisquare".
std::string RobustLossChoices();

// The name of the loss, "huber" or "bisquare".
const char* RobustLossName(RobustLoss loss);

// The robust fit of the points x[i], y[i] of weight weight[i], i < n (weight
// null: every weight 1), by the polynomial of the given order with the
// fixed terms held. Refuses what FitPolynomial refuses, and a reweighted fit
// it cannot make (the bisquare weights of 0 can leave fewer distinct x than
// terms), with the sentence in fit.error.
RobustFitDouble FitRobust(const double* x, const double* y, const double* weight, std::size_t n, unsigned char order,
                          RobustLoss loss, const std::vector<FixedTerm>& fixed = {}, const FitOptions& options = {});

// The same for float data: computed as the double fit of the same values
// and its fit rounded once to float (RoundedToFloat); the scale and the
// weights stay double.
RobustFit FitRobust(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                    RobustLoss loss, const std::vector<FixedTerm>& fixed = {}, const FitOptions& options = {});

// ---- FitRobust in pieces, each what FitRobust computes, operation for
// operation, for a driver that runs the iteration over chunks of the points
// itself. An iteration from a fit p with its residuals s_i:
//
//   scale = MadScaleOf(the middle values of |s_i| over w_i > 0, their count);
//   weights w_i RobustWeight(loss, s_i / scale) (1 for w_i = 0) for the next fit q;
//   change = ResidualChangeOf(AddResidualChange over every chunk's s_i(p), s_i(q)).

// sqrt(w) (y - p(x)) for w > 0, else 0 (x and y may then be anything).
double StandardisedResidual(const PolynomialFitDouble& fit, double x, double y, double weight);

// psi(u) / u of the loss.
double RobustWeight(RobustLoss loss, double u);

// median |s| / 0.6745 from the two middle values of the count sizes in
// order (for an odd count, the middle one twice).
double MadScaleOf(double lower_middle, double upper_middle, std::size_t count);

// The exact sums of (s_old - s_new)^2 and of s_old^2, which merge in any
// grouping.
struct ResidualChangeSums {
  ExactSum change, size;
};
ResidualChangeSums NoResidualChange();
void AddResidualChange(ResidualChangeSums& sums, const double* before, const double* after, std::size_t n);
ResidualChangeSums Merge(const ResidualChangeSums& a, const ResidualChangeSums& b);
// rlm's irls.delta, sqrt(change / max(1e-20, size)).
double ResidualChangeOf(const ResidualChangeSums& sums);

}  // namespace wls

#endif  // WLSFIT_ROBUST_FIT_H_
