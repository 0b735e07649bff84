// Points for the tests that hold one build of the moment kernel to another:
// x near 1000, y and w from 1 down to 2^-59 and 2^-44, and every 7th point
// masked out by a weight of 0 under an x of NaN or 1e300, which the kernel
// must not let into its sums.

#ifndef TESTS_KERNEL_POINTS_H_
#define TESTS_KERNEL_POINTS_H_

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

struct KernelPoints {
  std::vector<double> x, y, w;
};

inline KernelPoints DrawKernelPoints(std::mt19937_64& random, std::size_t count) {
  std::uniform_real_distribution<double> unit(-1, 1);
  KernelPoints points{std::vector<double>(count), std::vector<double>(count), std::vector<double>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    points.x[i] = 1000 + 5 * unit(random);
    points.y[i] = std::ldexp(unit(random), -static_cast<int>(i % 60));
    points.w[i] = i % 7 == 3 ? 0.0 : std::ldexp(std::abs(unit(random)), -static_cast<int>(i % 45));
    if (points.w[i] == 0) points.x[i] = i % 2 ? std::numeric_limits<double>::quiet_NaN() : 1e300;
  }
  return points;
}

#endif  // TESTS_KERNEL_POINTS_H_
