#include "wlsfit/series_fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "block_sums.h"
#include "moment_layout.h"
#include "moment_order.h"
#include "moment_scaling.h"
#include "moment_sums.h"
#include "survey.h"
#include "threads.h"
#include "wlsfit/pass_driver.h"
#include "wlsfit/polynomial_fit.h"

// The fit of many series that share x (series_fit.h). With one column of
// weights (or none), every series is read where it lies and its moment pass
// summed from tables of x and the weights made once (see "shared weights"
// below). With a block of weights, or more threads than series, the series
// are grouped by the points they keep, x and the shared weights compacted
// once per group, and each series fitted over its group's points. Either
// way each series' sums follow the kernel's own lanes and order
// (moment_order.h), so that its state is bit for bit MomentChunk's; the
// survey's plan, the solution and any residual pass are the single fit's
// own functions.

namespace wls {

namespace {

using namespace internal;

const double& ValueAt(const SeriesBlock& block, std::size_t series, std::size_t point) {
  return block.first[static_cast<std::ptrdiff_t>(series) * block.series_stride +
                     static_cast<std::ptrdiff_t>(point) * block.point_stride];
}

bool Keeps(const SeriesFitInput& input, std::size_t series, std::size_t point) {
  return input.missing == MissingValues::kRefuse || !std::isnan(ValueAt(input.y, series, point));
}

// The points a group of series keeps, x over them, and the weights over
// them when every series shares one column (else each series compacts its
// own).
struct GapPattern {
  std::vector<std::size_t> kept;
  std::vector<double> x, weight;
  std::vector<std::size_t> series;
};

bool SharesWeights(const SeriesFitInput& input) {
  return input.weight.first == nullptr || input.weight.series_stride == 0;
}

// A hash of the points each series leaves out, and how many: read in the
// order the block lies in memory, so that a row-major block is read row by
// row.
struct GapSummary {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the missing indices
  std::size_t missing = 0;
};

// NaN is the one value unequal to itself; counted first, branch-free, as
// most runs have none.
std::size_t CountNaN(const double* values, std::ptrdiff_t stride, std::size_t count) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double value = values[static_cast<std::ptrdiff_t>(i) * stride];
    missing += value != value;
  }
  return missing;
}

std::vector<GapSummary> GapSummaries(const SeriesFitInput& input) {
  std::vector<GapSummary> gaps(input.series);
  if (input.missing == MissingValues::kRefuse) return gaps;
  const auto note = [&](std::size_t k, std::size_t i) {
    gaps[k].hash = (gaps[k].hash ^ i) * 1099511628211ull;
    ++gaps[k].missing;
  };
  if (std::abs(input.y.point_stride) <= std::abs(input.y.series_stride)) {
    for (std::size_t k = 0; k < input.series; ++k) {
      const double* series = &ValueAt(input.y, k, 0);
      if (CountNaN(series, input.y.point_stride, input.n) == 0) continue;
      for (std::size_t i = 0; i < input.n; ++i) {
        if (std::isnan(series[static_cast<std::ptrdiff_t>(i) * input.y.point_stride])) note(k, i);
      }
    }
  } else {
    for (std::size_t i = 0; i < input.n; ++i) {
      const double* row = &ValueAt(input.y, 0, i);
      if (CountNaN(row, input.y.series_stride, input.series) == 0) continue;
      for (std::size_t k = 0; k < input.series; ++k) {
        if (std::isnan(row[static_cast<std::ptrdiff_t>(k) * input.y.series_stride])) note(k, i);
      }
    }
  }
  return gaps;
}

GapPattern PatternOf(const SeriesFitInput& input, std::size_t series) {
  GapPattern pattern;
  for (std::size_t i = 0; i < input.n; ++i) {
    if (Keeps(input, series, i)) pattern.kept.push_back(i);
  }
  pattern.x.reserve(pattern.kept.size());
  for (std::size_t i : pattern.kept) pattern.x.push_back(input.x[i]);
  if (input.weight.first != nullptr && SharesWeights(input)) {
    pattern.weight.reserve(pattern.kept.size());
    for (std::size_t i : pattern.kept) pattern.weight.push_back(ValueAt(input.weight, 0, i));
  }
  return pattern;
}

// The series grouped by the points they keep, in the order of their first
// series. Every series that misses nothing is in one group.
std::vector<GapPattern> GapPatterns(const SeriesFitInput& input) {
  std::vector<GapPattern> patterns;
  const std::vector<GapSummary> gaps = GapSummaries(input);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
  std::size_t complete = input.series;  // the group of the series that miss nothing, once made
  for (std::size_t k = 0; k < input.series; ++k) {
    if (gaps[k].missing == 0 && complete < patterns.size()) {
      patterns[complete].series.push_back(k);
      continue;
    }
    // Equal hashes and counts are taken for equal gaps here; FitTile finds
    // a series that has a NaN at a point of its group and fits it alone.
    std::vector<std::size_t>& candidates = by_hash[gaps[k].hash ^ gaps[k].missing];
    const auto found = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t p) {
      return patterns[p].kept.size() + gaps[k].missing == input.n;
    });
    if (found != candidates.end()) {
      patterns[*found].series.push_back(k);
      continue;
    }
    if (gaps[k].missing == 0) complete = patterns.size();
    candidates.push_back(patterns.size());
    patterns.push_back(PatternOf(input, k));
    patterns.back().series.push_back(k);
  }
  return patterns;
}

