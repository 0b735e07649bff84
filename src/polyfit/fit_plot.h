// Draws the points, the fitted curve and its band of one standard deviation
// into an SVG file with gnuplot.

#ifndef FIT_PLOT_H_
#define FIT_PLOT_H_

#include <string>
#include <vector>

#include "fit_report.h"
#include "point_reader.h"

// The curve at one x: the fitted value and the band value - sd .. value + sd
// (of zero width without summary.accurate).
struct CurveSample {
  double x, value, low, high;
};

// The curve drawn, at evenly spaced x from the least to the greatest x of
// positive weight.
std::vector<CurveSample> CurveSamples(const PointReading& points, const FitSummary& summary);

// Writes the picture to output_path, replacing the file only once the whole
// picture is there. error_bars: draw 1 / sqrt(weight) as each point's
// standard deviation. The band needs summary.accurate. Returns an empty string,
// or why nothing was written.
std::string PlotFit(const PointReading& points, const FitSummary& summary, bool error_bars,
                    const std::string& output_path);

#endif  // FIT_PLOT_H_
