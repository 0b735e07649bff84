// wlsfit._core's fit of several series that share x (the columns of a 2-D
// y), each series' result that of the 1-D fit of its own points to the bit.
// Double series go to wls::FitSeries, which sums what the series share once;
// float series are each gathered from their column, their missing points
// left out, and fitted by FitPolynomial alone (FitEachSeries), until a float
// FitSeries takes their place behind FitSeriesOf.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "fixed_terms.h"
#include "renamed_point.h"
#include "series_view.h"
#include "threads.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/series_fit.h"
#include "wlsfit/weights.h"

using namespace wls;

namespace py = pybind11;

namespace {

// Any layout: the caller (wlsfit/_fit.py) hands over C- or Fortran-ordered
// blocks, which both lie in one run of memory for the digest.
template <typename Scalar>
using Block = py::array_t<Scalar, py::array::forcecast>;
using Mask = py::array_t<bool, py::array::forcecast>;

template <typename Scalar, typename Array>
SeriesView<Scalar> ViewOf(const std::optional<Array>& a, std::size_t n, std::size_t series, const char* name) {
  return SeriesViewOf<Scalar>(a, n, series, name, " must be of shape (n,) or (n, K), as y is (n, K).");
}

// The digest of every block the fits read, taken under the GIL before and
// after them, as the 1-D fit takes one of its columns.
template <typename Scalar>
ColumnDigest DigestOfBlocks(const Scalar* x, std::size_t n, const std::vector<std::pair<const void*, std::size_t>>& blocks) {
  ColumnDigest digest(4 * (blocks.size() + 1));
  for (std::size_t k = 0; k < digest.size(); ++k) digest[k] = k + 1;
  AddDigest(x, n * sizeof(Scalar), digest.data());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].first != nullptr) AddDigest(blocks[b].first, blocks[b].second, digest.data() + 4 * (b + 1));
  }
  return digest;
}

// One series' points once its missing ones are left out, with the index of
// each in the arrays given, which the refusals name.
template <typename Scalar>
struct SeriesPoints {
  std::vector<Scalar> x, y, weight;
  std::vector<std::size_t> index;
};

// A refusal of the gathered points names a point by its place among them;
// the caller knows it by its place in the arrays given.
std::string WithGivenIndex(const std::string& error, const std::vector<std::size_t>& index) {
  return WithPointRenamed(error, [&](std::size_t j) -> std::optional<std::size_t> {
    if (j >= index.size()) return std::nullopt;
    return index[j];
  });
}

struct SeriesInputs {
  bool omit_nan = false;
  unsigned char order = 0;
  std::vector<FixedTerm> fixed;
};

// Gathers series k; returns a refusal sentence for a sigma that gives no
// weight at a point kept, as the 1-D fit refuses it before fitting.
template <typename Scalar>
std::string GatherSeries(const Scalar* x, std::size_t n, std::size_t k, const SeriesView<Scalar>& y,
                         const SeriesView<Scalar>& weight, const SeriesView<double>& sigma,
                         const SeriesView<bool>& mask, bool omit_nan, SeriesPoints<Scalar>& points,
                         std::size_t& omitted) {
  constexpr bool kFloat = std::is_same_v<Scalar, float>;
  points.x.clear();
  points.y.clear();
  points.weight.clear();
  points.index.clear();
  omitted = 0;
  const bool weighted = weight.data != nullptr || sigma.data != nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const Scalar xi = x[i];
    const Scalar yi = y.At(i, k);
    double s = 0;
    Scalar w = 1;
    if (sigma.data != nullptr) {
      s = sigma.At(i, k);
      w = static_cast<Scalar>(WeightFromSigma(s));
    } else if (weight.data != nullptr) {
      w = weight.At(i, k);
    }
    const bool masked = mask.data != nullptr && mask.At(i, k);
    const bool missing = omit_nan && (std::isnan(xi) || std::isnan(yi) || std::isnan(w) || std::isnan(s));
    if (masked || missing) {
      ++omitted;
      continue;
    }
    if (sigma.data != nullptr && !(kFloat ? SigmaGivesFloatWeight(s) : SigmaGivesWeight(s))) {
      return "point " + std::to_string(i) + " has " + (kFloat ? FloatSigmaError(s) : SigmaError(s)) + ".";
    }
    points.x.push_back(xi);
    points.y.push_back(yi);
    if (weighted) points.weight.push_back(w);
    points.index.push_back(i);
  }
  return "";
}

