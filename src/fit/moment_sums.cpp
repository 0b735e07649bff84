/*
 * Turns a MomentScaling and destination arrays into the plain BlockTotals or BasisStore records,
 * then sends each block to one of two builds of the moment kernel: the fused multiply-add one
 * declared in moment_order.h, or the Dekker-product template built here. AddMomentBlockTo chooses
 * by asking HaveFusedMomentBlock on every call. The store, series and gathered functions instead
 * follow the caller's `fused` flag. AddMomentBlock always takes the Dekker path, and
 * AddMomentBlockFused always takes the fused one.
 */
#include "moment_sums.h"

#include "moment_kernel.h"
#include "pass_layout.h"

namespace wls::internal {
namespace {

// inverse_half is split into hi and lo because BlockTotals holds only plain doubles and pointers.
BlockTotals TotalsOf(const MomentScaling& scaling, std::size_t terms, DoubleDouble* moment, DoubleDouble* rhs,
                     DoubleDouble* squares) {
  return {scaling.center,  scaling.difference_scale, scaling.inverse_half.hi, scaling.inverse_half.lo,
          scaling.y_scale, scaling.w_scale,          terms,                    moment,
          rhs,             squares};
}

BlockTotals TotalsOf(const MomentScaling& scaling, MomentSums& sums) {
  // terms is read from sums.rhs.size(), so sums must already be sized as NoMoments sizes them. The
  // kernel gets only raw pointers into the vectors and cannot grow them.
  return TotalsOf(scaling, sums.rhs.size(), sums.moment.data(), sums.rhs.data(), &sums.squares);
}

}  // namespace

MomentSums NoMoments(std::size_t terms) {
  MomentSums sums;
  // The moment count comes from the layout rather than a formula here, so these sums always match
  // MomentsOf and the flat totals.
  sums.moment.assign(MomentLayoutOf(terms).moments, DoubleDouble{});
  sums.rhs.assign(terms, DoubleDouble{});
  return sums;
}

void AddMomentBlock(const double* x, const double* y, const double* w, std::size_t count,
                    const MomentScaling& scaling, MomentSums& sums) {
  // Always Dekker's products, whatever the CPU, so this entry works on every target.
  AddBlockOfAnyOrder<DekkerProduct>(x, y, w, count, TotalsOf(scaling, sums));
}

void AddMomentBlockFused(const double* x, const double* y, const double* w, std::size_t count,
                         const MomentScaling& scaling, MomentSums& sums) {
  // Calling this where HaveFusedMomentBlock() is false would run instructions the CPU may lack.
  AddFusedBlock(x, y, w, count, TotalsOf(scaling, sums));
}

void AddMomentBlockTo(const double* x, const double* y, const double* w, std::size_t count,
                      const MomentScaling& scaling, std::size_t terms, DoubleDouble* totals) {
  const MomentLayout layout = MomentLayoutOf(terms);
  // Moments, right-hand sides and the squares share one flat array, and the layout gives where
  // each group starts.
  const BlockTotals out = TotalsOf(scaling, terms, totals, totals + layout.Rhs(0), totals + layout.Squares());
  // The check runs on every block. Both branches give the same bits, so a mix of machines still
  // agrees.
  if (HaveFusedMomentBlock()) {
    AddFusedBlock(x, y, w, count, out);
  } else {
    AddBlockOfAnyOrder<DekkerProduct>(x, y, w, count, out);
  }
}

void StoreBasisBlock(const double* x, const double* w, std::size_t count, const MomentScaling& scaling,
                     std::size_t terms, std::size_t stride, double* weight, double* hi, double* lo, bool fused) {
  const BasisStore out{scaling.center, scaling.difference_scale, scaling.inverse_half.hi, scaling.inverse_half.lo,
                       scaling.w_scale, terms, stride, weight, hi, lo};
  if (fused) {
    StoreFusedBasis(x, w, count, out);
  } else {
    StoreLaneBasis<DekkerProduct>(x, w, count, out);
  }
}

void AddSeriesBlockTo(const double* y, std::size_t count, const SeriesBlockTotals& out, bool fused) {
  if (fused) {
    AddFusedSeriesBlock(y, count, out);
  } else {
    AddSeriesBlockOfAnyOrder<DekkerProduct>(y, count, out);
  }
}

void AddGatheredBlockTo(const double* y, const std::uint32_t* point, std::size_t count,
                        const GatheredBlockTotals& out, bool fused) {
  if (fused) {
    AddFusedGatheredBlock(y, point, count, out);
  } else {
    AddGatheredBlockOfAnyOrder<DekkerProduct>(y, point, count, out);
  }
}

bool HaveFusedMomentBlock() {
#if defined(__x86_64__) && defined(FIT_FUSED_KERNEL)
  // On x86-64 the fused build exists only with FIT_FUSED_KERNEL, and even then it is used only
  // when the CPU reports both AVX2 and FMA at run time.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#elif defined(__aarch64__)
  return true;  // every AArch64 CPU has fused multiply-add
#else
  return false;
#endif

}

}  // namespace wls::internal
