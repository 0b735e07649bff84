// A helper run by limits_test as a child process:
//
//   bounded_fit fit N            fits a cubic to N points; prints the
//                                coefficients on standard error
//   bounded_fit exhausted ORDER  lowers its own address-space limit to what it
//                                uses, then fits; expects std::bad_alloc with
//                                nothing printed and nothing left allocated
//
// A third argument "accurate" makes either fit with FitPolynomial instead of
// WeightedLeastSquare.
//
// Standard output is left to the routine, so the parent sees whatever it
// prints.

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "wlsfit/polynomial_fit.h"
#include "weighted_least_square.h"

using namespace wls;

namespace {

std::vector<Point2D> Points(std::size_t n) {
  std::vector<Point2D> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = 1.f + 49.f * static_cast<float>(i % 1000) / 999.f;
    points.emplace_back(x, 4.f + 3.f * x + 1.2f * x * x - 0.001f * x * x * x, 1.f);
  }
  return points;
}

// The process's current size of address space, in bytes.
rlim_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      rlim_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// The fit of the chosen routine: true and the coefficients, or false.
std::pair<bool, Eigen::VectorXf> FitWith(bool accurate, const std::vector<Point2D>& points, unsigned char order) {
  if (!accurate) return WeightedLeastSquare(points, order);
  const PolynomialFit fit = FitPolynomial(points, order);
  return {fit.fitted, fit.coefficients};
}

int Fit(std::size_t n, bool accurate) {
  const auto [fitted, c] = FitWith(accurate, Points(n), 3);
  if (!fitted) return 2;
  std::fprintf(stderr, "%.9g %.9g %.9g %.9g\n", c(0), c(1), c(2), c(3));
  return 0;
}

int Exhausted(unsigned char order, bool accurate) {
  const std::vector<Point2D> points = Points(100000);
  // The first exception a process throws makes the unwinder allocate what it
  // keeps for later ones; throw one before counting.
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  const rlim_t in_use = AddressSpaceInUse();
  const rlimit limit{in_use, in_use};
  if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  const std::size_t allocated_before = mallinfo2().uordblks;
  bool thrown = false;
  try {
    FitWith(accurate, points, order);
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  if (!thrown) {
    std::fprintf(stderr, "no bad_alloc\n");
    return 1;
  }
  const std::size_t allocated_after = mallinfo2().uordblks;
  std::fprintf(stderr, "bad_alloc, %zu bytes still allocated\n", allocated_after - allocated_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool accurate = argc == 4 && std::strcmp(argv[3], "accurate") == 0;
  if (argc != 3 && !accurate) return 64;
  if (std::strcmp(argv[1], "fit") == 0) return Fit(std::strtoull(argv[2], nullptr, 10), accurate);
  if (std::strcmp(argv[1], "exhausted") == 0) {
    return Exhausted(static_cast<unsigned char>(std::atoi(argv[2])), accurate);
  }
  return 64;
}
