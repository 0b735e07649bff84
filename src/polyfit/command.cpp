#include "command.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_options.h"
#include "fit_plot.h"
#include "fit_report.h"
#include "iso_time.h"
#include "wlsfit/errors_in_x.h"
#include "wlsfit/order_selection.h"
#include "point_reader.h"
#include "wlsfit/polynomial_fit.h"
#include "printable_text.h"
#include "wlsfit/robust_fit.h"
#include "wlsfit/weights.h"
#include "wlsfit/series_fit.h"
#include "streamed_fit.h"
#include "weighted_least_square.h"
#include "wlsfit/normal_equations.h"

using namespace wls;


namespace {

// The memory polyfit keeps to for the points it holds and the buffers it
// reads them with, whatever the input's size.
constexpr std::size_t kMemoryBudget = std::size_t{256} << 20;

// The doubles a point takes in FitErrorsInX's working columns, besides the
// points it is given. Its header promises no figure: this is what a fit of
// a million points was measured to add (some 61 bytes a point), rounded up,
// so that a fit held within the budget stays within it while it runs.
constexpr std::size_t kErrorsInXWorkingDoubles = 8;

// The points held at most: what the budget leaves beside the reading's
// buffers, at the bytes a point takes with what the fit chosen adds (the
// normal equations' floats, the robust fit's residuals and weights).
// POLYFIT_MOST_POINTS, for tests only, sets it instead: a small file then
// takes the passes a big one would.
std::size_t MostPointsHeld(const Options& options) {
  std::size_t most = 0;
  const char* given = std::getenv("POLYFIT_MOST_POINTS");
  if (given != nullptr && ParseCount(given, 0, std::numeric_limits<std::size_t>::max(), most)) return most;
  std::size_t bytes = 3 * sizeof(double);
  if (options.normal_equations) bytes += sizeof(Point2D);
  if (options.robust) bytes += sizeof(std::size_t) + 4 * sizeof(double);
  if (options.diagnostics) bytes += sizeof(std::size_t) + 3 * sizeof(double);
  // The x weights, and the working columns of FitErrorsInX's iteration.
  if (options.columns.x_sigma) bytes += sizeof(double) + kErrorsInXWorkingDoubles * sizeof(double);
  return (kMemoryBudget - kMostReadThreads * kReadBytesPerThread) / bytes;
}

ReadOptions ReadOptionsFor(const Options& options) {
  ReadOptions read;
  read.threads = options.fit_options.threads;
  read.most_points = MostPointsHeld(options);
  read.stream_beyond = options.order != kAutoOrder && !options.robust && options.plot.empty() &&
                       !options.normal_equations && !options.diagnostics && !options.columns.series &&
                       !options.columns.x_sigma;
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && *folder != '\0') read.temporary_folder = folder;
  return read;
}

// Why a fit that needs every point in memory is not made.
std::string BeyondTheBudget(const Options& options, std::size_t points) {
  const char* what = options.columns.x_sigma    ? "--x-sigma"
                     : options.columns.series     ? "A --y of several columns"
                     : options.order == kAutoOrder ? "--order auto"
                     : options.robust            ? "--robust"
                     : options.normal_equations  ? "--method normal-equations"
                     : options.diagnostics       ? "--diagnostics"
                                                 : "--plot";
  return std::string(what) + " needs every point in memory, and the " + std::to_string(points) +
         " points are more than polyfit's budget of " + std::to_string(kMemoryBudget >> 20) + " MiB holds.";
}

int DataError(const std::string& where, const std::string& what) {
  std::cerr << kProgram << ": " << PrintableText(where) << ": " << PrintableText(what) << "\n";
  return kBadData;
}

// The reader has refused what a float cannot hold: the conversion only rounds.
std::vector<Point2D> FloatPoints(const PointReading& reading) {
  std::vector<Point2D> points;
  points.reserve(reading.x.size());
  for (std::size_t i = 0; i < reading.x.size(); ++i) {
    points.emplace_back(static_cast<float>(reading.x[i]), static_cast<float>(reading.y[i]),
                        static_cast<float>(reading.weight[i]));
  }
  return points;
}

