// The moment kernel with the exact products by fused multiply-add. On x86-64
// this file is built for AVX2 and FMA and runs only where the CPU has them
// (HaveFusedMomentBlock); elsewhere it is built for the target itself.

#include "moment_kernel.h"

#if defined(__x86_64__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace wls::internal {
namespace {

struct FusedProduct {
  struct Split {
    Lanes value;
  };
  static Split SplitOf(Lanes a) { return {a}; }
  // a * b - product, exactly: one rounding of the exact value, which is a
  // double.
  static Lanes Error(const Split& a, const Split& b, Lanes product) {
#if defined(__x86_64__) && defined(__FMA__)
    return (Lanes)_mm256_fmsub_pd((__m256d)a.value, (__m256d)b.value, (__m256d)product);
#else
    Lanes error;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      error[lane] = __builtin_fma(a.value[lane], b.value[lane], -product[lane]);
    }
    return error;
#endif

  }
};

}  // namespace

void AddFusedBlock(const double* x, const double* y, const double* w, std::size_t count, const BlockTotals& out) {
  AddBlockOfAnyOrder<FusedProduct>(x, y, w, count, out);
}

void StoreFusedBasis(const double* x, const double* w, std::size_t count, const BasisStore& out) {
  StoreLaneBasis<FusedProduct>(x, w, count, out);
}

void AddFusedSeriesBlock(const double* y, std::size_t count, const SeriesBlockTotals& out) {
  AddSeriesBlockOfAnyOrder<FusedProduct>(y, count, out);
}

void AddFusedGatheredBlock(const double* y, const std::uint32_t* point, std::size_t count,
                           const GatheredBlockTotals& out) {
  AddGatheredBlockOfAnyOrder<FusedProduct>(y, point, count, out);
}

}  // namespace wls::internal