// y: the series' values over the group's points, in their order.
PolynomialFitDouble FitOneSeries(const SeriesFitInput& input, const GapPattern& pattern, std::size_t series,
                                 const double* y, unsigned char order, const std::vector<FixedTerm>& fixed,
                                 const FitOptions& options) {
  const std::size_t m = pattern.kept.size();
  const double* weight = pattern.weight.empty() ? nullptr : pattern.weight.data();
  std::vector<double> own_weight;
  if (input.weight.first != nullptr && !SharesWeights(input)) {
    own_weight.resize(m);
    for (std::size_t j = 0; j < m; ++j) own_weight[j] = ValueAt(input.weight, series, pattern.kept[j]);
    weight = own_weight.data();
  }
  return FitPolynomial(pattern.x.data(), y, weight, m, order, fixed, options);
}

// The series a thread takes at a time, of one group: their y are gathered
// point by point, so that a row-major block is read a row's stretch at a
// time rather than a value per row. A figure of the work's grain only: each
// series' fit is its own whatever the tile.
constexpr std::size_t kSeriesTile = 16;

struct SeriesTile {
  std::size_t pattern, begin, count;  // series begin to begin + count - 1 of the group
};

void FitTile(const SeriesFitInput& input, const GapPattern& pattern, const SeriesTile& tile, unsigned char order,
             const std::vector<FixedTerm>& fixed, const FitOptions& options, std::vector<PolynomialFitDouble>& fits) {
  const std::size_t m = pattern.kept.size();
  const std::size_t* series = pattern.series.data() + tile.begin;
  // A column of every point is read where it lies.
  const bool in_place = m == input.n && m > 0 && input.y.point_stride == 1;
  std::vector<double> gathered(in_place ? 0 : tile.count * m);
  if (!in_place) {
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t t = 0; t < tile.count; ++t) gathered[t * m + j] = ValueAt(input.y, series[t], pattern.kept[j]);
    }
  }
  for (std::size_t t = 0; t < tile.count; ++t) {
    const double* y = in_place ? &ValueAt(input.y, series[t], 0) : gathered.data() + t * m;
    if (m < input.n && CountNaN(y, 1, m) > 0) {
      // Its gaps only hash as the group's: it misses as many points, but
      // others. (The group that keeps every point holds only series without
      // a NaN, which GapSummaries counts exactly.)
      const GapPattern own = PatternOf(input, series[t]);
      std::vector<double> own_y(own.kept.size());
      for (std::size_t j = 0; j < own.kept.size(); ++j) own_y[j] = ValueAt(input.y, series[t], own.kept[j]);
      fits[series[t]] = FitOneSeries(input, own, series[t], own_y.data(), order, fixed, options);
      continue;
    }
    fits[series[t]] = FitOneSeries(input, pattern, series[t], y, order, fixed, options);
  }
}

// ---- shared weights: each series read where it lies, its sums from tables
// of x shared by all
//
// With one column of weights, a point's scaled weight and T_k(t) depend on
// x, the weights and the scaling of the plan alone, and the plan's scaling
// on the range of x and the largest weight of the points a series keeps,
// which most series share whatever their gaps. So the weights and the basis
// are stored once per scaling at every point (BasisTable), and each series
// sums its moments over the points it keeps from the table, lane for lane
// as the kernel would over those points gathered; the series that keep
// every point add only what their y brings to moments summed once. Tiles of
// series are gathered a few points at a time, so that a row-major block is
// streamed once; after its first read a series' y is at hand in the cache
// for the passes that follow.

// The scaled weights and T_k, 1 <= k < 2 terms - 1, at every point under
// one scaling (its y_scale unused); the entry at `pad` is the kernel's
// point past the end.
struct BasisTable {
  MomentScaling scaling;
  std::size_t stride = 0, pad = 0;
  std::vector<double> weight, hi, lo;
};

bool SameTableScaling(const MomentScaling& a, const MomentScaling& b) {
  return a.center == b.center && a.difference_scale == b.difference_scale && a.inverse_half.hi == b.inverse_half.hi &&
         a.inverse_half.lo == b.inverse_half.lo && a.w_scale == b.w_scale;
}

std::unique_ptr<BasisTable> TableOf(const double* x, const double* w, std::size_t n, const MomentScaling& scaling,
                                    std::size_t terms) {
  auto table = std::make_unique<BasisTable>();
  const std::size_t moments = MomentLayoutOf(terms).moments;
  table->scaling = scaling;
  table->pad = (n + kLanes - 1) / kLanes * kLanes;
  table->stride = table->pad + kLanes;
  table->weight.assign(table->stride, 0.0);
  table->hi.assign((moments - 1) * table->stride, 0.0);
  table->lo.assign((moments - 1) * table->stride, 0.0);
  const bool fused = HaveFusedMomentBlock();
  StoreBasisBlock(x, w, n, scaling, moments, table->stride, table->weight.data(), table->hi.data(), table->lo.data(),
                  fused);
  const double no_weight = 0;
  StoreBasisBlock(x, &no_weight, 1, scaling, moments, table->stride, table->weight.data() + table->pad,
                  table->hi.data() + table->pad, table->lo.data() + table->pad, fused);
  return table;
}