// The fit of every series, each that of FitPolynomial on its own points.
// The series go to the threads one at a time, each fitted on one thread;
// with one series (or one thread) the series' fit takes the threads itself.
// Either way every series has the bits of its 1-D fit.
template <typename Scalar>
std::vector<BasicPolynomialFit<Scalar>> FitEachSeries(const Scalar* x, std::size_t n, std::size_t series,
                                                      const SeriesView<Scalar>& y, const SeriesView<Scalar>& weight,
                                                      const SeriesView<double>& sigma, const SeriesView<bool>& mask,
                                                      const SeriesInputs& inputs, unsigned threads,
                                                      std::vector<std::int64_t>& omitted) {
  std::vector<BasicPolynomialFit<Scalar>> fits(series);
  omitted.assign(series, 0);
  const unsigned asked = wls::internal::ThreadsAsked(threads);
  const unsigned shares = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(asked, series)));
  const FitOptions options{shares > 1 ? 1u : threads};
  std::atomic<std::size_t> next{0};
  wls::internal::RunShares(shares, [&](unsigned) {
    SeriesPoints<Scalar> points;
    for (std::size_t k; (k = next.fetch_add(1)) < series;) {
      std::size_t dropped = 0;
      const std::string refused =
          GatherSeries(x, n, k, y, weight, sigma, mask, inputs.omit_nan, points, dropped);
      omitted[k] = static_cast<std::int64_t>(dropped);
      if (!refused.empty()) {
        fits[k].error = refused;
        continue;
      }
      const Scalar* ws = points.weight.empty() ? nullptr : points.weight.data();
      fits[k] = FitPolynomial(points.x.data(), points.y.data(), ws, points.x.size(), inputs.order, inputs.fixed,
                              options);
      if (!fits[k].fitted) fits[k].error = WithGivenIndex(fits[k].error, points.index);
    }
  });
  return fits;
}

// Whether point i of series k is left out before the fit: masked, or under
// omit_nan with a NaN x, weight or sigma (a NaN y FitSeries leaves out
// itself). Its y then reads as NaN, which FitSeries leaves out.
struct Dropped {
  const double* x;
  const SeriesView<double>& weight;
  const SeriesView<double>& sigma;
  const SeriesView<bool>& mask;
  bool omit_nan;

  bool operator()(std::size_t i, std::size_t k) const {
    if (mask.data != nullptr && mask.At(i, k)) return true;
    if (!omit_nan) return false;
    return std::isnan(x[i]) || (weight.data != nullptr && std::isnan(weight.At(i, k))) ||
           (sigma.data != nullptr && std::isnan(sigma.At(i, k)));
  }
  bool Any(std::size_t n, std::size_t series) const {
    if (mask.data != nullptr) return true;
    if (!omit_nan) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) return true;
    }
    for (const SeriesView<double>* view : {&weight, &sigma}) {
      if (view->data == nullptr) continue;
      const std::size_t columns = view->series_step == 0 ? 1 : series;
      for (std::size_t k = 0; k < columns; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          if (std::isnan(view->At(i, k))) return true;
        }
      }
    }
    return false;
  }
};

// The values of a view as a block FitSeries reads in place.
SeriesBlock BlockOf(const SeriesView<double>& view) {
  return {view.data, static_cast<std::ptrdiff_t>(view.series_step), static_cast<std::ptrdiff_t>(view.point_step)};
}

// Each series' NaN y, counted in y's layout by plain loops over its rows or
// columns: with nothing else left out this is the only pass over the block
// before FitSeries', and a loop through Dropped would cost as much as the
// fit's own reading.
void CountMissing(const SeriesView<double>& y, std::size_t n, std::size_t series, bool by_rows,
                  std::vector<std::int64_t>& omitted) {
  const auto point_step = static_cast<std::ptrdiff_t>(y.point_step);
  const auto series_step = static_cast<std::ptrdiff_t>(y.series_step);
  if (by_rows) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = y.data + static_cast<std::ptrdiff_t>(i) * point_step;
      for (std::size_t k = 0; k < series; ++k) {
        const double value = row[static_cast<std::ptrdiff_t>(k) * series_step];
        omitted[k] += value != value;
      }
    }
    return;
  }
  for (std::size_t k = 0; k < series; ++k) {
    const double* column = y.data + static_cast<std::ptrdiff_t>(k) * series_step;
    std::int64_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double value = column[static_cast<std::ptrdiff_t>(i) * point_step];
      missing += value != value;
    }
    omitted[k] = missing;
  }
}

