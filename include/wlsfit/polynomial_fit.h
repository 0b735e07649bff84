// Accurate weighted least-squares polynomial fitting, with uncertainties.
//
// FitPolynomial chooses the coefficients c0 ... c_order of
//
//   p(x) = c0 + c1 x + c2 x^2 + ... + c_order x^order
//
// that minimise sum_i w_i (y_i - p(x_i))^2 over the points, and returns them
// as accurately as a float can hold them: each coefficient is the exact
// least-squares solution of the given float data, rounded to float, to within
// one unit in the last place. Where an exact coefficient is 0 or nearly (its
// term c_k x^k stays below 2^-24 of the fitted curve's size over the data),
// its term is within 2^-24 of the curve's size instead.
//
// Method: x is shifted and scaled onto [-1, 1] and the fit is made in the
// Chebyshev polynomials of the scaled variable, whose Gram matrix stays well
// conditioned where the powers of x do not. The Gram matrix is summed in
// double precision in one pass over the points and solved by Cholesky
// decomposition; when the error bound of that solution is not far below a
// float's resolution, passes of iterative refinement follow, each computing
// the residuals in double-double arithmetic. The Chebyshev coefficients are
// converted to powers of x in double-double and rounded to float once.
//
// For double data the Chebyshev moments are summed in double-double in one
// pass, and the small system is solved, inverted and converted to powers of
// x in double-double (see the double entry point below).
//
// Compared with WeightedLeastSquare: that routine solves the normal equations
// of the raw powers of x in single precision, and keeps few or no correct
// digits when x is far from [-1, 1] or the order is high; this one is right
// to the last digit its precision has, with standard deviations.
//
// Cost: time linear in the number of points (two passes over them, more for
// ill-conditioned data); memory of order (order + 1)^2, whatever the number
// of points. Reproducible: the same data give the same bits on every
// platform the project tests, with or without fused multiply-add. Prints
// nothing.

#ifndef WLSFIT_POLYNOMIAL_FIT_H_
#define WLSFIT_POLYNOMIAL_FIT_H_

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "fit_result.h"
#include "options.h"
#include "weighted_least_square.h"

namespace wls {

// Fits the polynomial of the given order (0, a weighted mean, to 255) to the
// points by weighted least squares, as described above. A weight of 0
// removes its point, whatever its x and y. Refuses, with fitted false, the
// vectors empty and the reason in error: a negative, NaN or infinite weight;
// a NaN or infinite x or y of positive weight; fewer distinct x of positive
// weight than order + 1; a coefficient that does not fit in a float. The
// numbers it returns are finite but for the uncertainties named above (no
// degree of freedom left, or beyond a float's range). Throws std::bad_alloc
// when its small working arrays cannot be allocated.
PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order);

// The same for float data held in columns: x[i], y[i] and weight[i] for i <
// n, weight null for every weight 1. Gives the bits the points give.
PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n,
                            unsigned char order);

// With some coefficients held at given values, as the double fit below
// holds them: the float data are fitted as doubles and the results rounded to
// float, which keeps the promise of one unit in a float's last place.
PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                            const std::vector<FixedTerm>& fixed);

// options (FitOptions, in options.h): the passes go over
// chunks of points fixed by their number alone, and the chunks' sums are
// added in chunk order, so any thread count gives the bits of one.
PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order, const FitOptions& options);
PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                            const std::vector<FixedTerm>& fixed, const FitOptions& options);

// Fits double data held in columns (weight null: every weight 1). Every
// coefficient is the exact least-squares solution of the given doubles,
// rounded to double, to within one unit in the last place, with two
// exceptions where that unit is finer than anything the data or the
// arithmetic can resolve:
//  - where an exact coefficient's term stays below 2^-53 of the curve's size
//    over the data (an exact 0 among them), its term is within 2^-53 of that
//    size instead;
//  - the coefficient is never further from the exact one than 2^-100 of its
//    reach, sum_j |M_kj| (sum_i |a_i| + max |y|), with a the Chebyshev
//    coefficients of the scaled form below and M_kj the coefficient of x^k in
//    T_j((x - center) / half_width): double-double arithmetic rounds at 2^-106
//    of what it carries, and the conversion to powers of x carries that into
//    c_k by M's magnitudes. This is finer than a unit in the last place but
//    for coefficients far smaller than their reach: the terms of an exact
//    polynomial that are 0 when its y, rounded to double, are fitted at a
//    high order, or an odd term of data nearly symmetric about 0.
// The standard deviations, the residual standard deviation and R^2 hold at
// least 12 significant digits of the exact ones. The same refusals as above,
// in double; and where the method's own error bound says it cannot keep that
// promise (the Gram matrix is beyond the reach of double-double arithmetic,
// as with weights that span far more than 10^15), it refuses and says so.
PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order);