// WeightedLeastSquare prints its refusal on standard output; the command
// keeps that stream for results, so the line is caught and returned.
std::pair<bool, Eigen::VectorXf> NormalEquationsFit(const std::vector<Point2D>& points, unsigned char order,
                                                   const FitOptions& fit_options, std::string& refusal) {
  std::ostringstream caught;
  std::streambuf* const output = std::cout.rdbuf(caught.rdbuf());
  auto result = WeightedLeastSquare(points, order, fit_options);
  std::cout.rdbuf(output);
  refusal = caught.str();
  while (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
  return result;
}

// With x read as times: sets each --at given as a time to its days since
// the origin, and gives every --at as a time, "" for a number of days that
// falls beyond the calendar.
std::vector<std::string> AtInDays(const IsoTime& origin, const std::vector<std::optional<IsoTime>>& at_times,
                                  std::vector<double>& at) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < at.size(); ++i) {
    IsoTime time;
    if (at_times[i]) {
      at[i] = DaysBetween(origin, *at_times[i]);
      texts.push_back(IsoTimeText(*at_times[i]));
    } else {
      texts.push_back(TimeAfterDays(origin, at[i], time) ? IsoTimeText(time) : "");
    }
  }
  return texts;
}

// The series' y in one column-major block, as FitSeries reads them. The
// reader hands each series its own vector: the block is filled a column at
// a time and each column released once copied, so that the memory in use
// grows by about one column rather than by the whole.
std::vector<double> SeriesBlockOf(PointReading& reading, std::size_t count) {
  const std::size_t n = reading.x.size();
  std::vector<double> block;
  block.reserve(n * count);
  const auto take = [&](std::vector<double>& y) {
    block.insert(block.end(), y.begin(), y.end());
    std::vector<double>().swap(y);
  };
  take(reading.y);
  for (std::size_t s = 1; s < count; ++s) {
    // A reading without points gives no columns.
    if (s - 1 < reading.more_y.size()) take(reading.more_y[s - 1]);
    block.resize((s + 1) * n, 0.0);
  }
  return block;
}

// The points of the series in column `column`, its y at y[i], as a reading
// of that column alone would hold them: its missing values' lines left
// out, and counted.
PointReading SeriesPoints(const PointReading& reading, const double* y, std::size_t column) {
  PointReading points;
  points.column_names = reading.column_names;
  points.columns = reading.columns;
  points.columns.y = column;
  points.x_origin = reading.x_origin;
  points.missing_omitted = reading.missing_omitted;
  for (std::size_t i = 0; i < reading.x.size(); ++i) {
    if (std::isnan(y[i])) {
      ++points.missing_omitted;
      continue;
    }
    points.x.push_back(reading.x[i]);
    points.y.push_back(y[i]);
    points.weight.push_back(reading.weight[i]);
    if (!reading.lines.empty()) points.lines.push_back(reading.lines[i]);
  }
  points.points = points.x.size();
  return points;
}

// The fits of every series, of the kind the options ask for: the one the
// report of each series is made from is fits[s], or robust[s].fit, or
// selections[s].fit.
struct SeriesFits {
  std::vector<PolynomialFitDouble> fits;
  std::vector<RobustFitDouble> robust;
  std::vector<OrderSelection> selections;

  const PolynomialFitDouble& FitOf(std::size_t s) const {
    return !selections.empty() ? selections[s].fit : !robust.empty() ? robust[s].fit : fits[s];
  }
  std::string RefusalOf(std::size_t s) const {
    if (!selections.empty()) return selections[s].error;
    const PolynomialFitDouble& fit = FitOf(s);
    return fit.fitted ? "" : fit.error;
  }
};

// As the one-column run fits its column: --order auto's bound is each
// series' own DefaultMaxOrder unless --max-order gives one.
SeriesFits FitSeriesAsAsked(const Options& options, const SeriesFitInput& input) {
  SeriesFits fits;
  const auto order = static_cast<unsigned char>(options.order);
  if (options.order == kAutoOrder) {
    const std::optional<unsigned char> bound =
        options.max_order >= 0 ? std::optional<unsigned char>(static_cast<unsigned char>(options.max_order))
                               : std::nullopt;
    fits.selections = SelectOrderSeries(input, bound, options.criterion, options.fit_options);
  } else if (options.robust) {
    fits.robust = FitRobustSeries(input, order, options.loss, options.fixed, options.fit_options);
  } else {
    fits.fits = FitSeries(input, order, options.fixed, options.fit_options);
  }
  return fits;
}

int WriteOutput(const std::string& text);

// Turns the reading's column of x's standard deviations into the weights
// FitErrorsInX takes, in place: 0 (an exact x) is an infinite weight.
std::vector<double>& XWeightsOf(PointReading& reading) {
  reading.more_y.resize(1);
  std::vector<double>& weights = reading.more_y.front();
  for (double& value : weights) value = value == 0 ? std::numeric_limits<double>::infinity() : WeightFromSigma(value);
  return weights;
}

