// The machinery of the tables that hold a fit of many series to its single
// routine (series_fit_test.cpp, series_variants_test.cpp): the layouts and
// weights a case names, what it does to its clean data, the blocks and the
// input it hands over, and each series alone, its missing points removed.
// A case is any record with the fields these read (n, series, order,
// layout, weights, damage, missing).

#ifndef TESTS_SERIES_CASES_H_
#define TESTS_SERIES_CASES_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "wlsfit/series_fit.h"

enum class Layout { kColumnMajor, kRowMajor };
enum class Weights { kNone, kShared, kSharedStrided, kPerSeries };  // kSharedStrided: the shared column read with a stride

// What a case does to its clean data, before the fit.
enum class Damage {
  kNone,
  kGaps,             // NaN in patterns that several series share, and a run
  kEveryPointGone,   // series 1 wholly missing
  kTooFewPoints,     // series 2 keeps order points only
  kBadWeight,        // a negative weight in series 3 (per-series weights)
  kInfiniteY,        // series 0 has an infinite y
  kBadX,             // x[5] is NaN: every series is refused
  kZeroWeights,      // gaps, and every 5th weight 0 (with a NaN x at some of them)
  kRandomGaps,       // a tenth of the values missing at random, each series its own gaps; series k
                     // misses its first k % 5 and last k % 3 points, so that the range differs
  kRandomGapsFallingX,  // the same with x falling, so that the range's ends are read again
};

// Noise in [-0.5, 0.5) of point i and series k, with bits no short decimal
// has, the same on every machine.
inline double SeriesNoise(std::size_t i, std::size_t k) {
  const std::uint64_t h = (i * 0x9e3779b97f4a7c15ull) ^ (k * 0xbf58476d1ce4e5b9ull);
  return static_cast<double>((h >> 11) & 0xfffff) / 0x100000 - 0.5;
}

struct SeriesData {
  std::vector<double> x;
  std::vector<std::vector<double>> y, w;  // [series][point]
};

inline void DamageSeries(Damage damage, unsigned char order, SeriesData& data) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = data.x.size(), series = data.y.size();
  auto& y = data.y;
  switch (damage) {
    case Damage::kNone: break;
    case Damage::kGaps:
      // Three patterns: no gap (k % 3 == 0), every 7th point, a run in the
      // middle and the last point.
      for (std::size_t k = 0; k < series; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          if ((k % 3 == 1 && i % 7 == 3) || (k % 3 == 2 && ((i > n / 3 && i < n / 2) || i + 1 == n))) {
            y[k][i] = kNaN;
          }
        }
      }
      break;
    case Damage::kRandomGapsFallingX:
      std::reverse(data.x.begin(), data.x.end());
      [[fallthrough]];
    case Damage::kRandomGaps:
      for (std::size_t k = 0; k < series; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          if (SeriesNoise(i, k + 5000) < -0.4 || i < k % 5 || i + k % 3 >= n) y[k][i] = kNaN;
        }
      }
      break;
    case Damage::kEveryPointGone:
      for (double& value : y[1]) value = kNaN;
      break;
    case Damage::kTooFewPoints:
      for (std::size_t i = order; i < n; ++i) y[2][i] = kNaN;
      break;
    case Damage::kBadWeight: data.w[3][10] = -1; break;
    case Damage::kInfiniteY: y[0][4] = std::numeric_limits<double>::infinity(); break;
    case Damage::kBadX: data.x[5] = kNaN; break;
    case Damage::kZeroWeights:
      for (std::size_t i = 0; i < n; i += 5) {
        for (std::vector<double>& w : data.w) w[i] = 0;
        if (i % 3 == 0) data.x[i] = kNaN;  // a point of weight 0 is left out whatever its x
      }
      for (std::size_t k = 1; k < series; k += 2) {
        for (std::size_t i = 2; i < n; i += 9) y[k][i] = kNaN;
      }
      break;
  }
}

// The columns [series][point] as the block a fit of many series reads.
template <typename Scalar>
std::vector<Scalar> Block(const std::vector<std::vector<double>>& columns, Layout layout) {
  const std::size_t series = columns.size(), n = columns.front().size();
  std::vector<Scalar> block(n * series);
  for (std::size_t k = 0; k < series; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      block[layout == Layout::kColumnMajor ? k * n + i : i * series + k] = static_cast<Scalar>(columns[k][i]);
    }
  }
  return block;
}

// SeriesBlock or SeriesBlockFloat, as Scalar is.
template <typename Case, typename Scalar>
auto BlockOf(const Case& c, const std::vector<Scalar>& block) {
  return c.layout == Layout::kColumnMajor ? wls::SeriesColumnMajor(block.data(), c.n)
                                          : wls::SeriesRowMajor(block.data(), c.series);
}

// The input of the case's layout and weights over the blocks given.
template <typename Input, typename Case, typename Scalar>
Input InputOf(const Case& c, const std::vector<Scalar>& x, const std::vector<Scalar>& y,
              const std::vector<Scalar>& w, const std::vector<Scalar>& shared) {
  Input input;
  input.x = x.data();
  input.n = c.n;
  input.series = c.series;
  input.missing = c.missing;
  input.y = BlockOf(c, y);
  if (c.weights == Weights::kShared) input.weight = wls::SharedColumn(shared.data());
  if (c.weights == Weights::kPerSeries) input.weight = BlockOf(c, w);
  return input;
}

// Series k alone, its NaN y removed under kOmit.
template <typename Scalar>
struct Alone {
  std::vector<Scalar> x, y, w;
  const Scalar* weight() const { return w.empty() ? nullptr : w.data(); }
};

template <typename Scalar, typename Case>
Alone<Scalar> AloneOf(const Case& c, const SeriesData& data, std::size_t k) {
  Alone<Scalar> alone;
  for (std::size_t i = 0; i < c.n; ++i) {
    if (c.missing == wls::MissingValues::kOmit && std::isnan(data.y[k][i])) continue;
    alone.x.push_back(static_cast<Scalar>(data.x[i]));
    alone.y.push_back(static_cast<Scalar>(data.y[k][i]));
    if (c.weights != Weights::kNone) {
      alone.w.push_back(static_cast<Scalar>(c.weights == Weights::kPerSeries ? data.w[k][i] : data.w[0][i]));
    }
  }
  return alone;
}

#endif  // TESTS_SERIES_CASES_H_
