#include "wlsfit/series_fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "threads.h"
#include "wlsfit/polynomial_fit.h"

// The fit of many series that share x (series_fit.h): the series grouped by
// the points they keep, x and the shared weights compacted once per group,
// and each series fitted over its group's points.

namespace wls {

namespace {

using namespace internal;

double ValueAt(const SeriesBlock& block, std::size_t series, std::size_t point) {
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

std::uint64_t PatternHash(const SeriesFitInput& input, std::size_t series) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the kept indices
  for (std::size_t i = 0; i < input.n; ++i) {
    if (!Keeps(input, series, i)) continue;
    hash = (hash ^ i) * 1099511628211ull;
  }
  return hash;
}

bool KeepsPattern(const SeriesFitInput& input, std::size_t series, const std::vector<std::size_t>& kept) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < input.n; ++i) {
    if (!Keeps(input, series, i)) continue;
    if (j == kept.size() || kept[j] != i) return false;
    ++j;
  }
  return j == kept.size();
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
// series. Under kRefuse there is one group.
std::vector<GapPattern> GapPatterns(const SeriesFitInput& input) {
  std::vector<GapPattern> patterns;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
  for (std::size_t k = 0; k < input.series; ++k) {
    if (input.missing == MissingValues::kRefuse && !patterns.empty()) {
      patterns.front().series.push_back(k);
      continue;
    }
    std::vector<std::size_t>& candidates = by_hash[PatternHash(input, k)];
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](std::size_t p) { return KeepsPattern(input, k, patterns[p].kept); });
    if (found != candidates.end()) {
      patterns[*found].series.push_back(k);
      continue;
    }
    candidates.push_back(patterns.size());
    patterns.push_back(PatternOf(input, k));
    patterns.back().series.push_back(k);
  }
  return patterns;
}

PolynomialFitDouble FitOneSeries(const SeriesFitInput& input, const GapPattern& pattern, std::size_t series,
                                 unsigned char order, const std::vector<FixedTerm>& fixed,
                                 const FitOptions& options) {
  const std::size_t m = pattern.kept.size();
  std::vector<double> y(m), own_weight;
  for (std::size_t j = 0; j < m; ++j) y[j] = ValueAt(input.y, series, pattern.kept[j]);
  const double* weight = pattern.weight.empty() ? nullptr : pattern.weight.data();
  if (input.weight.first != nullptr && !SharesWeights(input)) {
    own_weight.resize(m);
    for (std::size_t j = 0; j < m; ++j) own_weight[j] = ValueAt(input.weight, series, pattern.kept[j]);
    weight = own_weight.data();
  }
  return FitPolynomial(pattern.x.data(), y.data(), weight, m, order, fixed, options);
}

}  // namespace

std::vector<PolynomialFitDouble> FitSeries(const SeriesFitInput& input, unsigned char order,
                                           const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  std::vector<PolynomialFitDouble> fits(input.series);
  if (input.series == 0) return fits;
  const std::vector<GapPattern> patterns = GapPatterns(input);
  std::vector<std::pair<std::size_t, std::size_t>> work;  // (pattern, series)
  work.reserve(input.series);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (std::size_t k : patterns[p].series) work.emplace_back(p, k);
  }
  // With more threads than series, each series' fit takes the threads over
  // its chunks; else the threads take series. Either way each fit's chunks,
  // so its bits, are those of its points alone.
  const unsigned threads = ThreadsFor(options, input.n * input.series);
  const bool threads_per_series = threads > input.series;
  const FitOptions each = threads_per_series ? options : FitOptions{1};
  const auto fit = [&](std::size_t w) {
    const auto [p, k] = work[w];
    fits[k] = FitOneSeries(input, patterns[p], k, order, fixed, each);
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