// The fit of every double series by FitSeries, each series' result and
// refusal those FitEachSeries gives it. FitSeries takes a NaN y for the one
// missing value, so points left out otherwise (masked; a NaN x, weight or
// sigma under omit_nan) have their y made NaN in a copy of the block, and
// sigma becomes weights; the refusal of a bad sigma is made here, as the 1-D
// fit makes it before fitting. A series with a NaN y among points a mask
// keeps under "raise" is a bad point there but a missing value to FitSeries:
// it goes to FitEachSeries's gathering alone.
std::vector<PolynomialFitDouble> FitDoubleSeries(const double* x, std::size_t n, std::size_t series,
                                                 const SeriesView<double>& y, const SeriesView<double>& weight,
                                                 const SeriesView<double>& sigma, const SeriesView<bool>& mask,
                                                 const SeriesInputs& inputs, unsigned threads,
                                                 std::vector<std::int64_t>& omitted) {
  const Dropped dropped{x, weight, sigma, mask, inputs.omit_nan};
  const bool drops = dropped.Any(n, series);
  std::vector<double> own_y;
  SeriesFitInput input;
  input.x = x;
  input.n = n;
  input.series = series;
  input.y = BlockOf(y);
  input.weight = BlockOf(weight);
  input.missing = inputs.omit_nan || drops ? MissingValues::kOmit : MissingValues::kRefuse;
  omitted.assign(series, 0);
  // The copies keep y's layout and every loop runs in it, so that a
  // row-major block is read row by row.
  const bool by_rows = std::abs(y.point_step) > std::abs(y.series_step);
  const auto each_value = [&](const auto& visit) {
    if (by_rows) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < series; ++k) visit(i, k);
      }
    } else {
      for (std::size_t k = 0; k < series; ++k) {
        for (std::size_t i = 0; i < n; ++i) visit(i, k);
      }
    }
  };
  const auto place = [&](std::size_t i, std::size_t k) { return by_rows ? i * series + k : k * n + i; };
  const auto own_block = [&](const std::vector<double>& values) {
    return by_rows ? SeriesRowMajor(values.data(), series) : SeriesColumnMajor(values.data(), n);
  };
  if (drops) {
    own_y.resize(n * series);
    each_value([&](std::size_t i, std::size_t k) {
      const double value = y.At(i, k);
      const bool left_out = dropped(i, k);
      omitted[k] += left_out || (inputs.omit_nan && std::isnan(value));
      own_y[place(i, k)] = left_out ? std::numeric_limits<double>::quiet_NaN() : value;
    });
    input.y = own_block(own_y);
  } else if (inputs.omit_nan) {
    CountMissing(y, n, series, by_rows, omitted);
  }
  std::vector<double> sigma_weight;
  std::vector<std::string> sigma_refusal(series);
  if (sigma.data != nullptr) {
    if (sigma.series_step == 0) {
      sigma_weight.resize(n);
      for (std::size_t i = 0; i < n; ++i) sigma_weight[i] = WeightFromSigma(sigma.At(i, 0));
      input.weight = SharedColumn(sigma_weight.data());
    } else {
      sigma_weight.resize(n * series);
      each_value([&](std::size_t i, std::size_t k) { sigma_weight[place(i, k)] = WeightFromSigma(sigma.At(i, k)); });
      input.weight = own_block(sigma_weight);
    }
    // Each series' first sigma that gives no weight among the points it
    // keeps: the loop meets each series' points in their order.
    each_value([&](std::size_t i, std::size_t k) {
      if (!sigma_refusal[k].empty()) return;
      const double s = sigma.At(i, k);
      const bool kept = !dropped(i, k) && !(inputs.omit_nan && std::isnan(y.At(i, k)));
      if (kept && !SigmaGivesWeight(s)) sigma_refusal[k] = "point " + std::to_string(i) + " has " + SigmaError(s) + ".";
    });
  }
  std::vector<PolynomialFitDouble> fits = FitSeries(input, inputs.order, inputs.fixed, FitOptions{threads});
  const bool raise_among_masked = !inputs.omit_nan && drops;
  SeriesPoints<double> points;
  for (std::size_t k = 0; k < series; ++k) {
    if (!sigma_refusal[k].empty()) {
      fits[k] = PolynomialFitDouble{};
      fits[k].error = sigma_refusal[k];
      continue;
    }
    bool bad_kept_nan = false;
    if (raise_among_masked) {
      for (std::size_t i = 0; i < n && !bad_kept_nan; ++i) bad_kept_nan = !dropped(i, k) && std::isnan(y.At(i, k));
    }
    if (bad_kept_nan) {
      std::size_t left_out = 0;
      const std::string refused = GatherSeries(x, n, k, y, weight, sigma, mask, false, points, left_out);
      const double* ws = points.weight.empty() ? nullptr : points.weight.data();
      fits[k] = FitPolynomial(points.x.data(), points.y.data(), ws, points.x.size(), inputs.order, inputs.fixed,
                              FitOptions{1});
      if (!refused.empty()) fits[k].error = refused;
      if (!fits[k].fitted) fits[k].error = WithGivenIndex(fits[k].error, points.index);
      continue;
    }
    if (fits[k].fitted || input.missing == MissingValues::kRefuse) continue;
    // FitSeries names a point by its place among those its series keeps.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
      const double value = input.y.first[static_cast<std::ptrdiff_t>(k) * input.y.series_stride +
                                         static_cast<std::ptrdiff_t>(i) * input.y.point_stride];
      if (!std::isnan(value)) kept.push_back(i);
    }
    fits[k].error = WithGivenIndex(fits[k].error, kept);
  }
  return fits;
}

