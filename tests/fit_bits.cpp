// Prints one line per case of the fixed table (fit_cases.h) and routine: its
// name, order, size and the bits of what the routine returned (for
// FitPolynomial the coefficients, then the standard deviations and the
// residual standard deviation, and its unscaled covariance; then the same
// for the double fit, its predictions (with a known sigma too), its fit with
// a coefficient held, the scores of its choice of order, its robust fits
// (the coefficients, the scale and the iteration count), and its summary: t,
// p, F, the likelihood, the leverages and the robust standard deviations;
// then times read as x, in days).
// scripts/test-platforms compares this output across builds, and across
// thread counts:
//
//   fit_bits [--threads N]     every fit on at most N threads (default: as
//                              many as the machine has cores)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <iostream>
#include <string>
#include <vector>

#include "fit_cases.h"
#include "wlsfit/errors_in_x.h"
#include "wlsfit/fit_summary.h"
#include "iso_time.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/normal_equations.h"
#include "wlsfit/robust_fit.h"
#include "wlsfit/series_fit.h"

using namespace wls;

namespace {

// The double fit's data: the case moved off the float grid, x and y
// carrying bits a float has not, from plain double operations that every
// platform rounds alike.
struct DoubleData {
  std::vector<double> x, y, w;
};

DoubleData OffTheFloatGrid(const FitCase& fit) {
  DoubleData data;
  for (const Point2D& p : fit.points) {
    data.x.push_back(double{p.x} + double{p.x} * 0x1p-40);
    data.y.push_back(double{p.y} + double{p.y} * 0x1p-35);
    data.w.push_back(p.weight);
  }
  return data;
}

void PrintOrders(const std::string& prefix, const FitCase& fit, const DoubleData& data, const FitOptions& options) {
  const OrderSelection orders = SelectOrder(data.x.data(), data.y.data(), data.w.data(), data.x.size(), fit.order,
                                            OrderCriterion::kBic, options);
  Eigen::VectorXd scores(orders.orders.size() * 2 + 1);
  for (std::size_t k = 0; k < orders.orders.size(); ++k) {
    scores(static_cast<Eigen::Index>(2 * k)) = orders.orders[k].aic;
    scores(static_cast<Eigen::Index>(2 * k + 1)) = orders.orders[k].bic;
  }
  scores(scores.size() - 1) = orders.chosen;
  std::cout << prefix << "orders_" << FitBitsLine(fit, orders.error.empty(), scores) << "\n";
}

void PrintRobust(const std::string& prefix, const FitCase& fit, const DoubleData& data, const FitOptions& options) {
  for (const RobustLoss loss : {RobustLoss::kHuber, RobustLoss::kBisquare}) {
    const RobustFitDouble robust =
        FitRobust(data.x.data(), data.y.data(), data.w.data(), data.x.size(), fit.order, loss, {}, options);
    Eigen::VectorXd robust_values(robust.fit.coefficients.size() + 2);
    robust_values << robust.fit.coefficients, robust.scale, robust.iterations;
    std::cout << prefix << RobustLossName(loss) << "_" << FitBitsLine(fit, robust.fit.fitted, robust_values) << "\n";
  }
}

// What SummarizeFit, DiagnoseFit and RobustStandardDeviations add to the
// double fit of a case: t and p of each coefficient, adjusted R^2, F and
// its p-value, log L, AIC and BIC; then each point's leverage and the
// first and last fitted values and residuals; then the robust standard
// deviations of each loss.
void PrintSummary(const FitCase& fit, const DoubleData& data, const PolynomialFitDouble& accurate,
                  const FitOptions& options) {
  const std::size_t n = data.x.size();
  const FitStatistics statistics = SummarizeFit(accurate, SumOfLogWeights(data.w.data(), n, options.threads));
  Eigen::VectorXd values(statistics.t_values.size() * 2 + 6);
  values << statistics.t_values, statistics.p_values, statistics.adjusted_r_squared, statistics.f_statistic,
      statistics.f_p_value, statistics.likelihood.log_likelihood, statistics.likelihood.aic, statistics.likelihood.bic;
  std::cout << "summary_" << FitBitsLine(fit, accurate.fitted, values) << "\n";
  const FitDiagnostics diagnostics = DiagnoseFit(accurate, data.x.data(), data.y.data(), data.w.data(), n);
  if (!accurate.fitted || n == 0) return;
  // Every leverage of the small cases; of the large ones, the sum (in index
  // order) and the ends, so that the table stays short.
  const std::size_t shown = std::min<std::size_t>(n, 64);
  Eigen::VectorXd points(shown + 5);
  double leverage_sum = 0;
  for (double h : diagnostics.leverage) leverage_sum += h;
  for (std::size_t i = 0; i < shown; ++i) points(static_cast<Eigen::Index>(i)) = diagnostics.leverage[i];
  points.tail(5) << leverage_sum, diagnostics.fitted_values.front(), diagnostics.fitted_values.back(),
      diagnostics.residuals.front(), diagnostics.residuals.back();
  std::cout << "diagnostics_" << FitBitsLine(fit, true, points) << "\n";
  for (const RobustLoss loss : {RobustLoss::kHuber, RobustLoss::kBisquare}) {
    const RobustFitDouble robust =
        FitRobust(data.x.data(), data.y.data(), data.w.data(), n, fit.order, loss, {}, options);
    const Eigen::VectorXd deviations =
        RobustStandardDeviations(robust, data.x.data(), data.y.data(), data.w.data(), n);
    std::cout << "robust_sd_" << RobustLossName(loss) << "_" << FitBitsLine(fit, robust.fit.fitted, deviations)
              << "\n";
  }
}

template <typename Scalar>
void PrintFit(const std::string& prefix, const FitCase& fit, const BasicPolynomialFit<Scalar>& accurate) {
  Eigen::Matrix<Scalar, Eigen::Dynamic, 1> everything(accurate.coefficients.size() * 2 + 1);
  everything << accurate.coefficients, accurate.standard_deviations, accurate.residual_standard_deviation;
  std::cout << prefix << FitBitsLine(fit, accurate.fitted, everything) << "\n";
}

// (A^T W A)^-1, row by row.
template <typename Scalar>
void PrintUnscaled(const std::string& prefix, const FitCase& fit, const BasicPolynomialFit<Scalar>& accurate) {
  const auto& unscaled = accurate.unscaled_covariance;
  const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> entries =
      Eigen::Map<const Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(unscaled.data(), unscaled.size());
  std::cout << prefix << FitBitsLine(fit, accurate.fitted, entries) << "\n";
}

// A cubic with noise of 1e-6 of its size: the float fit's residual sum is
// a small difference of large ones, so it refines.
FitCase SmoothCase(std::size_t n) {
  FitCase fit{"smooth_n" + std::to_string(n), {}, 3};
  CaseRandom random(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = random.Uniform(-1, 1);
    fit.points.emplace_back(x, 1 + x * (0.5f + x * (0.25f + x * 0.125f)) + random.Uniform(-1e-6f, 1e-6f), 1.f);
  }
  return fit;
}

// Nine points in ten of weight 1 near x = 0, the rest of weight 1e-7 over
// [-1, 1]: the float fit sums its Gram matrix again in double-double.
FitCase HeavyClusterCase(std::size_t n) {
  FitCase fit{"heavy_cluster_n" + std::to_string(n), {}, 3};
  CaseRandom random(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const bool light = i % 10 == 0;
    const float x = light ? random.Uniform(-1, 1) : random.Uniform(-1e-3f, 1e-3f);
    fit.points.emplace_back(x, 2 + x * (1 - x) + random.Uniform(-0.01f, 0.01f), light ? 1e-7f : 1.f);
  }
  return fit;
}

// Cases above the points where the threads start, of every routine: with
// zero weights, an odd count (a last point without its pair), x far from 0,
// and the float fit's other passes.
std::vector<FitCase> LargeFitCases() {
  const CaseShape kShapes[] = {
      {250000, 3, 1, 50, true},
      {200001, 2, 0, 1000, false},
      {262145, 4, -1, 1, true},
  };
  std::vector<FitCase> cases;
  for (const CaseShape& shape : kShapes) cases.push_back(RandomCase(shape));
  cases.push_back(SmoothCase(240001));
  cases.push_back(HeavyClusterCase(230000));
  return cases;
}

void PrintLargeCases(const FitOptions& options) {
  for (const FitCase& fit : LargeFitCases()) {
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order, options);
    std::cout << "large_" << FitBitsLine(fit, fitted, coefficients) << "\n";
    PrintFit("large_accurate_", fit, FitPolynomial(fit.points, fit.order, options));
    const DoubleData data = OffTheFloatGrid(fit);
    PrintFit("large_double_", fit,
             FitPolynomial(data.x.data(), data.y.data(), data.w.data(), data.x.size(), fit.order, {}, options));
    PrintOrders("large_", fit, data, options);
    PrintRobust("large_", fit, data, options);
  }
}

