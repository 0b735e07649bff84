// The small dense algebra of the fits: Cholesky factors, the solves with
// them and the inverse, in double or double-double (T), each a fixed
// sequence of plain operations whose order is part of the results' bits.
// Internal to the fit.

#ifndef FIT_DENSE_ALGEBRA_H_
#define FIT_DENSE_ALGEBRA_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "double_double.h"

namespace wls::internal {

inline double SquareRootOf(double value) { return std::sqrt(value); }
inline DoubleDouble SquareRootOf(DoubleDouble value) { return internal::SquareRoot(value); }
inline bool IsPositiveFinite(double value) { return value > 0 && std::isfinite(value); }
inline bool IsPositiveFinite(DoubleDouble value) { return IsPositiveFinite(value.hi); }

template <typename T>
struct Cholesky {
  std::vector<T> lower;  // row-major, the upper part unused
  std::size_t size = 0;
  bool positive = false;
};

template <typename T>
Cholesky<T> CholeskyOf(const std::vector<T>& matrix, std::size_t size) {
  Cholesky<T> factor;
  factor.size = size;
  factor.lower = matrix;
  std::vector<T>& l = factor.lower;
  for (std::size_t j = 0; j < size; ++j) {
    T diagonal = l[j * size + j];
    for (std::size_t k = 0; k < j; ++k) diagonal = diagonal - l[j * size + k] * l[j * size + k];
    if (!IsPositiveFinite(diagonal)) return factor;
    const T root = SquareRootOf(diagonal);
    l[j * size + j] = root;
    for (std::size_t i = j + 1; i < size; ++i) {
      T value = l[i * size + j];
      for (std::size_t k = 0; k < j; ++k) value = value - l[i * size + k] * l[j * size + k];
      l[i * size + j] = value / root;
    }
  }
  factor.positive = true;
  return factor;
}

// L^-1 b.
template <typename T>
std::vector<T> ForwardSolve(const Cholesky<T>& factor, std::vector<T> b) {
  const std::size_t n = factor.size;
  const std::vector<T>& l = factor.lower;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] = b[i] - l[i * n + k] * b[k];
    b[i] = b[i] / l[i * n + i];
  }
  return b;
}

// L^-T b.
template <typename T>
std::vector<T> BackSolve(const Cholesky<T>& factor, std::vector<T> b) {
  const std::size_t n = factor.size;
  const std::vector<T>& l = factor.lower;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] = b[i] - l[k * n + i] * b[k];
    b[i] = b[i] / l[i * n + i];
  }
  return b;
}

template <typename T>
std::vector<T> Solve(const Cholesky<T>& factor, std::vector<T> b) {
  return BackSolve(factor, ForwardSolve(factor, std::move(b)));
}

// G^-1, row-major, column by column from the factor.
template <typename T>
std::vector<T> InverseOf(const Cholesky<T>& factor) {
  const std::size_t terms = factor.size;
  std::vector<T> inverse(terms * terms);
  std::vector<T> unit(terms);
  for (std::size_t j = 0; j < terms; ++j) {
    std::fill(unit.begin(), unit.end(), T{});
    unit[j] = T{1};
    const std::vector<T> column = Solve(factor, unit);
    for (std::size_t i = 0; i < terms; ++i) inverse[i * terms + j] = column[i];
  }
  return inverse;
}

// A lower bound on the condition number of the matrix, from its factor.
inline double ConditionEstimate(const Cholesky<double>& factor) {
  double largest = 0, smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < factor.size; ++i) {
    largest = std::max(largest, factor.lower[i * factor.size + i]);
    smallest = std::min(smallest, factor.lower[i * factor.size + i]);
  }
  return (largest / smallest) * (largest / smallest);
}

inline double High(double value) { return value; }
inline double High(DoubleDouble value) { return value.hi; }

}  // namespace wls::internal

#endif  // FIT_DENSE_ALGEBRA_H_
