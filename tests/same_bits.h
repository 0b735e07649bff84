// Whether two fits are the same to the bit, every field of the result, for
// the tests that hold a way of running the fit (chunks, groupings, the
// driver, many series at once) to the fit of the whole data alone.

#ifndef TESTS_SAME_BITS_H_
#define TESTS_SAME_BITS_H_

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "wlsfit/polynomial_fit.h"

// Of the same shape and bits: a NaN equals the same NaN, and 0 is not -0.
template <typename Matrix>
bool SameBits(const Matrix& a, const Matrix& b) {
  using Value = typename Matrix::Scalar;
  // memcmp may not be given the null data of empty matrices, even for 0 bytes.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(Value) * std::size_t(a.size())) == 0);
}

template <typename Value>
bool SameValueBits(Value a, Value b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <typename Scalar>
void ExpectSameBits(const wls::BasicPolynomialFit<Scalar>& actual, const wls::BasicPolynomialFit<Scalar>& expected) {
  ASSERT_EQ(actual.fitted, expected.fitted) << actual.error;
  EXPECT_EQ(actual.error, expected.error);
  EXPECT_TRUE(SameBits(actual.coefficients, expected.coefficients));
  EXPECT_TRUE(SameBits(actual.standard_deviations, expected.standard_deviations));
  EXPECT_TRUE(SameBits(actual.covariance, expected.covariance));
  EXPECT_TRUE(SameBits(actual.unscaled_covariance, expected.unscaled_covariance));
  EXPECT_TRUE(SameValueBits(actual.residual_standard_deviation, expected.residual_standard_deviation));
  EXPECT_TRUE(SameValueBits(actual.r_squared, expected.r_squared));
  EXPECT_EQ(actual.points_used, expected.points_used);
  EXPECT_EQ(actual.degrees_of_freedom, expected.degrees_of_freedom);
  EXPECT_TRUE(SameValueBits(actual.center, expected.center));
  EXPECT_TRUE(SameValueBits(actual.half_width, expected.half_width));
  EXPECT_TRUE(SameBits(actual.chebyshev, expected.chebyshev));
  EXPECT_TRUE(SameBits(actual.chebyshev_covariance, expected.chebyshev_covariance));
  EXPECT_TRUE(SameBits(actual.chebyshev_factor, expected.chebyshev_factor));
  EXPECT_TRUE(SameBits(actual.chebyshev_fixed, expected.chebyshev_fixed));
}

#endif  // TESTS_SAME_BITS_H_