// Enough points for the double fit's threads, at 1, 2 and 3 threads
// whatever --threads says: the same bits for each, and on every platform.
void PrintThreadCounts() {
  std::vector<double> x, y, w;
  for (int i = 0; i < 200000; ++i) {
    x.push_back(1000 + i * 1e-3);
    y.push_back(2 + 1e-3 * i - 1e-9 * double(i) * i + 1e-3 * (i % 11));
    w.push_back(1 + i % 3);
  }
  const FitCase named{"large_cubic_of_200000_points", {}, 3};
  for (unsigned threads : {1u, 2u, 3u}) {
    PrintFit("threads_" + std::to_string(threads) + "_", named,
             FitPolynomial(x.data(), y.data(), w.data(), x.size(), 3, {}, FitOptions{threads}));
  }
}

// Fits whose exact coefficients include zeros: the line through four points
// whose intercept is 0, odd terms of grids symmetric about 0 (the last above
// the points where the threads start) and an exact polynomial of order 10,
// by the double fit, its choice of order and robust fits, and the float fit.
void PrintExactZeroCases(const FitOptions& options) {
  std::vector<std::pair<FitCase, DoubleData>> cases;
  const auto add = [&](const std::string& name, unsigned char order, const std::vector<double>& x,
                       const std::vector<double>& y, const std::vector<double>& w) {
    FitCase fit{name, {}, order};
    for (std::size_t i = 0; i < x.size(); ++i) {
      fit.points.emplace_back(static_cast<float>(x[i]), static_cast<float>(y[i]), static_cast<float>(w[i]));
    }
    cases.push_back({fit, DoubleData{x, y, w}});
  };
  add("four_points", 1, {1, 2, 3, 4}, {1, 3, 2, 5}, {1, 1, 1, 1});
  std::vector<double> x, y, w;
  for (int i = -48; i <= 48; ++i) {
    const double t = i / 16.0;
    x.push_back(t);
    y.push_back(t * t * t * t - 2 * t * t);
    w.push_back(1 + (i < 0 ? -i : i) % 3);
  }
  add("symmetric_quartic", 5, x, y, w);
  x.clear(), y.clear(), w.clear();
  for (int i = -16; i <= 16; ++i) {
    const double t = i / 8.0, t2 = t * t, t4 = t2 * t2;
    x.push_back(t);
    y.push_back(t4 * t4 * t2 + 5 * t4 - 3 * t);
    w.push_back(1);
  }
  add("exact_order_10", 10, x, y, w);
  x.clear(), y.clear(), w.clear();
  for (int i = 0; i <= 230000; ++i) {
    const double t = (i - 115000) / 1024.0;
    x.push_back(t);
    y.push_back(t * t);
    w.push_back(1 + i % 3);
  }
  add("large_symmetric_square", 3, x, y, w);
  for (const auto& [fit, data] : cases) {
    PrintFit("zero_double_", fit,
             FitPolynomial(data.x.data(), data.y.data(), data.w.data(), data.x.size(), fit.order, {}, options));
    PrintOrders("zero_", fit, data, options);
    PrintRobust("zero_", fit, data, options);
    PrintFit("zero_accurate_", fit, FitPolynomial(fit.points, fit.order, options));
  }
}

