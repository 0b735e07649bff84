// Sums over the points that come out the same for any chunking: the points go
// in blocks of kMomentBlock that begin at multiples of it, each block is
// summed in double-double from zero by a function of its points alone, and
// the blocks' totals are added exactly. Internal to the fit.

#ifndef FIT_BLOCK_SUMS_H_
#define FIT_BLOCK_SUMS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "wlsfit/double_double.h"
#include "wlsfit/fit_passes.h"

namespace wls::internal {

ExactSum NoExactSum();
void AddExact(ExactSum& sum, double value);
void AddExact(ExactSum& sum, const ExactSum& other);
// The exact value rounded to a double-double: the same bits for the same
// exact value, however it was summed.
DoubleDouble RoundExact(const ExactSum& sum);

// Adds `values` double-double totals of the count points of one block to
// totals (zeroed by the caller); weight null: every weight 1.
using BlockFunction = std::function<void(const double* x, const double* y, const double* weight, std::size_t count,
                                         DoubleDouble* totals)>;

BlockSums NoBlockSums(std::size_t points, std::size_t values);
// Each returns the empty string, or why the chunks cannot be the points 0 to
// points - 1 once each.
std::string AddChunk(BlockSums& sums, const double* x, const double* y, const double* weight, std::size_t n,
                     std::size_t first, const BlockFunction& block);
std::string MergeInto(BlockSums& sums, const BlockSums& other, const BlockFunction& block);
std::string Totals(const BlockSums& sums, std::vector<DoubleDouble>& totals);
// What AddChunk and MergeInto return when a block's sum is not finite: the
// caller, which knows what the sums are of, may find the real cause.
extern const char kNotSurveyed[];

}  // namespace wls::internal

#endif  // FIT_BLOCK_SUMS_H_