// Past this many scalings a series sums its moments as the single fit does;
// each table is O(n order).
constexpr std::size_t kMostTables = 8;

// The moments of the x and weights a gapped series keeps, under a table's
// scaling, kept for the series that leave out the same points: they add
// only what their y brings.
struct PatternMoments {
  std::uint64_t hash = 0;
  std::vector<std::uint32_t> kept;
  const BasisTable* table = nullptr;
  std::vector<ExactSum> moments;
};

// Past this many patterns a gapped series sums its own moments; each is O(n).
constexpr std::size_t kMostPatterns = 64;

// What every series shares: x, the weights at every point (null: all 1), the
// survey of both (y taken as 0), and, where it leads to a plan, the table of
// its scaling and the moments of every point, for the series that miss none.
struct SharedX {
  const double* x = nullptr;
  const double* weight = nullptr;
  std::vector<double> own_weight;  // the column, where it is strided
  FitSurvey survey;
  bool rising = false;  // x rises strictly from point to point
  bool complete_usable = false;
  const BasisTable* complete = nullptr;
  std::vector<ExactSum> moments;
  std::mutex mutex;
  std::vector<std::unique_ptr<BasisTable>> tables;
  std::vector<std::unique_ptr<PatternMoments>> patterns;
};


void MakeSharedX(const SeriesFitInput& input, unsigned char order, const std::vector<FixedTerm>& fixed, SharedX& shared) {
  const std::size_t n = input.n, terms = std::size_t{order} + 1;
  shared.x = input.x;
  if (input.weight.first != nullptr) {
    if (input.weight.point_stride == 1) {
      shared.weight = input.weight.first;
    } else {
      shared.own_weight.resize(n);
      for (std::size_t i = 0; i < n; ++i) shared.own_weight[i] = ValueAt(input.weight, 0, i);
      shared.weight = shared.own_weight.data();
    }
  }
  const std::vector<double> no_y(std::max(n, kMomentBlock), 0.0);
  shared.survey = SurveyChunk(shared.x, no_y.data(), shared.weight, n, 0, order);
  if (shared.survey.has_error) return;
  shared.rising = true;
  for (std::size_t i = 1; i < n; ++i) shared.rising = shared.rising && shared.x[i - 1] < shared.x[i];
  const FitPlan plan = PlanFit(shared.survey, fixed);
  if (!plan.error.empty()) return;
  const MomentScaling scaling = MomentScalingOf(plan);
  shared.tables.push_back(TableOf(shared.x, shared.weight, n, scaling, terms));
  shared.complete = shared.tables.back().get();
  const MomentLayout layout = MomentLayoutOf(terms);
  shared.moments.assign(layout.moments, NoExactSum());
  std::vector<DoubleDouble> totals;
  for (std::size_t first = 0; first < n; first += kMomentBlock) {
    const std::size_t count = std::min(kMomentBlock, n - first);
    totals.assign(layout.Values(), DoubleDouble{});
    AddMomentBlockTo(shared.x + first, no_y.data(), shared.weight != nullptr ? shared.weight + first : nullptr, count,
                     scaling, terms, totals.data());
    for (std::size_t k = 0; k < layout.moments; ++k) {
      if (!std::isfinite(totals[k].hi) || !std::isfinite(totals[k].lo)) return;
      AddExact(shared.moments[k], totals[k].hi);
      AddExact(shared.moments[k], totals[k].lo);
    }
  }
  shared.complete_usable = true;
}

// The table of a plan's scaling, made if there is room; null if not.
const BasisTable* TableFor(SharedX& shared, const FitPlan& plan, std::size_t n) {
  const MomentScaling scaling = MomentScalingOf(plan);
  const std::lock_guard<std::mutex> lock(shared.mutex);
  for (const std::unique_ptr<BasisTable>& table : shared.tables) {
    if (SameTableScaling(table->scaling, scaling)) return table.get();
  }
  if (shared.tables.size() >= kMostTables) return nullptr;
  shared.tables.push_back(TableOf(shared.x, shared.weight, n, scaling, std::size_t{plan.order} + 1));
  return shared.tables.back().get();
}

// A thread's room for one tile and one series.
struct SeriesScratch {
  std::vector<double> tile;
  std::vector<std::uint32_t> kept;
  std::vector<double> x, y, weight;  // a series compacted, for the passes that read it so
};

// What one read of a series' y finds: its missing points, and over the
// points it keeps of weight other than 0 (as the survey takes them) the
// largest |y| and whether any is not finite.
struct SeriesScan {
  std::size_t missing = 0;
  bool finite = true;
  double largest_y = 0;
};

