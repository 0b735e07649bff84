// Times WeightedLeastSquare against what a user would otherwise pick, every
// method from the same 12-byte points to its coefficients, checks and matrix
// building included.
//
//   fit_bench [benchmark flags]         run the benchmarks
//   fit_bench --memory N                print the fit's peak working memory, in
//                                       bytes a point, for N points
//   fit_bench --write-points N FILE     write the N-point data set as float
//                                       triples (x, y, weight) for other tools
//   fit_bench --write-errors-in-x N FILE
//                                       write BM_errors_in_x's N points as
//                                       double pairs (x, y), for
//                                       scripts/errors_in_x_peer.py

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gsl/gsl_multifit.h>
#include <Eigen/Dense>

#include "moment_sums.h"
#include "wlsfit/errors_in_x.h"
#include "wlsfit/polynomial_fit.h"
#include "reference_fits.h"
#include "weighted_least_square.h"
#include "wlsfit/normal_equations.h"
#include "wlsfit/series_fit.h"

using namespace wls;

namespace {

constexpr unsigned char kOrder = 3;
constexpr int kTerms = kOrder + 1;

// x uniform in [1, 50] on the demonstration's trend plus noise in [-500, 500),
// weights uniform in [0.5, 1.5], from a fixed seed.
std::vector<Point2D> BenchPoints(std::size_t n) {
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> x(1.f, 50.f), noise(-500.f, 500.f), weight(0.5f, 1.5f);
  std::vector<Point2D> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float xi = x(random);
    const float trend = 4.f + 3.f * xi + 1.2f * xi * xi - 0.001f * xi * xi * xi;
    points.emplace_back(xi, trend + noise(random), weight(random));
  }
  return points;
}

const std::vector<Point2D>& PointsFor(const benchmark::State& state) {
  static std::vector<Point2D> points;
  if (points.size() != static_cast<std::size_t>(state.range(0))) points = BenchPoints(state.range(0));
  return points;
}