// Values at x so far from the data that the squares of T_k(x) leave a
// double's range though the standard errors do not: the rescaled form's
// bits, for the double fit (with the residual sigma, a known one, and the
// slope held), and for the float fit near the top of a float's range.
void PrintFarPredictions() {
  const struct {
    const char* name;
    unsigned char order;
    std::vector<double> x, y, w, at, float_at;
  } cases[] = {
      {"far_line", 1, {0, 1, 2, 3}, {1, 3, 5, 8}, {1, 1, 1, 1}, {1e155, 1e200, -1e300}, {1e38, -3e37}},
      {"far_quadratic", 2, {0, 1, 2, 3, 4}, {1, 2, 5, 9, 18}, {1, 1, 1, 1, 1}, {1e120, -1e140, 1e150, 1e160}, {1e19, -3e18}},
      {"far_weighted_cubic", 3, {0, 1, 2, 3, 4, 5, 6}, {0.5, 0.75, 1.5, 3.25, 6.5, 12.75, 22}, {1, 2, 3, 1, 2, 3, 1},
       {1e80, -1e95, 1e100}, {1e12, -3e11}},
  };
  for (const auto& c : cases) {
    FitCase named{c.name, {}, c.order};
    for (std::size_t i = 0; i < c.x.size(); ++i) {
      named.points.emplace_back(static_cast<float>(c.x[i]), static_cast<float>(c.y[i]), static_cast<float>(c.w[i]));
    }
    const PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), c.order);
    const PolynomialFitDouble held = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), c.order, {{1, 2.5}});
    const PolynomialFit single = FitPolynomial(named.points, c.order);
    Eigen::VectorXd values(7 * c.at.size() + 4 * c.float_at.size());
    Eigen::Index k = 0;
    for (double x : c.at) {
      const Prediction mean = Predict(fit, x, IntervalKind::kConfidence, 0.95);
      const Prediction known = Predict(fit, x, IntervalKind::kPrediction, 0.9, 1, 1e-100);
      values.segment(k, 7) << mean.value, mean.standard_error, mean.lower, mean.upper, known.standard_error,
          held.ValueStandardDeviation(x), held.KnownScaleStandardError(x, 1e-100);
      k += 7;
    }
    for (double x : c.float_at) {
      const Prediction mean = Predict(single, x, IntervalKind::kConfidence, 0.95);
      values.segment(k, 4) << mean.value, mean.standard_error, mean.lower, mean.upper;
      k += 4;
    }
    std::cout << "predict_" << FitBitsLine(named, fit.fitted && held.fitted && single.fitted, values) << "\n";
  }
}