// The scan's three figures are the same whatever order the values are read
// in (a count, an or, the largest of finite values), so it may use the
// instruction set's own lanes; a value that is not finite sends the series
// to the single fit, whatever the largest comes out as.
#if defined(__SSE2__)
constexpr std::size_t kScanAhead = 2048;  // bytes

SeriesScan ScanSeries(const double* y, const double* w, std::size_t n, bool omit) {
  const __m128d most = _mm_set1_pd(std::numeric_limits<double>::max()), zero = _mm_setzero_pd();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffll));
  const __m128d omitting = omit ? _mm_castsi128_pd(_mm_set1_epi64x(-1)) : zero;
  __m128d largest[2] = {zero, zero}, not_finite[2] = {zero, zero};
  __m128i gaps[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  const auto add = [&](__m128d values, __m128d weights, __m128d inside, int way) {
    const __m128d gap = _mm_and_pd(_mm_and_pd(_mm_cmpunord_pd(values, values), omitting), inside);
    const __m128d take = _mm_andnot_pd(gap, _mm_and_pd(_mm_cmpneq_pd(weights, zero), inside));
    const __m128d size = _mm_and_pd(values, magnitude);
    gaps[way] = _mm_sub_epi64(gaps[way], _mm_castpd_si128(gap));
    not_finite[way] = _mm_or_pd(not_finite[way], _mm_and_pd(take, _mm_cmpnle_pd(size, most)));
    largest[way] = _mm_max_pd(largest[way], _mm_and_pd(take, size));
  };
  const __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1)), ones = _mm_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The series is read from memory here, first of all: the CPU's streams
    // start again at each page, so the reads are asked for ahead.
    _mm_prefetch(reinterpret_cast<const char*>(y + i) + kScanAhead, _MM_HINT_T0);
    for (std::size_t half = 0; half < 8; half += 4) {
      add(_mm_loadu_pd(y + i + half), w != nullptr ? _mm_loadu_pd(w + i + half) : ones, all, 0);
      add(_mm_loadu_pd(y + i + half + 2), w != nullptr ? _mm_loadu_pd(w + i + half + 2) : ones, all, 1);
    }
  }
  for (; i + 4 <= n; i += 4) {
    add(_mm_loadu_pd(y + i), w != nullptr ? _mm_loadu_pd(w + i) : ones, all, 0);
    add(_mm_loadu_pd(y + i + 2), w != nullptr ? _mm_loadu_pd(w + i + 2) : ones, all, 1);
  }
  for (; i < n; ++i) {
    add(_mm_set_sd(y[i]), w != nullptr ? _mm_set_sd(w[i]) : ones, _mm_castsi128_pd(_mm_set_epi64x(0, -1)), 0);
  }
  alignas(16) double size[4];
  alignas(16) std::int64_t count[4];
  alignas(16) std::uint64_t bad[4];
  _mm_store_pd(size, largest[0]);
  _mm_store_pd(size + 2, largest[1]);
  _mm_store_si128(reinterpret_cast<__m128i*>(count), gaps[0]);
  _mm_store_si128(reinterpret_cast<__m128i*>(count + 2), gaps[1]);
  _mm_store_pd(reinterpret_cast<double*>(bad), not_finite[0]);
  _mm_store_pd(reinterpret_cast<double*>(bad + 2), not_finite[1]);
  SeriesScan scan;
  scan.missing = static_cast<std::size_t>(count[0] + count[1] + count[2] + count[3]);
  scan.finite = (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
  scan.largest_y = std::max(std::max(size[0], size[1]), std::max(size[2], size[3]));
  return scan;
}
#else
SeriesScan ScanSeries(const double* y, const double* w, std::size_t n, bool omit) {
  SeriesScan scan;
  for (std::size_t i = 0; i < n; ++i) {
    const double value = y[i], size = std::abs(value);
    const bool gap = omit && value != value;
    const bool take = (w == nullptr || w[i] != 0) && !gap;
    scan.missing += gap;
    scan.finite = scan.finite && !(take && !(size <= std::numeric_limits<double>::max()));
    scan.largest_y = take && size > scan.largest_y ? size : scan.largest_y;
  }
  return scan;
}
#endif

// The series over the points it keeps, for the single fit's own passes.
void Compact(const SharedX& shared, const double* y, const std::vector<std::uint32_t>& kept, SeriesScratch& scratch) {
  scratch.x.clear(), scratch.y.clear(), scratch.weight.clear();
  for (std::uint32_t i : kept) {
    scratch.x.push_back(shared.x[i]);
    scratch.y.push_back(y[i]);
    if (shared.weight != nullptr) scratch.weight.push_back(shared.weight[i]);
  }
}

void KeptPoints(const double* y, std::size_t n, bool omit, std::vector<std::uint32_t>& kept) {
  kept.resize(n);
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    kept[m] = static_cast<std::uint32_t>(i);
    m += !omit || !std::isnan(y[i]);
  }
  kept.resize(m);
}

