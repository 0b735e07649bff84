// wlsfit._core: FitPolynomial and FitRobust on numpy arrays, and its results with their
// evaluation looped here rather than in Python. wlsfit/_fit.py decides the
// dtype and the weights; this layer takes columns that are already of the
// precision to fit in, and copies only those that are not C-contiguous of
// that precision.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "wlsfit/fit_summary.h"
#include "fixed_terms.h"
#include "wlsfit/polynomial_fit.h"
#include "robust_losses.h"
#include "wlsfit/robust_fit.h"
#include "wlsfit/weights.h"

using namespace wls;

namespace py = pybind11;

// Binders of the module's other parts, each called once at the end of PYBIND11_MODULE below, after
// DoubleFit and FloatFit are registered, onto the same module object.
void BindPasses(py::module_& m);
void BindOrders(py::module_& m);
void BindRobustPasses(py::module_& m);
void BindSeries(py::module_& m);
void BindSeriesPasses(py::module_& m);
void BindErrorsInX(py::module_& m);

namespace {

// c_style with forcecast has pybind11 convert an argument of another dtype or layout into a new
// C-contiguous array of Scalar, so data() can be read as one flat run of size() values; an array
// already of that dtype and C-contiguous is taken as it is.
template <typename Scalar>
using Column = py::array_t<Scalar, py::array::c_style | py::array::forcecast>;

// The number of points, once the columns are checked to be one fit's.
template <typename Scalar>
std::size_t CheckedLength(const Column<Scalar>& x, const Column<Scalar>& y, const std::optional<Column<Scalar>>& weight,
                          int order) {
  // A 0-D or 2-D column throws value_error, which reaches Python as ValueError; an absent weight
  // is not checked at all.
  if (x.ndim() != 1 || y.ndim() != 1 || (weight && weight->ndim() != 1)) {
    throw py::value_error("x, y and the weights must be 1-D arrays.");
  }
  const std::size_t n = static_cast<std::size_t>(x.shape(0));
  // Lengths are compared only after every column is known to be 1-D, so shape(0) exists here; x
  // and y of 5 points with a weight of 4 throws.
  if (static_cast<std::size_t>(y.shape(0)) != n || (weight && static_cast<std::size_t>(weight->shape(0)) != n)) {
    throw py::value_error("x, y and the weights must have the same length.");
  }
  // Every caller narrows the order to unsigned char, so anything outside 0 to 255 is refused here;
  // Diagnostics and RobustDeviations pass 0, which always passes.
  if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
  return n;
}

// threads: at most this many; 0, as many as the machine has cores.
FitOptions OptionsOf(long long threads) {
  // Checked before the cast to unsigned, which would otherwise wrap a negative count into a huge
  // one (-1 to 4294967295 where unsigned is 32 bits); 0 is kept and means every core.
  if (threads < 0 || threads > static_cast<long long>(std::numeric_limits<unsigned>::max())) {
    throw py::value_error("threads must be None or a positive integer.");
  }
  return FitOptions{static_cast<unsigned>(threads)};
}

// Every argument is checked and converted while the GIL is held, the columns are digested, the fit
// runs unlocked, and the columns are digested again; if the two digests differ, a fresh unfitted
// result that carries kWrittenWhileFitted is returned and the fit is dropped.
template <typename Scalar>
BasicPolynomialFit<Scalar> Fit(const Column<Scalar>& x, const Column<Scalar>& y,
                               const std::optional<Column<Scalar>>& weight, int order,
                               const std::vector<std::pair<int, double>>& held, long long threads) {
  const std::size_t n = CheckedLength(x, y, weight, order);
  const Scalar* xs = x.data();
  const Scalar* ys = y.data();
  const Scalar* ws = weight ? weight->data() : nullptr;
  const std::vector<FixedTerm> fixed = FixedTermsOf(held);
  const FitOptions options = OptionsOf(threads);
  // The digest is split into as many shares as ThreadsFor gives for these options and n, so its
  // two extra reads of the columns are spread over as many threads; both digests use this same
  // count, without which they would not compare.
  const unsigned shares = wls::internal::ThreadsFor(options, n);
  const ColumnDigest before = DigestOf(xs, ys, ws, n, shares);
  BasicPolynomialFit<Scalar> fit;
  {
    // The arrays stay alive in the caller's frame; only the fit runs unlocked.
    py::gil_scoped_release unlocked;
    // The order was checked to 0..255 above, so this cast keeps its value.
    fit = FitPolynomial(xs, ys, ws, n, static_cast<unsigned char>(order), fixed, options);
  }
  // A default result with only the error set is returned, so no figure computed from columns that
  // changed mid-fit reaches Python.
  if (DigestOf(xs, ys, ws, n, shares) != before) {
    BasicPolynomialFit<Scalar> refused;
    refused.error = kWrittenWhileFitted;
    return refused;
  }
  return fit;
}

// The robust fit as (result, scale, iterations, converged, zero_scale,
// robust weights); a refusal is an unfitted result, as Fit's is.
template <typename Scalar>
py::tuple FitRobustColumns(const Column<Scalar>& x, const Column<Scalar>& y, const std::optional<Column<Scalar>>& weight,
                           int order, const std::string& loss, const std::vector<std::pair<int, double>>& held,
                           long long threads) {
  // FixedTermsOf may throw value_error, so all conversion runs here, while the GIL is still held,
  // before any reading starts.
  const std::size_t n = CheckedLength(x, y, weight, order);
  const RobustLoss robust_loss = RobustLossOf(loss);
  const std::vector<FixedTerm> fixed = FixedTermsOf(held);
  const FitOptions options = OptionsOf(threads);
  BasicRobustFit<Scalar> robust;
  const Scalar* ws = weight ? weight->data() : nullptr;
  // One share here (DigestOf's default), unlike Fit; the digest after the fit uses the same
  // default, so the two compare.
  const ColumnDigest before = DigestOf(x.data(), y.data(), ws, n);
  {
    py::gil_scoped_release unlocked;
    robust = FitRobust(x.data(), y.data(), ws, n, static_cast<unsigned char>(order),
                       robust_loss, fixed, options);
  }
  // On a change the whole robust result is reset, not just its fit, so scale, iterations and the
  // flags are defaults and the robust weights are empty.
  if (DigestOf(x.data(), y.data(), ws, n) != before) {
    robust = BasicRobustFit<Scalar>{};
    robust.fit.error = kWrittenWhileFitted;
  }
  // The robust weights go to Python as float64 whatever Scalar is, each value converted by
  // std::copy; the array is created and filled with the GIL held.
  py::array_t<double> weights(static_cast<py::ssize_t>(robust.robust_weights.size()));
  std::copy(robust.robust_weights.begin(), robust.robust_weights.end(), weights.mutable_data());
  // The fit moves into the tuple, where pybind11 turns it into a DoubleFit or FloatFit object.
  return py::make_tuple(std::move(robust.fit), robust.scale, robust.iterations, robust.converged, robust.zero_scale,
                        weights);
}

// The full shape of an array of any number of dimensions, so each output takes x's shape; a 0-D x
// gives an empty shape, one value.
std::vector<py::ssize_t> ShapeOf(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// The output is allocated with the GIL held; only the loop runs unlocked. It reads x as its flat
// C-order run of x.size() values, which Column guarantees, and writes them in the same order, so
// every value lands at its own place in x's shape.
template <typename Scalar>
py::array_t<Scalar> Values(const BasicPolynomialFit<Scalar>& fit, const Column<Scalar>& x) {
  py::array_t<Scalar> values(ShapeOf(x));
  const Scalar* in = x.data();
  Scalar* out = values.mutable_data();
  const py::ssize_t n = x.size();
  py::gil_scoped_release unlocked;
  for (py::ssize_t i = 0; i < n; ++i) out[i] = fit.Value(in[i]);
  return values;
}

// scale: a known sigma in place of the residual one, checked by the caller.
template <typename Scalar>
py::array_t<Scalar> StandardDeviations(const BasicPolynomialFit<Scalar>& fit, const Column<double>& x,
                                       std::optional<double> scale) {
  // x is float64 whatever the fit's precision; each deviation is computed by the fit's method and
  // cast once to Scalar. With scale, KnownScaleStandardError uses that sigma; without,
  // ValueStandardDeviation uses the fit's residual one.
  py::array_t<Scalar> deviations(ShapeOf(x));
  const double* in = x.data();
  Scalar* out = deviations.mutable_data();
  const py::ssize_t n = x.size();
  py::gil_scoped_release unlocked;
  for (py::ssize_t i = 0; i < n; ++i) {
    out[i] = static_cast<Scalar>(scale ? fit.KnownScaleStandardError(in[i], *scale) : fit.ValueStandardDeviation(in[i]));
  }
  return deviations;
}

// Value, standard error, lower and upper bound at each x (the x's shape; the
// weights, of a new observation, broadcast already), and the first reason
// there is no interval, if any.
template <typename Scalar>
py::tuple Predictions(const BasicPolynomialFit<Scalar>& fit, const Column<double>& x, bool prediction,
                      double level, const Column<double>& weight, std::optional<double> scale) {
  // Only element counts are compared: a weight of x's size but another shape is accepted and read
  // in flat C order alongside x.
  if (weight.size() != x.size()) throw py::value_error("the weights must have the shape of x.");
  const auto shape = ShapeOf(x);
  py::array_t<double> value(shape), error(shape), lower(shape), upper(shape);
  const double* in = x.data();
  const double* w = weight.data();
  // The four columns, all float64 whatever Scalar is, are written together in one pass over the
  // predictions.
  double* out[] = {value.mutable_data(), error.mutable_data(), lower.mutable_data(), upper.mutable_data()};
  const py::ssize_t n = x.size();
  std::string why;
  {
    py::gil_scoped_release unlocked;
    const IntervalKind kind = prediction ? IntervalKind::kPrediction : IntervalKind::kConfidence;
    const std::size_t count = static_cast<std::size_t>(n);
    // One Prediction for each x, in order; with a scale, the overload takes it as a known sigma.
    const std::vector<Prediction> all = scale ? PredictEach(fit, in, count, kind, level, w, *scale)
                                              : PredictEach(fit, in, count, kind, level, w);
    for (py::ssize_t i = 0; i < n; ++i) {
      const Prediction& p = all[static_cast<std::size_t>(i)];
      out[0][i] = p.value;
      out[1][i] = p.standard_error;
      out[2][i] = p.lower;
      out[3][i] = p.upper;
      // Only the first non-empty error in flat order is kept; when every point has an interval,
      // why stays "".
      if (why.empty()) why = p.error;
    }
  }
  return py::make_tuple(value, error, lower, upper, why);
}

// A state pickled before the unscaled covariance was kept: covariance / s^2,
// within a few units in the last place of the fit's own; NaN where s is 0,
// as nothing else in the state gives it to those digits.
template <typename Scalar>
typename BasicPolynomialFit<Scalar>::Matrix UnscaledOfOldState(const BasicPolynomialFit<Scalar>& r) {
  // s is read before the fitted test, but for an unfitted state it is not used.
  const Scalar s = r.residual_standard_deviation;
  // An unfitted state gets an empty matrix, whatever s is.
  if (!r.fitted) return {};
  // The division runs in double even for a float fit, so s squared cannot underflow or overflow
  // float, and the quotient is rounded back to Scalar once: covariance 4 with s 2 gives 1. An s of
  // 0 or NaN fails this test and gets the NaN matrix.
  if (s > 0) return (r.covariance.template cast<double>() / (double{s} * double{s})).template cast<Scalar>();
  return BasicPolynomialFit<Scalar>::Matrix::Constant(r.covariance.rows(), r.covariance.cols(),
                                                      std::numeric_limits<Scalar>::quiet_NaN());
}

// The float fit as the double one SummarizeFit and DiagnoseFit take: its
// figures widened exactly, its scaled form (double in both) as it is.
PolynomialFitDouble AsDouble(const PolynomialFitDouble& fit) { return fit; }
// Each field is copied by hand, so a field added to the result must be added here too, or
// SummarizeFit, DiagnoseFit and RobustStandardDeviations see its default.
PolynomialFitDouble AsDouble(const PolynomialFit& fit) {
  PolynomialFitDouble wide;
  wide.fitted = fit.fitted;
  wide.error = fit.error;
  wide.coefficients = fit.coefficients.cast<double>();
  wide.standard_deviations = fit.standard_deviations.cast<double>();
  // residual_standard_deviation and r_squared widen from float by plain assignment, which is
  // exact.
  wide.residual_standard_deviation = fit.residual_standard_deviation;
  wide.covariance = fit.covariance.cast<double>();
  wide.unscaled_covariance = fit.unscaled_covariance.cast<double>();
  wide.r_squared = fit.r_squared;
  wide.points_used = fit.points_used;
  wide.degrees_of_freedom = fit.degrees_of_freedom;
  wide.center = fit.center;
  wide.half_width = fit.half_width;
  // The chebyshev fields are already double matrices in both results, so they are copied without a
  // cast.
  wide.chebyshev = fit.chebyshev;
  wide.chebyshev_covariance = fit.chebyshev_covariance;
  wide.chebyshev_factor = fit.chebyshev_factor;
  wide.chebyshev_fixed = fit.chebyshev_fixed;
  return wide;
}

// A new 1-D float64 array with a copy of values; empty values give a length-0 array.
py::array_t<double> ArrayOf(const std::vector<double>& values) {
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

// SummarizeFit: (t values, p-values, adjusted R^2, F, df1, df2, p of F,
// log-likelihood, AIC, BIC, parameters).
template <typename Scalar>
py::tuple Summary(const BasicPolynomialFit<Scalar>& fit, double sum_of_log_weights,
                  const std::vector<std::pair<int, double>>& held) {
  // The float fit is widened first, as SummarizeFit takes only the double one. held is converted
  // again here, so it must be the pairs the fit was made with.
  const FitStatistics s = SummarizeFit(AsDouble(fit), sum_of_log_weights, FixedTermsOf(held));
  // A non-empty error becomes ValueError in Python, not a tuple of defaults.
  if (!s.error.empty()) throw py::value_error(s.error);
  return py::make_tuple(s.t_values, s.p_values, s.adjusted_r_squared, s.f_statistic, s.f_numerator_df,
                        s.f_denominator_df, s.f_p_value, s.likelihood.log_likelihood, s.likelihood.aic,
                        s.likelihood.bic, s.likelihood.parameters);
}

// DiagnoseFit on float64 columns: (fitted values, residuals, leverage).
template <typename Scalar>
py::tuple Diagnostics(const BasicPolynomialFit<Scalar>& fit, const Column<double>& x, const Column<double>& y,
                      const std::optional<Column<double>>& weight) {
  // Order 0 only gets past CheckedLength's order test; these columns are float64 even for a float
  // fit.
  const std::size_t n = CheckedLength(x, y, weight, 0);
  FitDiagnostics d;
  const double* ws = weight ? weight->data() : nullptr;
  const ColumnDigest before = DigestOf(x.data(), y.data(), ws, n);
  {
    // wide is built with the GIL held and lives in this block, so it stays valid through the
    // unlocked DiagnoseFit that reads it.
    const PolynomialFitDouble wide = AsDouble(fit);
    py::gil_scoped_release unlocked;
    d = DiagnoseFit(wide, x.data(), y.data(), ws, n);
  }
  // No result object here can carry the error, so a change throws ValueError.
  if (DigestOf(x.data(), y.data(), ws, n) != before) throw py::value_error(kWrittenWhileFitted);
  return py::make_tuple(ArrayOf(d.fitted_values), ArrayOf(d.residuals), ArrayOf(d.leverage));
}

// RobustStandardDeviations of a robust fit given by its last fit, loss and
// scale, on the float64 columns it was fitted to.
template <typename Scalar>
Eigen::VectorXd RobustDeviations(const BasicPolynomialFit<Scalar>& fit, const std::string& loss, double scale,
                                 const Column<double>& x, const Column<double>& y,
                                 const std::optional<Column<double>>& weight,
                                 const std::vector<std::pair<int, double>>& held) {
  const std::size_t n = CheckedLength(x, y, weight, 0);
  // Only fit, loss and scale are set from the arguments; every other field of the robust result
  // keeps RobustFitDouble's default.
  RobustFitDouble robust;
  robust.fit = AsDouble(fit);
  robust.loss = RobustLossOf(loss);
  robust.scale = scale;
  const std::vector<FixedTerm> fixed = FixedTermsOf(held);
  const double* ws = weight ? weight->data() : nullptr;
  const ColumnDigest before = DigestOf(x.data(), y.data(), ws, n);
  Eigen::VectorXd deviations;
  {
    py::gil_scoped_release unlocked;
    deviations = RobustStandardDeviations(robust, x.data(), y.data(), ws, n, fixed);
  }
  // As in Diagnostics, columns written while the deviations were computed throw rather than return
  // a vector.
  if (DigestOf(x.data(), y.data(), ws, n) != before) throw py::value_error(kWrittenWhileFitted);
  return deviations;
}

// The weights of a column of sigma in the fit's precision, and the index of
// the first sigma that gives none (-1 if none does): one loop, where numpy
// would take several passes and a temporary the size of the column for each.
// A NaN under omit_nan, and a masked point, are left to the caller to drop.
template <typename Scalar>
py::tuple WeightsOfSigma(const Column<double>& sigma, bool omit_nan, const std::optional<py::array_t<bool, py::array::c_style | py::array::forcecast>>& masked) {
  // When a mask is given it must match sigma in length; sigma is float64 whatever precision the
  // weights take.
  if (sigma.ndim() != 1 || (masked && (masked->ndim() != 1 || masked->shape(0) != sigma.shape(0)))) {
    throw py::value_error("sigma and its mask must be 1-D arrays of the same length.");
  }
  const auto n = static_cast<std::size_t>(sigma.shape(0));
  const double* s = sigma.data();
  const bool* skip = masked ? masked->data() : nullptr;
  // kFloat picks the float test, which also refuses a sigma whose weight overflows only once
  // rounded to float.
  constexpr bool kFloat = std::is_same_v<Scalar, float>;
  py::array_t<Scalar> weights(static_cast<py::ssize_t>(n));
  Scalar* w = weights.mutable_data();
  long long first_bad = -1;
  {
    py::gil_scoped_release unlocked;
    for (std::size_t i = 0; i < n; ++i) {
      // Every point gets its weight, masked, NaN and bad ones included, so the array is always
      // full and the caller drops what it skips: sigma 0.5 gives 1 / 0.25 = 4.
      w[i] = static_cast<Scalar>(WeightFromSigma(s[i]));
      // Once a bad sigma is found the rest only get weights; masked points and NaN under omit_nan
      // never count. Sigma [1, NaN, -1] gives first_bad 2 with omit_nan, 1 without.
      if (first_bad >= 0 || (skip != nullptr && skip[i]) || (omit_nan && std::isnan(s[i]))) continue;
      if (!(kFloat ? SigmaGivesFloatWeight(s[i]) : SigmaGivesWeight(s[i]))) first_bad = static_cast<long long>(i);
    }
  }
  return py::make_tuple(std::move(weights), first_bad);
}

// Registers one result type as a Python class, with read-only copies of its fields, the evaluation
// and statistics methods above instantiated for Scalar, and pickling through a tuple of its 16
// fields.
template <typename Scalar>
void BindResult(py::module_& m, const char* name, const char* doc) {
  using Result = BasicPolynomialFit<Scalar>;
  using Vector = typename Result::Vector;
  using Matrix = typename Result::Matrix;
  // Properties return copies: a view would die with a result that Python
  // still refers to through nothing but the view.
  py::class_<Result>(m, name, doc)
      .def_readonly("fitted", &Result::fitted)
      .def_readonly("error", &Result::error)
      .def_property_readonly("coefficients", [](const Result& r) -> Vector { return r.coefficients; })
      .def_property_readonly("standard_deviations", [](const Result& r) -> Vector { return r.standard_deviations; })
      .def_property_readonly("covariance", [](const Result& r) -> Matrix { return r.covariance; })
      .def_property_readonly("unscaled_covariance", [](const Result& r) -> Matrix { return r.unscaled_covariance; })
      .def_readonly("residual_standard_deviation", &Result::residual_standard_deviation)
      .def_readonly("r_squared", &Result::r_squared)
      .def_readonly("points_used", &Result::points_used)
      .def_readonly("degrees_of_freedom", &Result::degrees_of_freedom)
      .def_readonly("center", &Result::center)
      .def_property_readonly("chebyshev_fixed", [](const Result& r) -> Eigen::MatrixXd { return r.chebyshev_fixed; })
      .def_readonly("half_width", &Result::half_width)
      .def_property_readonly("chebyshev", [](const Result& r) -> Eigen::VectorXd { return r.chebyshev; })
      .def_property_readonly("chebyshev_covariance",
                             [](const Result& r) -> Eigen::MatrixXd { return r.chebyshev_covariance; })
      .def("values", &Values<Scalar>, py::arg("x"), "The fitted polynomial at each x, any shape.")
      .def("standard_deviations_at", &StandardDeviations<Scalar>, py::arg("x"), py::arg("scale") = py::none(),
           "The standard deviation of the fitted value at each x, any shape (scale: a known sigma).")
      .def("predictions", &Predictions<Scalar>, py::arg("x"), py::arg("prediction"), py::arg("level"),
           py::arg("weight"), py::arg("scale") = py::none(),
           "Predict at each x: value, standard error, lower, upper, and why no interval (scale: a known sigma).")
      .def("summary", &Summary<Scalar>, py::arg("sum_of_log_weights"), py::arg("fixed"),
           "SummarizeFit: t, p, adjusted R^2, F, df1, df2, p of F, log-likelihood, AIC, BIC, parameters.")
      .def("diagnostics", &Diagnostics<Scalar>, py::arg("x"), py::arg("y"), py::arg("weight"),
           "DiagnoseFit on float64 columns: fitted values, residuals, leverage.")
      .def("robust_standard_deviations", &RobustDeviations<Scalar>, py::arg("loss"), py::arg("scale"), py::arg("x"),
           py::arg("y"), py::arg("weight"), py::arg("fixed"),
           "RobustStandardDeviations of the robust fit whose last fit this is, on float64 columns.")
      // Results travel between processes (multiprocessing, Dask) as their
      // fields; a result is nothing but its fields.
      .def(py::pickle(
          [](const Result& r) {
            // Position is the format: the loader below reads by index, and unscaled_covariance
            // comes last, so a 15-field state is this tuple without its end.
            return py::make_tuple(r.fitted, r.error, r.coefficients, r.standard_deviations,
                                  r.residual_standard_deviation, r.covariance, r.r_squared, r.points_used,
                                  r.degrees_of_freedom, r.center, r.half_width, r.chebyshev, r.chebyshev_covariance,
                                  r.chebyshev_factor, r.chebyshev_fixed, r.unscaled_covariance);
          },
          // 15 fields: a state from before the unscaled covariance.
          [](const py::tuple& t) {
            // A tuple of any other length raises RuntimeError in Python.
            if (t.size() != 15 && t.size() != 16) throw std::runtime_error("not the state of a fit.");
            Result r;
            r.fitted = t[0].cast<bool>();
            r.error = t[1].cast<std::string>();
            r.coefficients = t[2].cast<Vector>();
            r.standard_deviations = t[3].cast<Vector>();
            // Scalar fields are cast to the result's own precision, so a float value that passed
            // through Python's float comes back unchanged.
            r.residual_standard_deviation = t[4].cast<Scalar>();
            r.covariance = t[5].cast<Matrix>();
            r.r_squared = t[6].cast<Scalar>();
            r.points_used = t[7].cast<std::size_t>();
            r.degrees_of_freedom = t[8].cast<std::size_t>();
            r.center = t[9].cast<double>();
            r.half_width = t[10].cast<double>();
            r.chebyshev = t[11].cast<Eigen::VectorXd>();
            r.chebyshev_covariance = t[12].cast<Eigen::MatrixXd>();
            r.chebyshev_factor = t[13].cast<Eigen::MatrixXd>();
            r.chebyshev_fixed = t[14].cast<Eigen::MatrixXd>();
            // UnscaledOfOldState reads fitted, residual_standard_deviation and covariance, so it
            // must come after they are set above.
            r.unscaled_covariance = t.size() == 16 ? t[15].cast<Matrix>() : UnscaledOfOldState(r);
            return r;
          }));
}

}  // namespace

// The two result classes are registered before the functions that return them.
PYBIND11_MODULE(_core, m) {
  m.doc() = "FitPolynomial of polynomial_fit.h on numpy arrays; use wlsfit.fit.";
  BindResult<double>(m, "DoubleFit", "The result of FitPolynomial on double data (PolynomialFitDouble).");
  BindResult<float>(m, "FloatFit", "The result of FitPolynomial on float data (PolynomialFit).");
  // The precision is picked by name: forcecast converts any numeric column to that function's
  // dtype, so float64 data passed to fit_float is rounded to float32 before the fit.
  m.def("fit_double", &Fit<double>, py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("order"),
        py::arg("fixed") = std::vector<std::pair<int, double>>{}, py::arg("threads") = 0,
        "FitPolynomial on float64 columns (weight None: every weight 1; threads 0: every core); a refusal "
        "comes back unfitted.");
  m.def("fit_float", &Fit<float>, py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("order"),
        py::arg("fixed") = std::vector<std::pair<int, double>>{}, py::arg("threads") = 0,
        "FitPolynomial on float32 columns (weight None: every weight 1; threads 0: every core); a refusal "
        "comes back unfitted.");
  // The robust entry points share FitRobustColumns, and a refusal comes back as an unfitted result
  // in the tuple, as fit_double's does.
  m.def("fit_robust_double", &FitRobustColumns<double>, py::arg("x"), py::arg("y"), py::arg("weight"),
        py::arg("order"), py::arg("loss"), py::arg("fixed") = std::vector<std::pair<int, double>>{},
        py::arg("threads") = 0,
        "FitRobust on float64 columns: (result, scale, iterations, converged, zero_scale, robust weights).");
  m.def("fit_robust_float", &FitRobustColumns<float>, py::arg("x"), py::arg("y"), py::arg("weight"),
        py::arg("order"), py::arg("loss"), py::arg("fixed") = std::vector<std::pair<int, double>>{},
        py::arg("threads") = 0,
        "FitRobust on float32 columns: (result, scale, iterations, converged, zero_scale, robust weights).");
  // None means every weight is 1, whose logarithms sum to 0, so no call is made.
  m.def(
      "sum_of_log_weights",
      [](const std::optional<Column<double>>& weight) {
        // size() counts every element of the array, whatever its shape.
        return weight ? SumOfLogWeights(weight->data(), static_cast<std::size_t>(weight->size())) : 0.0;
      },
      py::arg("weight"), "SumOfLogWeights of float64 weights (None: every weight 1, 0).");
  // Both precisions compute the weight in double; only the array type and the test for a bad sigma
  // differ.
  m.def("weights_of_sigma", &WeightsOfSigma<double>, py::arg("sigma"), py::arg("omit_nan"),
        py::arg("masked") = py::none(),
        "WeightFromSigma of each sigma, float64, and the index of the first that gives no weight (-1: none; "
        "NaN under omit_nan and masked points not counted).");
  // Each weight is the double 1 / sigma^2 rounded once to float32, judged by
  // SigmaGivesFloatWeight.
  m.def("weights_of_sigma_float", &WeightsOfSigma<float>, py::arg("sigma"), py::arg("omit_nan"),
        py::arg("masked") = py::none(), "weights_of_sigma for a fit in float32: the weights rounded once to it.");
  // single picks float32's test and wording; a sigma that gives a weight returns "".
  m.def(
      "sigma_error", [](double sigma, bool single) { return single ? FloatSigmaError(sigma) : SigmaError(sigma); },
      py::arg("sigma"), py::arg("single") = false,
      "SigmaError (FloatSigmaError if single): what is wrong with sigma, as the words after \"point N has\"; "
      "\"\" if nothing.");
  m.def(
      "robust_loss_names", [] { return py::tuple(py::cast(RobustLossNames())); },
      "The names of the robust losses, as FitRobust's RobustLossName gives them.");
  m.attr("__version__") = WLSFIT_VERSION;
  // The other binders run last, onto this same module.
  BindPasses(m);
  BindOrders(m);
  BindRobustPasses(m);
  BindSeries(m);
  BindSeriesPasses(m);
  BindErrorsInX(m);
}
