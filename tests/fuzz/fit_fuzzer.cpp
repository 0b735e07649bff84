// libFuzzer target: the first byte is the order, every following 12 bytes one
// point (x, y, weight as raw floats, so every bit pattern turns up: NaN,
// infinities, -0, subnormals, huge and tiny values). Stops on any breach of
// either fitting routine's contract.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fit_contract.h"

using namespace wls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char order = data[0];
  std::vector<Point2D> points((size - 1) / sizeof(Point2D));
  if (!points.empty()) std::memcpy(points.data(), data + 1, points.size() * sizeof(Point2D));

  // FitPolynomial's covariance costs order^3 double-double operations, about
  // a second at order 255 under the sanitizers; the fuzzer gives it orders up
  // to 32 and leaves the largest to contract_test.
  const auto accurate_order = static_cast<unsigned char>(order % 33);
  for (const auto& [routine, breach] :
       {std::pair{"WeightedLeastSquare", FitContractBreach(points, order)},
        std::pair{"FitPolynomial", PolynomialFitContractBreach(points, accurate_order)}}) {
    if (breach.empty()) continue;
    std::fprintf(stderr, "%s broke its contract for order %u and %zu points: %s\n", routine, unsigned{order},
                 points.size(), breach.c_str());
    std::abort();
  }
  return 0;
}