// The one seam between the precisions: float series are fitted one by one
// until FitSeries has a float fit.
inline std::vector<PolynomialFitDouble> FitSeriesOf(const double* x, std::size_t n, std::size_t series,
                                                    const SeriesView<double>& y, const SeriesView<double>& weight,
                                                    const SeriesView<double>& sigma, const SeriesView<bool>& mask,
                                                    const SeriesInputs& inputs, unsigned threads,
                                                    std::vector<std::int64_t>& omitted) {
  return FitDoubleSeries(x, n, series, y, weight, sigma, mask, inputs, threads, omitted);
}
inline std::vector<BasicPolynomialFit<float>> FitSeriesOf(const float* x, std::size_t n, std::size_t series,
                                                   const SeriesView<float>& y, const SeriesView<float>& weight,
                                                   const SeriesView<double>& sigma, const SeriesView<bool>& mask,
                                                   const SeriesInputs& inputs, unsigned threads,
                                                   std::vector<std::int64_t>& omitted) {
  return FitEachSeries(x, n, series, y, weight, sigma, mask, inputs, threads, omitted);
}

// (list of results, points omitted in each series).
template <typename Scalar>
py::tuple FitSeriesColumns(const py::array_t<Scalar, py::array::c_style | py::array::forcecast>& x,
                           const Block<Scalar>& y, const std::optional<Block<Scalar>>& weight,
                           const std::optional<Block<double>>& sigma, const std::optional<Mask>& mask, bool omit_nan,
                           int order, const std::vector<std::pair<int, double>>& held, long long threads) {
  if (x.ndim() != 1 || y.ndim() != 2) throw py::value_error("x must be 1-D and y 2-D, of shape (n, K).");
  const std::size_t n = static_cast<std::size_t>(x.shape(0));
  if (static_cast<std::size_t>(y.shape(0)) != n) throw py::value_error("y must have as many rows as x has points.");
  if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
  if (threads < 0 || threads > static_cast<long long>(std::numeric_limits<unsigned>::max())) {
    throw py::value_error("threads must be None or a positive integer.");
  }
  if (weight && sigma) throw py::value_error("give weights or sigma, not both.");
  const std::size_t series = static_cast<std::size_t>(y.shape(1));
  const std::optional<Block<Scalar>> y_block = y;
  const SeriesView<Scalar> ys = ViewOf<Scalar>(y_block, n, series, "y");
  const SeriesView<Scalar> ws = ViewOf<Scalar>(weight, n, series, "the weights");
  const SeriesView<double> ss = ViewOf<double>(sigma, n, series, "sigma");
  const SeriesView<bool> ms = ViewOf<bool>(mask, n, series, "the mask");
  SeriesInputs inputs;
  inputs.omit_nan = omit_nan;
  inputs.order = static_cast<unsigned char>(order);
  inputs.fixed = FixedTermsOf(held);
  const std::vector<std::pair<const void*, std::size_t>> blocks = {
      {ys.data, ys.bytes}, {ws.data, ws.bytes}, {ss.data, ss.bytes}, {ms.data, ms.bytes}};
  const ColumnDigest before = DigestOfBlocks(x.data(), n, blocks);
  std::vector<std::int64_t> omitted;
  std::vector<BasicPolynomialFit<Scalar>> fits;
  {
    py::gil_scoped_release unlocked;
    fits = FitSeriesOf(x.data(), n, series, ys, ws, ss, ms, inputs, static_cast<unsigned>(threads), omitted);
  }
  if (DigestOfBlocks(x.data(), n, blocks) != before) {
    for (BasicPolynomialFit<Scalar>& fit : fits) {
      fit = BasicPolynomialFit<Scalar>{};
      fit.error = kWrittenWhileFitted;
    }
  }
  py::list results;
  for (BasicPolynomialFit<Scalar>& fit : fits) results.append(py::cast(std::move(fit)));
  py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(series));
  std::copy(omitted.begin(), omitted.end(), counts.mutable_data());
  return py::make_tuple(results, counts);
}

