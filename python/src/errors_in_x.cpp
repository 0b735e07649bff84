// Fits with errors in x for wlsfit: FitErrorsInX and FitYorkLine of
// errors_in_x.h on float64 columns. wlsfit/_fit.py turns sigma_x into the x
// weights and checks it; this layer hands the columns to the core as they
// are, and a refusal comes back as the core gives it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "fixed_terms.h"
#include "wlsfit/errors_in_x.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace py = pybind11;

namespace {

using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::size_t CommonLength(const Column& x, const Column& y, std::initializer_list<const Column*> others) {
  if (x.ndim() != 1 || y.ndim() != 1) throw py::value_error("x, y and the weights must be 1-D arrays.");
  const auto n = static_cast<std::size_t>(x.shape(0));
  bool same = static_cast<std::size_t>(y.shape(0)) == n;
  for (const Column* other : others) {
    if (other == nullptr) continue;
    if (other->ndim() != 1) throw py::value_error("x, y and the weights must be 1-D arrays.");
    same = same && static_cast<std::size_t>(other->shape(0)) == n;
  }
  if (!same) throw py::value_error("x, y and the weights must have the same length.");
  return n;
}

const double* DataOf(const std::optional<Column>& column) { return column ? column->data() : nullptr; }

// Both digests, of (x, y, y weight) and of the x weights, so that a write to
// any column while the fit ran refuses it.
std::pair<ColumnDigest, ColumnDigest> DigestsOf(const double* x, const double* y, const double* x_weight,
                                                const double* y_weight, std::size_t n) {
  return {DigestOf(x, y, y_weight, n), DigestOf(x, y, x_weight, n)};
}

py::object ArrayOrNone(const std::vector<double>& values, bool asked) {
  if (!asked) return py::none();
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return std::move(array);
}

// (result, sum of squares, residual variance, iterations, converged,
// corrections or None); a refusal is an unfitted result, as fit_double's.
py::tuple FitErrorsInXColumns(const Column& x, const Column& y, const std::optional<Column>& x_weight,
                              const std::optional<Column>& y_weight, int order, bool corrections, long long threads,
                              unsigned max_iterations, const std::vector<std::pair<int, double>>& held) {
  const std::size_t n = CommonLength(x, y, {x_weight ? &*x_weight : nullptr, y_weight ? &*y_weight : nullptr});
  if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
  if (threads < 0 || threads > static_cast<long long>(std::numeric_limits<unsigned>::max())) {
    throw py::value_error("threads must be None or a positive integer.");
  }
  ErrorsInXOptions options;
  options.max_iterations = max_iterations;
  options.keep_corrections = corrections;
  options.fit = FitOptions{static_cast<unsigned>(threads)};
  options.fixed = FixedTermsOf(held);
  const double* wx = DataOf(x_weight);
  const double* wy = DataOf(y_weight);
  const auto before = DigestsOf(x.data(), y.data(), wx, wy, n);
  ErrorsInXFit fit;
  {
    py::gil_scoped_release unlocked;
    fit = FitErrorsInX(x.data(), y.data(), wx, wy, n, static_cast<unsigned char>(order), options);
  }
  if (DigestsOf(x.data(), y.data(), wx, wy, n) != before) {
    fit = ErrorsInXFit{};
    fit.fit.error = kWrittenWhileFitted;
  }
  const bool fitted = fit.fit.fitted;
  return py::make_tuple(std::move(fit.fit), fit.sum_of_squares, fit.residual_variance, fit.iterations, fit.converged,
                        ArrayOrNone(fit.corrections, corrections && fitted));
}

// (fitted, error, intercept, slope, their standard errors, covariance, sum
// of squares, goodness of fit, iterations).
py::tuple FitYorkColumns(const Column& x, const Column& y, const Column& x_weight, const Column& y_weight,
                         const std::optional<Column>& correlation, unsigned max_iterations) {
  const std::size_t n = CommonLength(x, y, {&x_weight, &y_weight, correlation ? &*correlation : nullptr});
  YorkLine line;
  {
    py::gil_scoped_release unlocked;
    line = FitYorkLine(x.data(), y.data(), x_weight.data(), y_weight.data(), DataOf(correlation), n, max_iterations);
  }
  return py::make_tuple(line.fitted, line.error, line.intercept, line.slope, line.intercept_standard_error,
                        line.slope_standard_error, line.covariance, line.sum_of_squares, line.goodness_of_fit,
                        line.iterations);
}

}  // namespace

void BindErrorsInX(py::module_& m) {
  m.def("fit_errors_in_x", &FitErrorsInXColumns, py::arg("x"), py::arg("y"), py::arg("x_weight"),
        py::arg("y_weight"), py::arg("order"), py::arg("corrections") = false, py::arg("threads") = 0,
        py::arg("max_iterations") = ErrorsInXOptions{}.max_iterations,
        py::arg("held") = std::vector<std::pair<int, double>>{},
        "FitErrorsInX on float64 columns (x_weight None: every x exact, +inf: that x exact; y_weight None: every "
        "weight 1; held: (power, value) pairs, as fit_double's): (result, sum of squares, residual variance, "
        "iterations, converged, corrections or None); a refusal comes back unfitted.");
  m.def("york_line", &FitYorkColumns, py::arg("x"), py::arg("y"), py::arg("x_weight"), py::arg("y_weight"),
        py::arg("correlation") = py::none(), py::arg("max_iterations") = 200,
        "FitYorkLine on float64 columns: (fitted, error, intercept, slope, intercept standard error, slope "
        "standard error, covariance, sum of squares, goodness of fit, iterations).");
}
