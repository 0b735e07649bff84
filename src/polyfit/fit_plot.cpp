#include "fit_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

extern char** environ;

namespace {

// A picture of more points than this shows every k-th of them.
constexpr std::size_t kMostPointsDrawn = 20000;
constexpr int kCurveSamples = 400;

// A folder of its own under the temporary directory, removed with its files.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // The folder's name goes into gnuplot's script between single quotes.
    const char* base = std::getenv("TMPDIR");
    const bool usable = base != nullptr && *base != '\0' && std::strpbrk(base, "'\n") == nullptr;
    std::string name = std::string(usable ? base : "/tmp") + "/polyfit_XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path = name;
  }
  ~ScratchFolder() {
    if (path.empty()) return;
    for (const char* file : {"points.dat", "set_aside.dat", "curve.dat", "plot.gp", "plot.svg"}) unlink((path + "/" + file).c_str());
    rmdir(path.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

bool WriteData(const PointReading& points, const FitSummary& summary, const IntervalChoice& interval, bool error_bars,
               const std::string& folder) {
  std::FILE* data = std::fopen((folder + "/points.dat").c_str(), "w");
  if (data == nullptr) return false;
  const std::size_t n = points.x.size();
  const std::size_t step = std::max<std::size_t>(1, n / kMostPointsDrawn);
  // %.17g: every double the fit saw, not a neighbour of it.
  for (std::size_t i = 0; i < n; i += step) {
    if (!(points.weight[i] > 0)) continue;
    if (error_bars) {
      std::fprintf(data, "%.17g %.17g %.17g\n", points.x[i], points.y[i], 1 / std::sqrt(points.weight[i]));
    } else {
      std::fprintf(data, "%.17g %.17g\n", points.x[i], points.y[i]);
    }
  }
  bool written = std::fclose(data) == 0;

  // The points a robust fit gave little weight, drawn again over the others.
  if (summary.robust != nullptr) {
    std::FILE* aside = std::fopen((folder + "/set_aside.dat").c_str(), "w");
    if (aside == nullptr) return false;
    const std::vector<double>& weights = summary.robust->robust_weights;
    for (std::size_t i = 0; i < n && i < weights.size(); ++i) {
      if (points.weight[i] > 0 && weights[i] < kLowRobustWeight) {
        std::fprintf(aside, "%.17g %.17g\n", points.x[i], points.y[i]);
      }
    }
    written = std::fclose(aside) == 0 && written;
  }

  std::FILE* curve = std::fopen((folder + "/curve.dat").c_str(), "w");
  if (curve == nullptr) return false;
  for (const CurveSample& sample : CurveSamples(points, summary, interval)) {
    std::fprintf(curve, "%.17g %.17g %.17g %.17g\n", sample.x, sample.value, sample.low, sample.high);
  }
  return std::fclose(curve) == 0 && written;
}

// With x read as times: the x axis labelled with dates and times at round
// instants in place of numbers of days. Computed here, not with gnuplot's
// time axis, which counts seconds from its own epoch in a double and would
// need the data written in those; empty when x is no time.
std::string TimeAxisCommands(const PointReading& points, const FitSummary& summary) {
  if (!summary.x_origin) return "";
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    if (!(points.weight[i] > 0)) continue;
    low = std::min(low, points.x[i]);
    high = std::max(high, points.x[i]);
  }
  const std::vector<TimeTick> ticks = TimeTicks(*summary.x_origin, low, high);
  if (ticks.empty()) return "";
  std::string commands = "set xtics (";
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    char position[32];
    std::snprintf(position, sizeof position, "%.17g", ticks[i].days);
    commands += (i ? ", '" : "'") + ticks[i].label + "' " + position;
  }
  return commands + ")\n";
}

// band: the legend's name of the band, or empty for none; set_aside: mark
// the points of set_aside.dat; x_axis: commands that set the x axis's ticks.
bool WriteScript(const std::string& folder, bool error_bars, const std::string& band, bool set_aside,
                 const std::string& x_axis) {
  std::ofstream script(folder + "/plot.gp");
  script << "set terminal svg size 900,600 dynamic font 'sans,12' background rgb 'white'\n"
         << "set output '" << folder << "/plot.svg'\n"
         << "set key top left\nset grid\nset xlabel 'x'\nset ylabel 'y'\n"
         << x_axis
         << "plot ";
  if (!band.empty()) {
    script << "'" << folder << "/curve.dat' using 1:3:4 with filledcurves lc rgb '#c6dbef' title '" << band << "', ";
  }
  script << "'" << folder << "/points.dat' using 1:2" << (error_bars ? ":3 with yerrorbars" : " with points")
         << " pt 7 ps 0.4 lc rgb '#555555' title 'data', ";
  if (set_aside) {
    script << "'" << folder << "/set_aside.dat' using 1:2 with points pt 6 ps 1.2 lw 1.5 lc rgb '#cb181d' title "
           << "'robustness weight < 0.5', ";
  }
  script << "'" << folder << "/curve.dat' using 1:2 with lines lw 2 lc rgb '#08519c' title 'fit'\n";
  script.close();
  return static_cast<bool>(script);
}