// --threads N, or the default options; false for anything else.
bool ReadOptions(int argc, char** argv, FitOptions& options) {
  if (argc == 1) return true;
  if (argc != 3 || std::strcmp(argv[1], "--threads") != 0) return false;
  char* end = nullptr;
  const unsigned long threads = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || threads == 0 || threads > 1024) return false;
  options.threads = static_cast<unsigned>(threads);
  return true;
}

// Times read as x (iso_time.h): the days from the first of two thousand
// times between 1903 and 2099, with fractions of a second, offsets and
// instants before the origin, each the nearest double of the exact days by
// every path of the division; the quadratic through them; and the instants
// of a few days after the origin, as their day and nanosecond.
void PrintTimeCases(const FitOptions& options) {
  std::vector<double> x, y;
  IsoTime origin, time;
  for (int i = 0; i < 2000; ++i) {
    // 1 to 9 digits of fraction; as many as 9 whatever the width.
    const int fraction = (i * 7919) % (i % 2 ? 1000 : 1000000000);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*d%s", 1903 + (i * 37) % 197, 1 + i % 12,
                  1 + (i * 7) % 28, (i * 5) % 24, (i * 11) % 60, (i * 13) % 60, 1 + i % 9, fraction,
                  i % 3 == 0 ? "Z" : i % 3 == 1 ? "+05:30" : "-11:00");
    if (!ParseIsoTime(text, time).empty()) return;  // the table's own fault: no line, and the diff shows it
    if (i == 0) origin = time;
    x.push_back(DaysBetween(origin, time));
    y.push_back(1 + 1e-4 * x.back() + 1e-3 * (i % 7));
  }
  const FitCase named{"of_2000_times", {}, 2};
  Eigen::VectorXd days(65);
  days.head(64) = Eigen::Map<const Eigen::VectorXd>(x.data(), 64);
  days(64) = 0;
  for (double value : x) days(64) += value;
  std::cout << "time_days_" << FitBitsLine(named, true, days) << "\n";
  PrintFit("time_fit_", named, FitPolynomial(x.data(), y.data(), nullptr, x.size(), 2, {}, options));
  const double after[] = {0.1, -0.1, 1.0 / 3, -36524.123456789, 1e-12, 45.645833333333336};
  Eigen::VectorXd instants(2 * std::size(after));
  for (std::size_t k = 0; k < std::size(after); ++k) {
    const bool inside = TimeAfterDays(origin, after[k], time);
    instants(static_cast<Eigen::Index>(2 * k)) = inside ? static_cast<double>(time.day) : -1;
    instants(static_cast<Eigen::Index>(2 * k + 1)) = inside ? time.second * 1e9 + time.nanosecond : -1;
  }
  std::cout << "time_after_" << FitBitsLine(named, true, instants) << "\n";
}