// Several y columns: every series fitted and reported, a refused one's
// sentence in its place (and on standard error); the status is 1 when any
// was refused, once the report is written.
int RunSeries(Options& options, PointReading& reading, const std::string& name) {
  const std::size_t count = 1 + reading.columns.more_y.size(), n = reading.x.size();
  const std::vector<double> block = SeriesBlockOf(reading, count);
  SeriesFitInput input;
  input.x = reading.x.data();
  input.n = n;
  input.series = count;
  input.y = SeriesColumnMajor(block.data(), n);
  input.weight = SharedColumn(reading.weight.data());
  const SeriesFits fits = FitSeriesAsAsked(options, input);
  std::vector<std::string> x_times;
  if (reading.x_origin) x_times = AtInDays(*reading.x_origin, options.at_times, options.at);

  // A series' points are kept for the picture and for the text report of a
  // robust fit or of diagnostics, which names its points by their lines;
  // else made one at a time.
  const bool names_points = options.format == ReportFormat::kText && (options.robust || options.diagnostics);
  const bool keep_points = !options.plot.empty() || names_points;
  std::vector<PointReading> points(keep_points ? count : 0);
  std::vector<FitSummary> summaries(count, FitSummary{"accurate", {}, false, nullptr, 0});
  std::vector<FitStatistics> statistics(count);
  std::vector<Eigen::VectorXd> robust_deviations(count);
  std::vector<FitDiagnostics> diagnostics(count);
  std::vector<PredictionTable> predictions(count, PredictionTable{options.interval, {}});
  std::vector<SeriesSlot> slots(count);
  bool refused = false;
  for (std::size_t s = 0; s < count; ++s) {
    SeriesSlot& slot = slots[s];
    slot.column = s == 0 ? reading.columns.y : reading.columns.more_y[s - 1];
    if (slot.column <= reading.column_names.size()) slot.name = reading.column_names[slot.column - 1];
    PointReading own = SeriesPoints(reading, block.data() + s * n, slot.column);
    if (keep_points) points[s] = std::move(own);
    const PointReading& series = keep_points ? points[s] : own;
    const PolynomialFitDouble& fit = fits.FitOf(s);
    const std::string where = PrintableText(name) + ": column " + std::to_string(slot.column) + ": ";
    if (const std::string refusal = fits.RefusalOf(s); !refusal.empty()) {
      slot.refusal = refusal;
      refused = true;
      std::cerr << kProgram << ": " << where << PrintableText(refusal) << "\n";
      continue;
    }
    const double log_weights = SumOfLogWeights(series.weight.data(), series.weight.size(), options.fit_options.threads);
    FitSummary& summary = summaries[s];
    summary = {"accurate", fit.coefficients, false, &fit, fit.points_used, options.fixed};
    if (!fits.selections.empty()) summary.order_selection = &fits.selections[s];
    if (!fits.robust.empty()) {
      const RobustFitDouble& robust = fits.robust[s];
      if (!robust.converged) {
        std::cerr << kProgram << ": " << where << "the robust fit did not converge in " << kRobustMaxIterations
                  << " iterations; the report is of its last iteration\n";
      }
      summary.robust = &robust;
      summary.robust_points = keep_points ? &series : nullptr;
      robust_deviations[s] = RobustStandardDeviations(robust, series.x.data(), series.y.data(), series.weight.data(),
                                                      series.x.size(), options.fixed);
      summary.robust_standard_deviations = &robust_deviations[s];
    }
    statistics[s] = SummarizeFit(fit, log_weights, summary.fixed);
    summary.statistics = &statistics[s];
    if (options.diagnostics) {
      diagnostics[s] = DiagnoseFit(fit, series.x.data(), series.y.data(), series.weight.data(), series.x.size());
      summary.diagnostics = &diagnostics[s];
      summary.diagnostic_points = keep_points ? &series : nullptr;
    }
    summary.x_origin = reading.x_origin;
    summary.unscaled_covariance = options.unscaled_covariance;
    if (options.columns.omit_missing) summary.missing_omitted = series.missing_omitted;
    PredictionTable& table = predictions[s];
    table.x_times = x_times;
    if (!options.at.empty()) {
      const IntervalChoice& interval = options.interval;
      table.rows = interval.scale ? PredictEach(fit, options.at.data(), options.at.size(), interval.kind,
                                                interval.level, nullptr, *interval.scale)
                                  : PredictEach(fit, options.at.data(), options.at.size(), interval.kind,
                                                interval.level);
      slot.predictions = &table;
    }
    slot.summary = &summary;
  }
  const std::string report = SeriesReport(slots, options.format);
  if (!options.plot.empty()) {
    std::vector<PlottedSeries> plotted;
    for (std::size_t s = 0; s < count; ++s) {
      const std::string legend = slots[s].name.empty() ? "column " + std::to_string(slots[s].column) : slots[s].name;
      plotted.push_back({&points[s], slots[s].summary, legend});
    }
    PlotChoice choice;
    choice.interval = options.interval;
    choice.x_column = reading.columns.x;
    choice.x_label = options.x_label;
    choice.y_label = options.y_label;
    choice.title = options.title;
    const std::string failure = PlotSeries(plotted, choice, options.plot, options.file);
    if (!failure.empty()) return DataError(options.plot, failure);
  }
  const int status = WriteOutput(report);
  return status != 0 ? status : refused ? kBadData : 0;
}

