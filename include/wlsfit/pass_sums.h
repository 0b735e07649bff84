// The sums that the passes of fit_passes.h carry across chunks: exact sums
// of doubles and the per-block sums of one pass. Their members are the
// method's own: make and combine them through the passes only.

#ifndef WLSFIT_PASS_SUMS_H_
#define WLSFIT_PASS_SUMS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wls {

// A sum of doubles held exactly, so that chunks add up to the same bits in any
// grouping: 32-bit digits of the value times 2^1074.
struct ExactSum {
  std::vector<std::int64_t> digits;
  std::uint32_t pending = 0;  // additions since the digits were last normalised
};

// The sums of one pass: values summed over the blocks of kMomentBlock points
// that begin at multiples of it, each block in a fixed order of its own, the
// blocks' totals held exactly; the points of blocks a chunk covers only in
// part wait, as they are, for the chunks that hold the rest.
struct PendingPoint {
  std::size_t index;
  double x, y, weight;
};
struct BlockSums {
  std::size_t points = 0;             // points of the whole data (the plan's)
  std::size_t covered = 0;            // points this state has taken
  std::vector<ExactSum> totals;
  std::vector<PendingPoint> pending;  // by index, of unfinished blocks
};

}  // namespace wls

#endif  // WLSFIT_PASS_SUMS_H_
