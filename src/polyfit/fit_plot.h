// Draws the points, the fitted curve and the band of its confidence or
// prediction intervals into an SVG or PNG file with gnuplot.

#ifndef FIT_PLOT_H_
#define FIT_PLOT_H_

#include <string>
#include <vector>

#include "fit_report.h"
#include "point_reader.h"

// The curve at one x: the fitted value and the band low .. high, Predict's
// interval there (of zero width without summary.accurate, or where the fit
// has no interval).
struct CurveSample {
  double x, value, low, high;
};

// The curve drawn, at evenly spaced x from the least to the greatest of the
// x of positive weight and of also_x (the --at values, drawn beside the
// points), with the intervals chosen.
std::vector<CurveSample> CurveSamples(const PointReading& points, const FitSummary& summary,
                                      const IntervalChoice& interval = {}, const std::vector<double>& also_x = {});

// What the picture shows besides the fit.
struct PlotChoice {
  IntervalChoice interval;
  bool error_bars = false;  // draw 1 / sqrt(weight) as each point's standard deviation
  // Each point's weight of x (infinite for an exact x), or null: the points
  // are then drawn with bars both ways, 1 / sqrt of it in x, and in y
  // 1 / sqrt(weight) with error_bars, else none.
  const std::vector<double>* x_weights = nullptr;
  std::vector<double> at;   // new x, drawn with their intervals
  std::size_t x_column = 1, y_column = 2;  // 1-based, to name the axes from the header row
  // Given by the user; empty: the header row's name of the column, or "x"
  // and "y" without one; no title.
  std::string x_label, y_label, title;
};

struct PlotLabels {
  std::string x, y, title;
};

// The axes' names and the title the picture gets.
PlotLabels LabelsOf(const std::vector<std::string>& column_names, const PlotChoice& choice);

enum class PictureFormat { kSvg, kPng, kUnknown };

// From the name's ending, .svg or .png in any case.
PictureFormat PictureFormatOf(const std::string& path);

// Why output_path cannot take the picture, or an empty string: it must be
// a regular file or not exist, and not be the file read (input_path, "-"
// for standard input, compared as device and inode, through links).
std::string PictureTargetRefusal(const std::string& output_path, const std::string& input_path);

// Writes the picture to output_path in the format its name gives, replacing
// the file only once the whole picture is there, with the old file's
// permissions (and owner, as root), or the usual 0666 less the umask for a
// new one. The band needs summary.accurate and a fit with intervals. A
// signal that ends polyfit meanwhile (SIGTERM, SIGINT, SIGHUP, ...) ends
// gnuplot and removes the temporary files before it takes its usual
// effect. Returns an empty string, or why nothing was written.
std::string PlotFit(const PointReading& points, const FitSummary& summary, const PlotChoice& choice,
                    const std::string& output_path, const std::string& input_path);

// One of several series that share x, for the picture: its points, its
// fit (null when refused: its points alone are drawn) and its name in the
// legend.
struct PlottedSeries {
  const PointReading* points;
  const FitSummary* summary;
  std::string name;
};

// As PlotFit, for several series in one picture: each one's points and
// curve in a colour of its own, without bands or --at values, which would
// hide one another. The y axis's name is choice.y_label, or y.
std::string PlotSeries(const std::vector<PlottedSeries>& series, const PlotChoice& choice,
                       const std::string& output_path, const std::string& input_path);

#endif  // FIT_PLOT_H_