// The fit of many series sharing x: 5 series of 700 points (two whole
// blocks of the moment pass and a part), row-major, with gaps that two
// series share, one series left with too few points, a weight column shared
// and one per series, and a term held. Each slot's line is the double fit's
// line of that series alone.
void PrintSeriesCases(const FitOptions& options) {
  constexpr std::size_t n = 700, series = 5;
  CaseRandom random(20261217);
  std::vector<double> x(n), shared(n), y(n * series), own(n * series);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 1000 + 0.37 * static_cast<double>(i) + double{random.Uniform(0, 0.01f)};
    shared[i] = double{random.Uniform(0.5f, 1.5f)};
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (x[i] - 1000) / 100;
    for (std::size_t k = 0; k < series; ++k) {
      double value = static_cast<double>(k) - 0.3 * t + 0.01 * static_cast<double>(k) * t * t +
                     double{random.Uniform(-0.5f, 0.5f)} / 3;
      if ((k == 1 || k == 3) && i % 7 == 3) value = std::numeric_limits<double>::quiet_NaN();
      if (k == 4 && i >= 2) value = std::numeric_limits<double>::quiet_NaN();
      y[i * series + k] = value;
      own[i * series + k] = double{random.Uniform(0.25f, 2)};
    }
  }
  SeriesFitInput input;
  input.x = x.data();
  input.n = n;
  input.series = series;
  input.y = SeriesRowMajor(y.data(), series);
  struct Run {
    const char* name;
    SeriesBlock weight;
    std::vector<FixedTerm> fixed;
  };
  const Run runs[] = {{"shared", SharedColumn(shared.data()), {}},
                      {"own", SeriesRowMajor(own.data(), series), {}},
                      {"held", SharedColumn(shared.data()), {{1, -0.003}}}};
  for (const Run& run : runs) {
    input.weight = run.weight;
    const std::vector<PolynomialFitDouble> fits = FitSeries(input, 2, run.fixed, options);
    for (std::size_t k = 0; k < series; ++k) {
      const FitCase named{std::string("series_") + run.name + "_" + std::to_string(k), {}, 2};
      PrintFit("", named, fits[k]);
      PrintUnscaled("series_unscaled_", named, fits[k]);
    }
  }
}

