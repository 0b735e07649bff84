// The choice of order (order_selection.h) on numpy arrays, and its pieces for
// wlsfit.dask, which runs the passes over chunks itself. A selection comes
// to Python as (fit, scores, chosen, limit); a refusal as a ValueError with
// the sentence.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/pass_driver.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace py = pybind11;

// Both are defined in passes.cpp of this module; the LogWeights class below pickles its exact sum
// through them, as a tuple of (digits, pending).
py::tuple PickledSum(const ExactSum& sum);
ExactSum UnpickledSum(const py::tuple& state);

namespace {

// With c_style and forcecast, pybind11 accepts an array of another dtype or layout and converts it
// to a contiguous array of Scalar. data() then points at shape(0) consecutive values, which is
// what the pointer-and-count routines below expect.
template <typename Scalar>
using Column = py::array_t<Scalar, py::array::c_style | py::array::forcecast>;

// The names are matched exactly, so "BIC" or " bic" raises the ValueError rather than choosing a
// criterion.
OrderCriterion CriterionOf(const std::string& name) {
  if (name == "bic") return OrderCriterion::kBic;
  if (name == "aic") return OrderCriterion::kAic;
  throw py::value_error("the criterion must be bic or aic.");
}

// Builds one tuple per entry of selection.orders, in the table's own order. The order is cast to
// int so that Python receives a plain integer.
py::list ScoresOf(const OrderSelection& selection) {
  py::list scores;
  for (const OrderScore& s : selection.orders) {
    scores.append(py::make_tuple(static_cast<int>(s.order), s.residual_standard_deviation, s.r_squared,
                                 s.log_likelihood, s.aic, s.bic));
  }
  return scores;
}

// A refusal is raised before anything is built, so a refused selection never reaches Python as a
// tuple. The fit is taken by value, so each caller chooses whether to move it in or copy it.
template <typename Fit>
py::tuple ResultOf(const OrderSelection& selection, Fit fit) {
  if (!selection.error.empty()) throw py::value_error(selection.error);
  return py::make_tuple(std::move(fit), ScoresOf(selection), static_cast<int>(selection.chosen), selection.limit);
}

// max_order -1: DefaultMaxOrder of the points of positive weight, as the
// polyfit command takes it.
OrderSelection Select(const double* x, const double* y, const double* weight, std::size_t n, int max_order,
                      const std::string& criterion, long long threads) {
  // The bound is range-checked before the cast to unsigned char. Without the check, 256 would wrap
  // to order 0.
  if (max_order < -1 || max_order > 255) throw py::value_error("the bound on the order must be 0 to 255.");
  // The check comes before the cast to unsigned, where -1 would wrap to a huge thread count. A
  // value of 0 passes through unchanged into FitOptions.
  if (threads < 0) throw py::value_error("threads must be None or a positive integer.");
  // All argument checks happen while the GIL is still held, so each py::value_error is raised from
  // a thread that holds it.
  const OrderCriterion chosen_by = CriterionOf(criterion);
  // From here to the return, no Python object is touched. Other Python threads may run meanwhile
  // and may write the arrays, which SelectDouble detects with its digests.
  py::gil_scoped_release unlocked;
  // Only weights > 0 count toward the default bound; a null weight counts all n points. For
  // example, weights {1, 0, 2, -1} give used = 2 and DefaultMaxOrder(2). A NaN weight fails w > 0
  // and is not counted.
  if (max_order < 0) {
    const auto positive = [](double w) { return w > 0; };
    const std::size_t used =
        weight == nullptr ? n : static_cast<std::size_t>(std::count_if(weight, weight + n, positive));
    max_order = DefaultMaxOrder(used);
  }
  return SelectOrder(x, y, weight, n, static_cast<unsigned char>(max_order), chosen_by,
                     FitOptions{static_cast<unsigned>(threads)});
}

// n is taken from x. A y or weight of any other length, or any array that is not 1-D, raises
// before a pointer is read.
template <typename Scalar>
std::size_t LengthOf(const Column<Scalar>& x, const Column<Scalar>& y, const std::optional<Column<Scalar>>& weight) {
  if (x.ndim() != 1 || y.ndim() != 1 || (weight && weight->ndim() != 1)) {
    throw py::value_error("x, y and the weights must be 1-D arrays.");
  }
  const auto n = static_cast<std::size_t>(x.shape(0));
  if (static_cast<std::size_t>(y.shape(0)) != n || (weight && static_cast<std::size_t>(weight->shape(0)) != n)) {
    throw py::value_error("x, y and the weights must have the same length.");
  }
  return n;
}

py::tuple SelectDouble(const Column<double>& x, const Column<double>& y, const std::optional<Column<double>>& weight,
                       int max_order, const std::string& criterion, long long threads) {
  // The caller's array buffers are passed to Select as they are, so their contents are digested
  // around the unlocked fit.
  const std::size_t n = LengthOf(x, y, weight);
  const double* ws = weight ? weight->data() : nullptr;
  const ColumnDigest before = DigestOf(x.data(), y.data(), ws, n);
  OrderSelection selection = Select(x.data(), y.data(), ws, n, max_order, criterion, threads);
  // If the digest differs, the columns were written while the GIL was released. The call then
  // raises kWrittenWhileFitted instead of returning a fit computed from mixed data.
  if (DigestOf(x.data(), y.data(), ws, n) != before) throw py::value_error(kWrittenWhileFitted);
  // The fit is moved out of selection before ResultOf reads it. This is harmless because ResultOf
  // reads only error, orders, chosen and limit, never fit.
  return ResultOf(selection, std::move(selection.fit));
}

// Float data are chosen for as the doubles they are, and the fit of the
// order chosen rounded once to float, as held terms and robust fits of
// float data are made.
py::tuple SelectFloat(const Column<float>& x, const Column<float>& y, const std::optional<Column<float>>& weight,
                      int max_order, const std::string& criterion, long long threads) {
  const std::size_t n = LengthOf(x, y, weight);
  // The widened copies are local vectors that no Python thread can reach, so unlike SelectDouble
  // this path needs no digest around the unlocked fit.
  const std::vector<double> xs(x.data(), x.data() + n), ys(y.data(), y.data() + n);
  const std::vector<double> ws =
      weight ? std::vector<double>(weight->data(), weight->data() + n) : std::vector<double>{};
  const OrderSelection selection =
      Select(xs.data(), ys.data(), weight ? ws.data() : nullptr, n, max_order, criterion, threads);
  // The selection's own refusal is raised first, before any rounding is attempted.
  if (!selection.error.empty()) throw py::value_error(selection.error);
  PolynomialFit rounded = RoundedToFloat(selection.fit);
  // Rounding can refuse on its own; that refusal carries its own sentence in rounded.error.
  if (!rounded.fitted) throw py::value_error(rounded.error);
  // ResultOf checks selection.error again; it is already known to be empty here.
  return ResultOf(selection, std::move(rounded));
}

}  // namespace