PolynomialFitDouble FitCompacted(const SharedX& shared, const double* y, std::size_t n, bool omit, unsigned char order,
                                 const std::vector<FixedTerm>& fixed, SeriesScratch& scratch) {
  KeptPoints(y, n, omit, scratch.kept);
  Compact(shared, y, scratch.kept, scratch);
  const double* w = shared.weight != nullptr ? scratch.weight.data() : nullptr;
  return FitPolynomial(scratch.x.data(), scratch.y.data(), w, scratch.x.size(), order, fixed, FitOptions{1});
}

// What a series' gaps take from the survey of every point: how many of them
// have a weight other than 0, and whether one of those held an end of the
// range or the largest weight. A count and an or, the same in any order.
struct KeptGaps {
  std::size_t used = 0;
  bool held_extreme = false;
  std::uint64_t hash = 0;  // of the gaps' places, for finding a pattern seen before
};

std::uint64_t GapHash(std::size_t count, double sum, double squares) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, &sum, sizeof a);
  std::memcpy(&b, &squares, sizeof b);
  return (static_cast<std::uint64_t>(count) * 0x9e3779b97f4a7c15ull) ^ (a * 0xbf58476d1ce4e5b9ull) ^ b;
}

#if defined(__SSE2__)
KeptGaps GapsOf(const double* y, const double* w, const double* x, std::size_t n, const FitSurvey& all) {
  const __m128d zero = _mm_setzero_pd(), ones = _mm_set1_pd(1.0);
  const __m128d low = _mm_set1_pd(all.min_x), high = _mm_set1_pd(all.max_x), heaviest = _mm_set1_pd(all.largest_weight);
  __m128d held = zero, places = zero, squares = zero;
  __m128i used = _mm_setzero_si128(), count = _mm_setzero_si128();
  __m128d place = _mm_set_pd(1.0, 0.0);
  const __m128d two = _mm_set1_pd(2.0);
  const auto add = [&](__m128d values, __m128d weights, __m128d xs) {
    const __m128d gap = _mm_cmpunord_pd(values, values);
    const __m128d gap_used = _mm_and_pd(gap, _mm_cmpneq_pd(weights, zero));
    count = _mm_sub_epi64(count, _mm_castpd_si128(gap));
    places = _mm_add_pd(places, _mm_and_pd(gap, place));
    squares = _mm_add_pd(squares, _mm_and_pd(gap, _mm_mul_pd(place, place)));
    place = _mm_add_pd(place, two);
    used = _mm_sub_epi64(used, _mm_castpd_si128(gap_used));
    held = _mm_or_pd(held, _mm_and_pd(gap_used, _mm_or_pd(_mm_or_pd(_mm_cmpeq_pd(xs, low), _mm_cmpeq_pd(xs, high)),
                                                          _mm_cmpeq_pd(weights, heaviest))));
  };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) add(_mm_loadu_pd(y + i), w != nullptr ? _mm_loadu_pd(w + i) : ones, _mm_loadu_pd(x + i));
  if (i < n) add(_mm_set_sd(y[i]), w != nullptr ? _mm_set_sd(w[i]) : ones, _mm_set_sd(x[i]));
  alignas(16) std::int64_t counts[4];
  alignas(16) std::uint64_t extreme[2];
  alignas(16) double sums[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(counts), used);
  _mm_store_si128(reinterpret_cast<__m128i*>(counts + 2), count);
  _mm_store_pd(reinterpret_cast<double*>(extreme), held);
  _mm_store_pd(sums, places);
  _mm_store_pd(sums + 2, squares);
  return {static_cast<std::size_t>(counts[0] + counts[1]), (extreme[0] | extreme[1]) != 0,
          GapHash(static_cast<std::size_t>(counts[2] + counts[3]), sums[0] + sums[1], sums[2] + sums[3])};
}
#else
KeptGaps GapsOf(const double* y, const double* w, const double* x, std::size_t n, const FitSurvey& all) {
  KeptGaps gaps;
  std::size_t count = 0;
  double places = 0, squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double weight = w != nullptr ? w[i] : 1.0;
    const bool gap = std::isnan(y[i]);
    const bool gap_used = gap && weight != 0;
    count += gap;
    places += gap ? static_cast<double>(i) : 0.0;
    squares += gap ? static_cast<double>(i) * static_cast<double>(i) : 0.0;
    gaps.used += gap_used;
    gaps.held_extreme = gaps.held_extreme ||
                        (gap_used && (x[i] == all.min_x || x[i] == all.max_x || weight == all.largest_weight));
  }
  gaps.hash = GapHash(count, places, squares);
  return gaps;
}
#endif