// The float, robust and order-choosing fits of many series sharing x: 5
// series of 700 points, column-major, an outlier in 11 points, gaps that two
// series share, one series left with two points, and a weight column shared.
// Each slot's line is its routine's line of that series alone.
void PrintSeriesVariantCases(const FitOptions& options) {
  constexpr std::size_t n = 700, series = 5;
  CaseRandom random(20261218);
  std::vector<float> x(n), shared(n), y(n * series);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 100 + 0.37f * static_cast<float>(i) + random.Uniform(0, 0.01f);
    shared[i] = random.Uniform(0.5f, 1.5f);
  }
  for (std::size_t k = 0; k < series; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      const float t = (x[i] - 100) / 100;
      float value = static_cast<float>(k) - 0.3f * t + 0.05f * static_cast<float>(k) * t * t * t +
                    random.Uniform(-0.5f, 0.5f) / 3;
      if ((i + k) % 11 == 4) value += 6;
      if ((k == 1 || k == 3) && i % 7 == 3) value = std::numeric_limits<float>::quiet_NaN();
      if (k == 4 && i >= 2) value = std::numeric_limits<float>::quiet_NaN();
      y[k * n + i] = value;
    }
  }
  SeriesFitInputFloat floats;
  floats.x = x.data();
  floats.n = n;
  floats.series = series;
  floats.y = SeriesColumnMajor(y.data(), n);
  floats.weight = SharedColumn(shared.data());
  const std::vector<PolynomialFit> float_fits = FitSeries(floats, 3, {}, options);
  const std::vector<double> dx(x.begin(), x.end()), dy(y.begin(), y.end()), dw(shared.begin(), shared.end());
  SeriesFitInput doubles;
  doubles.x = dx.data();
  doubles.n = n;
  doubles.series = series;
  doubles.y = SeriesColumnMajor(dy.data(), n);
  doubles.weight = SharedColumn(dw.data());
  const std::vector<OrderSelection> orders = SelectOrderSeries(doubles, 6, OrderCriterion::kBic, options);
  for (std::size_t k = 0; k < series; ++k) {
    const std::string slot = std::to_string(k);
    PrintFit("", FitCase{"series_float_" + slot, {}, 3}, float_fits[k]);
    const OrderSelection& chosen = orders[k];
    Eigen::VectorXd scores(chosen.orders.size() * 2 + 1);
    for (std::size_t j = 0; j < chosen.orders.size(); ++j) {
      scores(static_cast<Eigen::Index>(2 * j)) = chosen.orders[j].aic;
      scores(static_cast<Eigen::Index>(2 * j + 1)) = chosen.orders[j].bic;
    }
    scores(scores.size() - 1) = chosen.chosen;
    std::cout << FitBitsLine(FitCase{"series_orders_" + slot, {}, 6}, chosen.error.empty(), scores) << "\n";
  }
  for (const RobustLoss loss : {RobustLoss::kHuber, RobustLoss::kBisquare}) {
    const std::vector<RobustFitDouble> robust = FitRobustSeries(doubles, 3, loss, {}, options);
    for (std::size_t k = 0; k < series; ++k) {
      Eigen::VectorXd values(robust[k].fit.coefficients.size() + 2);
      values << robust[k].fit.coefficients, robust[k].scale, robust[k].iterations;
      const FitCase named{std::string("series_") + RobustLossName(loss) + "_" + std::to_string(k), {}, 3};
      std::cout << FitBitsLine(named, robust[k].fit.fitted, values) << "\n";
    }
  }
}