void BindOrders(py::module_& m) {
  m.def("select_order_double", &SelectDouble, py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("max_order"),
        py::arg("criterion"), py::arg("threads") = 0,
        "SelectOrder on float64 columns (max_order -1: the default bound): (fit, scores, chosen, limit), each "
        "score (order, residual SD, R^2, log-likelihood, AIC, BIC).");
  m.def("select_order_float", &SelectFloat, py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("max_order"),
        py::arg("criterion"), py::arg("threads") = 0,
        "SelectOrder on float32 columns as doubles, the fit chosen rounded to float: (fit, scores, chosen, limit).");
  // This exposes the same bound that max_order = -1 computes, so Python can count its used points
  // and ask for the bound itself.
  m.def("default_max_order", &DefaultMaxOrder, py::arg("points_used"),
        "The default bound on the order for so many points of positive weight.");

  // The pieces, for a driver of the passes.
  py::class_<OrderRange>(m, "OrderRange", "The orders a survey allows: 0 to highest, and the plan of the highest.")
      .def_readonly("highest", &OrderRange::highest)
      .def_readonly("limit", &OrderRange::limit)
      .def_readonly("plan", &OrderRange::plan);
  m.def(
      "orders_within",
      [](const FitSurvey& survey, int max_order) {
        // Unlike select_order, -1 is not accepted here: there are no points to count, so the
        // caller must give the bound the survey was made at.
        if (max_order < 0 || max_order > 255) throw py::value_error("the bound on the order must be 0 to 255.");
        OrderRange range = OrdersWithin(survey, static_cast<unsigned char>(max_order));
        if (!range.error.empty()) throw py::value_error(range.error);
        return range;
      },
      py::arg("survey"), py::arg("max_order"), "The range of orders of a survey made at max_order.");
  m.def(
      "survey_for_order",
      [](const FitSurvey& survey, int order) {
        // A survey covers only its own order and the orders below it. The order is checked against
        // survey.order before the cast.
        if (order < 0 || order > survey.order) throw py::value_error("the order must be at most the survey's.");
        return SurveyForOrder(survey, static_cast<unsigned char>(order));
      },
      py::arg("survey"), py::arg("order"), "The survey of the same points for a fit of lower order.");
  m.def(
      "moments_for_order",
      [](const FitMoments& moments, const FitPlan& lower) {
        // The lower plan determines which moments are kept; a mismatch with these moments comes
        // back as state.error and is raised.
        FitMoments state = MomentsForOrder(moments, lower);
        if (!state.error.empty()) throw py::value_error(state.error);
        return state;
      },
      py::arg("moments"), py::arg("plan"), "The moments of a fit of lower order from those of a higher one.");

  m.def(
      "progress_for_order",
      [](const FitSurvey& survey, const FitMoments& moments, int order) {
        // This uses the same bound as survey_for_order. The returned Progress is already past its
        // moments, so a driver goes on from its next pass.
        if (order < 0 || order > survey.order) throw py::value_error("the order must be at most the survey's.");
        return ProgressForOrder(survey, moments, static_cast<unsigned char>(order));
      },
      py::arg("survey"), py::arg("moments"), py::arg("order"),
      "The fit of a lower order from the survey and moments of a higher one, as SelectOrder makes it: a Progress "
      "past its moments.");

  // The sum is exact, so merge can group chunks in any order without changing total. Pickling
  // writes the sum's digits and pending count and restores them through UnpickledSum.
  py::class_<LogWeightSum>(m, "LogWeights", "sum log w over the points of positive weight, exact across chunks.")
      .def("merge", [](const LogWeightSum& a, const LogWeightSum& b) { return Merge(a, b); }, py::arg("other"))
      .def_property_readonly("total", [](const LogWeightSum& s) { return Total(s); })
      .def(py::pickle([](const LogWeightSum& s) { return PickledSum(s.sum); },
                      [](const py::tuple& t) { return LogWeightSum{UnpickledSum(t)}; }));
  m.def(
      "log_weight_chunk",
      [](const std::optional<Column<double>>& weight) {
        // With None, w is null and n is 0. Every weight 1 gives log 1 = 0 for each point, so an
        // empty chunk already has the right sum.
        if (weight && weight->ndim() != 1) throw py::value_error("the weights must be a 1-D array.");
        const double* w = weight ? weight->data() : nullptr;
        const std::size_t n = weight ? static_cast<std::size_t>(weight->shape(0)) : 0;
        py::gil_scoped_release unlocked;
        return LogWeightChunk(w, n);
      },
      py::arg("weight"), "The sum of log w of a chunk (None: every weight 1).");

  py::class_<OrderSelection>(m, "OrderSelection", "A table of orders being filled, order by order.")
      .def_property_readonly("result",
                             [](const OrderSelection& s) { return ResultOf(s, s.fit); },
                             "(fit, scores, chosen, limit); ValueError for a refusal.");
  m.def(
      "no_orders",
      [](const std::string& criterion, const OrderRange& range) { return NoOrders(CriterionOf(criterion), range); },
      py::arg("criterion"), py::arg("range"), "An empty table for the orders of the range.");
  m.def(
      "add_order",
      [](OrderSelection& selection, const PolynomialFitDouble& fit, double log_weights) {
        // The selection is updated in place through the reference to the Python-held object. The
        // returned flag tells the driver whether to fit the next order.
        return AddOrder(selection, fit, log_weights);
      },
      py::arg("selection"), py::arg("fit"), py::arg("log_weights"),
      "Scores the fit of the next order into the table; whether the table may go on.");
  m.def(
      "add_refused_order",
      [](OrderSelection& selection, const std::string& error) {
        // A default fit carrying only the sentence stands for the refused order. AddOrder then
        // ends the table there, and log_weights of 0 is passed because no score is made from it.
        PolynomialFitDouble refused;
        refused.error = error;
        return AddOrder(selection, std::move(refused), 0);
      },
      py::arg("selection"), py::arg("error"), "Ends the table at the next order, which the fit refused so.");
}