bool SetsAside(const FitSummary& summary) {
  if (summary.robust == nullptr) return false;
  const std::vector<double>& weights = summary.robust->robust_weights;
  return std::any_of(weights.begin(), weights.end(), [](double w) { return w < kLowRobustWeight; });
}

std::string RunGnuplot(const std::string& folder) {
  const std::string script = folder + "/plot.gp";
  char* argv[] = {const_cast<char*>("gnuplot"), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder + "/gnuplot.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::string("cannot run gnuplot: ") + std::strerror(spawned);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream log_file(folder + "/gnuplot.log");
  std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  unlink((folder + "/gnuplot.log").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "gnuplot failed" + (log.empty() ? std::string(".") : ": " + log.substr(0, log.find('\n')));
  }
  return "";
}

// Copies the picture into a new file beside the target and renames it over
// the target, so that the target is either the old file or the whole picture.
std::string Install(const std::string& picture, const std::string& target) {
  std::ifstream in(picture, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) return "gnuplot wrote no picture.";
  std::string temporary = target + ".XXXXXX";
  const int file = mkstemp(temporary.data());
  if (file < 0) return std::string("cannot write ") + target + ": " + std::strerror(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = write(file, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const int saved = errno;
  const bool closed = close(file) == 0;
  if (done < content.size() || !closed) {
    unlink(temporary.c_str());
    return std::string("cannot write ") + target + ": " + std::strerror(done < content.size() ? saved : errno);
  }
  chmod(temporary.c_str(), 0644);  // mkstemp makes it private to the user
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return std::string("cannot write ") + target + ": " + std::strerror(error);
  }
  return "";
}

}  // namespace

std::vector<CurveSample> CurveSamples(const PointReading& points, const FitSummary& summary,
                                      const IntervalChoice& interval) {
  // Over the points that count: one of weight 0 may lie anywhere.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    if (!(points.weight[i] > 0)) continue;
    low = std::min(low, points.x[i]);
    high = std::max(high, points.x[i]);
  }
  std::vector<CurveSample> samples;
  if (!(low <= high)) return samples;
  samples.reserve(kCurveSamples + 1);
  std::vector<double> xs;
  for (int i = 0; i <= kCurveSamples; ++i) xs.push_back(i == kCurveSamples ? high : low + (high - low) * i / kCurveSamples);
  if (summary.accurate != nullptr) {
    // From the fit's scaled form: the powers of x cancel far from 0, to a
    // negative variance on data a thousand units out.
    const std::vector<Prediction> band =
        interval.scale ? PredictEach(*summary.accurate, xs.data(), xs.size(), interval.kind, interval.level, nullptr,
                                     *interval.scale)
                       : PredictEach(*summary.accurate, xs.data(), xs.size(), interval.kind, interval.level);
    for (const Prediction& p : band) {
      if (p.error.empty()) {
        samples.push_back({p.x, p.value, p.lower, p.upper});
      } else {
        samples.push_back({p.x, p.value, p.value, p.value});
      }
    }
    return samples;
  }
  for (const double x : xs) {
    double value = 0;
    for (Eigen::Index k = summary.coefficients.size(); k-- > 0;) value = value * x + summary.coefficients(k);
    samples.push_back({x, value, value, value});
  }
  return samples;
}

std::string PlotFit(const PointReading& points, const FitSummary& summary, const IntervalChoice& interval,
                    bool error_bars, const std::string& output_path) {
  // Whether the fit has intervals does not depend on x: one Predict tells.
  const bool band =
      summary.accurate != nullptr &&
      (interval.scale ? Predict(*summary.accurate, summary.accurate->center, interval.kind, interval.level, 1,
                                *interval.scale)
                      : Predict(*summary.accurate, summary.accurate->center, interval.kind, interval.level))
          .error.empty();
  ScratchFolder scratch;
  if (scratch.path.empty()) return std::string("cannot make a temporary folder: ") + std::strerror(errno);
  if (!WriteData(points, summary, interval, error_bars, scratch.path) ||
      !WriteScript(scratch.path, error_bars, band ? IntervalName(interval) + " band" : "", SetsAside(summary),
                   TimeAxisCommands(points, summary))) {
    return std::string("cannot write the plot's data in ") + scratch.path + ": " + std::strerror(errno);
  }
  const std::string gnuplot = RunGnuplot(scratch.path);
  if (!gnuplot.empty()) return gnuplot;
  return Install(scratch.path + "/plot.svg", output_path);
}