// The results of K series laid out as SeriesFit holds them: coefficients
// and standard deviations (terms, K), both covariances (terms, terms, K),
// the residual standard deviations, r squared and the counts (K,), NaN (0
// for the counts) where a series is refused. One pass in C++ rather than a
// Python loop over K records, which cost as much as the fit's reading.
template <typename Scalar>
py::dict StackedFits(const py::list& cores, std::size_t terms) {
  const auto series = static_cast<py::ssize_t>(cores.size());
  const auto t = static_cast<py::ssize_t>(terms);
  const Scalar nan = std::numeric_limits<Scalar>::quiet_NaN();
  py::array_t<Scalar> coefficients({t, series}), deviations({t, series});
  py::array_t<Scalar> covariance({t, t, series}), unscaled({t, t, series});
  py::array_t<Scalar> residual({series}), r_squared({series});
  py::array_t<std::int64_t> used({series}), freedom({series});
  for (py::array_t<Scalar>* a : {&coefficients, &deviations, &covariance, &unscaled, &residual, &r_squared}) {
    std::fill(a->mutable_data(), a->mutable_data() + a->size(), nan);
  }
  std::fill(used.mutable_data(), used.mutable_data() + series, 0);
  std::fill(freedom.mutable_data(), freedom.mutable_data() + series, 0);
  auto c = coefficients.template mutable_unchecked<2>();
  auto d = deviations.template mutable_unchecked<2>();
  auto v = covariance.template mutable_unchecked<3>();
  auto u = unscaled.template mutable_unchecked<3>();
  for (py::ssize_t k = 0; k < series; ++k) {
    const auto& fit = cores[static_cast<std::size_t>(k)].cast<const BasicPolynomialFit<Scalar>&>();
    if (!fit.fitted) continue;
    if (static_cast<std::size_t>(fit.coefficients.size()) != terms) throw py::value_error("a fit of another order.");
    for (py::ssize_t i = 0; i < t; ++i) {
      c(i, k) = fit.coefficients(i);
      d(i, k) = fit.standard_deviations(i);
      for (py::ssize_t j = 0; j < t; ++j) {
        v(i, j, k) = fit.covariance(i, j);
        u(i, j, k) = fit.unscaled_covariance(i, j);
      }
    }
    residual.mutable_data()[k] = fit.residual_standard_deviation;
    r_squared.mutable_data()[k] = fit.r_squared;
    used.mutable_data()[k] = static_cast<std::int64_t>(fit.points_used);
    freedom.mutable_data()[k] = static_cast<std::int64_t>(fit.degrees_of_freedom);
  }
  py::dict stacked;
  stacked["coefficients"] = coefficients;
  stacked["standard_deviations"] = deviations;
  stacked["covariance"] = covariance;
  stacked["unscaled_covariance"] = unscaled;
  stacked["residual_standard_deviation"] = residual;
  stacked["r_squared"] = r_squared;
  stacked["points_used"] = used;
  stacked["degrees_of_freedom"] = freedom;
  return stacked;
}

}  // namespace

void BindSeries(py::module_& m) {
  const char* doc =
      "FitPolynomial of each column of y (n, K) against x (n,): weight or sigma (n,) or (n, K), mask (n,) or "
      "(n, K) of points left out, NaN points left out under omit_nan; (list of results, points omitted in each).";
  m.def("fit_series_double", &FitSeriesColumns<double>, py::arg("x"), py::arg("y"), py::arg("weight"),
        py::arg("sigma"), py::arg("mask"), py::arg("omit_nan"), py::arg("order"),
        py::arg("fixed") = std::vector<std::pair<int, double>>{}, py::arg("threads") = 0, doc);
  m.def("stacked_fits_double", &StackedFits<double>, py::arg("cores"), py::arg("terms"),
        "The results of K double fits as SeriesFit's arrays, a dict by name.");
  m.def("stacked_fits_float", &StackedFits<float>, py::arg("cores"), py::arg("terms"),
        "The results of K float fits as SeriesFit's arrays, a dict by name.");
  m.def("fit_series_float", &FitSeriesColumns<float>, py::arg("x"), py::arg("y"), py::arg("weight"),
        py::arg("sigma"), py::arg("mask"), py::arg("omit_nan"), py::arg("order"),
        py::arg("fixed") = std::vector<std::pair<int, double>>{}, py::arg("threads") = 0, doc);
}
