// Draws the points, the fitted curve and its band of one standard deviation
// into an SVG file with gnuplot.

#ifndef FIT_PLOT_H_
#define FIT_PLOT_H_

#include <string>
#include <vector>

#include "fit_report.h"

// Writes the picture to output_path, replacing the file only once the whole
// picture is there. error_bars: draw 1 / sqrt(weight) as each point's
// standard deviation. The band needs summary.accurate. Returns an empty string,
// or why nothing was written.
std::string PlotFit(const std::vector<Point2D>& points, const FitSummary& summary, bool error_bars,
                    const std::string& output_path);

#endif  // FIT_PLOT_H_
