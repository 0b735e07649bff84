// Huge inputs in a bounded address space, and what the routine does when
// memory runs out, each in a child process.

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // reserves more address space than any limit here
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr rlim_t kGiB = rlim_t{1} << 30;

class LimitsTest : public testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> Arguments(std::vector<std::string> arguments) const {
    if (std::string(GetParam()) == "FitPolynomial") arguments.push_back("accurate");
    return arguments;
  }
};

TEST_P(LimitsTest, TenMillionPointsFitInThreeGibibytes) {
  if (kAddressSanitizer) GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
  const ProcessResult result = RunProcess(BOUNDED_FIT_PATH, {{}, Arguments({"fit", "10000000"}), 3 * kGiB, "", "", false});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  std::istringstream coefficients(result.err);
  double c[4];
  ASSERT_TRUE(coefficients >> c[0] >> c[1] >> c[2] >> c[3]) << result.err;
  for (double value : c) EXPECT_TRUE(std::isfinite(value)) << result.err;
  // The points lie on 4 + 3x + 1.2x^2 - 0.001x^3. Ten million float sums
  // leave the coefficients a few digits, and the curve (813.4 at x = 25) far
  // better than 1%.
  const double at_25 = c[0] + 25 * (c[1] + 25 * (c[2] + 25 * c[3]));
  EXPECT_NEAR(at_25, 813.375, 8.) << result.err;
}

// The cubic needs next to nothing beyond the points; order 200 needs blocks
// of some hundred kilobytes, which the exhausted address space refuses.
TEST_P(LimitsTest, ExhaustedMemoryReachesTheCallerAsBadAlloc) {
  if (kAddressSanitizer) GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
  if (!LauncherWords().empty()) GTEST_SKIP() << "qemu's user-mode emulation does not apply address space limits";
  // Without the thread cache a freed block leaves malloc's count of blocks in
  // use; with it, the small arrays the fit freed before the failure would
  // still count.
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  const ProcessResult result = RunProcess(BOUNDED_FIT_PATH, {{}, Arguments({"exhausted", "200"}), 0, "", "", false});
  unsetenv("GLIBC_TUNABLES");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "bad_alloc, 0 bytes still allocated\n");
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitsTest, testing::Values("WeightedLeastSquare", "FitPolynomial"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
