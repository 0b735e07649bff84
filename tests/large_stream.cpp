// The points of the large test, as lines or as their fit in memory.
//
//   large_stream lines N   writes N lines "x y" to standard output
//   large_stream fit N     prints polyfit -o 3 --format json of the same
//                          points, fitted in memory by FitPolynomial
//
// Every number is a decimal that a double holds exactly (x = i / 1024 and y
// a multiple of 1/4), so the doubles read are the doubles made here, and
// the lines are written with integer arithmetic alone, fast enough for 10^8
// lines and more.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fit_report.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

// y_i in quarters: a small integer plus a pattern of period 3 x 4.
long QuartersOfY(std::size_t i) { return 4 * (static_cast<long>(i % 17) - 8) + static_cast<long>((i / 3) % 4); }

char* WriteUnsigned(char* out, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// i / 1024 written exactly: r / 1024 = r 9765625 / 10^10, its trailing zeros left off.
char* WriteX(char* out, std::size_t i) {
  out = WriteUnsigned(out, i / 1024);
  unsigned long fraction = (i % 1024) * 9765625ul;
  if (fraction == 0) return out;
  int places = 10;
  while (fraction % 10 == 0) fraction /= 10, --places;
  *out++ = '.';
  char digits[10];
  for (int k = places - 1; k >= 0; --k) digits[k] = static_cast<char>('0' + fraction % 10), fraction /= 10;
  std::memcpy(out, digits, static_cast<std::size_t>(places));
  return out + places;
}

// quarters / 4, exactly: the integer part, then .25, .5 or .75.
char* WriteY(char* out, long quarters) {
  if (quarters < 0) *out++ = '-';
  const unsigned long size = static_cast<unsigned long>(quarters < 0 ? -quarters : quarters);
  out = WriteUnsigned(out, size / 4);
  static const char* const kFractions[] = {"", ".25", ".5", ".75"};
  const char* fraction = kFractions[size % 4];
  const std::size_t length = std::strlen(fraction);
  std::memcpy(out, fraction, length);
  return out + length;
}

int WriteLines(std::size_t n) {
  std::vector<char> buffer(std::size_t{1} << 20);
  char* out = buffer.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (out > buffer.data() + buffer.size() - 64) {
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(out - buffer.data()), stdout) !=
          static_cast<std::size_t>(out - buffer.data())) {
        return 1;
      }
      out = buffer.data();
    }
    out = WriteX(out, i);
    *out++ = ' ';
    out = WriteY(out, QuartersOfY(i));
    *out++ = '\n';
  }
  const auto rest = static_cast<std::size_t>(out - buffer.data());
  return std::fwrite(buffer.data(), 1, rest, stdout) == rest && std::fflush(stdout) == 0 ? 0 : 1;
}

int PrintFit(std::size_t n) {
  std::vector<double> x(n), y(n), weight(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i) / 1024;
    y[i] = static_cast<double>(QuartersOfY(i)) / 4;
  }
  const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), weight.data(), n, 3, {}, FitOptions{});
  if (!fit.fitted) {
    std::fprintf(stderr, "large_stream: %s\n", fit.error.c_str());
    return 1;
  }
  FitSummary summary{"accurate", fit.coefficients, false, &fit, fit.points_used};
  const FitStatistics statistics = SummarizeFit(fit, SumOfLogWeights(weight.data(), n));
  summary.statistics = &statistics;
  const std::string report = FitReport(summary, ReportFormat::kJson);
  return std::fwrite(report.data(), 1, report.size(), stdout) == report.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "lines") != 0 && std::strcmp(argv[1], "fit") != 0)) {
    std::fprintf(stderr, "usage: large_stream lines|fit N\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  return std::strcmp(argv[1], "lines") == 0 ? WriteLines(n) : PrintFit(n);
}
