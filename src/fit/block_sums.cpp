/*
 * Sums a fit's points block by block so that the exact totals do not depend on how the points were
 * cut into chunks, or on the order of chunks and merges. Points fall into fixed blocks of
 * kMomentBlock indices. A block is passed to the BlockFunction only when all its points are
 * present, in index order. Points of unfinished blocks wait in sums.pending, sorted by index. Each
 * block's double-double totals go into an ExactSum of 32-bit digits, and Totals rounds them once
 * every point is in.
 */
#include "block_sums.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "moment_order.h"


namespace wls {

namespace internal {
namespace {

// ---- exact sums

constexpr int kDigitBits = 32;
// Digit d is worth 2^(32 d - 1074), so digit 0 holds the smallest subnormal step.
constexpr int kLowestExponent = -1074;
// Each addition puts under 2^33 on any digit (see AddExact), so 2^30 of them on a normalised digit
// stay below 2^63.
constexpr std::uint32_t kAdditionsBeforeNormalising = 1u << 30;

}  // namespace

void Normalise(ExactSum& sum) {
  std::int64_t carry = 0;
  for (std::size_t d = 0; d + 1 < kDigits; ++d) {
    const std::int64_t value = sum.digits[d] + carry;
    // The low 32 bits stay as a non-negative digit. value - low is a multiple of 2^32, so the
    // division is exact: -1 keeps 2^32 - 1 and carries -1.
    const std::int64_t low = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) & kDigitMask);
    sum.digits[d] = low;
    carry = (value - low) / (std::int64_t{1} << kDigitBits);
  }
  // Only the top digit takes the last carry, so it alone can be negative and holds the sign.
  sum.digits[kDigits - 1] += carry;
  sum.pending = 0;
}

namespace {

void CountAdditions(ExactSum& sum, std::uint32_t additions) {
  // Written as a subtraction so that pending + additions cannot wrap before the check.
  if (sum.pending >= kAdditionsBeforeNormalising - additions) Normalise(sum);
  sum.pending += additions;
}

}  // namespace

ExactSum NoExactSum() {
  ExactSum sum;
  sum.digits.assign(kDigits, 0);
  return sum;
}

void AddExact(ExactSum& sum, double value) {
  if (value == 0) return;
  CountAdditions(sum, 1);
  // value = mantissa 2^(position - 1074), read from its bits; the caller
  // passes finite values only.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int position = 0;
  // A normal double with exponent e is mantissa 2^(e - 1075), so position is e - 1. For 1.0, e is
  // 1023 and the mantissa is 2^52, giving digit 31 and shift 30. Only digit 33 gets 2^18, worth
  // 2^18 2^(1056 - 1074) = 1.
  if (biased_exponent > 0) {
    mantissa |= std::uint64_t{1} << 52;
    position = biased_exponent - 1;
  }
  const std::size_t digit = static_cast<std::size_t>(position / kDigitBits);
  const int shift = position % kDigitBits;
  const std::uint64_t low = (mantissa & kDigitMask) << shift;   // below 2^63
  const std::uint64_t high = (mantissa >> kDigitBits) << shift;  // below 2^52
  const std::int64_t sign = value < 0 ? -1 : 1;
  // The shifted mantissa spreads over three digits: digit + 1 gets under 2^31 + 2^32, and digit +
  // 2 gets under 2^20.
  sum.digits[digit] += sign * static_cast<std::int64_t>(low & kDigitMask);
  sum.digits[digit + 1] += sign * static_cast<std::int64_t>((low >> kDigitBits) + (high & kDigitMask));
  sum.digits[digit + 2] += sign * static_cast<std::int64_t>(high >> kDigitBits);
}

void AddExact(ExactSum& sum, const ExactSum& other) {
  // Normalised on a copy so that other stays const and its digits are held within the bound
  // CountAdditions counts on.
  ExactSum addend = other;
  Normalise(addend);
  CountAdditions(sum, 2);  // a normalised digit is worth two additions at most
  for (std::size_t d = 0; d < kDigits; ++d) sum.digits[d] += addend.digits[d];
}