void BM_WeightedLeastSquare(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  for (auto _ : state) {
    auto result = WeightedLeastSquare(points, kOrder);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FitPolynomial(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  for (auto _ : state) {
    PolynomialFit fit = FitPolynomial(points, kOrder);
    benchmark::DoNotOptimize(fit.coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same points as double columns, made before the clock starts: what a
// caller holding double data passes.
struct DoubleColumns {
  std::vector<double> x, y, w;
};

const DoubleColumns& DoubleColumnsFor(const benchmark::State& state) {
  static DoubleColumns columns;
  const std::vector<Point2D>& points = PointsFor(state);
  if (columns.x.size() != points.size()) {
    columns = {};
    for (const Point2D& p : points) {
      columns.x.push_back(p.x);
      columns.y.push_back(p.y);
      columns.w.push_back(p.weight);
    }
  }
  return columns;
}

void BM_FitPolynomialDouble(benchmark::State& state) {
  const DoubleColumns& c = DoubleColumnsFor(state);
  for (auto _ : state) {
    PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), kOrder);
    benchmark::DoNotOptimize(fit.coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The double fit's one pass alone, with each build of its exact products:
// Dekker's (the baseline's) and fused multiply-add (chosen at run time).
template <bool kFused>
void BM_moments(benchmark::State& state) {
  if (kFused && !wls::internal::HaveFusedMomentBlock()) {
    state.SkipWithError("this CPU has no fused multiply-add");
    return;
  }
  const DoubleColumns& c = DoubleColumnsFor(state);
  const wls::internal::MomentScaling scaling{25.5, 1, wls::internal::Divide(wls::internal::Exact(1), wls::internal::Exact(24.5))};
  for (auto _ : state) {
    wls::internal::MomentSums sums = wls::internal::NoMoments(kTerms);
    for (std::size_t start = 0; start < c.x.size(); start += wls::internal::kMomentBlock) {
      const std::size_t count = std::min(wls::internal::kMomentBlock, c.x.size() - start);
      (kFused ? wls::internal::AddMomentBlockFused : wls::internal::AddMomentBlock)(&c.x[start], &c.y[start], &c.w[start], count, scaling,
                                                                sums);
    }
    benchmark::DoNotOptimize(sums.moment.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_dense(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  for (auto _ : state) {
    Eigen::VectorXf coefficients = DenseWeightedLeastSquare(points, kOrder);
    benchmark::DoNotOptimize(coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_gsl_wlinear(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  const std::size_t n = points.size();
  for (auto _ : state) {
    gsl_matrix* design = gsl_matrix_alloc(n, kTerms);
    gsl_vector* weights = gsl_vector_alloc(n);
    gsl_vector* y = gsl_vector_alloc(n);
    gsl_vector* coefficients = gsl_vector_alloc(kTerms);
    gsl_matrix* covariance = gsl_matrix_alloc(kTerms, kTerms);
    gsl_multifit_linear_workspace* work = gsl_multifit_linear_alloc(n, kTerms);
    for (std::size_t i = 0; i < n; ++i) {
      double power = 1;
      for (int k = 0; k < kTerms; ++k, power *= points[i].x) gsl_matrix_set(design, i, k, power);
      gsl_vector_set(weights, i, points[i].weight);
      gsl_vector_set(y, i, points[i].y);
    }
    double chi_squared = 0;
    gsl_multifit_wlinear(design, weights, y, coefficients, covariance, &chi_squared, work);
    benchmark::DoNotOptimize(gsl_vector_get(coefficients, 0));
    gsl_multifit_linear_free(work);
    gsl_matrix_free(covariance);
    gsl_vector_free(coefficients);
    gsl_vector_free(y);
    gsl_vector_free(weights);
    gsl_matrix_free(design);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Least squares on rows scaled by sqrt(weight), solved by the given QR of a
// dynamic matrix. The solver comes as a whole type: Eigen 5's
// ColPivHouseholderQR has a second template parameter, which a template
// template parameter of one would not match on every compiler.
template <typename Qr>
void QrFit(benchmark::State& state, int terms) {
  using Matrix = typename Qr::MatrixType;
  using Scalar = typename Matrix::Scalar;
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  const std::vector<Point2D>& points = PointsFor(state);
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  for (auto _ : state) {
    Matrix design(n, terms);
    Vector y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const Scalar scale = std::sqrt(static_cast<Scalar>(points[i].weight));
      Scalar power = scale;
      for (int k = 0; k < terms; ++k, power *= points[i].x) design(i, k) = power;
      y(i) = scale * points[i].y;
    }
    Vector coefficients = Qr(design).solve(y);
    benchmark::DoNotOptimize(coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Qr>
void BM_qr(benchmark::State& state) {
  QrFit<Qr>(state, kTerms);
}

// Other orders, against the float QR of the same order: arguments n, order.
void BM_order_WeightedLeastSquare(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  const auto order = static_cast<unsigned char>(state.range(1));
  for (auto _ : state) {
    auto result = WeightedLeastSquare(points, order);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_order_qr_householder_float(benchmark::State& state) {
  QrFit<Eigen::HouseholderQR<Eigen::MatrixXf>>(state, static_cast<int>(state.range(1)) + 1);
}

// The floor: one read of every point.
void BM_read(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  for (auto _ : state) {
    float sum = 0;
    for (const Point2D& p : points) sum += p.x + p.y + p.weight;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- threads: the same routines with FitOptions{threads}, timed by the
// clock on the wall; the CPU time is the whole process's, every thread's,
// so that on a machine without an idle core (where the wall clock shows
// no gain) it still shows what the threads cost beside one.

// The floor on `threads` threads: each reads its contiguous share of the
// points as BM_read does.
void BM_read_threads(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  const auto threads = static_cast<unsigned>(state.range(1));
  std::vector<float> sums(threads);
  for (auto _ : state) {
    const auto share = [&](unsigned t) {
      float sum = 0;
      const std::size_t first = points.size() * t / threads, last = points.size() * (t + 1) / threads;
      for (std::size_t i = first; i < last; ++i) sum += points[i].x + points[i].y + points[i].weight;
      sums[t] = sum;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(share, t);
    share(0);
    for (std::thread& thread : pool) thread.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_threads_WeightedLeastSquare(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  const FitOptions options{static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    auto result = WeightedLeastSquare(points, kOrder, options);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_threads_FitPolynomial(benchmark::State& state) {
  const std::vector<Point2D>& points = PointsFor(state);
  const FitOptions options{static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    PolynomialFit fit = FitPolynomial(points, kOrder, options);
    benchmark::DoNotOptimize(fit.coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_threads_FitPolynomialDouble(benchmark::State& state) {
  const DoubleColumns& c = DoubleColumnsFor(state);
  const FitOptions options{static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), kOrder, {}, options);
    benchmark::DoNotOptimize(fit.coefficients.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Where threads pay: 1 against 2 threads from 2^12 to 2^20 points. A fit
// takes a second thread from wls::internal::kPointsForThreads points on, so that a
// build measuring below it sets WLS_POINTS_FOR_THREADS=1.
void ThresholdSizes(benchmark::internal::Benchmark* b) {
  for (int power = 12; power <= 20; ++power) {
    for (int threads : {1, 2}) b->Args({std::int64_t{1} << power, threads});
  }
}

// The README's table: 10^6 and 10^7 points on 1 and 2 threads.
void LargeSizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000000, 10000000}) {
    for (int threads : {1, 2}) b->Args({n, threads});
  }
}

BENCHMARK(BM_read_threads)->Apply(LargeSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_WeightedLeastSquare)->Apply(LargeSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_FitPolynomial)->Apply(LargeSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_FitPolynomialDouble)->Apply(LargeSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_WeightedLeastSquare)->Name("BM_threshold_WeightedLeastSquare")->Apply(ThresholdSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_FitPolynomial)->Name("BM_threshold_FitPolynomial")->Apply(ThresholdSizes)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_threads_FitPolynomialDouble)->Name("BM_threshold_FitPolynomialDouble")->Apply(ThresholdSizes)->UseRealTime()->MeasureProcessCPUTime();

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(50)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000); }

BENCHMARK(BM_WeightedLeastSquare)->Apply(Sizes);
BENCHMARK(BM_FitPolynomial)->Apply(Sizes);
BENCHMARK(BM_FitPolynomialDouble)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_moments, false)->Name("BM_moments_dekker")->Arg(1000000);
BENCHMARK_TEMPLATE(BM_moments, true)->Name("BM_moments_fused")->Arg(1000000);
BENCHMARK(BM_dense)->Arg(50)->Arg(1000)->Arg(10000);
BENCHMARK(BM_gsl_wlinear)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_qr, Eigen::HouseholderQR<Eigen::MatrixXf>)->Name("BM_qr_householder_float")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_qr, Eigen::HouseholderQR<Eigen::MatrixXd>)->Name("BM_qr_householder_double")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_qr, Eigen::ColPivHouseholderQR<Eigen::MatrixXf>)->Name("BM_qr_colpiv_float")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_qr, Eigen::ColPivHouseholderQR<Eigen::MatrixXd>)->Name("BM_qr_colpiv_double")->Apply(Sizes);
BENCHMARK(BM_read)->Apply(Sizes);

// Many series that share x: ten years of daily values (n = 3650) in K =
// 1000 series, order 2, weights shared, as one FitSeries over the (n, K)
// block against K single fits of the same columns. The counter ns_per_value
// is the time per value (n K per fit) in nanoseconds, though the library
// prints an inverted rate with the unit "s".
constexpr std::size_t kSeriesPoints = 3650, kSeries = 1000;
constexpr unsigned char kSeriesOrder = 2;

struct SeriesBench {
  std::vector<double> x, w, columns, rows;  // columns: series after series; rows: point after point
};

// With gaps: every series of pattern g (g = k mod 10) misses one point in
// ten, the points of residue g, so that ten patterns share their moments.
const SeriesBench& SeriesBenchData(bool gaps) {
  static SeriesBench data[2];
  SeriesBench& d = data[gaps];
  if (!d.x.empty()) return d;
  std::mt19937 random(20261217);
  std::uniform_real_distribution<double> noise(-1, 1), weight(0.5, 1.5);
  for (std::size_t i = 0; i < kSeriesPoints; ++i) {
    d.x.push_back(19000.0 + static_cast<double>(i));
    d.w.push_back(weight(random));
  }
  d.columns.resize(kSeriesPoints * kSeries);
  d.rows.resize(kSeriesPoints * kSeries);
  for (std::size_t k = 0; k < kSeries; ++k) {
    for (std::size_t i = 0; i < kSeriesPoints; ++i) {
      const double t = static_cast<double>(i) / 365.25;
      double value = 10 + 0.01 * static_cast<double>(k) + 0.2 * t - 0.003 * t * t + noise(random);
      if (gaps && i % 10 == k % 10) value = std::numeric_limits<double>::quiet_NaN();
      d.columns[k * kSeriesPoints + i] = value;
      d.rows[i * kSeries + k] = value;
    }
  }
  return d;
}

void SetPerValue(benchmark::State& state) {
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(kSeriesPoints * kSeries) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// state.range(0): 0 column-major, 1 row-major; range(1): with gaps; range(2): threads.
void BM_series_FitSeries(benchmark::State& state) {
  const bool rows = state.range(0) != 0, gaps = state.range(1) != 0;
  const SeriesBench& d = SeriesBenchData(gaps);
  SeriesFitInput input;
  input.x = d.x.data();
  input.n = kSeriesPoints;
  input.series = kSeries;
  input.y = rows ? SeriesRowMajor(d.rows.data(), kSeries) : SeriesColumnMajor(d.columns.data(), kSeriesPoints);
  input.weight = SharedColumn(d.w.data());
  const FitOptions options{static_cast<unsigned>(state.range(2))};
  for (auto _ : state) {
    std::vector<PolynomialFitDouble> fits = FitSeries(input, kSeriesOrder, {}, options);
    benchmark::DoNotOptimize(fits.data());
  }
  SetPerValue(state);
}

// What a caller does without FitSeries: a FitPolynomial per column, after
// leaving out its missing points.
void BM_series_single_fits(benchmark::State& state) {
  const bool gaps = state.range(0) != 0;
  const SeriesBench& d = SeriesBenchData(gaps);
  std::vector<double> x, y, w;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kSeries; ++k) {
      const double* column = d.columns.data() + k * kSeriesPoints;
      x.clear(), y.clear(), w.clear();
      for (std::size_t i = 0; i < kSeriesPoints; ++i) {
        if (std::isnan(column[i])) continue;
        x.push_back(d.x[i]);
        y.push_back(column[i]);
        w.push_back(d.w[i]);
      }
      PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), w.data(), x.size(), kSeriesOrder, {}, FitOptions{1});
      benchmark::DoNotOptimize(fit.coefficients.data());
    }
  }
  SetPerValue(state);
}

BENCHMARK(BM_series_single_fits)->ArgName("gaps")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_FitSeries)
    ->ArgNames({"rows", "gaps", "threads"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The cube of the aims: n = 3650 time steps of K = 10^4 series, order 2,
// weights shared, in either layout, with no gaps or with each value missing
// at random with probability 1/10 (so each series its own pattern of gaps).
// One cube is held at a time, 292 MB, made again when the layout or the gaps
// change. BM_series_cube_read is the floor: every value of the same block read
// once, in the order it lies in memory; FitSeries' ns_per_value over its
// ns_per_value is how many reads of Y the fit costs.
constexpr std::size_t kCubeSeries = 10000;

struct SeriesCube {
  bool made = false, rows = false, gaps = false;
  std::vector<double> x, w, y;
};

const SeriesCube& SeriesCubeData(bool rows, bool gaps) {
  static SeriesCube cube;
  if (cube.made && cube.rows == rows && cube.gaps == gaps) return cube;
  cube = SeriesCube{};
  std::mt19937 random(20261218);
  std::uniform_real_distribution<double> noise(-1, 1), weight(0.5, 1.5), chance(0, 1);
  for (std::size_t i = 0; i < kSeriesPoints; ++i) {
    cube.x.push_back(19000.0 + static_cast<double>(i));
    cube.w.push_back(weight(random));
  }
  cube.y.resize(kSeriesPoints * kCubeSeries);
  for (std::size_t k = 0; k < kCubeSeries; ++k) {
    for (std::size_t i = 0; i < kSeriesPoints; ++i) {
      const double t = static_cast<double>(i) / 365.25;
      double value = 10 + 0.001 * static_cast<double>(k) + 0.2 * t - 0.003 * t * t + noise(random);
      if (gaps && chance(random) < 0.1) value = std::numeric_limits<double>::quiet_NaN();
      cube.y[rows ? i * kCubeSeries + k : k * kSeriesPoints + i] = value;
    }
  }
  cube.made = true;
  cube.rows = rows;
  cube.gaps = gaps;
  return cube;
}

void SetPerCubeValue(benchmark::State& state) {
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(kSeriesPoints * kCubeSeries) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// state.range(0): 0 column-major, 1 row-major; range(1): with gaps. A NaN
// makes the sum NaN without slowing it: the sum is kept so that the reads
// are not optimised away.
void BM_series_cube_read(benchmark::State& state) {
  const SeriesCube& cube = SeriesCubeData(state.range(0) != 0, state.range(1) != 0);
  for (auto _ : state) {
    double sums[4] = {};
    const std::size_t size = cube.y.size();
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) sums[lane] += cube.y[i + lane];
    }
    benchmark::DoNotOptimize(sums);
  }
  SetPerCubeValue(state);
}

// state.range(0): 0 column-major, 1 row-major; range(1): with gaps; range(2): threads.
void BM_series_cube_FitSeries(benchmark::State& state) {
  const bool rows = state.range(0) != 0;
  const SeriesCube& cube = SeriesCubeData(rows, state.range(1) != 0);
  SeriesFitInput input;
  input.x = cube.x.data();
  input.n = kSeriesPoints;
  input.series = kCubeSeries;
  input.y = rows ? SeriesRowMajor(cube.y.data(), kCubeSeries) : SeriesColumnMajor(cube.y.data(), kSeriesPoints);
  input.weight = SharedColumn(cube.w.data());
  const FitOptions options{static_cast<unsigned>(state.range(2))};
  for (auto _ : state) {
    std::vector<PolynomialFitDouble> fits = FitSeries(input, kSeriesOrder, {}, options);
    benchmark::DoNotOptimize(fits.data());
  }
  SetPerCubeValue(state);
}

void CubeLayouts(benchmark::internal::Benchmark* b) {
  for (int gaps : {0, 1}) {
    for (int rows : {0, 1}) b->Args({rows, gaps});
  }
}
void CubeRuns(benchmark::internal::Benchmark* b) {
  for (int gaps : {0, 1}) {
    for (int rows : {0, 1}) {
      for (int threads : {1, 2}) b->Args({rows, gaps, threads});
    }
  }
}
BENCHMARK(BM_series_cube_read)->ArgNames({"rows", "gaps"})->Apply(CubeLayouts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_cube_FitSeries)
    ->ArgNames({"rows", "gaps", "threads"})
    ->Apply(CubeRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void Orders(benchmark::internal::Benchmark* b) {
  for (int order : {1, 3, 5, 9}) b->Args({1000000, order});
}
BENCHMARK(BM_order_WeightedLeastSquare)->Apply(Orders);
BENCHMARK(BM_order_qr_householder_float)->Apply(Orders);

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Errors in both coordinates: a cubic on u in [-1, 1], x and y each off by
// a normal error of sigma 0.05 (both weights 400), from a fixed seed. The
// peer, scipy.odr with odr.polynomial(3) and the same sigmas, is timed on
// the points --write-errors-in-x writes (scripts/errors_in_x_peer.py).
struct ErrorsInXPoints {
  std::vector<double> x, y, wx, wy;
};

ErrorsInXPoints MakeErrorsInXPoints(std::size_t n) {
  std::mt19937 random(20261218);
  std::normal_distribution<double> error(0.0, 0.05);
  ErrorsInXPoints p;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = n > 1 ? -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    p.x.push_back(u + error(random));
    p.y.push_back(1 + u - 0.5 * u * u + 0.25 * u * u * u + error(random));
  }
  p.wx.assign(n, 400.0);
  p.wy.assign(n, 400.0);
  return p;
}

const ErrorsInXPoints& ErrorsInXPointsFor(const benchmark::State& state) {
  static ErrorsInXPoints points;
  if (points.x.size() != static_cast<std::size_t>(state.range(0))) points = MakeErrorsInXPoints(state.range(0));
  return points;
}

void BM_errors_in_x(benchmark::State& state) {
  const ErrorsInXPoints& p = ErrorsInXPointsFor(state);
  ErrorsInXOptions options;
  options.fit.threads = static_cast<unsigned>(state.range(1));
  unsigned steps = 0;
  for (auto _ : state) {
    ErrorsInXFit fit = FitErrorsInX(p.x.data(), p.y.data(), p.wx.data(), p.wy.data(), p.x.size(), kOrder, options);
    if (!fit.fit.fitted) state.SkipWithError(fit.fit.error.c_str());
    steps = fit.iterations;
    benchmark::DoNotOptimize(fit.fit.coefficients.data());
  }
  state.counters["steps"] = steps;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_errors_in_x)
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

int WriteErrorsInXPoints(std::size_t n, const char* path) {
  const ErrorsInXPoints p = MakeErrorsInXPoints(n);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  bool written = true;
  for (std::size_t i = 0; i < n && written; ++i) {
    const double pair[2] = {p.x[i], p.y[i]};
    written = std::fwrite(pair, sizeof pair, 1, file) == 1;
  }
  return std::fclose(file) == 0 && written ? 0 : 1;
}

int PrintMemoryPerPoint(std::size_t n) {
  const std::vector<Point2D> points = BenchPoints(n);
  const long before = PeakResidentKilobytes();
  const auto result = WeightedLeastSquare(points, kOrder);
  const long after = PeakResidentKilobytes();
  if (!result.first) return 1;
  std::printf("%.1f\n", 1024.0 * static_cast<double>(after - before) / static_cast<double>(n));
  return 0;
}

int WritePoints(std::size_t n, const char* path) {
  const std::vector<Point2D> points = BenchPoints(n);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  const bool written = std::fwrite(points.data(), sizeof(Point2D), n, file) == n;
  return std::fclose(file) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(sizeof(Point2D) == 3 * sizeof(float), "points are written as float triples");
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return PrintMemoryPerPoint(std::strtoul(argv[2], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "--write-points") == 0) {
    return WritePoints(std::strtoul(argv[2], nullptr, 10), argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--write-errors-in-x") == 0) {
    return WriteErrorsInXPoints(std::strtoul(argv[2], nullptr, 10), argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