// SurveyChunk over the points a series keeps, from the survey of every
// point and what its gaps took: false where none of weight other than 0 is
// kept (the caller fits the series alone, which says why).
bool KeptSurvey(const SharedX& shared, const std::vector<std::uint32_t>& kept, const KeptGaps& gaps,
                const SeriesScan& scan, FitSurvey& survey) {
  const FitSurvey& all = shared.survey;
  const double* x = shared.x;
  const double* w = shared.weight;
  const auto weight = [&](std::size_t i) { return w != nullptr ? w[i] : 1.0; };
  const std::size_t terms = std::size_t{all.order} + 1;
  if (gaps.used == all.used) return false;
  survey = FitSurvey{};
  survey.order = all.order;
  survey.points = kept.size();
  survey.used = all.used - gaps.used;
  survey.min_x = all.min_x, survey.max_x = all.max_x, survey.largest_weight = all.largest_weight;
  if (gaps.held_extreme) {
    double low = std::numeric_limits<double>::infinity(), high = -low, largest_weight = 0;
    if (shared.rising) {
      // The first and the last kept of weight other than 0 are the ends.
      std::size_t first = 0, last = kept.size() - 1;
      while (weight(kept[first]) == 0) ++first;
      while (weight(kept[last]) == 0) --last;
      low = x[kept[first]], high = x[kept[last]];
    }
    for (std::uint32_t i : kept) {
      const bool take = weight(i) != 0;
      if (!shared.rising) {
        low = take && x[i] < low ? x[i] : low;
        high = take && x[i] > high ? x[i] : high;
      }
      largest_weight = take && weight(i) > largest_weight ? weight(i) : largest_weight;
    }
    survey.min_x = low, survey.max_x = high, survey.largest_weight = largest_weight;
  }
  survey.largest_y = scan.largest_y;
  survey.distinct.reserve(terms);
  for (std::size_t j = 0; j < kept.size() && survey.distinct.size() < terms; ++j) {
    if (weight(kept[j]) != 0) AddDistinct(survey.distinct, x[kept[j]], terms);
  }
  return true;
}

// MomentChunk(plan, x, y, weight, m, 0) over the kept points, from the
// table; false where a block's sums are not finite (MomentChunk then finds
// why).
bool GatheredMoments(const BasisTable& table, const FitPlan& plan, const double* y,
                     const std::vector<std::uint32_t>& kept, FitMoments& moments) {
  const std::size_t m = kept.size(), terms = std::size_t{plan.order} + 1;
  const MomentLayout layout = MomentLayoutOf(terms);
  moments.plan = plan;
  moments.sums = NoBlockSums(plan.points, layout.Values());
  const bool fused = HaveFusedMomentBlock();
  std::vector<DoubleDouble> totals(layout.Values());
  const GatheredBlockTotals out{table.weight.data(), table.hi.data(), table.lo.data(), terms, table.stride, table.pad,
                                MomentScalingOf(plan).y_scale, totals.data(), totals.data() + layout.Rhs(0),
                                totals.data() + layout.Squares()};
  for (std::size_t first = 0; first < m; first += kMomentBlock) {
    std::fill(totals.begin(), totals.end(), DoubleDouble{});
    AddGatheredBlockTo(y, kept.data() + first, std::min(kMomentBlock, m - first), out, fused);
    for (const DoubleDouble& total : totals) {
      if (!std::isfinite(total.hi) || !std::isfinite(total.lo)) return false;
    }
    for (std::size_t v = 0; v < totals.size(); ++v) {
      AddExact(moments.sums.totals[v], totals[v].hi);
      AddExact(moments.sums.totals[v], totals[v].lo);
    }
  }
  moments.sums.covered = m;
  return true;
}

// A pattern of gaps seen before under the table, or null.
const PatternMoments* SeenPattern(SharedX& shared, std::uint64_t hash, const std::vector<std::uint32_t>& kept,
                                  const BasisTable* table) {
  const std::lock_guard<std::mutex> lock(shared.mutex);
  for (const std::unique_ptr<PatternMoments>& pattern : shared.patterns) {
    if (pattern->hash == hash && pattern->table == table && pattern->kept == kept) return pattern.get();
  }
  return nullptr;
}

void RememberPattern(SharedX& shared, std::uint64_t hash, const std::vector<std::uint32_t>& kept,
                     const BasisTable* table, const FitMoments& moments, std::size_t count) {
  const std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.patterns.size() >= kMostPatterns) return;
  auto pattern = std::make_unique<PatternMoments>();
  pattern->hash = hash;
  pattern->kept = kept;
  pattern->table = table;
  pattern->moments.assign(moments.sums.totals.begin(), moments.sums.totals.begin() + static_cast<std::ptrdiff_t>(count));
  shared.patterns.push_back(std::move(pattern));
}

// A block's right-hand sides and its sum w y^2 (rhs[terms]) into the
// moments' exact sums, in the single fit's order; false where one is not
// finite.
bool AddSeriesTotals(const std::vector<DoubleDouble>& rhs, std::size_t terms, const MomentLayout& layout,
                     FitMoments& moments) {
  for (const DoubleDouble& total : rhs) {
    if (!std::isfinite(total.hi) || !std::isfinite(total.lo)) return false;
  }
  for (std::size_t k = 0; k <= terms; ++k) {
    ExactSum& sum = moments.sums.totals[k < terms ? layout.Rhs(k) : layout.Squares()];
    AddExact(sum, rhs[k].hi);
    AddExact(sum, rhs[k].lo);
  }
  return true;
}