// Held coefficients: each FixedTerm holds the coefficient of x^power at
// value and the others are fitted, by least squares under those
// constraints. The held coefficients come back as given, with standard
// deviation 0 (also when no degree of freedom is left: they are known);
// the degrees of freedom count the fitted terms only; R^2 is
// that of the whole fitted polynomial, about its weighted mean when the
// constant term is fitted and about 0 when it is held. The promise of one
// unit in the last place holds for the fitted coefficients (the exact
// solution of the constrained problem). Also refuses a power above the
// order, a power held twice, a value that is not finite, and every
// coefficient held; it needs order + 1 distinct x of positive weight as
// the free fit does.
PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed);

// Whether the terms can be held in a fit of that order: "" when they can,
// else the sentence with which the fit refuses them (a power above the
// order, a power held twice, a value that is not finite, every coefficient
// held). The terms may come in any order.
std::string FixedTermsError(unsigned char order, const std::vector<FixedTerm>& fixed);

// The terms as the fit holds and reports them: by power, those of one power
// in the order given.
std::vector<FixedTerm> FixedTermsByPower(std::vector<FixedTerm> fixed);

// options (FitOptions, in options.h): the points go in chunks
// fixed by their number alone, the chunks' sums are exact and combine to the
// same bits in any grouping, so any thread count gives the bits of one.
PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed,
                                  const FitOptions& options);

// A double fit of float data as a float fit: every value rounded once to
// float; refused, with the reason, when the double fit is or when a
// coefficient is beyond a float's range; an uncertainty beyond it becomes
// an infinity of its sign, and a NaN stays NaN. The scaled form stays double.
PolynomialFit RoundedToFloat(const PolynomialFitDouble& exact);

// The fitted value at a new x with its standard error and an interval.
enum class IntervalKind {
  kConfidence,  // for the fitted mean: value +- t SE
  kPrediction,  // for a new observation of weight w: value +- t sqrt(SE^2 + s^2 / w)
};

struct Prediction {
  // Empty when the interval exists; else why not (the value and the standard
  // error may still be there: the value is NaN only when the fit is not, the
  // standard error also when no degree of freedom is left).
  std::string error;
  double x = 0, value = 0, standard_error = 0, lower = 0, upper = 0;
};

// value and SE at x from the fit, and the interval of the kind at the level
// (in (0, 1)), t the Student quantile for the fit's degrees of freedom.
// Refuses the interval, with lower and upper NaN and the reason in error, for
// a level outside (0, 1), a weight that is not positive and finite, no
// degree of freedom left, or a residual standard deviation of 0.
// t is computed in 128-bit software floating point and rounded to double, so
// that it is the same on every platform, whatever its libm; for many x take
// PredictEach, which computes it once.
template <typename Scalar>
Prediction Predict(const BasicPolynomialFit<Scalar>& fit, double x, IntervalKind kind, double level,
                   double weight = 1);
// The same at x[i] for i < n, with the weight of each new observation in
// weight[i] (null: every weight 1).
template <typename Scalar>
std::vector<Prediction> PredictEach(const BasicPolynomialFit<Scalar>& fit, const double* x, std::size_t n,
                                    IntervalKind kind, double level, const double* weight = nullptr);

// With a known standard deviation sigma of an observation of weight 1 in
// place of the residual one, as R's predict.lm(scale = sigma, df = Inf): SE
// = sigma |L^-1 T|, the prediction interval adds sigma^2 / w, and t is the
// normal quantile (in the same software floating point). The interval then
// needs no degree of freedom and holds for a fit through every point too; a
// sigma that is not positive and finite is refused as the interval's error,
// with the standard error NaN.
template <typename Scalar>
Prediction Predict(const BasicPolynomialFit<Scalar>& fit, double x, IntervalKind kind, double level, double weight,
                   double sigma);
template <typename Scalar>
std::vector<Prediction> PredictEach(const BasicPolynomialFit<Scalar>& fit, const double* x, std::size_t n,
                                    IntervalKind kind, double level, const double* weight, double sigma);

extern template Prediction Predict(const PolynomialFit&, double, IntervalKind, double, double);
extern template Prediction Predict(const PolynomialFitDouble&, double, IntervalKind, double, double);
extern template std::vector<Prediction> PredictEach(const PolynomialFit&, const double*, std::size_t, IntervalKind,
                                                    double, const double*);
extern template std::vector<Prediction> PredictEach(const PolynomialFitDouble&, const double*, std::size_t,
                                                    IntervalKind, double, const double*);
extern template Prediction Predict(const PolynomialFit&, double, IntervalKind, double, double, double);
extern template Prediction Predict(const PolynomialFitDouble&, double, IntervalKind, double, double, double);
extern template std::vector<Prediction> PredictEach(const PolynomialFit&, const double*, std::size_t, IntervalKind,
                                                    double, const double*, double);
extern template std::vector<Prediction> PredictEach(const PolynomialFitDouble&, const double*, std::size_t,
                                                    IntervalKind, double, const double*, double);

}  // namespace wls

#endif  // WLSFIT_POLYNOMIAL_FIT_H_
