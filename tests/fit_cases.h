// A fixed table of fits whose coefficients are compared bit for bit: across
// builds (scripts/test-platforms) and against the bits recorded in
// fixtures/fit_bits/. The points come from a generator of its own and exact
// float arithmetic, so every platform builds the same inputs.

#ifndef TESTS_FIT_CASES_H_
#define TESTS_FIT_CASES_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "reference_fits.h"
#include "weighted_least_square.h"

struct FitCase {
  std::string name;
  std::vector<Point2D> points;
  unsigned char order;
};

// splitmix64: the same numbers from every standard library.
class CaseRandom {
 public:
  explicit CaseRandom(std::uint64_t seed) : state_(seed) {}
  // Uniform in [low, high), from 24 random bits.
  float Uniform(float low, float high) {
    const float unit = static_cast<float>(Next() >> 40) * 0x1p-24f;
    return low + (high - low) * unit;
  }
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

struct CaseShape {
  std::size_t n;
  unsigned char order;
  float x_low, x_high;
  bool some_zero_weights;
};

inline FitCase RandomCase(const CaseShape& shape) {
  CaseRandom random(shape.n * 1009 + shape.order * 17 + static_cast<std::uint64_t>(shape.x_high));
  FitCase fit;
  fit.order = shape.order;
  fit.name = "n" + std::to_string(shape.n) + "_order" + std::to_string(shape.order) + "_x" +
             std::to_string(static_cast<int>(shape.x_low)) + "_" + std::to_string(static_cast<int>(shape.x_high)) +
             (shape.some_zero_weights ? "_zeros" : "");
  fit.points.reserve(shape.n);
  for (std::size_t i = 0; i < shape.n; ++i) {
    const float x = random.Uniform(shape.x_low, shape.x_high);
    const float y = 4 + 3 * x + 1.2f * x * x - 0.001f * x * x * x + random.Uniform(-500, 500);
    float weight = random.Uniform(0.5f, 1.5f);
    if (shape.some_zero_weights && random.Next() % 5 == 0) weight = 0;
    fit.points.emplace_back(x, y, weight);
  }
  return fit;
}

// Sizes on both sides of the points where the sums change shape: 12 (below,
// one plain sum), multiples of 8, 128 and the blocks of 1016 and their
// shortened forms.
inline std::vector<FitCase> FixedFitCases() {
  std::vector<FitCase> cases;
  for (const HalfWeights& weighting : kDemoWeightings) {
    cases.push_back({std::string("demo_") + weighting.name, WithHalfWeights(DemoPoints(), weighting), 3});
  }
  const CaseShape kShapes[] = {
      {4, 3, 0, 4, false},        {5, 3, 1, 50, false},         {8, 3, -1, 1, true},
      {11, 3, 1, 50, false},      {12, 3, 1, 50, true},         {13, 3, -3, 3, false},
      {50, 3, 1, 50, true},       {127, 3, 0, 100, false},      {128, 3, 1, 50, false},
      {129, 3, -2, 2, true},      {143, 3, 1, 50, false},       {1016, 3, 1, 50, false},
      {1017, 3, 0, 10, true},     {1360, 3, 1, 50, false},      {2032, 3, -1, 1, false},
      {2041, 3, 1, 50, true},     {3001, 3, 1, 50, false},      {10000, 3, 0, 100, false},
      {65536, 3, 1, 50, true},    {100003, 3, 1, 50, false},    {300000, 3, 1, 50, false},
      {5, 1, 1, 50, false},       {2, 1, -1, 1, false},         {40, 2, 1, 50, true},
      {1000, 1, -1000, 1000, false}, {4099, 2, 0, 10, false},   {13, 4, -1, 1, false},
      {64, 5, -2, 2, false},      {3000, 5, -1, 1, true},       {2500, 7, -1, 1, false},
      {1361, 9, -1, 1, false},    {130, 11, -1, 1, false},      {300000, 5, 0, 2, false},
      {100000, 9, -1, 1, false},
  };
  for (const CaseShape& shape : kShapes) cases.push_back(RandomCase(shape));
  return cases;
}

// "name order n" and the coefficients' bit patterns in hexadecimal, or
// "refused" when the routine refused. A NaN is written "nan": the sign and
// payload of a NaN that arithmetic makes (inf - inf) are the processor's
// (x86-64 sets the sign, AArch64 does not), and no reader of a result can
// tell them apart.
template <typename Scalar>
std::string FitBitsLine(const FitCase& fit, bool fitted, const Eigen::Matrix<Scalar, Eigen::Dynamic, 1>& values) {
  using Bits = std::conditional_t<sizeof(Scalar) == 4, std::uint32_t, std::uint64_t>;
  std::string line = fit.name + " " + std::to_string(fit.order) + " " + std::to_string(fit.points.size());
  if (!fitted) return line + " refused";
  for (Eigen::Index k = 0; k < values.size(); ++k) {
    if (std::isnan(values(k))) {
      line += " nan";
      continue;
    }
    Bits bits;
    std::memcpy(&bits, &values(k), sizeof bits);
    char hex[20];
    std::snprintf(hex, sizeof hex, " %0*llx", int(2 * sizeof bits), static_cast<unsigned long long>(bits));
    line += hex;
  }
  return line;
}

#endif  // TESTS_FIT_CASES_H_
