#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "threads.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/robust_fit.h"
#include "wlsfit/series_fit.h"

// The float fit, the robust fit and the choice of order of many series that
// share x (series_fit.h): the series grouped by the points they keep, x and
// the shared weights compacted once per group (or read in place by the
// group that keeps every point), and each series handed to its single
// routine.

namespace wls {

namespace {

template <typename Block>
const auto& ValueAt(const Block& block, std::size_t series, std::size_t point) {
  return block.first[static_cast<std::ptrdiff_t>(series) * block.series_stride +
                     static_cast<std::ptrdiff_t>(point) * block.point_stride];
}

template <typename Input>
bool SharesWeights(const Input& input) {
  return input.weight.first == nullptr || input.weight.series_stride == 0;
}

// The points a series leaves out, in their order.
template <typename Input>
std::vector<std::size_t> MissingPoints(const Input& input, std::size_t series) {
  std::vector<std::size_t> missing;
  if (input.missing == MissingValues::kRefuse) return missing;
  for (std::size_t i = 0; i < input.n; ++i) {
    if (std::isnan(ValueAt(input.y, series, i))) missing.push_back(i);
  }
  return missing;
}

// Series that keep the same points, with x and the shared weights over
// them; those of the group that keeps every point stay empty, read in place
// where they lie one after another.
template <typename Scalar>
struct PointGroup {
  std::vector<std::size_t> kept;
  bool complete = false;
  std::vector<Scalar> x, weight;
  std::vector<std::size_t> series;
};

// The groups in the order of their first series.
template <typename Scalar, typename Input>
std::vector<PointGroup<Scalar>> PointGroups(const Input& input) {
  std::vector<PointGroup<Scalar>> groups;
  std::map<std::vector<std::size_t>, std::size_t> by_missing;
  for (std::size_t k = 0; k < input.series; ++k) {
    std::vector<std::size_t> missing = MissingPoints(input, k);
    const auto [found, added] = by_missing.try_emplace(std::move(missing), groups.size());
    if (!added) {
      groups[found->second].series.push_back(k);
      continue;
    }
    PointGroup<Scalar> group;
    group.series.push_back(k);
    group.complete = found->first.empty();
    if (!group.complete) {
      auto gap = found->first.begin();
      for (std::size_t i = 0; i < input.n; ++i) {
        if (gap != found->first.end() && *gap == i) {
          ++gap;
          continue;
        }
        group.kept.push_back(i);
        group.x.push_back(input.x[i]);
        if (input.weight.first != nullptr && SharesWeights(input)) group.weight.push_back(ValueAt(input.weight, 0, i));
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// One series' points as its single routine takes them.
template <typename Scalar>
struct SeriesPoints {
  const Scalar* x;
  const Scalar* y;
  const Scalar* weight;  // null: every weight 1
  std::size_t n;
};

// The columns a series is read from: each in place where it lies one value
// after another over the points the series keeps, else gathered here.
template <typename Scalar>
struct SeriesColumns {
  std::vector<Scalar> y, weight;
};

template <typename Scalar, typename Input>
SeriesPoints<Scalar> PointsOf(const Input& input, const PointGroup<Scalar>& group, std::size_t series,
                              SeriesColumns<Scalar>& columns) {
  const std::size_t m = group.complete ? input.n : group.kept.size();
  const auto point = [&](std::size_t j) { return group.complete ? j : group.kept[j]; };
  const auto column = [&](const auto& block, std::size_t k, std::vector<Scalar>& gathered) -> const Scalar* {
    if (group.complete && block.point_stride == 1) return &ValueAt(block, k, 0);
    gathered.resize(m);
    for (std::size_t j = 0; j < m; ++j) gathered[j] = ValueAt(block, k, point(j));
    return gathered.data();
  };
  // No point kept: the routine refuses, and reads nothing.
  if (m == 0) return {nullptr, nullptr, nullptr, 0};
  SeriesPoints<Scalar> points{group.complete ? input.x : group.x.data(), nullptr, nullptr, m};
  points.y = column(input.y, series, columns.y);
  if (input.weight.first == nullptr) return points;
  if (SharesWeights(input) && !group.complete) {
    points.weight = group.weight.data();
  } else {
    points.weight = column(input.weight, SharesWeights(input) ? 0 : series, columns.weight);
  }
  return points;
}

// The series a thread takes at a time, of one group: a figure of the work's
// grain only, as each series' result is its own whatever the tile.
constexpr std::size_t kSeriesTile = 8;

// fit_one(points, options) for every series, in its slot. With more threads
// than series, each series' routine takes the threads over its chunks; else
// the threads take tiles of series, each fitted on one thread. Either way
// each result is the routine's for its points alone.
template <typename Result, typename Scalar, typename Input, typename FitOne>
std::vector<Result> EachSeries(const Input& input, const FitOptions& options, const FitOne& fit_one) {
  std::vector<Result> results(input.series);
  if (input.series == 0) return results;
  const std::vector<PointGroup<Scalar>> groups = PointGroups<Scalar>(input);
  struct Tile {
    std::size_t group, begin, count;
  };
  std::vector<Tile> tiles;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t count = groups[g].series.size();
    for (std::size_t begin = 0; begin < count; begin += kSeriesTile) {
      tiles.push_back({g, begin, std::min(kSeriesTile, count - begin)});
    }
  }
  const unsigned threads = internal::ThreadsFor(options, input.n * input.series);
  const bool threads_per_series = threads > input.series;
  const FitOptions each = threads_per_series ? options : FitOptions{1};
  const auto fit_tile = [&](std::size_t t) {
    const Tile& tile = tiles[t];
    const PointGroup<Scalar>& group = groups[tile.group];
    SeriesColumns<Scalar> columns;
    for (std::size_t s = tile.begin; s < tile.begin + tile.count; ++s) {
      const std::size_t k = group.series[s];
      results[k] = fit_one(PointsOf(input, group, k, columns), each);
    }
  };
  if (threads <= 1 || threads_per_series) {
    for (std::size_t t = 0; t < tiles.size(); ++t) fit_tile(t);
    return results;
  }
  std::atomic<std::size_t> next{0};
  internal::RunShares(threads, [&](unsigned) {
    for (std::size_t t; (t = next.fetch_add(1)) < tiles.size();) fit_tile(t);
  });
  return results;
}

std::size_t PointsOfPositiveWeight(const SeriesPoints<double>& points) {
  if (points.weight == nullptr) return points.n;
  return static_cast<std::size_t>(std::count_if(points.weight, points.weight + points.n, [](double w) { return w > 0; }));
}

}  // namespace

std::vector<PolynomialFit> FitSeries(const SeriesFitInputFloat& input, unsigned char order,
                                     const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  return EachSeries<PolynomialFit, float>(input, options, [&](const SeriesPoints<float>& p, const FitOptions& each) {
    return FitPolynomial(p.x, p.y, p.weight, p.n, order, fixed, each);
  });
}

std::vector<RobustFitDouble> FitRobustSeries(const SeriesFitInput& input, unsigned char order, RobustLoss loss,
                                             const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  return EachSeries<RobustFitDouble, double>(input, options, [&](const SeriesPoints<double>& p, const FitOptions& each) {
    return FitRobust(p.x, p.y, p.weight, p.n, order, loss, fixed, each);
  });
}

std::vector<OrderSelection> SelectOrderSeries(const SeriesFitInput& input, std::optional<unsigned char> max_order,
                                              OrderCriterion criterion, const FitOptions& options) {
  return EachSeries<OrderSelection, double>(input, options, [&](const SeriesPoints<double>& p, const FitOptions& each) {
    const unsigned char bound = max_order ? *max_order : DefaultMaxOrder(PointsOfPositiveWeight(p));
    return SelectOrder(p.x, p.y, p.weight, p.n, bound, criterion, each);
  });
}

}  // namespace wls
