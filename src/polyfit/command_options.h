// The command's options: what each one given on the command line stores in
// Options, read by a table of them (a row each: its names, whether it takes
// a value, and what stores it), and the usage errors they give; --help's
// text. docs/polyfit.1 is the same text as a manual page.

#ifndef POLYFIT_COMMAND_OPTIONS_H_
#define POLYFIT_COMMAND_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fit_report.h"
#include "iso_time.h"
#include "point_reader.h"
#include "wlsfit/options.h"
#include "wlsfit/order_selection.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/robust_fit.h"

inline constexpr const char* kProgram = "polyfit";
inline constexpr int kBadData = 1;
inline constexpr int kUsage = 2;

inline constexpr int kAutoOrder = -2;

struct Options {
  int order = -1;      // kAutoOrder for --order auto
  int max_order = -1;  // -1: DefaultMaxOrder
  wls::OrderCriterion criterion = wls::OrderCriterion::kBic;
  bool criterion_given = false;
  PointColumns columns;
  ReportFormat format = ReportFormat::kText;
  std::string plot;
  std::string x_label, y_label, title;  // of the picture; empty: the defaults
  bool normal_equations = false;
  std::string file;
  std::vector<double> at;  // new x, in the order given
  std::vector<std::optional<IsoTime>> at_times;  // beside at: each x given as a time, to turn into days
  IntervalChoice interval;
  std::vector<wls::FixedTerm> fixed;  // in ascending powers once the options are read
  wls::FitOptions fit_options;
  bool robust = false;
  wls::RobustLoss loss = wls::RobustLoss::kHuber;
  bool unscaled_covariance = false;
  bool diagnostics = false;  // each point's fitted value, residual and leverage
  // --x-sigma: the column of x's standard deviations (0 for none), or its
  // header name; once the options are read, also columns.more_y's one
  // column with columns.x_sigma.
  std::size_t x_sigma = 0;
  std::string x_sigma_name;
};

// The --help text.
const char* Usage();

// Says what is wrong on standard error, as a usage error, and gives its exit
// status.
int UsageError(std::string what);

// Whether text is all a whole number from low to high, and which.
bool ParseCount(const char* text, std::size_t low, std::size_t high, std::size_t& value);

// Fills options from the command line; returns -1 to go on, or the exit status
// (after --help or --version, 0; after a usage error, kUsage).
int ParseOptions(int argc, char** argv, Options& options);

#endif  // POLYFIT_COMMAND_OPTIONS_H_
