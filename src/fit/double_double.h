// Double-double arithmetic: a value held as the unevaluated sum hi + lo of two
// doubles, about 106 bits. Plain double operations in a fixed order, never
// fused, so every platform gives the same bits. Internal to the fit.

#ifndef FIT_DOUBLE_DOUBLE_H_
#define FIT_DOUBLE_DOUBLE_H_

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace wls::internal {

struct DoubleDouble {
  double hi = 0;
  double lo = 0;
};

// a + b exactly, for any a and b.
inline DoubleDouble TwoSum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  return {sum, (a - a_part) + (b - b_part)};
}

// a + b exactly, when |a| >= |b| or a == 0.
inline DoubleDouble FastTwoSum(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// Dekker's exact product, without fused operations (for |a|, |b| below
// 2^996 and products that do not underflow).
inline DoubleDouble TwoProduct(double a, double b) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double product = a * b;
  const double a_scaled = kSplitter * a, b_scaled = kSplitter * b;
  const double a_high = a_scaled - (a_scaled - a), a_low = a - a_high;
  const double b_high = b_scaled - (b_scaled - b), b_low = b - b_high;
  const double error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
  return {product, error};
}

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
  DoubleDouble high = TwoSum(a.hi, b.hi);
  const DoubleDouble low = TwoSum(a.lo, b.lo);
  high.lo += low.hi;
  high = FastTwoSum(high.hi, high.lo);
  high.lo += low.lo;
  return FastTwoSum(high.hi, high.lo);
}

inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
  DoubleDouble product = TwoProduct(a.hi, b.hi);
  product.lo += a.hi * b.lo + a.lo * b.hi;
  return FastTwoSum(product.hi, product.lo);
}

inline DoubleDouble operator*(DoubleDouble a, double b) {
  DoubleDouble product = TwoProduct(a.hi, b);
  product.lo += a.lo * b;
  return FastTwoSum(product.hi, product.lo);
}

inline DoubleDouble Divide(DoubleDouble a, DoubleDouble b) {
  const double first = a.hi / b.hi;
  DoubleDouble rest = a - b * first;
  const double second = rest.hi / b.hi;
  rest = rest - b * second;
  const double third = rest.hi / b.hi;
  return FastTwoSum(first, second) + DoubleDouble{third, 0};
}

inline DoubleDouble operator/(DoubleDouble a, DoubleDouble b) { return Divide(a, b); }

// The square root, correct to about 104 bits, of a positive value.
inline DoubleDouble SquareRoot(DoubleDouble a) {
  const double root = std::sqrt(a.hi);
  const DoubleDouble square = TwoProduct(root, root);
  const double correction = ((a.hi - square.hi) - square.lo + a.lo) / (2 * root);
  return FastTwoSum(root, correction);
}

inline DoubleDouble Exact(double value) { return {value, 0}; }
inline double Sum(DoubleDouble value) { return value.hi + value.lo; }

// Double-doubles as the pass states keep them: hi then lo, in pairs.
inline std::array<double, 2> Words(DoubleDouble value) { return {value.hi, value.lo}; }
inline DoubleDouble FromWords(const std::array<double, 2>& words) { return {words[0], words[1]}; }
inline std::vector<double> Words(const std::vector<DoubleDouble>& values) {
  std::vector<double> words;
  words.reserve(2 * values.size());
  for (const DoubleDouble& value : values) {
    words.push_back(value.hi);
    words.push_back(value.lo);
  }
  return words;
}
inline std::vector<DoubleDouble> FromWords(const std::vector<double>& words) {
  std::vector<DoubleDouble> values(words.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = {words[2 * i], words[2 * i + 1]};
  return values;
}

}  // namespace wls::internal

#endif  // FIT_DOUBLE_DOUBLE_H_
