#include "fit_plot.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

using namespace wls;

extern char** environ;

namespace {

// A picture of more points than this shows every k-th of them.
constexpr std::size_t kMostPointsDrawn = 20000;
constexpr int kCurveSamples = 400;

// Every file the scratch folder may hold, so that the folder can always be
// emptied and removed, by the handler of a signal too.
constexpr const char* kScratchFiles[] = {"points.dat", "set_aside.dat", "at.dat",   "curve.dat",
                                         "plot.gp",    "plot.svg",      "plot.png", "gnuplot.log"};

// The signals whose default action ends the process and that a process can
// catch: each, while a picture is made, first ends gnuplot and removes the
// scratch files. Faults (SIGSEGV and the like) are left to the default
// action and to the sanitizers, which catch them themselves.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// What a signal must undo while a picture is made. The command's one
// global: a handler can reach nothing else, and it may only read what was
// written before it was armed (names of fixed size, no allocation), with
// the flags and the child's pid as sig_atomic_t.
struct PendingCleanup {
  volatile sig_atomic_t child = 0;  // gnuplot, leader of its own process group
  volatile sig_atomic_t folder_armed = 0, picture_armed = 0;
  char folder[PATH_MAX] = {};
  char picture[PATH_MAX] = {};  // the temporary picture beside the target
};
static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a pid must fit where the handler reads it");
PendingCleanup pending;

// folder + "/" + name into out, without allocating; false when too long.
bool JoinPath(char* out, std::size_t size, const char* folder, const char* name) {
  const std::size_t a = std::strlen(folder), b = std::strlen(name);
  if (a + 1 + b + 1 > size) return false;
  std::memcpy(out, folder, a);
  out[a] = '/';
  std::memcpy(out + a + 1, name, b + 1);
  return true;
}

void RemoveScratchFiles(const char* folder) {
  char path[PATH_MAX];
  for (const char* name : kScratchFiles) {
    if (JoinPath(path, sizeof path, folder, name)) unlink(path);
  }
  rmdir(folder);
}

// Async-signal-safe only: kill, waitpid, unlink, rmdir, sigaction, raise.
extern "C" void CleanUpAndReraise(int signal) {
  std::atomic_signal_fence(std::memory_order_acquire);
  const pid_t child = pending.child;
  if (child > 0) {
    kill(-child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pending.picture_armed) unlink(pending.picture);
  if (pending.folder_armed) RemoveScratchFiles(pending.folder);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked while the handler runs: it takes its default action, with the
  // status a shell expects, as soon as the handler returns.
  raise(signal);
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// Holds the ending signals back over a step that must not be cut in two
// (a file made and armed, a child started and recorded).
struct SignalsHeld {
  sigset_t before;
  SignalsHeld() {
    const sigset_t ending = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &ending, &before);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Catches the ending signals for as long as it lives; a signal ignored when
// polyfit started (nohup's SIGHUP, a background job's SIGINT) stays ignored.
struct CleanupOnSignals {
  struct sigaction before[std::size(kEndingSignals)];
  bool caught[std::size(kEndingSignals)] = {};
  CleanupOnSignals() {
    struct sigaction action {};
    action.sa_handler = CleanUpAndReraise;
    action.sa_mask = EndingSignals();  // one cleanup at a time
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
      if (sigaction(kEndingSignals[k], nullptr, &before[k]) != 0 || before[k].sa_handler == SIG_IGN) continue;
      caught[k] = sigaction(kEndingSignals[k], &action, nullptr) == 0;
    }
  }
  ~CleanupOnSignals() {
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
      if (caught[k]) sigaction(kEndingSignals[k], &before[k], nullptr);
    }
  }
  CleanupOnSignals(const CleanupOnSignals&) = delete;
  CleanupOnSignals& operator=(const CleanupOnSignals&) = delete;
};

// A folder of its own under the temporary directory, removed with its files
// when it goes or when a signal ends polyfit.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // The folder's name goes into gnuplot's script between single quotes.
    const char* base = std::getenv("TMPDIR");
    const bool usable = base != nullptr && *base != '\0' && std::strpbrk(base, "'\n") == nullptr;
    std::string name = std::string(usable ? base : "/tmp") + "/polyfit_XXXXXX";
    if (name.size() + 16 > sizeof pending.folder) return;  // the handler could not name its files
    const SignalsHeld held;
    if (mkdtemp(name.data()) == nullptr) return;
    path = name;
    std::memcpy(pending.folder, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_release);
    pending.folder_armed = 1;
  }
  ~ScratchFolder() {
    if (path.empty()) return;
    const SignalsHeld held;
    RemoveScratchFiles(path.c_str());
    pending.folder_armed = 0;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

bool WriteData(const PointReading& points, const FitSummary& summary, const PlotChoice& choice,
               const std::vector<CurveSample>& samples, const std::vector<Prediction>& at, const std::string& folder) {
  std::FILE* data = std::fopen((folder + "/points.dat").c_str(), "w");
  if (data == nullptr) return false;
  const std::size_t n = points.x.size();
  const std::size_t step = std::max<std::size_t>(1, n / kMostPointsDrawn);
  // %.17g: every double the fit saw, not a neighbour of it.
  for (std::size_t i = 0; i < n; i += step) {
    if (!(points.weight[i] > 0)) continue;
    if (choice.x_weights != nullptr) {
      const double y_sigma = choice.error_bars ? 1 / std::sqrt(points.weight[i]) : 0;
      std::fprintf(data, "%.17g %.17g %.17g %.17g\n", points.x[i], points.y[i], 1 / std::sqrt((*choice.x_weights)[i]),
                   y_sigma);
    } else if (choice.error_bars) {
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

  if (!at.empty()) {
    std::FILE* values = std::fopen((folder + "/at.dat").c_str(), "w");
    if (values == nullptr) return false;
    for (const Prediction& p : at) {
      const bool bounded = p.error.empty();
      std::fprintf(values, "%.17g %.17g %.17g %.17g\n", p.x, p.value, bounded ? p.lower : p.value,
                   bounded ? p.upper : p.value);
    }
    written = std::fclose(values) == 0 && written;
  }

  std::FILE* curve = std::fopen((folder + "/curve.dat").c_str(), "w");
  if (curve == nullptr) return false;
  for (const CurveSample& sample : samples) {
    std::fprintf(curve, "%.17g %.17g %.17g %.17g\n", sample.x, sample.value, sample.low, sample.high);
  }
  return std::fclose(curve) == 0 && written;
}

// With x read as times: the x axis from low to high (days) labelled with
// dates and times at round instants in place of numbers of days. Computed
// here, not with gnuplot's time axis, which counts seconds from its own
// epoch in a double and would need the data written in those; empty when x
// is no time.
std::string TimeAxisCommands(const FitSummary& summary, double low, double high) {
  if (!summary.x_origin) return "";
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

// text as a gnuplot string: single-quoted, where '' is a quote; a line
// break or other control character would end the command, so it is a space.
std::string GnuplotString(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "''";
    } else {
      quoted += std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
    }
  }
  return quoted + "'";
}

// The characters gnuplot's '%.10g' tick labels take at most on an axis
// from low to high: the ends' labels are the longest but for a sign.
std::size_t LongestTickLabel(double low, double high) {
  char text[64];
  std::size_t longest = 0;
  for (const double end : {low, high, (low + high) / 2}) {
    const int length = std::snprintf(text, sizeof text, "%.10g", end);
    longest = std::max(longest, static_cast<std::size_t>(std::max(length, 0)));
  }
  return longest + 1;
}

// What the script needs beyond the data files.
struct ScriptParts {
  PictureFormat format = PictureFormat::kSvg;
  PlotLabels labels;
  std::string band;  // the legend's name of the band, or empty for none
  std::string at;    // the legend's name of the --at values, or empty for none
  bool set_aside = false;
  bool error_bars = false;
  bool xy_error_bars = false;  // takes the place of error_bars
  double x_low = 0, x_high = 0;  // the x drawn
  std::string x_axis;  // commands that set the x axis's ticks, or empty
};

// The commands before the plot: the terminal, the output, the labels and
// the axes, shared by the picture of one series and of several.
void WriteFrame(std::ostream& script, const std::string& folder, const ScriptParts& parts) {
  const std::string picture = folder + (parts.format == PictureFormat::kPng ? "/plot.png" : "/plot.svg");
  script << "set encoding utf8\n";
  if (parts.format == PictureFormat::kPng) {
    // Debian's gnuplot has pngcairo; a build without cairo has libgd's png.
    script << "if (strstrt(GPVAL_TERMINALS, ' pngcairo ') > 0) {\n"
           << "  set terminal pngcairo size 900,600 font 'sans,11' background rgb 'white'\n"
           << "} else {\n"
           << "  set terminal png size 900,600 background rgb 'white'\n"
           << "}\n";
  } else {
    script << "set terminal svg size 900,600 dynamic font 'sans,12' background rgb 'white'\n";
  }
  // The points at the extremes sit inside the frame rather than on it: the
  // ranges are the data's (and the band's, the bars', the --at values'),
  // widened by a margin, not stretched to the next tick.
  script << "set output " << GnuplotString(picture) << "\n"
         << "set key below horizontal\nset grid\n"
         << "set xlabel " << GnuplotString(parts.labels.x) << " noenhanced\n"
         << "set ylabel " << GnuplotString(parts.labels.y) << " noenhanced\n";
  if (!parts.labels.title.empty()) script << "set title " << GnuplotString(parts.labels.title) << " noenhanced\n";
  // Every digit that tells ticks apart (seconds since 1970 too, rather than
  // 1.7x10^9 under each), and room on the right for half the last label.
  script << "set format x '%.10g'\nset format y '%.10g'\n"
         << "set autoscale fix\nset offsets graph 0.04, graph 0.04, graph 0.06, graph 0.06\n"
         << "set rmargin " << LongestTickLabel(parts.x_low, parts.x_high) / 2 + 3 << "\n"
         << parts.x_axis;
}

bool WriteScript(const std::string& folder, const ScriptParts& parts) {
  std::ofstream script(folder + "/plot.gp");
  WriteFrame(script, folder, parts);
  script << "plot ";
  if (!parts.band.empty()) {
    script << GnuplotString(folder + "/curve.dat") << " using 1:3:4 with filledcurves lc rgb '#c6dbef' title "
           << GnuplotString(parts.band) << ", ";
  }
  script << GnuplotString(folder + "/points.dat") << " using 1:2"
         << (parts.xy_error_bars ? ":3:4 with xyerrorbars" : parts.error_bars ? ":3 with yerrorbars" : " with points")
         << " pt 7 ps 0.5 lc rgb '#555555' title 'data', ";
  if (parts.set_aside) {
    script << GnuplotString(folder + "/set_aside.dat")
           << " using 1:2 with points pt 6 ps 1.2 lw 1.5 lc rgb '#cb181d' title 'robustness weight < 0.5', ";
  }
  script << GnuplotString(folder + "/curve.dat") << " using 1:2 with lines lw 2 lc rgb '#08519c' title 'fit'";
  if (!parts.at.empty()) {
    script << ", " << GnuplotString(folder + "/at.dat")
           << " using 1:2:3:4 with yerrorbars pt 5 ps 0.9 lw 1.5 lc rgb '#e6550d' title " << GnuplotString(parts.at);
  }
  script << "\n";
  script.close();
  return static_cast<bool>(script);
}

bool SetsAside(const FitSummary& summary) {
  if (summary.robust == nullptr) return false;
  const std::vector<double>& weights = summary.robust->robust_weights;
  return std::any_of(weights.begin(), weights.end(), [](double w) { return w < kLowRobustWeight; });
}

// Starts gnuplot as the leader of a process group of its own, so that a
// signal's handler can end it and whatever it starts; the ending signals are
// held back until its pid is recorded, and the child gets the mask polyfit
// had.
std::string RunGnuplot(const std::string& folder) {
  const std::string script = folder + "/plot.gp";
  char* argv[] = {const_cast<char*>("gnuplot"), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder + "/gnuplot.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  int spawned = 0;
  {
    const SignalsHeld held;
    posix_spawnattr_setsigmask(&attributes, &held.before);
    spawned = posix_spawnp(&child, "gnuplot", &actions, &attributes, argv, environ);
    if (spawned == 0) {
      pending.child = child;
      std::atomic_signal_fence(std::memory_order_release);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::string("cannot run gnuplot: ") + std::strerror(spawned);
  // Waited for without reaping, then reaped with the signals held: the
  // handler never signals a pid that may have been given to another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    const SignalsHeld held;
    pending.child = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::ifstream log_file(folder + "/gnuplot.log");
  std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  unlink((folder + "/gnuplot.log").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "gnuplot failed" + (log.empty() ? std::string(".") : ": " + log.substr(0, log.find('\n')));
  }
  return "";
}

const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file of the picture being written, beside the target, armed for the
// signals' handler; removed unless Keep() renamed it.
struct TemporaryPicture {
  std::string path;
  int file = -1;
  // existing: the target's status, to give the new file its mode and owner;
  // nullptr for a new target, which gets 0666 less the umask.
  explicit TemporaryPicture(const std::string& target, const struct stat* existing) {
    for (unsigned attempt = 0; attempt < 100 && file < 0; ++attempt) {
      std::string name = target + ".polyfit-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      if (name.size() + 1 > sizeof pending.picture) return;
      const SignalsHeld held;
      file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing != nullptr ? 0600 : 0666);
      if (file >= 0) {
        path = std::move(name);
        std::memcpy(pending.picture, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_release);
        pending.picture_armed = 1;
      } else if (errno != EEXIST) {
        return;
      }
    }
  }
  ~TemporaryPicture() {
    if (file >= 0) close(file);
    if (path.empty()) return;
    const SignalsHeld held;
    unlink(path.c_str());
    pending.picture_armed = 0;
  }
  // Renames the file over target; false with errno on failure.
  bool Keep(const std::string& target) {
    const SignalsHeld held;
    if (rename(path.c_str(), target.c_str()) != 0) return false;
    path.clear();
    pending.picture_armed = 0;
    return true;
  }
  TemporaryPicture(const TemporaryPicture&) = delete;
  TemporaryPicture& operator=(const TemporaryPicture&) = delete;
};

std::string CannotWrite(const std::string& target, int error) {
  return std::string("cannot write ") + target + ": " + std::strerror(error);
}

// Copies the picture into a new file beside the target and renames it over
// the target, so that the target is either the old file or the whole picture.
std::string Install(const std::string& picture, const std::string& target, const std::string& input_path) {
  std::ifstream in(picture, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) return "gnuplot wrote no picture.";
  // Again, now that the picture is there: the target may have changed
  // while gnuplot drew.
  if (const std::string refusal = PictureTargetRefusal(target, input_path); !refusal.empty()) return refusal;
  struct stat existing {};
  const bool replacing = lstat(target.c_str(), &existing) == 0;
  TemporaryPicture temporary(target, replacing ? &existing : nullptr);
  if (temporary.file < 0) return CannotWrite(target, errno);
  // The owner first: changing it clears the set-user-ID bits the mode then
  // puts back.
  if (replacing && ((geteuid() == 0 && fchown(temporary.file, existing.st_uid, existing.st_gid) != 0) ||
                    fchmod(temporary.file, existing.st_mode & 07777) != 0)) {
    return CannotWrite(target, errno);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = write(temporary.file, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const int saved = errno;
  const bool closed = close(temporary.file) == 0;
  temporary.file = -1;
  if (done < content.size() || !closed) return CannotWrite(target, done < content.size() ? saved : errno);
  if (!temporary.Keep(target)) return CannotWrite(target, errno);
  return "";
}

}  // namespace

std::vector<CurveSample> CurveSamples(const PointReading& points, const FitSummary& summary,
                                      const IntervalChoice& interval, const std::vector<double>& also_x) {
  // Over the points that count: one of weight 0 may lie anywhere.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    if (!(points.weight[i] > 0)) continue;
    low = std::min(low, points.x[i]);
    high = std::max(high, points.x[i]);
  }
  for (const double x : also_x) {
    if (!std::isfinite(x)) continue;
    low = std::min(low, x);
    high = std::max(high, x);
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

PlotLabels LabelsOf(const std::vector<std::string>& column_names, const PlotChoice& choice) {
  const auto named = [&](std::size_t column, const char* otherwise) {
    return column >= 1 && column <= column_names.size() && !column_names[column - 1].empty()
               ? column_names[column - 1]
               : std::string(otherwise);
  };
  return {choice.x_label.empty() ? named(choice.x_column, "x") : choice.x_label,
          choice.y_label.empty() ? named(choice.y_column, "y") : choice.y_label, choice.title};
}

PictureFormat PictureFormatOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return PictureFormat::kUnknown;
  std::string ending = name.substr(dot + 1);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ending == "svg") return PictureFormat::kSvg;
  if (ending == "png") return PictureFormat::kPng;
  return PictureFormat::kUnknown;
}

std::string PictureTargetRefusal(const std::string& output_path, const std::string& input_path) {
  struct stat target {};
  if (lstat(output_path.c_str(), &target) != 0) {
    // Nothing there: the new file's folder says at the write whether it can be.
    return errno == ENOENT ? "" : CannotWrite(output_path, errno);
  }
  if (S_ISLNK(target.st_mode)) {
    return "is a symbolic link, and polyfit replaces only regular files: give the path of the file it points to.";
  }
  if (!S_ISREG(target.st_mode)) {
    return std::string("is ") + KindOfFile(target.st_mode) + ", and polyfit replaces only regular files.";
  }
  struct stat input {};
  const bool input_known = input_path == "-" ? fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)
                                             : stat(input_path.c_str(), &input) == 0;
  if (input_known && input.st_dev == target.st_dev && input.st_ino == target.st_ino) {
    return std::string("is the file the points are read from") + (input_path == "-" ? " (standard input)" : "") +
           ", and polyfit never writes over its input.";
  }
  return "";
}

std::string PlotFit(const PointReading& points, const FitSummary& summary, const PlotChoice& choice,
                    const std::string& output_path, const std::string& input_path) {
  const PictureFormat format = PictureFormatOf(output_path);
  if (format == PictureFormat::kUnknown) {
    return "polyfit draws SVG (a name ending in .svg) or PNG (.png), and this name ends in neither.";
  }
  // Before any work, so that a target that cannot be is refused at once.
  if (const std::string refusal = PictureTargetRefusal(output_path, input_path); !refusal.empty()) return refusal;

  const IntervalChoice& interval = choice.interval;
  // Whether the fit has intervals does not depend on x: one Predict tells.
  const bool band =
      summary.accurate != nullptr &&
      (interval.scale ? Predict(*summary.accurate, summary.accurate->center, interval.kind, interval.level, 1,
                                *interval.scale)
                      : Predict(*summary.accurate, summary.accurate->center, interval.kind, interval.level))
          .error.empty();
  std::vector<Prediction> at;
  if (summary.accurate != nullptr && !choice.at.empty()) {
    at = interval.scale ? PredictEach(*summary.accurate, choice.at.data(), choice.at.size(), interval.kind,
                                      interval.level, nullptr, *interval.scale)
                        : PredictEach(*summary.accurate, choice.at.data(), choice.at.size(), interval.kind,
                                      interval.level);
  }

  ScriptParts parts;
  parts.format = format;
  parts.labels = LabelsOf(points.column_names, choice);
  parts.band = band ? IntervalName(interval) + " band" : "";
  parts.at = at.empty() ? "" : band ? "--at values with " + IntervalName(interval) + " intervals" : "--at values";
  parts.set_aside = SetsAside(summary);
  parts.error_bars = choice.error_bars;
  parts.xy_error_bars = choice.x_weights != nullptr;
  const std::vector<CurveSample> curve = CurveSamples(points, summary, interval, choice.at);
  if (!curve.empty()) {
    parts.x_low = curve.front().x;
    parts.x_high = curve.back().x;
    parts.x_axis = TimeAxisCommands(summary, parts.x_low, parts.x_high);
  }

  const CleanupOnSignals cleanup;
  ScratchFolder scratch;
  if (scratch.path.empty()) return std::string("cannot make a temporary folder: ") + std::strerror(errno);
  if (!WriteData(points, summary, choice, curve, at, scratch.path) || !WriteScript(scratch.path, parts)) {
    return std::string("cannot write the plot's data in ") + scratch.path + ": " + std::strerror(errno);
  }
  const std::string gnuplot = RunGnuplot(scratch.path);
  if (!gnuplot.empty()) return gnuplot;
  return Install(scratch.path + (format == PictureFormat::kPng ? "/plot.png" : "/plot.svg"), output_path,
                 input_path);
}

namespace {

// Colours told apart in print and by most who see few colours; they come
// round again after the last.
constexpr const char* kSeriesColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                          "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// Each series' points and curve as a block of points.dat and curve.dat,
// gnuplot's data sets (two blank lines between them); a series with nothing
// to draw has no block. Gives each series' block, or -1.
bool WriteSeriesData(const std::vector<PlottedSeries>& series, const std::vector<std::vector<CurveSample>>& curves,
                     const std::string& folder, std::vector<long>& point_blocks, std::vector<long>& curve_blocks) {
  std::FILE* data = std::fopen((folder + "/points.dat").c_str(), "w");
  if (data == nullptr) return false;
  std::FILE* curve = std::fopen((folder + "/curve.dat").c_str(), "w");
  if (curve == nullptr) {
    std::fclose(data);
    return false;
  }
  long point_block = 0, curve_block = 0;
  for (std::size_t s = 0; s < series.size(); ++s) {
    const PointReading& points = *series[s].points;
    const std::size_t n = points.x.size();
    const std::size_t step = std::max<std::size_t>(1, n / kMostPointsDrawn);
    bool any = false;
    for (std::size_t i = 0; i < n; i += step) {
      if (!(points.weight[i] > 0)) continue;
      if (!any && point_block > 0) std::fputs("\n\n", data);
      any = true;
      std::fprintf(data, "%.17g %.17g\n", points.x[i], points.y[i]);
    }
    point_blocks.push_back(any ? point_block++ : -1);
    if (!curves[s].empty() && curve_block > 0) std::fputs("\n\n", curve);
    for (const CurveSample& sample : curves[s]) std::fprintf(curve, "%.17g %.17g\n", sample.x, sample.value);
    curve_blocks.push_back(curves[s].empty() ? -1 : curve_block++);
  }
  const bool points_written = std::fclose(data) == 0;
  return std::fclose(curve) == 0 && points_written;
}

bool WriteSeriesScript(const std::string& folder, const ScriptParts& parts, const std::vector<PlottedSeries>& series,
                       const std::vector<long>& point_blocks, const std::vector<long>& curve_blocks) {
  std::ofstream script(folder + "/plot.gp");
  WriteFrame(script, folder, parts);
  std::string plots;
  for (std::size_t s = 0; s < series.size(); ++s) {
    const std::string colour = kSeriesColours[s % std::size(kSeriesColours)];
    const std::string title = GnuplotString(series[s].name + (series[s].summary ? "" : " (not fitted)"));
    if (point_blocks[s] >= 0) {
      plots += (plots.empty() ? "" : ", ") + GnuplotString(folder + "/points.dat") + " index " +
               std::to_string(point_blocks[s]) + " using 1:2 with points pt 7 ps 0.5 lc rgb '" + colour + "' title " +
               title;
    }
    if (curve_blocks[s] >= 0) {
      plots += (plots.empty() ? "" : ", ") + GnuplotString(folder + "/curve.dat") + " index " +
               std::to_string(curve_blocks[s]) + " using 1:2 with lines lw 2 lc rgb '" + colour + "' " +
               (point_blocks[s] >= 0 ? "notitle" : "title " + title);
    }
  }
  // Nothing at all to draw: an empty frame rather than gnuplot's error.
  if (plots.empty()) plots = "NaN notitle";
  script << "plot " << plots << "\n";
  script.close();
  return static_cast<bool>(script);
}

}  // namespace

std::string PlotSeries(const std::vector<PlottedSeries>& series, const PlotChoice& choice,
                       const std::string& output_path, const std::string& input_path) {
  const PictureFormat format = PictureFormatOf(output_path);
  if (format == PictureFormat::kUnknown) {
    return "polyfit draws SVG (a name ending in .svg) or PNG (.png), and this name ends in neither.";
  }
  if (const std::string refusal = PictureTargetRefusal(output_path, input_path); !refusal.empty()) return refusal;
  std::vector<std::vector<CurveSample>> curves(series.size());
  ScriptParts parts;
  parts.format = format;
  PlotChoice labelled = choice;
  if (labelled.y_label.empty()) labelled.y_label = "y";
  parts.labels = LabelsOf(series.empty() ? std::vector<std::string>{} : series.front().points->column_names, labelled);
  bool any = false;
  for (std::size_t s = 0; s < series.size(); ++s) {
    if (series[s].summary == nullptr) continue;
    curves[s] = CurveSamples(*series[s].points, *series[s].summary, choice.interval);
    if (curves[s].empty()) continue;
    parts.x_low = any ? std::min(parts.x_low, curves[s].front().x) : curves[s].front().x;
    parts.x_high = any ? std::max(parts.x_high, curves[s].back().x) : curves[s].back().x;
    any = true;
  }
  const FitSummary* timed = nullptr;
  for (const PlottedSeries& one : series) {
    if (one.summary != nullptr) timed = one.summary;
  }
  if (any && timed != nullptr) parts.x_axis = TimeAxisCommands(*timed, parts.x_low, parts.x_high);

  const CleanupOnSignals cleanup;
  ScratchFolder scratch;
  if (scratch.path.empty()) return std::string("cannot make a temporary folder: ") + std::strerror(errno);
  std::vector<long> point_blocks, curve_blocks;
  if (!WriteSeriesData(series, curves, scratch.path, point_blocks, curve_blocks) ||
      !WriteSeriesScript(scratch.path, parts, series, point_blocks, curve_blocks)) {
    return std::string("cannot write the plot's data in ") + scratch.path + ": " + std::strerror(errno);
  }
  const std::string gnuplot = RunGnuplot(scratch.path);
  if (!gnuplot.empty()) return gnuplot;
  return Install(scratch.path + (format == PictureFormat::kPng ? "/plot.png" : "/plot.svg"), output_path,
                 input_path);
}
