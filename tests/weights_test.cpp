// The weight of a sigma and the refusal of one that gives none: the bits
// and words the command and both Python fits share.
#include "wlsfit/weights.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks the sigma-to-weight functions against one table of cases. Each case compares the weight
// from WeightFromSigma bit for bit, or as any NaN. It also compares the refusal messages for
// double and float weights, and checks that each Gives predicate holds exactly when its message is
// empty.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing raw bits makes the check exact: a -0 weight would not pass for the expected 0, and an
// infinite weight must be +inf. memcpy reads the bits without breaking aliasing rules.
std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct SigmaCase {
  const char* name;
  double sigma;
  double weight;  // NaN: any NaN
  // Expected refusal for a double weight; an empty string means the sigma is accepted.
  const char* in_double;
  const char* in_float;
};

// Each boundary is a power of 2, where sigma^2 and 1 / sigma^2 are exact: the
// weight 2^1024 overflows a double, 2^128 a float.
const SigmaCase kSigmaCases[] = {
    {"two", 2, 0.25, "", ""},
    {"infinite drops the point", kInf, 0, "", ""},
    {"double weight fits", 0x1p-511, 0x1p1022, "",
     "a sigma of 1.49167e-154, whose weight 1 / sigma**2 is beyond the range of float32"},
    {"double weight overflows", 0x1p-512, kInf,
     "a sigma of 7.45834e-155, whose weight 1 / sigma**2 is beyond the range of float64",
     "a sigma of 7.45834e-155, whose weight 1 / sigma**2 is beyond the range of float32"},
    {"float weight fits", 0x1p-63, 0x1p126, "", ""},
    {"float weight overflows", 0x1p-64, 0x1p128, "",
     "a sigma of 5.42101e-20, whose weight 1 / sigma**2 is beyond the range of float32"},
    {"tiny", 1e-200, kInf, "a sigma of 1e-200, whose weight 1 / sigma**2 is beyond the range of float64",
     "a sigma of 1e-200, whose weight 1 / sigma**2 is beyond the range of float32"},
    {"zero", 0, kInf, "a sigma that is not positive (0)", "a sigma that is not positive (0)"},
    {"negative zero", -0.0, kInf, "a sigma that is not positive (-0)", "a sigma that is not positive (-0)"},
    {"negative", -1.5, 1 / 2.25, "a sigma that is not positive (-1.5)", "a sigma that is not positive (-1.5)"},
    {"minus infinity", -kInf, 0, "a sigma that is not positive (-inf)", "a sigma that is not positive (-inf)"},
    {"not a number", std::nan(""), std::nan(""), "a sigma that is not a number", "a sigma that is not a number"},
};

// The empty fixture only supplies GetParam for the table's cases.
class SigmaTest : public ::testing::TestWithParam<SigmaCase> {};

TEST_P(SigmaTest, WeightAndRefusal) {
  const SigmaCase& c = GetParam();
  const double weight = wls::WeightFromSigma(c.sigma);
  // NaN never equals itself and may have many bit patterns, so only NaN-ness is checked.
  if (std::isnan(c.weight)) {
    EXPECT_TRUE(std::isnan(weight));
  } else {
    // For example, sigma 2^-64 must give exactly 2^128. A double holds that weight, though the
    // float message refuses it.
    EXPECT_EQ(Bits(weight), Bits(c.weight)) << weight;
  }
  EXPECT_EQ(wls::SigmaError(c.sigma), c.in_double);
  EXPECT_EQ(wls::FloatSigmaError(c.sigma), c.in_float);
  // Each predicate must agree with its message: it holds exactly when the message is empty.
  EXPECT_EQ(wls::SigmaGivesWeight(c.sigma), std::string(c.in_double).empty());
  EXPECT_EQ(wls::SigmaGivesFloatWeight(c.sigma), std::string(c.in_float).empty());
}

INSTANTIATE_TEST_SUITE_P(Sigmas, SigmaTest, ::testing::ValuesIn(kSigmaCases),
                         [](const ::testing::TestParamInfo<SigmaCase>& info) {
                           // Spaces and other non-alphanumerics become underscores, so "double
                           // weight fits" runs as double_weight_fits.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