int WriteOutput(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!written) {
    std::cerr << kProgram << ": cannot write standard output: " << std::strerror(errno != 0 ? errno : EIO) << "\n";
    return kBadData;
  }
  return 0;
}

}  // namespace

int RunPolyfit(int argc, char** argv, std::string& name) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status >= 0) return status;
  // Before any reading: a target that must not be replaced, the input
  // above all, is refused at once, and then a name of no format drawn.
  if (!options.plot.empty()) {
    if (const std::string refusal = PictureTargetRefusal(options.plot, options.file); !refusal.empty()) {
      return DataError(options.plot, refusal);
    }
    if (PictureFormatOf(options.plot) == PictureFormat::kUnknown) {
      return UsageError("--plot draws SVG or PNG, chosen by the name's ending (.svg or .png), and \"" + options.plot +
                        "\" ends in neither");
    }
  }

  name = options.file == "-" ? "stdin" : options.file;
  PointReading reading = ReadPoints(options.file, options.columns, ReadOptionsFor(options));
  switch (reading.outcome) {
    case PointReading::Outcome::kRead: break;
    case PointReading::Outcome::kReadError: return DataError(name, "cannot read: " + reading.error);
    case PointReading::Outcome::kWriteError: return DataError(name, reading.error);
    case PointReading::Outcome::kBadData: return DataError(name + ":" + std::to_string(reading.line), reading.error);
    case PointReading::Outcome::kMissingColumn: return UsageError(name + ": " + reading.error);
  }
  if (options.columns.series) {
    if (!reading.held) return DataError(name, BeyondTheBudget(options, reading.points));
    return RunSeries(options, reading, name);
  }

  const auto order = static_cast<unsigned char>(options.order);
  PolynomialFitDouble accurate;
  OrderSelection selection;
  RobustFitDouble robust;
  ErrorsInXFit errors_in_x;
  const std::vector<double>* x_weights = nullptr;
  FitSummary summary{"accurate", {}, false, nullptr, 0};
  double stream_log_weights = 0;  // of the points beyond the budget, from the fit's first pass
  if (!reading.held) {
    if (!reading.stream) return DataError(name, BeyondTheBudget(options, reading.points));
    std::string failure;
    // Every weight 1 sums to 0: no logarithms to take then.
    const bool weighted = options.columns.weight != 0 || options.columns.sigma != 0;
    accurate = FitStream(*reading.stream, order, options.fixed, options.fit_options, failure,
                         weighted ? &stream_log_weights : nullptr);
    if (!failure.empty()) return DataError(name, failure);
    if (!accurate.fitted) return DataError(name, accurate.error);
    summary = {"accurate", accurate.coefficients, false, &accurate, accurate.points_used, options.fixed};
  } else if (options.order == kAutoOrder) {
    const std::size_t used = static_cast<std::size_t>(
        std::count_if(reading.weight.begin(), reading.weight.end(), [](double w) { return w > 0; }));
    const auto max_order =
        static_cast<unsigned char>(options.max_order >= 0 ? options.max_order : DefaultMaxOrder(used));
    selection = SelectOrder(reading.x.data(), reading.y.data(), reading.weight.data(), reading.x.size(), max_order,
                            options.criterion, options.fit_options);
    if (!selection.error.empty()) return DataError(name, selection.error);
    accurate = selection.fit;
    summary = {"accurate", accurate.coefficients, false, &accurate, accurate.points_used};
    summary.order_selection = &selection;
  } else if (options.columns.x_sigma) {
    x_weights = &XWeightsOf(reading);
    ErrorsInXOptions fit_options;
    fit_options.fit = options.fit_options;
    fit_options.fixed = options.fixed;
    errors_in_x = FitErrorsInX(reading.x.data(), reading.y.data(), x_weights->data(), reading.weight.data(),
                               reading.x.size(), order, fit_options);
    // The core refuses a fit that has not converged; the test of converged
    // keeps that promise here too, should a fit ever come back otherwise.
    if (!errors_in_x.fit.fitted || !errors_in_x.converged) {
      return DataError(name, errors_in_x.fit.fitted ? "the fit with errors in x did not converge."
                                                    : errors_in_x.fit.error);
    }
    accurate = errors_in_x.fit;
    summary = {"accurate", accurate.coefficients, false, &accurate, accurate.points_used, options.fixed};
    summary.errors_in_x = &errors_in_x;
  } else if (options.normal_equations) {
    const std::vector<Point2D> points = FloatPoints(reading);
    std::string refusal;
    auto [fitted, coefficients] = NormalEquationsFit(points, order, options.fit_options, refusal);
    if (!fitted) return DataError(name, refusal);
    summary = {"normal-equations", coefficients.cast<double>(), true, nullptr, 0};
    for (const Point2D& p : points) summary.points += p.weight > 0;
  } else if (options.robust) {
    robust = FitRobust(reading.x.data(), reading.y.data(), reading.weight.data(), reading.x.size(), order,
                       options.loss, options.fixed, options.fit_options);
    if (!robust.fit.fitted) return DataError(name, robust.fit.error);
    if (!robust.converged) {
      std::cerr << kProgram << ": " << PrintableText(name) << ": the robust fit did not converge in " << kRobustMaxIterations
                << " iterations; the report is of its last iteration\n";
    }
    accurate = robust.fit;
    summary = {"accurate", accurate.coefficients, false, &accurate, accurate.points_used, options.fixed, &robust,
               &reading};
  } else {
    accurate = FitPolynomial(reading.x.data(), reading.y.data(), reading.weight.data(), reading.x.size(), order,
                             options.fixed, options.fit_options);
    if (!accurate.fitted) return DataError(name, accurate.error);
    summary = {"accurate", accurate.coefficients, false, &accurate, accurate.points_used, options.fixed};
  }

  // What summary.lm adds, for every accurate fit: the sum of log w from
  // the points in memory, or from the fit's first pass over those beyond it.
  FitStatistics statistics;
  Eigen::VectorXd robust_deviations;
  FitDiagnostics diagnostics;
  // The statistics of summary.lm are those of a fit with x exact: a fit
  // with errors in x has none of them.
  if (summary.accurate && !summary.errors_in_x) {
    const double log_weights =
        reading.held ? SumOfLogWeights(reading.weight.data(), reading.weight.size(), options.fit_options.threads)
                     : stream_log_weights;
    statistics = SummarizeFit(accurate, log_weights, summary.fixed);
    summary.statistics = &statistics;
    if (summary.robust) {
      robust_deviations = RobustStandardDeviations(robust, reading.x.data(), reading.y.data(), reading.weight.data(),
                                                   reading.x.size(), options.fixed);
      summary.robust_standard_deviations = &robust_deviations;
    }
    if (options.diagnostics) {
      diagnostics = DiagnoseFit(accurate, reading.x.data(), reading.y.data(), reading.weight.data(), reading.x.size());
      summary.diagnostics = &diagnostics;
      summary.diagnostic_points = &reading;
    }
  }

  summary.x_origin = reading.x_origin;
  PredictionTable predictions{options.interval, {}};
  if (reading.x_origin) predictions.x_times = AtInDays(*reading.x_origin, options.at_times, options.at);
  if (!options.at.empty()) {
    const IntervalChoice& interval = options.interval;
    predictions.rows =
        interval.scale
            ? PredictEach(accurate, options.at.data(), options.at.size(), interval.kind, interval.level, nullptr,
                          *interval.scale)
            : PredictEach(accurate, options.at.data(), options.at.size(), interval.kind, interval.level);
  }
  summary.unscaled_covariance = options.unscaled_covariance;
  if (options.columns.omit_missing) summary.missing_omitted = reading.missing_omitted;
  const std::string report = FitReport(summary, options.format, options.at.empty() ? nullptr : &predictions);
  if (!options.plot.empty()) {
    PlotChoice choice;
    choice.interval = options.interval;
    choice.error_bars = options.columns.sigma != 0;
    choice.x_weights = x_weights;
    choice.at = options.at;
    choice.x_column = reading.columns.x;
    choice.y_column = reading.columns.y;
    choice.x_label = options.x_label;
    choice.y_label = options.y_label;
    choice.title = options.title;
    const std::string failure = PlotFit(reading, summary, choice, options.plot, options.file);
    if (!failure.empty()) return DataError(options.plot, failure);
  }
  return WriteOutput(report);
}