// A fit with errors in x: its coefficients, standard deviations, S, the
// residual variance, the step count and its first and last corrections.
void PrintErrorsInXFit(const std::string& name, unsigned char order, std::size_t n, const ErrorsInXFit& fit) {
  const PolynomialFitDouble& f = fit.fit;
  const Eigen::Index terms = f.coefficients.size();
  Eigen::VectorXd values(2 * terms + 5);
  values << f.coefficients, f.standard_deviations, fit.sum_of_squares, fit.residual_variance, fit.iterations,
      fit.corrections.empty() ? 0.0 : fit.corrections.front(), fit.corrections.empty() ? 0.0 : fit.corrections.back();
  std::cout << FitBitsLine(FitCase{name, std::vector<Point2D>(n), order}, f.fitted, values) << "\n";
}

// FitErrorsInX on a quadratic with weights that differ from point to point
// and some exact x, alone and with its constant held; on a cubic of enough
// points for the threads at 1, 2 and 3 threads whatever --threads says;
// York's line on Pearson's data with York's weights, with correlations; and
// FitErrorsInX's line on the same data.
void PrintErrorsInXCases(const FitOptions& options) {
  std::vector<double> x, y, wx, wy;
  for (int i = 0; i < 60; ++i) {
    const double u = -3 + 0.1 * i;
    x.push_back(u + 0.01 * ((i * 7) % 5 - 2));
    y.push_back(0.5 - u + 0.25 * u * u + 0.02 * ((i * 3) % 7 - 3));
    wx.push_back(i % 9 == 4 ? std::numeric_limits<double>::infinity() : 100.0 * (1 + i % 4));
    wy.push_back(50.0 * (1 + i % 3));
  }
  ErrorsInXOptions kept;
  kept.fit = options;
  kept.keep_corrections = true;
  PrintErrorsInXFit("errors_in_x_quadratic", 2, x.size(),
                    FitErrorsInX(x.data(), y.data(), wx.data(), wy.data(), x.size(), 2, kept));
  ErrorsInXOptions held = kept;
  held.fixed = {{0, 0.5}};
  PrintErrorsInXFit("errors_in_x_held", 2, x.size(), FitErrorsInX(x.data(), y.data(), wx.data(), wy.data(), x.size(), 2, held));

  std::vector<double> cx, cy, cwx, cwy;
  for (int i = 0; i < 100000; ++i) {
    const double u = -1 + 2e-5 * i;
    cx.push_back(u + 0.03 * ((i * 13) % 11 - 5) / 5.0);
    cy.push_back(1 + u - 0.5 * u * u + 0.25 * u * u * u + 0.02 * ((i * 7) % 13 - 6) / 6.0);
    cwx.push_back(400.0 * (1 + i % 3));
    cwy.push_back(900.0);
  }
  for (unsigned threads : {1u, 2u, 3u}) {
    ErrorsInXOptions threaded;
    threaded.fit = FitOptions{threads};
    threaded.keep_corrections = true;
    PrintErrorsInXFit("errors_in_x_threads_" + std::to_string(threads) + "_cubic", 3, cx.size(),
                      FitErrorsInX(cx.data(), cy.data(), cwx.data(), cwy.data(), cx.size(), 3, threaded));
  }

  const double px[] = {0, 0.9, 1.8, 2.6, 3.3, 4.4, 5.2, 6.1, 6.5, 7.4};
  const double py[] = {5.9, 5.4, 4.4, 4.6, 3.5, 3.7, 2.8, 2.8, 2.4, 1.5};
  const double pwx[] = {1000, 1000, 500, 800, 200, 80, 60, 20, 1.8, 1};
  const double pwy[] = {1, 1.8, 4, 8, 20, 20, 70, 70, 100, 500};
  const double pr[] = {0, 0.1, -0.2, 0.3, 0, -0.1, 0.2, 0, 0.4, -0.3};
  for (const double* correlation : {static_cast<const double*>(nullptr), pr}) {
    const YorkLine line = FitYorkLine(px, py, pwx, pwy, correlation, 10);
    Eigen::VectorXd values(8);
    values << line.intercept, line.slope, line.intercept_standard_error, line.slope_standard_error, line.covariance,
        line.sum_of_squares, line.goodness_of_fit, line.iterations;
    const std::string name = correlation ? "york_line_correlated" : "york_line";
    std::cout << FitBitsLine(FitCase{name, std::vector<Point2D>(10), 1}, line.fitted, values) << "\n";
  }
  // The same data as a line with errors in x: its steps turn back each
  // time, so that the lengthened ones are shortened instead.
  ErrorsInXOptions pearson;
  pearson.fit = options;
  pearson.keep_corrections = true;
  PrintErrorsInXFit("errors_in_x_alternating_line", 1, 10, FitErrorsInX(px, py, pwx, pwy, 10, 1, pearson));
}

}  // namespace