DoubleDouble RoundExact(const ExactSum& sum) {
  ExactSum value = sum;
  Normalise(value);
  // After normalising, every digit below the top is non-negative, so the top digit's sign is the
  // sum's sign.
  const bool negative = value.digits[kDigits - 1] < 0;
  if (negative) {
    // Negating and renormalising gives the magnitude with non-negative digits, so every term below
    // has one sign.
    for (std::int64_t& digit : value.digits) digit = -digit;
    Normalise(value);
  }
  // From the top digit down, each term exact: the first terms make the
  // double-double, the rest can only round its last bit, in a fixed order.
  DoubleDouble total;
  for (std::size_t d = kDigits; d-- > 0;) {
    if (value.digits[d] == 0) continue;
    total = total + Exact(std::ldexp(double(value.digits[d]), int(d) * kDigitBits + kLowestExponent));
  }
  return negative ? -total : total;
}

// ---- block sums

const char kNotSurveyed[] = "the points of a chunk are not those the survey saw: a sum is not finite.";

namespace {

struct BlockRange {
  std::size_t begin, end;
};

BlockRange BlockOf(std::size_t index, std::size_t points) {
  // Blocks start at multiples of kMomentBlock, and the last block ends at points. Were
  // kMomentBlock 4 with 10 points, index 9 lies in [8, 10).
  const std::size_t begin = index / kMomentBlock * kMomentBlock;
  return {begin, std::min(begin + kMomentBlock, points)};
}

// totals: room for the block's values.
bool AddBlockTotals(BlockSums& sums, const double* x, const double* y, const double* weight, std::size_t count,
                    const BlockFunction& block, std::vector<DoubleDouble>& totals) {
  totals.assign(sums.totals.size(), DoubleDouble{});
  block(x, y, weight, count, totals.data());
  for (const DoubleDouble& total : totals) {
    // AddExact reads a double's bits and takes only finite values, so a non-finite total is
    // refused first.
    if (!std::isfinite(total.hi) || !std::isfinite(total.lo)) return false;
  }
  for (std::size_t v = 0; v < totals.size(); ++v) {
    // Adding hi and lo separately keeps the block's double-double value exact.
    AddExact(sums.totals[v], totals[v].hi);
    AddExact(sums.totals[v], totals[v].lo);
  }
  return true;
}

// Sums the pending blocks that are now whole, and keeps the rest.
std::string FinishWholeBlocks(BlockSums& sums, const BlockFunction& block) {
  std::vector<PendingPoint> waiting;
  std::vector<double> x, y, w;
  std::vector<DoubleDouble> totals;
  for (std::size_t i = 0; i < sums.pending.size();) {
    const BlockRange range = BlockOf(sums.pending[i].index, sums.points);
    std::size_t j = i;
    while (j < sums.pending.size() && sums.pending[j].index < range.end) ++j;
    // Because pending is sorted, i..j are this block's points. When the run is as long as the
    // block, the block is summed in index order, as a chunk holding the whole block would sum it.
    if (j - i == range.end - range.begin) {
      x.clear(), y.clear(), w.clear();
      for (std::size_t k = i; k < j; ++k) {
        x.push_back(sums.pending[k].x);
        y.push_back(sums.pending[k].y);
        w.push_back(sums.pending[k].weight);
      }
      if (!AddBlockTotals(sums, x.data(), y.data(), w.data(), x.size(), block, totals)) return kNotSurveyed;
    } else {
      waiting.insert(waiting.end(), sums.pending.begin() + static_cast<std::ptrdiff_t>(i),
                     sums.pending.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  sums.pending = std::move(waiting);
  return {};
}

}  // namespace

BlockSums NoBlockSums(std::size_t points, std::size_t values) {
  BlockSums sums;
  sums.points = points;
  sums.totals.assign(values, NoExactSum());
  return sums;
}

std::string AddChunk(BlockSums& sums, const double* x, const double* y, const double* weight, std::size_t n,
                     std::size_t first, const BlockFunction& block) {
  // Compared as n > points - first so that first + n cannot wrap.
  if (first > sums.points || n > sums.points - first) {
    return "a chunk of " + std::to_string(n) + " points from point " + std::to_string(first) +
           " reaches past the " + std::to_string(sums.points) + " points the survey saw.";
  }
  std::size_t i = first;
  const std::size_t end = first + n;
  std::vector<DoubleDouble> totals;
  while (i < end) {
    const BlockRange range = BlockOf(i, sums.points);
    const std::size_t stop = std::min(range.end, end);
    const std::size_t offset = i - first;
    // A block lying wholly inside the chunk is summed at once. A block cut by the chunk's edge
    // keeps its points, by their index in the whole series, until other chunks complete it. Were
    // kMomentBlock 4 with 10 points, a chunk of 7 points from 2 sums [4, 8) and leaves points 2, 3
    // and 8 pending.
    if (i == range.begin && stop == range.end) {
      if (!AddBlockTotals(sums, x + offset, y + offset, weight != nullptr ? weight + offset : nullptr, stop - i,
                          block, totals)) {
        return kNotSurveyed;
      }
    } else {
      for (std::size_t k = i; k < stop; ++k) {
        // A missing weight is kept as 1.
        sums.pending.push_back({k, x[k - first], y[k - first], weight != nullptr ? weight[k - first] : 1.0});
      }
    }
    i = stop;
  }
  sums.covered += n;
  // FinishWholeBlocks and MergeInto both need pending in index order.
  std::sort(sums.pending.begin(), sums.pending.end(),
            [](const PendingPoint& a, const PendingPoint& b) { return a.index < b.index; });
  return FinishWholeBlocks(sums, block);
}

std::string MergeInto(BlockSums& sums, const BlockSums& other, const BlockFunction& block) {
  if (sums.points != other.points || sums.totals.size() != other.totals.size()) {
    return "the states to merge belong to different fits.";
  }
  // Exact sums add without rounding, so merges in any order give the same totals.
  for (std::size_t v = 0; v < sums.totals.size(); ++v) AddExact(sums.totals[v], other.totals[v]);
  sums.covered += other.covered;
  std::vector<PendingPoint> pending(sums.pending.size() + other.pending.size());
  // Both lists are sorted, so the result is sorted and a point held by both states sits next to
  // itself.
  std::merge(sums.pending.begin(), sums.pending.end(), other.pending.begin(), other.pending.end(), pending.begin(),
             [](const PendingPoint& a, const PendingPoint& b) { return a.index < b.index; });
  for (std::size_t i = 1; i < pending.size(); ++i) {
    if (pending[i].index == pending[i - 1].index) {
      return "point " + std::to_string(pending[i].index) + " is in two chunks.";
    }
  }
  sums.pending = std::move(pending);
  if (sums.covered > sums.points) {
    return "the chunks hold " + std::to_string(sums.covered) + " points, more than the " +
           std::to_string(sums.points) + " the survey saw.";
  }
  return FinishWholeBlocks(sums, block);
}

std::string Totals(const BlockSums& sums, std::vector<DoubleDouble>& totals) {
  // Every point must be covered and every block summed before any rounding.
  if (sums.covered != sums.points || !sums.pending.empty()) {
    return "the chunks hold " + std::to_string(sums.covered) + " points, not the " + std::to_string(sums.points) +
           " the survey saw, each once.";
  }
  totals.resize(sums.totals.size());
  // Each total is rounded here and nowhere else.
  for (std::size_t v = 0; v < totals.size(); ++v) totals[v] = RoundExact(sums.totals[v]);
  return {};
}

}  // namespace internal

}  // namespace wls
