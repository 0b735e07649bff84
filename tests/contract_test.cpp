// The fit's contract on random hostile input, from a fixed seed: the same
// checks the fuzzer makes, on machines where it cannot be built too.

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fit_contract.h"
#include "weighted_least_square.h"

namespace {

using Limits = std::numeric_limits<float>;

// Mostly ordinary numbers, often the special ones.
float HostileValue(std::mt19937& random) {
  static const float kSpecial[] = {0.f, -0.f, 1.f, -1.f, Limits::quiet_NaN(), Limits::infinity(),
                                   -Limits::infinity(), Limits::denorm_min(), -Limits::denorm_min(),
                                   Limits::min(), Limits::max(), Limits::lowest(), 1e-30f, 1e30f, 1e15f,
                                   kMinTotalWeight, std::nextafter(kMinTotalWeight, 1.f)};
  std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(kSpecial)));
  const int choice = pick(random);
  if (choice < static_cast<int>(std::size(kSpecial))) return kSpecial[choice];
  return std::uniform_real_distribution<float>(-100.f, 100.f)(random);
}

TEST(FitContract, HoldsOnHostileInput) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> order_pick(0, 9), size_pick(0, 40), coin(0, 3);
  for (int trial = 0; trial < 20000; ++trial) {
    const int order_choice = order_pick(random);
    const unsigned char order = order_choice == 9 ? 255 : static_cast<unsigned char>(order_choice);
    const std::size_t n = order == 255 && coin(random) == 0 ? 256 : static_cast<std::size_t>(size_pick(random));
    std::vector<Point2D> points;
    for (std::size_t i = 0; i < n; ++i) {
      // Repeated x, and weights that are mostly valid so later checks are reached.
      const float x = i > 0 && coin(random) == 0 ? points.back().x : HostileValue(random);
      const float weight = coin(random) == 0 ? HostileValue(random) : std::abs(HostileValue(random));
      points.emplace_back(x, HostileValue(random), weight);
    }
    ASSERT_EQ(FitContractBreach(points, order), "") << "trial " << trial << ": order " << int{order} << ", " << n
                                                    << " points";
    ASSERT_EQ(PolynomialFitContractBreach(points, order), "")
        << "trial " << trial << ": order " << int{order} << ", " << n << " points";
  }
}

// 256 distinct x in [-1, 1] for order 255: whatever the arithmetic makes of
// it, the routine returns within its contract.
TEST(FitContract, HoldsForTheLargestOrder) {
  std::vector<Point2D> points;
  for (int i = 0; i < 256; ++i) {
    const float x = -1.f + i / 127.5f;
    points.emplace_back(x, std::sin(3 * x), 1.f);
  }
  EXPECT_EQ(FitContractBreach(points, 255), "");
  EXPECT_EQ(PolynomialFitContractBreach(points, 255), "");
}

}  // namespace