int main(int argc, char** argv) {
  FitOptions options;
  if (!ReadOptions(argc, argv, options)) {
    std::cerr << "usage: fit_bits [--threads N], N from 1 to 1024\n";
    return 2;
  }
  for (const FitCase& fit : FixedFitCases()) {
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order, options);
    std::cout << FitBitsLine(fit, fitted, coefficients) << "\n";
  }
  for (const FitCase& fit : FixedFitCases()) {
    const PolynomialFit accurate = FitPolynomial(fit.points, fit.order, options);
    PrintFit("accurate_", fit, accurate);
    PrintUnscaled("accurate_unscaled_", fit, accurate);
  }
  // The double fit on the same cases moved off the float grid: x and y
  // carry bits a float has not, from plain double operations that every
  // platform rounds alike. Then, for each: its prediction with both
  // intervals outside the data, and the fit with the constant held.
  for (const FitCase& fit : FixedFitCases()) {
    const DoubleData data = OffTheFloatGrid(fit);
    const std::vector<double>&x = data.x, &y = data.y, &w = data.w;
    const PolynomialFitDouble accurate = FitPolynomial(x.data(), y.data(), w.data(), x.size(), fit.order, {}, options);
    PrintFit("double_", fit, accurate);

    const double outside = accurate.center + 1.7 * accurate.half_width;
    const Prediction mean = Predict(accurate, outside, IntervalKind::kConfidence, 0.95);
    const Prediction next = Predict(accurate, outside, IntervalKind::kPrediction, 0.9);
    Eigen::VectorXd predicted(6);
    predicted << mean.value, mean.standard_error, mean.lower, mean.upper, next.lower, next.upper;
    std::cout << "predict_" << FitBitsLine(fit, accurate.fitted && mean.error.empty(), predicted) << "\n";
    PrintUnscaled("unscaled_", fit, accurate);
    // With a known sigma: the normal quantile, and no need of a degree of freedom.
    const Prediction known_mean = Predict(accurate, outside, IntervalKind::kConfidence, 0.95, 1, 0.25);
    const Prediction known_next = Predict(accurate, outside, IntervalKind::kPrediction, 0.9, 2, 0.25);
    Eigen::VectorXd known(5);
    known << known_mean.standard_error, known_mean.lower, known_mean.upper, known_next.lower, known_next.upper;
    std::cout << "known_sigma_" << FitBitsLine(fit, accurate.fitted && known_mean.error.empty(), known) << "\n";

    PrintOrders("", fit, data, options);
    PrintRobust("", fit, data, options);
    PrintSummary(fit, data, accurate, options);

    if (fit.order == 0) continue;
    const PolynomialFitDouble held = FitPolynomial(x.data(), y.data(), w.data(), x.size(), fit.order, {{0, 0.5}}, options);
    Eigen::VectorXd held_values(held.coefficients.size() * 2 + 2);
    held_values << held.coefficients, held.standard_deviations, held.residual_standard_deviation, held.r_squared;
    std::cout << "held_" << FitBitsLine(fit, held.fitted, held_values) << "\n";
  }
  PrintThreadCounts();
  PrintLargeCases(options);
  PrintExactZeroCases(options);
  PrintTimeCases(options);
  PrintFarPredictions();
  PrintSeriesCases(options);
  PrintSeriesVariantCases(options);
  PrintErrorsInXCases(options);
  return std::cout.flush() ? 0 : 1;
}