// GatheredMoments for a series whose gaps' moments were summed before: those,
// and what its y brings.
bool RepeatedMoments(const PatternMoments& pattern, const FitPlan& plan, const double* y, FitMoments& moments) {
  const BasisTable& table = *pattern.table;
  const std::vector<std::uint32_t>& kept = pattern.kept;
  const std::size_t m = kept.size(), terms = std::size_t{plan.order} + 1;
  const MomentLayout layout = MomentLayoutOf(terms);
  moments.plan = plan;
  moments.sums = NoBlockSums(plan.points, layout.Values());
  std::copy(pattern.moments.begin(), pattern.moments.end(), moments.sums.totals.begin());
  const bool fused = HaveFusedMomentBlock();
  std::vector<DoubleDouble> rhs(terms + 1);
  const GatheredBlockTotals out{table.weight.data(), table.hi.data(), table.lo.data(), terms, table.stride, table.pad,
                                MomentScalingOf(plan).y_scale, nullptr, rhs.data(), rhs.data() + terms};
  for (std::size_t first = 0; first < m; first += kMomentBlock) {
    std::fill(rhs.begin(), rhs.end(), DoubleDouble{});
    AddGatheredBlockTo(y, kept.data() + first, std::min(kMomentBlock, m - first), out, fused);
    if (!AddSeriesTotals(rhs, terms, layout, moments)) return false;
  }
  moments.sums.covered = m;
  return true;
}

// MomentChunk(plan, x, y, weight, n, 0) for a series that keeps every
// point: the shared moments, and what its y brings from the table.
bool CompleteMoments(const SharedX& shared, const FitPlan& plan, const double* y, std::size_t n, FitMoments& moments) {
  const BasisTable& table = *shared.complete;
  const std::size_t terms = std::size_t{plan.order} + 1;
  const MomentLayout layout = MomentLayoutOf(terms);
  moments.plan = plan;
  moments.sums = NoBlockSums(plan.points, layout.Values());
  std::copy(shared.moments.begin(), shared.moments.end(), moments.sums.totals.begin());
  const bool fused = HaveFusedMomentBlock();
  std::vector<DoubleDouble> rhs(terms + 1);
  const double y_scale = MomentScalingOf(plan).y_scale;
  for (std::size_t first = 0; first < n; first += kMomentBlock) {
    std::fill(rhs.begin(), rhs.end(), DoubleDouble{});
    AddSeriesBlockTo(y + first, std::min(kMomentBlock, n - first),
                     {table.weight.data() + first, table.hi.data() + first, table.lo.data() + first, terms,
                      table.stride, y_scale, rhs.data(), rhs.data() + terms},
                     fused);
    if (!AddSeriesTotals(rhs, terms, layout, moments)) return false;
  }
  moments.sums.covered = n;
  return true;
}

// y: the series' n values, gaps included.
PolynomialFitDouble FitSharedSeries(const SeriesFitInput& input, SharedX& shared, const double* y, unsigned char order,
                                    const std::vector<FixedTerm>& fixed, SeriesScratch& scratch) {
  const std::size_t n = input.n;
  const bool omit = input.missing == MissingValues::kOmit;
  const SeriesScan scan = ScanSeries(y, shared.weight, n, omit);
  if (!scan.finite || shared.survey.has_error) return FitCompacted(shared, y, n, omit, order, fixed, scratch);
  const bool complete = scan.missing == 0;
  FitSurvey survey;
  KeptGaps gaps;
  if (complete) {
    survey = shared.survey;
    survey.largest_y = scan.largest_y;
  } else {
    KeptPoints(y, n, omit, scratch.kept);
    gaps = GapsOf(y, shared.weight, shared.x, n, shared.survey);
    if (!KeptSurvey(shared, scratch.kept, gaps, scan, survey)) {
      return FitCompacted(shared, y, n, omit, order, fixed, scratch);
    }
  }
  FitProgress progress = StartFit(order, fixed);
  TakeSurvey(progress, survey);
  bool compacted = false;
  const auto compact = [&] {
    if (compacted) return;
    if (complete) KeptPoints(y, n, false, scratch.kept);
    Compact(shared, y, scratch.kept, scratch);
    compacted = true;
  };
  const auto w = [&]() -> const double* { return shared.weight != nullptr ? scratch.weight.data() : nullptr; };
  if (progress.next == FitPass::kMoments) {
    FitMoments moments;
    const BasisTable* table = complete && shared.complete_usable ? shared.complete : nullptr;
    bool summed = table != nullptr && CompleteMoments(shared, progress.plan, y, n, moments);
    if (!summed && !complete) {
      table = TableFor(shared, progress.plan, n);
      const PatternMoments* seen = table != nullptr ? SeenPattern(shared, gaps.hash, scratch.kept, table) : nullptr;
      if (seen != nullptr) {
        summed = RepeatedMoments(*seen, progress.plan, y, moments);
      } else if (table != nullptr) {
        summed = GatheredMoments(*table, progress.plan, y, scratch.kept, moments);
        if (summed) RememberPattern(shared, gaps.hash, scratch.kept, table, moments, MomentLayoutOf(order + 1u).moments);
      }
    }
    if (!summed) {
      compact();
      moments = MomentChunk(progress.plan, scratch.x.data(), scratch.y.data(), w(), scratch.x.size(), 0);
    }
    TakeMoments(progress, moments);
  }
  while (progress.next == FitPass::kResiduals) {
    compact();
    TakeResiduals(progress, ResidualChunk(progress.plan, progress.step, scratch.x.data(), scratch.y.data(), w(),
                                          scratch.x.size(), 0));
  }
  return FinishedFit(progress);
}

