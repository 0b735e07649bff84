// Sums over the points that come out the same for any chunking: the points go
// in blocks of kMomentBlock that begin at multiples of it, each block is
// summed in double-double from zero by a function of its points alone, and
// the blocks' totals are added exactly. Internal to the fit.

#ifndef FIT_BLOCK_SUMS_H_
#define FIT_BLOCK_SUMS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "double_double.h"
#include "wlsfit/pass_sums.h"

namespace wls::internal {

// Digit d holds bits 32 d to 32 d + 31 of the value times 2^1074, the
// smallest double's reciprocal: 68 digits reach past the largest double with
// room for the carries of 2^63 additions. Between normalisations each digit
// takes less than 2^32 an addition, so 2^30 additions cannot overflow it.
constexpr std::size_t kDigits = 68;
constexpr std::int64_t kDigitMask = 0xffffffff;

ExactSum NoExactSum();
// Carries every digit into [0, 2^32) but the last, which keeps the sign:
// one representation for each value.
void Normalise(ExactSum& sum);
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
