// Whether two double fits are the same to the bit, for the tests that hold a
// way of running the passes (chunks, groupings, the driver) to the fit of
// the whole data.

#ifndef TESTS_SAME_BITS_H_
#define TESTS_SAME_BITS_H_

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "wlsfit/polynomial_fit.h"

template <typename Matrix>
bool SameBits(const Matrix& a, const Matrix& b) {
  // memcmp may not be given the null data of empty matrices, even for 0 bytes.
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * std::size_t(a.size())) == 0);
}

inline void ExpectSameBits(const wls::PolynomialFitDouble& actual, const wls::PolynomialFitDouble& expected) {
  ASSERT_EQ(actual.fitted, expected.fitted) << actual.error;
  EXPECT_EQ(actual.error, expected.error);
  EXPECT_TRUE(SameBits(actual.coefficients, expected.coefficients));
  EXPECT_TRUE(SameBits(actual.standard_deviations, expected.standard_deviations));
  EXPECT_TRUE(SameBits(actual.covariance, expected.covariance));
  EXPECT_TRUE(SameBits(actual.chebyshev, expected.chebyshev));
  EXPECT_TRUE(SameBits(actual.chebyshev_covariance, expected.chebyshev_covariance));
  EXPECT_EQ(std::memcmp(&actual.residual_standard_deviation, &expected.residual_standard_deviation, 8), 0);
  EXPECT_EQ(std::memcmp(&actual.r_squared, &expected.r_squared, 8), 0);
  EXPECT_EQ(actual.points_used, expected.points_used);
}

#endif  // TESTS_SAME_BITS_H_