// The series a thread takes at a time: their y gathered point by point
// where they do not lie in columns. A figure of the work's grain only.
constexpr std::size_t kSharedTile = 64;
constexpr std::size_t kRowsAhead = 16;

// Series begin to begin + count - 1 into tile, series after series: a few
// rows at a time, so that each series' values are written a cache line at a
// time while the rows' stretches stay at hand; the rows, a whole row of
// series apart, are asked for ahead, as the CPU cannot foresee them.
void GatherTile(const SeriesFitInput& input, std::size_t begin, std::size_t count, double* tile) {
  constexpr std::size_t kRows = 8;
  const std::size_t n = input.n;
  const std::ptrdiff_t stride = input.y.series_stride;
  const std::size_t stretch = count * sizeof(double) * static_cast<std::size_t>(std::abs(stride));
  for (std::size_t first = 0; first < n; first += kRows) {
    const std::size_t rows = std::min(kRows, n - first);
    for (std::size_t r = 0; r < kRows && first + kRowsAhead + r < n; ++r) {
      const char* ahead = reinterpret_cast<const char*>(&ValueAt(input.y, begin, first + kRowsAhead + r));
      for (std::size_t byte = 0; byte < stretch; byte += 64) __builtin_prefetch(ahead + byte);
    }
    const double* row[kRows];
    for (std::size_t r = 0; r < rows; ++r) row[r] = &ValueAt(input.y, begin, first + r);
    for (std::size_t t = 0; t < count; ++t) {
      double* into = tile + t * n + first;
      for (std::size_t r = 0; r < rows; ++r) into[r] = row[r][static_cast<std::ptrdiff_t>(t) * stride];
    }
  }
}

std::vector<PolynomialFitDouble> FitWithSharedX(const SeriesFitInput& input, unsigned char order,
                                                const std::vector<FixedTerm>& fixed, unsigned threads) {
  std::vector<PolynomialFitDouble> fits(input.series);
  SharedX shared;
  MakeSharedX(input, order, fixed, shared);
  const std::size_t n = input.n, tiles = (input.series + kSharedTile - 1) / kSharedTile;
  const bool in_place = input.y.point_stride == 1;
  std::vector<SeriesScratch> scratch(threads);
  const auto fit_tile = [&](std::size_t tile, SeriesScratch& room) {
    const std::size_t begin = tile * kSharedTile, count = std::min(kSharedTile, input.series - begin);
    if (!in_place) {
      room.tile.resize(count * n);
      GatherTile(input, begin, count, room.tile.data());
    }
    for (std::size_t t = 0; t < count; ++t) {
      const double* y = in_place ? &ValueAt(input.y, begin + t, 0) : room.tile.data() + t * n;
      fits[begin + t] = FitSharedSeries(input, shared, y, order, fixed, room);
    }
  };
  if (threads <= 1) {
    for (std::size_t tile = 0; tile < tiles; ++tile) fit_tile(tile, scratch[0]);
    return fits;
  }
  std::atomic<std::size_t> next{0};
  RunShares(threads, [&](unsigned share) {
    for (std::size_t tile; (tile = next.fetch_add(1)) < tiles;) fit_tile(tile, scratch[share]);
  });
  return fits;
}

}  // namespace

std::vector<PolynomialFitDouble> FitSeries(const SeriesFitInput& input, unsigned char order,
                                           const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  std::vector<PolynomialFitDouble> fits(input.series);
  if (input.series == 0) return fits;
  const unsigned threads = ThreadsFor(options, input.n * input.series);
  // With more threads than series, each series' fit takes the threads over
  // its chunks; else the threads take series. Either way each fit's chunks,
  // so its bits, are those of its points alone.
  const bool threads_per_series = threads > input.series;
  if (SharesWeights(input) && !threads_per_series && input.n > 0 &&
      input.n <= std::numeric_limits<std::uint32_t>::max()) {
    return FitWithSharedX(input, order, fixed, threads);
  }
  const std::vector<GapPattern> patterns = GapPatterns(input);
  std::vector<SeriesTile> work;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::size_t count = patterns[p].series.size();
    for (std::size_t begin = 0; begin < count; begin += kSeriesTile) {
      work.push_back({p, begin, std::min(kSeriesTile, count - begin)});
    }
  }
  const FitOptions each = threads_per_series ? options : FitOptions{1};
  const auto fit = [&](std::size_t w) {
    const SeriesTile& tile = work[w];
    FitTile(input, patterns[tile.pattern], tile, order, fixed, each, fits);
  };
  if (threads <= 1 || threads_per_series) {
    for (std::size_t w = 0; w < work.size(); ++w) fit(w);
    return fits;
  }
  std::atomic<std::size_t> next{0};
  RunShares(threads, [&](unsigned) {
    for (std::size_t w; (w = next.fetch_add(1)) < work.size();) fit(w);
  });
  return fits;
}

}  // namespace wls
