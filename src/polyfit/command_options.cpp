/*
 * Turns the command line into an Options record for the polyfit command, or into a usage message
 * and the status kUsage. One table of rows pairs each long option, and its short letter if any,
 * with a store function. ParseOptions builds getopt_long's two tables from that table, maps each
 * choice getopt_long returns back to its row, and calls that row's store. The store parses the
 * value, fills Options, and returns -1 to go on or an exit status to stop, as help and version do.
 * Once every option is read, CheckTogether refuses combinations no single option can judge, puts
 * the held terms in order, places the --x-sigma column and takes the one input operand.
 */
#include "command_options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>

#include "printable_text.h"

using namespace wls;

// Returns the whole --help text as one raw string literal, which PrintHelp writes unchanged. Its
// option list names the same 28 options as kOptionRows, though in an order of its own.
const char* Usage() {
  return R"(Usage: polyfit --order N [options] FILE
Fits the polynomial y = c0 + c1 x + ... + cN x^N to the points in FILE (or
standard input when FILE is -) by weighted least squares and prints the
coefficients with their standard deviations.

Input: one point a line; columns separated by commas, or by spaces and tabs;
'#' starts a comment; blank lines and a first line of column names are
skipped. A number is an optional sign, ASCII digits with an optional decimal
point ("12.5", not "12,5"), and an optional exponent (e or E, an optional
sign, digits); inf, nan, hex and anything else in a column read is bad data.
Each is read as the double nearest it. Every number printed is the shortest
decimal that reads back as the same double (as the same float for
normal-equations).
A field may be quoted as spreadsheets write CSV ("1", "Smith, J", "" for a
quote inside); a quoted field cannot hold a newline. A UTF-8 byte-order mark
at the start of the input is skipped.

Input compressed by gzip, known by its first bytes whatever its name, is read
as the text it holds, as standard input is read (in order, on one thread),
where polyfit was built with zlib; xz, bzip2 and zstd input is refused.

  -o, --order N       the order of the polynomial, 0 to 255, or auto (required)
      --max-order M   with --order auto: fit every order from 0 to M, 0 to
                      255 (default 10, or the points of positive weight less
                      2 when fewer), and take the one of lowest --criterion;
                      the table of orders comes before the fit. Not with
                      --fix or normal-equations
      --criterion C   with --order auto: bic (default) or aic, as R's BIC()
                      and AIC() of the weighted lm fit
      --x N           the column of x (1-based; default 1)
      --y N           the column of y (default 2); or several y columns,
                      each a series sharing x (and the weights): numbers or
                      names separated by commas (2,3,5), a range (2-4), or
                      every column from one to the last (2-); see Several
                      series below
      --weight N      the column of weights (default: every weight 1)
      --sigma N       the column of standard deviations of y; weight 1/sigma^2
                      (each of --x, --y, --weight and --sigma takes a column
                      number, or a name of the header row, matched exactly)
      --x-sigma N     the column of standard deviations of x (a column number
                      or header name, as --sigma takes): fit with errors in
                      both coordinates, each x allowed to move by d at a
                      cost of (d/sigma_x)^2 beside the weighted squares in
                      y, by Gauss-Newton steps until they settle (at most
                      200; a fit that does not settle is refused). A
                      sigma_x of 0 is an exact x; a negative one is bad
                      data. The coefficients' standard deviations and
                      covariance are those of orthogonal distance
                      regression at the answer; the report adds the
                      iterations and the sum of squares S (JSON
                      "errors_in_x"), not the statistics of summary.lm.
                      --fix holds terms through every step, as in the fit
                      with exact x. One y column of a given order; not
                      with --order auto, --robust, --diagnostics or
                      normal-equations.
                      Reads every point into memory. --plot draws the
                      points with bars in x and y
      --missing M     error (default): a missing value (an empty field, NA,
                      NaN in any case) in a column read is bad data; omit:
                      leave its line out, counted in the report (JSON
                      "missing_omitted"); missing values in the columns not
                      read never count
      --delimiter C   the character between fields instead of the guess: one
                      character, or tab, space (runs of spaces and tabs),
                      comma or semicolon; any but space ends a field at each
                      one, so that two in a row leave an empty field
      --x-time        read x as ISO 8601 dates and times (2024-01-15,
                      2024-01-15T08:30, 2024-01-15T08:30:00.25Z,
                      2024-01-15 08:30+01:00; UTC when no offset is given)
                      and fit in days since the time of the first point in
                      file order: the report names it, JSON adds "x_origin"
                      and "x_unit". --at then takes times too, a plain
                      number there being days since that time, and the
                      values at new x show each x as a time
      --format F      text (default), json, or plain (one line of coefficients,
                      constant term first, then a line "x value SE lower
                      upper" for each --at x)
      --at X[,X...]   also give the fitted value at each X (repeatable; the
                      values in the order given, each a number as in the
                      data), with its standard error and an interval; not
                      with normal-equations, which has no uncertainties
      --fix K=V       hold the coefficient of x^K at V, a number as in the
                      data, and fit the others (repeatable; each K once, at
                      most N, and not every coefficient): the held ones come
                      back as given, marked, with standard deviation 0; the
                      degrees of freedom count the fitted ones; R^2 is taken
                      about 0 when the constant term is held, as R's lm
                      does; not with normal-equations. For instance
                      a line through the origin: --order 1 --fix 0=0
      --interval K    confidence (default): the interval of the fitted mean,
                      value +- t SE; prediction: of a new observation of
                      weight 1, value +- t sqrt(SE^2 + s^2), s the residual
                      standard deviation, t Student's quantile for the
                      degrees of freedom
      --level P       the interval's level, strictly between 0 and 1
                      (default 0.95)
      --scale S       with --at or --plot: the standard deviation of an
                      observation of weight 1 is known to be S (a positive
                      number as in the data), taken in place of the
                      residual one, as R's predict.lm(scale = S, df = Inf):
                      SE = S times the unscaled one, the prediction interval
                      adds S^2, and the quantile is the normal one; such
                      intervals need no degree of freedom left
      --unscaled-covariance
                      also give (A^T W A)^-1, the covariance of the
                      coefficients when the weights are known to be
                      1/sigma^2, not scaled by the residual variance (as
                      numpy.polyfit's cov="unscaled"): a table in text, the
                      key "unscaled_covariance" in JSON; plain keeps its
                      layout. Not with normal-equations
      --plot FILE     also draw the points, the curve and the band of its
                      intervals (as --interval and --level choose) into FILE
                      as SVG (needs gnuplot)
                      or, for a name ending in .png, as PNG; any other name
                      is refused. The --at values are drawn with their
                      intervals. FILE must be a regular file or not exist,
                      and not be the input (see Limits)
      --xlabel TEXT   with --plot: the x axis's name (default: the header
                      row's name of the x column, else x)
      --ylabel TEXT   with --plot: the y axis's name (default: the header
                      row's name of the y column, else y)
      --title TEXT    with --plot: a title above the picture (default none)
      --robust L      fit by M-estimation, as R's MASS::rlm does by default,
                      to resist outliers: huber (k = 1.345) or bisquare
                      (Tukey's, c = 4.685); the least-squares fit is
                      reweighted by psi(u)/u of each residual over its MAD
                      scale until the residuals change by 1e-10 at most,
                      or 100 times (then a warning). The report is that of
                      the last weighted fit (its standard deviations and
                      --at intervals are those of weighted least squares with
                      those weights), then the loss, scale and iterations,
                      and the lines of the points of robustness weight below
                      0.5, which --plot marks; JSON adds "robust" and
                      "robust_weights". Not with normal-equations
      --diagnostics   also give each point's fitted value, residual (y -
                      fitted, unweighted) and leverage (the hat value, w
                      times the fitted value's variance over s^2), as R's
                      fitted, residuals and hatvalues: a table by line in
                      text, the keys "fitted_values", "residuals" and
                      "leverage" in JSON; not with normal-equations
      --method M      accurate (default): the double-precision accurate fit
                      (FitPolynomial), every coefficient to the last digit a
                      double holds, with uncertainties; normal-equations: the
                      single-precision routine (WeightedLeastSquare) on the
                      data rounded to float, faster and less accurate, no
                      uncertainties
      --threads N     fit, and read a big file, on at most N threads, 1 to
                      1024 (default: as many as there are cores); the result
                      is the same, bit for bit, for every N
  -h, --help          print this and exit
      --version       print the version and exit

Beside each coefficient's standard deviation the report gives its t value
and two-sided p-value; after R^2, the adjusted R^2, the F test against the
constant alone, the log-likelihood, AIC and BIC, as R's summary.lm, logLik,
AIC and BIC give them for the weighted lm (a held coefficient counts as R's
offset: no t of its own, and no degree of freedom or parameter). A robust
fit adds the standard deviations of MASS's summary.rlm.

Several series: with more than one y column (or a range, even of one),
each column is fitted alone, as --y of it alone fits it, and reported in
turn: in text under a line column N (and its name), in JSON as an object
{"series": [...]} holding for each the keys "column", "name" (null without a
header row) and "error" (null when fitted), then the one-series report's
keys. With --missing omit a missing y leaves out that series' point only; a
missing x or weight leaves out the line for all. A series that cannot be
fitted gets its sentence in its place (text and JSON) and on standard error,
the others are reported, and the exit status is 1. --order auto chooses
each series' order, --robust and --diagnostics apply to each. --plot draws
every series and its curve, without bands. Not with normal-equations or
--format plain, and not beyond the memory budget. A comma always separates
columns: a header name holding one cannot be given.

A fit with no degree of freedom left, or through every point, has no
interval unless --scale gives sigma: the report says so and gives the values
and standard errors alone. With no degree of freedom left the standard
deviations, standard errors, t, p and F are unknown: nan in text, null in
JSON, as R's NaN.

Memory: polyfit keeps to 256 MiB for the points it holds (24 bytes a point)
and its buffers. Beyond, the accurate fit reads the points again in passes:
a file is parsed again for each, and the points of standard input go to a
temporary file in TMPDIR (or /tmp), deleted however polyfit ends. The fit is
the same, bit for bit. --order auto, --robust, --plot, --diagnostics,
--x-sigma and normal-equations need every point in memory and refuse beyond
the budget.

Limits: a line holds at most 1 MiB (1048576 bytes, its newline not
counted); a longer one, as in a file without newlines, or a line with a NUL
byte, is bad data on its line, refused once that much of it is read. A file
that changes while it is read is refused. Reading takes at most 16 buffers of
a line's most, within the 256 MiB; points that do not fit in the memory the
system gives are refused with exit status 1.

Limits: --plot replaces only a regular file, and renames a whole new one
over it, with the old one's permissions (and owner, as root); a new file
gets 0666 less the umask. It refuses, with status 1, a symbolic link (give
the file it points to), a device, a named pipe, a directory or a socket,
and the input file itself (by device and inode, through links and hard
links, and standard input's file). A signal that ends polyfit while it
draws (SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, ...) ends gnuplot and
removes the temporary files first.

Exit status: 0 on success, 1 for data that cannot be fitted or a failed read
or write, 2 for a usage error.
)";
}

// Writes one message to standard error, prefixed by kProgram and followed by the pointer to
// --help, and returns kUsage so that every caller can return the result as the exit status. One
// trailing period is dropped first because the sentence goes on after the semicolon. The text is
// taken by value, so the trim touches only this copy, and PrintableText is applied because it may
// hold user input.
int UsageError(std::string what) {
  if (!what.empty() && what.back() == '.') what.pop_back();
  std::cerr << kProgram << ": " << PrintableText(what) << "; see polyfit --help\n";
  return kUsage;
}

// Accepts text only as a whole unsigned decimal within [low, high]. std::from_chars takes no sign,
// space or prefix, so "+3", " 3" and "-1" fail. The ptr == end test refuses trailing text such as
// "3x", and an empty text or one too large for size_t sets ec. For example, ("256", 0, 255) parses
// 256 but fails the upper bound; value is then already written, so callers read it only after
// true.
bool ParseCount(const char* text, std::size_t low, std::size_t high, std::size_t& value) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  return result.ec == std::errc() && result.ptr == end && value >= low && value <= high;
}

namespace {

// Whether text starts as a date does (four digits and a dash), so that what
// is wrong with it is told as a date's fault.
bool LooksLikeADate(const std::string& text) {
  // Only the first five characters are looked at: "2024-13" passes, while "12-5" is too short and
  // "20a4-" fails on its digits.
  return text.size() >= 5 && text[4] == '-' &&
         std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the comma-separated numbers (or times) of one --at to at, and to
// at_times each one's time or none; returns an empty string, or what is
// wrong with them.
std::string ParseAt(const std::string& text, std::vector<double>& at, std::vector<std::optional<IsoTime>>& at_times) {
  // Refused here in its own words, since the loop below would otherwise report an empty x in "".
  if (text.empty()) return "--at needs one or more x separated by commas, not an empty value";
  for (std::size_t start = 0;;) {
    // find gives npos once no comma is left, and min turns that into text.size(), so the last item
    // runs to the end and the test below ends the loop. With "1,,2" the second item is empty and
    // refused; "1," fails the same way on its empty last item.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    if (item.empty()) return "--at has an empty x in " + PrintableQuoted(text);
    double x = 0;
    IsoTime time;
    // Every item adds exactly one entry to both at and at_times, so index i of the two vectors
    // describes the same x, in the order given. An item is tried as a time only when ParseNumber
    // calls it not a number.
    switch (ParseNumber(item, x)) {
      case NumberParse::kNumber:
        at.push_back(x);
        at_times.emplace_back();
        break;
      case NumberParse::kOutOfRange: return "the x " + PrintableQuoted(item) + " given to --at does not fit in a double";
      case NumberParse::kNotANumber:
        // A time's days are known once the data give the origin.
        if (const std::string why = ParseIsoTime(item, time); why.empty()) {
          // The 0 keeps at the same length as at_times; the time is the entry that counts.
          // CheckTogether later refuses any time here unless --x-time is given.
          at.push_back(0);
          at_times.emplace_back(time);
          break;
        } else if (LooksLikeADate(item)) {
          return "the x " + PrintableQuoted(item) + " given to --at is not an ISO 8601 time: " + why;
        }
        return "--at needs numbers written as in the data (such as 12.5 or 3e-4), not " + PrintableQuoted(item);
    }
    // Ends after the last item; otherwise the next item starts just past this comma.
    if (comma == text.size()) return "";
    start = comma + 1;
  }
}

// Reads the column of --x, --y, --weight or --sigma: a number from 1, or a
// name the header row is to hold (the number is then a stand-in, nonzero so
// that a weight or sigma counts as given). Returns an empty string, or what
// is wrong with it.
std::string ParseColumn(const char* option, const char* text, std::size_t& column, std::string& name) {
  std::size_t number = 0;
  // A number from 1 to 1000000 is taken as the column, and any name stored by an earlier use of
  // the same option is cleared, so the last one given wins.
  if (ParseCount(text, 1, 1000000, number)) {
    column = number;
    name.clear();
    return "";
  }
  // Digits are a number, and a header row holds no number: what reads as
  // one is a number that is out of reach, not a name.
  double ignored = 0;
  // Text that ParseNumber reads as a number, or finds out of range, such as "0", "1000001", "-2"
  // or "1.5", is refused as a bad column instead of being taken as a header name. So is an empty
  // text, which could name no field.
  if (*text == '\0' || ParseNumber(text, ignored) != NumberParse::kNotANumber) {
    const std::string_view written(text);
    // Pure digits are echoed bare ("not 0"); anything else goes through PrintableQuoted, since it
    // may hold any bytes.
    const bool digits = !written.empty() && written.find_first_not_of("0123456789") == std::string_view::npos;
    return std::string(option) + " needs a column number from 1 or a header name, not " +
           (digits ? std::string(written) : PrintableQuoted(written));
  }
  column = 1;
  // The name is kept as written, with no trimming or change of case.
  name = text;
  return "";
}

// Reads a --y of several columns (a comma, or a range N-M or N- in it):
// each item a number, a range, or a name of the header row; the first is y,
// the others series beside it, and N- takes every column from N to the last.
// One column alone, without a comma or a range, is read as before.
std::string ParseYColumns(const char* text, PointColumns& columns) {
  const std::string_view written(text);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // A range is digits, a dash, and then digits or nothing: "2-4" and "2-" are ranges, but "-3",
  // "a-b" and "2-x" are not, so a header name holding a dash still reads as one name.
  const std::size_t dash = written.find('-');
  const bool range = dash != std::string_view::npos && digits(written.substr(0, dash)) &&
                     (dash + 1 == written.size() || digits(written.substr(dash + 1)));
  // With neither a comma nor a range, --y is a single column. The series fields left by any
  // earlier --y are reset, so the last --y given decides.
  if (written.find(',') == std::string_view::npos && !range) {
    columns.series = false;
    columns.more_y.clear();
    columns.more_y_names.clear();
    columns.y_from = 0;
    return ParseColumn("--y", text, columns.y, columns.y_name);
  }
  // names runs beside numbers, one entry per column; it is empty for each column given by number
  // or by range.
  std::vector<std::size_t> numbers;
  std::vector<std::string> names;
  std::size_t from = 0;
  // The loop runs while start <= size, so a trailing comma, as in "2,", still yields a last, empty
  // item, which ParseColumn refuses. Setting start to comma + 1 goes past size after the last item
  // and ends the loop.
  for (std::size_t start = 0; start <= written.size();) {
    const std::size_t comma = std::min(written.find(',', start), written.size());
    const std::string item(written.substr(start, comma - start));
    start = comma + 1;
    // An open range must come last. In "2-,5" the "2-" sets from, and the next pass, reading "5",
    // is refused before that item is looked at.
    if (from != 0) return "--y takes a range to the last column (N-) only at its end, not before " + PrintableQuoted(item);
    const std::size_t item_dash = item.find('-');
    if (item_dash != std::string::npos && digits(item.substr(0, item_dash)) &&
        (item_dash + 1 == item.size() || digits(item.substr(item_dash + 1)))) {
      std::size_t low = 0, high = 0;
      const std::string first = item.substr(0, item_dash), last = item.substr(item_dash + 1);
      // Both ends are held to 1..1000000, so "0-3" fails on its low end; an empty high end is
      // allowed only as the open form.
      if (!ParseCount(first.c_str(), 1, 1000000, low) || (!last.empty() && !ParseCount(last.c_str(), 1, 1000000, high))) {
        return "--y needs columns from 1 to 1000000 in the range " + PrintableQuoted(item);
      }
      // For "N-", N itself is recorded and N + 1, the first column after it, is kept in from and
      // later stored as y_from. y_from stays 0 when no open range is given.
      if (last.empty()) {
        numbers.push_back(low);
        names.emplace_back();
        from = low + 1;
        continue;
      }
      // "5-3" is refused. "3-3" gives one column and still counts as several series, because a
      // range was written.
      if (high < low) return "the range " + PrintableQuoted(item) + " given to --y ends before it starts";
      // The range expands into every column it covers: "2-4" pushes 2, 3 and 4, each with an empty
      // name.
      for (std::size_t column = low; column <= high; ++column) {
        numbers.push_back(column);
        names.emplace_back();
      }
      continue;
    }
    // Other items go through ParseColumn, so "2,Price,5" gives columns 2, 1 and 5, with "Price"
    // beside the middle one.
    std::size_t column = 0;
    std::string name;
    if (const std::string wrong = ParseColumn("--y", item.c_str(), column, name); !wrong.empty()) return wrong;
    numbers.push_back(column);
    names.push_back(name);
  }
  // Each pass either adds at least one column or returns, so numbers is not empty here. The first
  // column becomes y and the rest become more_y, in the order written, with repeats kept: "3,2"
  // fits column 3 first.
  columns.series = true;
  columns.y = numbers.front();
  columns.y_name = names.front();
  columns.more_y.assign(numbers.begin() + 1, numbers.end());
  columns.more_y_names.assign(names.begin() + 1, names.end());
  columns.y_from = from;
  return "";
}

// Reads --delimiter: one character, or the name of one that a shell makes
// awkward to give. A character a number or a quoted field is made of, or
// '#', would make the fields unreadable.
std::string ParseDelimiter(const std::string& text, char& delimiter) {
  // Names are tried first, whole and case-sensitive, so "tab" means a tab character rather than
  // being refused as three characters.
  const std::pair<const char*, char> named[] = {{"tab", '\t'}, {"space", ' '}, {"comma", ','}, {"semicolon", ';'}};
  for (const auto& [name, character] : named) {
    if (text == name) {
      delimiter = character;
      return "";
    }
  }
  // printable covers ASCII 33 to 126, and tab and space are allowed by hand. The excluded set
  // holds the characters of a number (digits, '.', signs, e and E), the quote and '#'. ',' and ';'
  // pass, while "e", a newline or a multibyte character is refused.
  const auto printable = [](char c) { return c > ' ' && c < 127; };
  if (text.size() == 1 && (printable(text[0]) || text[0] == '\t' || text[0] == ' ') &&
      std::string_view("0123456789.+-eE\"#").find(text[0]) == std::string_view::npos) {
    delimiter = text[0];
    return "";
  }
  return "--delimiter needs one character that is not part of a number, a quote or '#' (or tab, space, comma, "
         "semicolon), not " + PrintableQuoted(text);
}

// Reads one --fix K=V into term; returns an empty string, or what is wrong
// with it.
std::string ParseFix(const std::string& text, FixedTerm& term) {
  // Everything before the first '=' is the power and everything after it is the value. "=1" has an
  // empty power, which ParseCount refuses.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    return "--fix needs a power and a value as K=V (such as 0=0), not " + PrintableQuoted(text);
  }
  const std::string power = text.substr(0, equals), value = text.substr(equals + 1);
  std::size_t k = 0;
  // Only 0 to 255 is checked here. Whether K is at most the order, and whether each K appears
  // once, is left to HeldTermsError once the order is known.
  if (!ParseCount(power.c_str(), 0, 255, k)) {
    return "the power given to --fix must be 0 to 255, not " + PrintableQuoted(power);
  }
  // The power is written before the value is checked, but StoreFix drops the term on any error, so
  // a half-filled term is never kept.
  term.power = static_cast<unsigned char>(k);
  switch (ParseNumber(value, term.value)) {
    case NumberParse::kNumber: return "";
    case NumberParse::kOutOfRange: return "the value " + PrintableQuoted(value) + " given to --fix does not fit in a double";
    case NumberParse::kNotANumber: break;
  }
  return "--fix needs a value written as in the data (such as 12.5 or 3e-4), not " + PrintableQuoted(value);
}

// The order is known before the data are read (it is always given), so a
// held term that cannot be is a usage error, caught before any reading, in
// the fit's own sentence; the terms are then kept in the fit's order, which
// the report lists them in.
std::string HeldTermsError(std::vector<FixedTerm>& fixed, int order) {
  // fixed is replaced in place by the reordered list, so Options keeps that order for the report.
  // The check then runs on the reordered terms.
  fixed = FixedTermsByPower(std::move(fixed));
  return FixedTermsError(static_cast<unsigned char>(order), fixed);
}

// ---- the options, a row each: what each stores, or the usage error it
// gives. A row's store returns -1 to go on, else the exit status.

int StoreOrder(const char* value, Options& options) {
  std::size_t number = 0;
  // "auto" is matched exactly and before the number, so "Auto" falls through to ParseCount and is
  // refused. A later --order overwrites an earlier one.
  if (std::strcmp(value, "auto") == 0) {
    options.order = kAutoOrder;
    return -1;
  }
  if (!ParseCount(value, 0, 255, number)) {
    return UsageError("the order must be 0 to 255 or auto, not " + PrintableQuoted(value));
  }
  options.order = static_cast<int>(number);
  return -1;
}

int StoreMaxOrder(const char* value, Options& options) {
  std::size_t number = 0;
  if (!ParseCount(value, 0, 255, number)) {
    return UsageError("the largest order must be 0 to 255, not " + PrintableQuoted(value));
  }
  // Any value stored here is at least 0, which is how CheckTogether tells that --max-order was
  // given.
  options.max_order = static_cast<int>(number);
  return -1;
}

int StoreThreads(const char* value, Options& options) {
  std::size_t number = 0;
  // Limited to 1..1024 and stored in fit_options, which carries it to the fit.
  if (!ParseCount(value, 1, 1024, number)) {
    return UsageError("the number of threads must be 1 to 1024, not " + PrintableQuoted(value));
  }
  options.fit_options.threads = static_cast<unsigned>(number);
  return -1;
}

int StoreCriterion(const char* value, Options& options) {
  if (std::strcmp(value, "bic") == 0) {
    options.criterion = OrderCriterion::kBic;
  } else if (std::strcmp(value, "aic") == 0) {
    options.criterion = OrderCriterion::kAic;
  } else {
    return UsageError("the criterion must be bic or aic, not " + PrintableQuoted(value));
  }
  // Set even for bic, the default, so that "--criterion bic" without --order auto is still
  // refused.
  options.criterion_given = true;
  return -1;
}

// Shared by --x, --weight, --sigma and --x-sigma; it turns ParseColumn's sentence into a usage
// error.
int StoreColumn(const char* option, const char* value, std::size_t& column, std::string& name) {
  if (const std::string wrong = ParseColumn(option, value, column, name); !wrong.empty()) return UsageError(wrong);
  return -1;
}
int StoreX(const char* value, Options& options) {
  return StoreColumn("--x", value, options.columns.x, options.columns.x_name);
}
int StoreY(const char* value, Options& options) {
  // Goes through ParseYColumns, which sets the series fields as well as y.
  if (const std::string wrong = ParseYColumns(value, options.columns); !wrong.empty()) return UsageError(wrong);
  return -1;
}
int StoreWeight(const char* value, Options& options) {
  return StoreColumn("--weight", value, options.columns.weight, options.columns.weight_name);
}
int StoreSigma(const char* value, Options& options) {
  return StoreColumn("--sigma", value, options.columns.sigma, options.columns.sigma_name);
}

// Kept outside columns; a nonzero x_sigma means the option was given, and CheckXSigma moves it
// into the reading only once no other option rules it out.
int StoreXSigma(const char* value, Options& options) {
  return StoreColumn("--x-sigma", value, options.x_sigma, options.x_sigma_name);
}

int StoreMissing(const char* value, Options& options) {
  if (std::strcmp(value, "error") != 0 && std::strcmp(value, "omit") != 0) {
    return UsageError("--missing must be error or omit, not " + PrintableQuoted(value));
  }
  // Only the exact words error and omit pass the test above, and omit_missing is true only for
  // omit.
  options.columns.omit_missing = std::strcmp(value, "omit") == 0;
  return -1;
}

int StoreDelimiter(const char* value, Options& options) {
  if (const std::string wrong = ParseDelimiter(value, options.columns.delimiter); !wrong.empty()) {
    return UsageError(wrong);
  }
  return -1;
}

int StoreFormat(const char* value, Options& options) {
  if (std::strcmp(value, "text") == 0) {
    options.format = ReportFormat::kText;
  } else if (std::strcmp(value, "json") == 0) {
    options.format = ReportFormat::kJson;
  } else if (std::strcmp(value, "plain") == 0) {
    options.format = ReportFormat::kPlain;
  } else {
    return UsageError("the format must be text, json or plain, not " + PrintableQuoted(value));
  }
  return -1;
}

int StorePlot(const char* value, Options& options) {
  // Stored as given; CheckTogether treats an empty plot as no --plot.
  options.plot = value;
  return -1;
}

int StoreDiagnostics(const char*, Options& options) {
  options.diagnostics = true;
  // Sets keep_lines, as --robust does; both report points by their input line.
  options.columns.keep_lines = true;
  return -1;
}

int StoreMethod(const char* value, Options& options) {
  if (std::strcmp(value, "normal-equations") != 0 && std::strcmp(value, "accurate") != 0) {
    return UsageError("the method must be accurate or normal-equations, not " + PrintableQuoted(value));
  }
  // The last --method given counts, as the last --format does.
  options.normal_equations = std::strcmp(value, "normal-equations") == 0;
  // single_precision follows normal_equations both ways, so "--method normal-equations --method
  // accurate" clears it again.
  options.columns.single_precision = options.normal_equations;
  return -1;
}

int StoreAt(const char* value, Options& options) {
  // --at and --fix append, so repeated uses add up instead of replacing one another.
  if (const std::string wrong = ParseAt(value, options.at, options.at_times); !wrong.empty()) return UsageError(wrong);
  return -1;
}

int StoreFix(const char* value, Options& options) {
  FixedTerm term;
  if (const std::string wrong = ParseFix(value, term); !wrong.empty()) return UsageError(wrong);
  options.fixed.push_back(term);
  return -1;
}

int StoreRobust(const char* value, Options& options) {
  // RobustLossNamed gives no value for an unknown name, and the message lists RobustLossChoices,
  // so both draw on the same set.
  const std::optional<RobustLoss> loss = RobustLossNamed(value);
  if (!loss) return UsageError("the robust loss must be " + RobustLossChoices() + ", not " + PrintableQuoted(value));
  options.loss = *loss;
  options.robust = true;
  options.columns.keep_lines = true;
  return -1;
}

int StoreInterval(const char* value, Options& options) {
  if (std::strcmp(value, "confidence") == 0) {
    options.interval.kind = IntervalKind::kConfidence;
  } else if (std::strcmp(value, "prediction") == 0) {
    options.interval.kind = IntervalKind::kPrediction;
  } else {
    return UsageError("the interval must be confidence or prediction, not " + PrintableQuoted(value));
  }
  return -1;
}

int StoreLevel(const char* value, Options& options) {
  double level = 0;
  // The bounds are tested in negated form, so 0, 1 and anything outside them are refused, as is a
  // value ParseNumber finds out of range.
  if (ParseNumber(value, level) != NumberParse::kNumber || !(level > 0 && level < 1)) {
    return UsageError("the level must be a number strictly between 0 and 1 (such as 0.95), not " +
                      PrintableQuoted(value));
  }
  options.interval.level = level;
  return -1;
}

int StoreScale(const char* value, Options& options) {
  double scale = 0;
  // In the same way, 0 and negative values are refused; only a number strictly above 0 is stored.
  if (ParseNumber(value, scale) != NumberParse::kNumber || !(scale > 0)) {
    return UsageError("--scale needs a positive number written as in the data (such as 0.5), not " +
                      PrintableQuoted(value));
  }
  options.interval.scale = scale;
  return -1;
}

int StoreUnscaledCovariance(const char*, Options& options) {
  options.unscaled_covariance = true;
  return -1;
}

int StoreXTime(const char*, Options& options) {
  options.columns.x_time = true;
  return -1;
}

int StoreXLabel(const char* value, Options& options) {
  options.x_label = value;
  return -1;
}

int StoreYLabel(const char* value, Options& options) {
  options.y_label = value;
  return -1;
}

int StoreTitle(const char* value, Options& options) {
  options.title = value;
  return -1;
}

// Returns 0, a non-negative status that makes ParseOptions stop at once, before CheckTogether, so
// --help needs neither --order nor a file. If the write fails, the flush fails and kBadData is
// returned.
int PrintHelp(const char*, Options&) {
  std::cout << Usage();
  return std::cout.flush() ? 0 : kBadData;
}

// Ends parsing at once, as help does, with the same handling of a failed write.
int PrintVersion(const char*, Options&) {
  std::cout << kProgram << " " << POLYFIT_VERSION << "\n";
  return std::cout.flush() ? 0 : kBadData;
}

// One option: getopt_long's entry and the short string are derived from it, and store is called
// with the option's value.
struct OptionRow {
  const char* name;  // the long name, without its dashes
  char short_name;   // 0 for none
  // Chooses required_argument or no_argument, and a ':' after the letter in the short string.
  bool takes_value;
  int (*store)(const char* value, Options& options);
};

// In the order getopt is given them; --help describes them, in its own order.
constexpr OptionRow kOptionRows[] = {
    {"order", 'o', true, StoreOrder},
    {"x", 0, true, StoreX},
    {"y", 0, true, StoreY},
    {"weight", 0, true, StoreWeight},
    {"sigma", 0, true, StoreSigma},
    {"format", 0, true, StoreFormat},
    {"plot", 0, true, StorePlot},
    {"method", 0, true, StoreMethod},
    {"help", 'h', false, PrintHelp},
    {"version", 0, false, PrintVersion},
    {"at", 0, true, StoreAt},
    {"interval", 0, true, StoreInterval},
    {"level", 0, true, StoreLevel},
    {"fix", 0, true, StoreFix},
    {"max-order", 0, true, StoreMaxOrder},
    {"criterion", 0, true, StoreCriterion},
    {"threads", 0, true, StoreThreads},
    {"robust", 0, true, StoreRobust},
    {"scale", 0, true, StoreScale},
    {"unscaled-covariance", 0, false, StoreUnscaledCovariance},
    {"diagnostics", 0, false, StoreDiagnostics},
    {"x-time", 0, false, StoreXTime},
    {"xlabel", 0, true, StoreXLabel},
    {"ylabel", 0, true, StoreYLabel},
    {"title", 0, true, StoreTitle},
    {"missing", 0, true, StoreMissing},
    {"delimiter", 0, true, StoreDelimiter},
    {"x-sigma", 0, true, StoreXSigma},
};

// What getopt_long returns for a row: its short name, or a number past
// every character for one without.
int ChoiceOf(std::size_t row) {
  // For example, row 0, "order", returns 'o', while row 1, "x", has no letter and returns 257.
  // Values from 256 up cannot collide with a letter or with the '?' and ':' getopt_long uses for
  // errors.
  return kOptionRows[row].short_name != 0 ? kOptionRows[row].short_name : 256 + static_cast<int>(row);
}

std::vector<option> LongOptions() {
  std::vector<option> long_options;
  for (std::size_t row = 0; row < std::size(kOptionRows); ++row) {
    const OptionRow& r = kOptionRows[row];
    // With flag nullptr, getopt_long returns val, the choice RowOf maps back to this row.
    long_options.push_back({r.name, r.takes_value ? required_argument : no_argument, nullptr, ChoiceOf(row)});
  }
  // The all-null entry ends the array, as getopt_long requires.
  long_options.push_back({nullptr, 0, nullptr, 0});
  return long_options;
}

// ':' first: a missing value is told apart from an unknown option.
std::string ShortOptions() {
  // From the table this gives ":o:h": 'o' takes a value and 'h' does not. Every other option
  // exists only in the long table.
  std::string short_options = ":";
  for (const OptionRow& r : kOptionRows) {
    if (r.short_name == 0) continue;
    short_options += r.short_name;
    if (r.takes_value) short_options += ':';
  }
  return short_options;
}

// A linear search over the rows. '?', which getopt_long returns for an unknown option, matches no
// row and gives nullptr.
const OptionRow* RowOf(int choice) {
  for (std::size_t row = 0; row < std::size(kOptionRows); ++row) {
    if (ChoiceOf(row) == choice) return &kOptionRows[row];
  }
  return nullptr;
}

// --x-sigma fits one series by its own iteration, which neither chooses an
// order nor reweights (it holds terms as the plain fit does: each step's
// fit keeps them); once allowed, its column joins the reading as the one
// further column. Returns -1 to go on, or the exit status.
int CheckXSigma(Options& options) {
  // Zero means --x-sigma was not given.
  if (options.x_sigma == 0) return -1;
  // Only the first conflicting option, in this order, is named in the message.
  const char* excluded = options.columns.series     ? "a --y of several columns"
                         : options.order == kAutoOrder ? "--order auto"
                         : options.robust            ? "--robust"
                         : options.normal_equations  ? "--method normal-equations"
                         : options.diagnostics       ? "--diagnostics"
                                                     : nullptr;
  if (excluded != nullptr) {
    return UsageError(std::string("--x-sigma fits one y column of a given order by least squares with errors in x, "
                                  "and cannot be combined with ") +
                      excluded);
  }
  // Replacing more_y drops nothing the user gave, since several y columns were refused just above,
  // and a single --y leaves more_y empty.
  options.columns.more_y = {options.x_sigma};
  options.columns.more_y_names = {options.x_sigma_name};
  options.columns.x_sigma = true;
  return -1;
}

// What no single option can judge: the options that need or exclude others,
// and the operands. Returns -1 to go on, or the exit status.
int CheckTogether(int argc, char** argv, Options& options) {
  // -1 is the value when no --order was given.
  if (options.order == -1) return UsageError("the order is missing (--order N)");
  // --max-order or --criterion without --order auto is refused; when both are given, --max-order
  // is the one named.
  if (options.order != kAutoOrder && (options.max_order >= 0 || options.criterion_given)) {
    return UsageError(std::string(options.max_order >= 0 ? "--max-order" : "--criterion") + " needs --order auto");
  }
  if (options.order == kAutoOrder && !options.fixed.empty()) {
    return UsageError("--fix needs a given order: which powers can be held depends on it");
  }
  if (options.order == kAutoOrder && options.robust) {
    return UsageError("--robust needs a given order: the orders are chosen by least squares");
  }
  if (options.order == kAutoOrder && options.normal_equations) {
    return UsageError("--order auto needs the accurate method");
  }
  if (options.columns.series) {
    // Several series do not go with normal-equations or plain output; normal-equations is named
    // first when both are given.
    const char* alone = options.normal_equations         ? "--method normal-equations"
                        : options.format == ReportFormat::kPlain ? "--format plain"
                                                           : nullptr;
    if (alone != nullptr) {
      return UsageError(std::string(alone) + " takes one y column: give --y a single column for it");
    }
  }
  // A non-negative result is the exit status to return; -1 goes on.
  if (const int status = CheckXSigma(options); status >= 0) return status;
  if (options.columns.weight != 0 && options.columns.sigma != 0) {
    return UsageError("give a column of weights or of standard deviations, not both");
  }
  if (!options.at.empty() && options.normal_equations) {
    return UsageError("--at needs the accurate method: the normal equations give no uncertainties");
  }
  if (!options.fixed.empty() && options.normal_equations) {
    return UsageError("--fix needs the accurate method: the normal equations cannot hold a coefficient");
  }
  // Refused only when neither --at nor --plot is given to use it.
  if (options.interval.scale && options.at.empty() && options.plot.empty()) {
    return UsageError("--scale needs --at or --plot: it sets the intervals of the values at new x");
  }
  if (options.plot.empty() && (!options.x_label.empty() || !options.y_label.empty() || !options.title.empty())) {
    return UsageError(std::string(!options.x_label.empty()   ? "--xlabel"
                                  : !options.y_label.empty() ? "--ylabel"
                                                             : "--title") +
                      " needs --plot: it names a part of the picture");
  }
  if (options.unscaled_covariance && options.normal_equations) {
    return UsageError("--unscaled-covariance needs the accurate method: the normal equations give no covariance");
  }
  if (options.robust && options.normal_equations) {
    return UsageError("--robust needs the accurate method: the normal equations cannot be reweighted");
  }
  if (options.diagnostics && options.normal_equations) {
    return UsageError("--diagnostics needs the accurate method: the normal equations give no leverages");
  }
  // Each at_times entry holding a value marks an --at time, and such times have meaning only once
  // x is read as times.
  if (!options.columns.x_time &&
      std::any_of(options.at_times.begin(), options.at_times.end(), [](const auto& time) { return time.has_value(); })) {
    return UsageError("--at takes dates and times only with --x-time, which reads x as them");
  }
  // std::max keeps any negative order value out of the cast to unsigned char. An auto order
  // reaches this point only with no held terms, since that case is refused above.
  if (const std::string wrong = HeldTermsError(options.fixed, std::max(options.order, 0)); !wrong.empty()) {
    return UsageError(wrong);
  }
  // getopt_long moves operands behind the options, so argv[optind] to argv[argc - 1] are the
  // operands. None is an error, and "a b c" gives "one input file, not 3"; "-" is an operand,
  // meaning standard input.
  if (optind == argc) return UsageError("no input file (give - for standard input)");
  if (optind + 1 < argc) return UsageError("one input file, not " + std::to_string(argc - optind));
  options.file = argv[optind];
  return -1;
}

}  // namespace

// Returns -1 when every option parses and the checks pass, otherwise an exit status. opterr = 0
// stops getopt_long from printing its own messages, so every error is worded through UsageError.
int ParseOptions(int argc, char** argv, Options& options) {
  const std::vector<option> long_options = LongOptions();
  const std::string short_options = ShortOptions();
  opterr = 0;
  for (;;) {
    // The leading ':' makes getopt_long return ':' for a missing value. It returns '?' for an
    // unknown option, a row's choice otherwise, and -1 at the end.
    const int choice = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
    if (choice == -1) break;
    // getopt moves the operands behind the options: the option just read is
    // the one before optind.
    const std::string given = argv[optind - 1];
    // given is used only in these two messages.
    if (choice == ':') return UsageError(given + " needs a value");
    const OptionRow* const row = RowOf(choice);
    if (row == nullptr) return UsageError("unknown option " + PrintableQuoted(given));
    // Rows without a value receive a null optarg, which their stores leave unnamed and unread. Any
    // non-negative status, including help's 0, ends parsing at once.
    if (const int status = row->store(optarg, options); status >= 0) return status;
  }
  return CheckTogether(argc, argv, options);
}
