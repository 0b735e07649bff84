// The polyfit command as a process: each input form and option, each error
// with its message and exit status, the text report's layout, JSON read back
// by Python's json against exact solutions of the doubles read and against
// NIST's certified values, and the picture read back as SVG.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "double_columns.h"
#include "exact_double.h"
#include "exact_zero.h"
#include "gzip_text.h"

#include "r_held_fit.h"
#include "r_robust_fit.h"
#include "run_process.h"
#include "wlsfit/errors_in_x.h"
#include "wlsfit/weights.h"

using namespace wls;

namespace {

namespace fs = std::filesystem;

// Points on y = 1 + 2x, which every form of input below must give exactly.
const char kLine[] = "0 1\n1 3\n2 5\n3 7\n";
// The most a line holds, as polyfit has it (point_reading.h's kMostLineBytes).
constexpr std::size_t kMostLineBytesForTests = std::size_t{1} << 20;

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // "FILE" stands for the file holding `content`
  std::string content;
  int status;
  std::string out;  // exact
  std::string err;  // exact; FILE stands for the file's path
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    // Input forms.
    {"Spaces", {"-o", "1", "--format", "plain", "FILE"}, kLine, 0, "1 2\n", ""},
    {"Tabs", {"-o", "1", "--format", "plain", "FILE"}, "0\t1\n1\t3\n2\t\t5\n3\t7\n", 0, "1 2\n", ""},
    {"Commas", {"-o", "1", "--format", "plain", "FILE"}, "0,1\n1, 3\n2 ,5\n3,7\n", 0, "1 2\n", ""},
    {"CommentsAndBlankLines", {"-o", "1", "--format", "plain", "FILE"},
     "# measured today\n0 1  # the first\n\n   \n1 3\n2 5\n3 7\n", 0, "1 2\n", ""},
    {"Header", {"-o", "1", "--format", "plain", "FILE"}, std::string("x y\n") + kLine, 0, "1 2\n", ""},
    {"CsvHeader", {"-o", "1", "--format", "plain", "FILE"}, "time,value\n0,1\n1,3\n2,5\n3,7\n", 0, "1 2\n", ""},
    {"WindowsLineEndsNoFinalNewline", {"-o", "1", "--format", "plain", "FILE"}, "0 1\r\n1 3\r\n2 5\r\n3 7", 0,
     "1 2\n", ""},
    {"ExponentsAndSigns", {"-o", "1", "--format", "plain", "FILE"}, "0e0 +1\n1 3.0\n2e0 5E0\n3 0.7e1\n", 0, "1 2\n",
     ""},
    // Files as spreadsheets and R write them.
    {"QuotedCsv", {"-o", "1", "--x", "2", "--y", "3", "--format", "plain", "FILE"},
     "\"who\",\"x\",\"y\"\n\"Smith, J\",\"0\",1\n\"O\"\"Neil\",1,3\n\"#3\",2,5\n,3,7\n", 0, "1 2\n", ""},
    {"ColumnsByHeaderName", {"-o", "1", "--x", "time", "--y", "value", "--format", "plain", "FILE"},
     "value time\n1 0\n3 1\n5 2\n7 3\n", 0, "1 2\n", ""},
    {"WeightByHeaderName", {"-o", "1", "--x", "x", "--y", "y", "--weight", "w", "--format", "plain", "FILE"},
     "y,w,x\n1,1,0\n3,2,1\n100,0,1.5\n5,1,2\n7,1,3\n", 0, "1 2\n", ""},
    {"NoSuchHeaderName", {"-o", "1", "--x", "speed", "FILE"}, "x y\n0 1\n", 2, "",
     "polyfit: FILE: no column of the header row is named \"speed\" (its names: \"x\", \"y\"); see polyfit --help\n"},
    {"ColumnNotANumberOrName", {"-o", "1", "--weight", "0", "FILE"}, kLine, 2, "",
     "polyfit: --weight needs a column number from 1 or a header name, not 0; see polyfit --help\n"},
    {"WeightAndSigmaByName", {"-o", "1", "--weight", "w", "--sigma", "s", "FILE"}, kLine, 2, "",
     "polyfit: give a column of weights or of standard deviations, not both; see polyfit --help\n"},
    {"Semicolons", {"-o", "1", "--delimiter", ";", "--format", "plain", "FILE"}, "x;y\n0;1\n1;3\n2;5\n3;7\n", 0,
     "1 2\n", ""},
    {"SemicolonsSpelledOut", {"-o", "1", "--delimiter", "semicolon", "--format", "plain", "FILE"},
     "0;1\n1;3\n2;5\n3;7\n", 0, "1 2\n", ""},
    {"SemicolonsHint", {"-o", "1", "FILE"}, "0;1\n1;3\n", 2, "",
     "polyfit: FILE: no line has a column 2 (the widest has 1): for columns separated by ';', give --delimiter "
     "semicolon; see polyfit --help\n"},
    {"BadDelimiter", {"-o", "1", "--delimiter", "..", "FILE"}, kLine, 2, "",
     "polyfit: --delimiter needs one character that is not part of a number, a quote or '#' (or tab, space, comma, "
     "semicolon), not \"..\"; see polyfit --help\n"},
    {"MissingOmitted", {"-o", "1", "--missing", "omit", "--format", "plain", "FILE"},
     "x,y,note\n0,1,\n1,3,NA\n2,NA,x\n,4,\nNaN,nan,\n2,5,\n3,7,\n", 0, "1 2\n", ""},
    {"MissingIsBadDataByDefault", {"-o", "1", "--missing", "error", "FILE"}, "0,1\n1,NA\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"NA\".\n"},
    {"BadMissing", {"-o", "1", "--missing", "drop", "FILE"}, kLine, 2, "",
     "polyfit: --missing must be error or omit, not \"drop\"; see polyfit --help\n"},
    // Several y columns: what is refused before and while reading them.
    {"SeveralYRangeBackwards", {"-o", "1", "--y", "3-2", "FILE"}, kLine, 2, "",
     "polyfit: the range \"3-2\" given to --y ends before it starts; see polyfit --help\n"},
    {"SeveralYOpenRangeNotLast", {"-o", "1", "--y", "2-,3", "FILE"}, kLine, 2, "",
     "polyfit: --y takes a range to the last column (N-) only at its end, not before \"3\"; see polyfit --help\n"},
    {"SeveralYZeroColumn", {"-o", "1", "--y", "2,0", "FILE"}, kLine, 2, "",
     "polyfit: --y needs a column number from 1 or a header name, not 0; see polyfit --help\n"},
    {"SeveralYWithTheNormalEquations", {"-o", "1", "--method", "normal-equations", "--y", "2,3", "FILE"}, kLine, 2,
     "", "polyfit: --method normal-equations takes one y column: give --y a single column for it; see polyfit --help\n"},
    {"SeveralYInPlainFormat", {"-o", "1", "--format", "plain", "--y", "2,3", "FILE"}, kLine, 2, "",
     "polyfit: --format plain takes one y column: give --y a single column for it; see polyfit --help\n"},
    {"SeveralYNoSuchName", {"-o", "1", "--y", "y,z", "FILE"}, "x y\n0 1\n", 2, "",
     "polyfit: FILE: no column of the header row is named \"z\" (its names: \"x\", \"y\"); see polyfit --help\n"},
    {"SeveralYColumnNoLineHas", {"-o", "1", "--y", "2,5", "FILE"}, kLine, 2, "",
     "polyfit: FILE: no line has a column 5 (the widest has 2); see polyfit --help\n"},
    {"SeveralYBadNumberInALaterColumn", {"-o", "1", "--y", "2,3", "--missing", "omit", "FILE"}, "0 1 2\n1 NA x\n",
     1, "", "polyfit: FILE:2: expected a number in column 3, found \"x\".\n"},
    // Errors in x: the bad sigma_x lines, and the options it cannot go with.
    {"XSigmaNegative", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 0.1\n1 3 -0.1\n2 5 0.1\n", 1, "",
     "polyfit: FILE:2: expected a standard deviation of x (a finite number, 0 or more) in column 3, found "
     "\"-0.1\".\n"},
    {"XSigmaWeightUnderflows", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 0.1\n1 3 1e300\n", 1, "",
     "polyfit: FILE:2: the standard deviation of x in column 3, found \"1e300\", gives a weight 1 / sigma^2 "
     "beyond a double's range.\n"},
    {"XSigmaWeightOverflows", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 0.1\n1 3 1e-200\n", 1, "",
     "polyfit: FILE:2: the standard deviation of x in column 3, found \"1e-200\", gives a weight 1 / sigma^2 "
     "beyond a double's range.\n"},
    {"XSigmaNotANumber", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 0.1\n1 3 NaN\n", 1, "",
     "polyfit: FILE:2: expected a number in column 3, found \"NaN\".\n"},
    // The first bad line is named, whichever of its columns is wrong.
    {"XSigmaBadAfterABadY", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 0.1\n1 x 0.1\n2 5 -1\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"x\".\n"},
    {"XSigmaBadBeforeABadY", {"-o", "1", "--x-sigma", "3", "FILE"}, "0 1 -1\n1 x 0.1\n", 1, "",
     "polyfit: FILE:1: expected a standard deviation of x (a finite number, 0 or more) in column 3, found "
     "\"-1\".\n"},
    {"XSigmaMissingOmitted", {"-o", "1", "--x-sigma", "s", "--missing", "omit", "--format", "plain", "FILE"},
     "x,y,s\n0,1,0\n1,4,NA\n5,0,\n2,5,0\n3,7,0\n", 0, "1 2\n", ""},
    {"XSigmaExactXIsTheLeastSquaresFit", {"-o", "1", "--x-sigma", "3", "--format", "plain", "FILE"},
     "0 1 0\n1 3 0\n2 5 -0\n3 7 0\n", 0, "1 2\n", ""},
    {"XSigmaNoSuchName", {"-o", "1", "--x-sigma", "sx", "FILE"}, "x y s\n0 1 0.1\n", 2, "",
     "polyfit: FILE: no column of the header row is named \"sx\" (its names: \"x\", \"y\", \"s\"); see polyfit "
     "--help\n"},
    {"XSigmaColumnNoLineHas", {"-o", "1", "--x-sigma", "4", "FILE"}, kLine, 2, "",
     "polyfit: FILE: no line has a column 4 (the widest has 2); see polyfit --help\n"},
    {"XSigmaColumnZero", {"-o", "1", "--x-sigma", "0", "FILE"}, kLine, 2, "",
     "polyfit: --x-sigma needs a column number from 1 or a header name, not 0; see polyfit --help\n"},
    {"XSigmaWithSeveralY", {"-o", "1", "--x-sigma", "3", "--y", "2,4", "FILE"}, kLine, 2, "",
     "polyfit: --x-sigma fits one y column of a given order by least squares with errors in x, and cannot be "
     "combined with a --y of several columns; see polyfit --help\n"},
    {"XSigmaWithOrderAuto", {"-o", "auto", "--x-sigma", "3", "FILE"}, kLine, 2, "",
     "polyfit: --x-sigma fits one y column of a given order by least squares with errors in x, and cannot be "
     "combined with --order auto; see polyfit --help\n"},
    {"XSigmaWithRobust", {"-o", "1", "--robust", "huber", "--x-sigma", "3", "FILE"}, kLine, 2, "",
     "polyfit: --x-sigma fits one y column of a given order by least squares with errors in x, and cannot be "
     "combined with --robust; see polyfit --help\n"},
    {"XSigmaWithNormalEquations", {"-o", "1", "--x-sigma", "3", "--method", "normal-equations", "FILE"}, kLine, 2,
     "",
     "polyfit: --x-sigma fits one y column of a given order by least squares with errors in x, and cannot be "
     "combined with --method normal-equations; see polyfit --help\n"},
    // --fix goes with --x-sigma, and a held term it cannot hold is refused
    // in the words of the fit with exact x.
    {"XSigmaFixAboveTheOrder", {"-o", "1", "--x-sigma", "3", "--fix", "2=0", "FILE"}, kLine, 2, "",
     "polyfit: the coefficient of x^2 is held, but the order of the fit is 1; see polyfit --help\n"},
    {"XSigmaFixEveryCoefficient", {"-o", "1", "--x-sigma", "3", "--fix", "1=2", "--fix", "0=1", "FILE"}, kLine, 2,
     "", "polyfit: every coefficient is held: there is nothing left to fit; see polyfit --help\n"},
    {"XSigmaFixInfinity", {"-o", "1", "--x-sigma", "3", "--fix", "0=inf", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a value written as in the data (such as 12.5 or 3e-4), not \"inf\"; see polyfit --help\n"},
    {"XSigmaWithDiagnostics", {"-o", "1", "--x-sigma", "3", "--diagnostics", "FILE"}, kLine, 2, "",
     "polyfit: --x-sigma fits one y column of a given order by least squares with errors in x, and cannot be "
     "combined with --diagnostics; see polyfit --help\n"},
    // Input that is not text to read, known by its bytes whatever its name:
    // a line longer than the most, a NUL, another compression than gzip.
    {"LineTooLong", {"-o", "1", "FILE"}, "0 1\n" + std::string(kMostLineBytesForTests + 1, '1') + "\n2 5\n", 1, "",
     "polyfit: FILE:2: a line longer than 1 MiB, the most a line may hold: is the input text?\n"},
    {"OnlyNulBytes", {"-o", "1", "FILE"}, std::string(2 << 20, '\0'), 1, "",
     "polyfit: FILE:1: a line longer than 1 MiB, the most a line may hold: is the input text?\n"},
    {"NulByte", {"-o", "1", "FILE"}, std::string("0 1\n1 3\0\n2 5\n", 12), 1, "",
     "polyfit: FILE:2: a NUL byte, which no line of text holds.\n"},
    {"Xz", {"-o", "1", "FILE"}, std::string("\xfd" "7zXZ\0\0\x04\xe6\xd6\xb4\x46", 12), 1, "",
     "polyfit: FILE: cannot read: the input is compressed by xz, which polyfit does not read: decompress it first "
     "(xz -d).\n"},
#ifdef POLYFIT_HAVE_ZLIB
    {"Gzip", {"-o", "1", "--format", "plain", "FILE"}, Gzip(kLine), 0, "1 2\n", ""},
    {"GzipCutShort", {"-o", "1", "FILE"}, Gzip(kLine).substr(0, 20), 1, "",
     "polyfit: FILE: cannot read: the gzip data ends early: the file is cut short.\n"},
#else
    {"GzipWithoutZlib", {"-o", "1", "FILE"}, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), 1, "",
     "polyfit: FILE: cannot read: the input is compressed by gzip, and this build of polyfit has no zlib to read "
     "it: decompress it first (gzip -d).\n"},
#endif
    // Options.
    {"ChosenColumns", {"--order", "1", "--x", "3", "--y", "1", "--format", "plain", "FILE"},
     "1 a 0\n3 b 1\n5 c 2\n7 d 3\n", 0, "1 2\n", ""},
    {"WeightColumnZeroRemovesAPoint", {"-o", "1", "--weight", "3", "--format", "plain", "FILE"},
     "0 1 1\n1 3 2\n1.5 100 0\n2 5 1\n3 7 0.5\n", 0, "1 2\n", ""},
    {"SigmaColumn", {"-o", "1", "--sigma", "3", "--format", "plain", "FILE"}, "0 1 0.1\n1 3 1\n2 5 2\n3 7 0.5\n", 0,
     "1 2\n", ""},
    {"OrderZeroIsTheMean", {"-o", "0", "--format", "plain", "FILE"}, kLine, 0, "4\n", ""},
    // Each decimal is read as the double nearest it and each coefficient
    // printed with a double's digits.
    {"KeepsADoublesDigits", {"-o", "0", "--format", "plain", "FILE"}, "0 1.0000000001\n1 1.0000000001\n", 0,
     "1.0000000001\n", ""},
    // The single-precision normal equations round where FitPolynomial does
    // not, and print a float's digits.
    {"NormalEquations", {"-o", "1", "--method", "normal-equations", "--format", "plain", "FILE"}, kLine, 0,
     "1.0000006 1.9999998\n", ""},
    // They see the floats nearest the decimals: here 1, 3, 5 and 7, the same line.
    {"NormalEquationsRoundTheData", {"-o", "1", "--method", "normal-equations", "--format", "plain", "FILE"},
     "0 1.000000001\n1 3.000000001\n2 5.000000001\n3 7.000000001\n", 0, "1.0000006 1.9999998\n", ""},
    {"LastMethodCounts", {"-o", "1", "--method", "normal-equations", "--method", "accurate", "--format", "plain",
     "FILE"}, kLine, 0, "1 2\n", ""},
    // Holding either coefficient of the line its points are on leaves the other.
    {"FixIntercept", {"-o", "1", "--fix", "0=1", "--format", "plain", "FILE"}, kLine, 0, "1 2\n", ""},
    {"FixSlope", {"-o", "1", "--fix", "1=2e0", "--format", "plain", "FILE"}, kLine, 0, "1 2\n", ""},
    // Seven points of nine on y = 1 + 2x, the other two as far above it as
    // below at one x: least squares is on the line, the scale 0 at once.
    {"RobustOnTheLineOfMostPoints", {"-o", "1", "--robust", "bisquare", "--format", "plain", "FILE"},
     "-4 -7\n-3 -5\n-2 -3\n-1 -1\n0 1\n1 3\n2 5\n2 15\n2 -5\n", 0, "1 2\n", ""},
    {"RobustHeldIntercept", {"-o", "1", "--robust", "huber", "--fix", "0=1", "--format", "plain", "FILE"},
     "-4 -7\n-3 -5\n-2 -3\n-1 -1\n0 1\n1 3\n2 5\n2 15\n2 -5\n", 0, "1 2\n", ""},
    // Weights beyond a float's range are doubles like any other.
    {"WeightsBeyondAFloat", {"-o", "1", "--weight", "3", "--format", "plain", "FILE"},
     "0 1 1e39\n1 3 1e39\n2 5 2e39\n3 7 1e39\n", 0, "1 2\n", ""},
    // Usage errors.
    {"UnknownOption", {"--bogus", "FILE"}, kLine, 2, "", "polyfit: unknown option \"--bogus\"; see polyfit --help\n"},
    {"OrderMissing", {"FILE"}, kLine, 2, "", "polyfit: the order is missing (--order N); see polyfit --help\n"},
    {"OrderTooLarge", {"-o", "256", "FILE"}, kLine, 2, "",
     "polyfit: the order must be 0 to 255 or auto, not \"256\"; see polyfit --help\n"},
    {"OrderWithoutValue", {"FILE", "--order"}, kLine, 2, "", "polyfit: --order needs a value; see polyfit --help\n"},
    {"ColumnNoLineHas", {"-o", "1", "--y", "5", "FILE"}, kLine, 2, "",
     "polyfit: FILE: no line has a column 5 (the widest has 2); see polyfit --help\n"},
    {"WeightAndSigma", {"-o", "1", "--weight", "3", "--sigma", "3", "FILE"}, kLine, 2, "",
     "polyfit: give a column of weights or of standard deviations, not both; see polyfit --help\n"},
    {"NoInput", {"-o", "1"}, "", 2, "", "polyfit: no input file (give - for standard input); see polyfit --help\n"},
    {"BadFormat", {"-o", "1", "--format", "xml", "FILE"}, kLine, 2, "",
     "polyfit: the format must be text, json or plain, not \"xml\"; see polyfit --help\n"},
    {"AtNotANumber", {"-o", "1", "--at", "abc", "FILE"}, kLine, 2, "",
     "polyfit: --at needs numbers written as in the data (such as 12.5 or 3e-4), not \"abc\"; see polyfit --help\n"},
    {"AtEmptyBetweenCommas", {"-o", "1", "--at", "1,,2", "FILE"}, kLine, 2, "",
     "polyfit: --at has an empty x in \"1,,2\"; see polyfit --help\n"},
    {"AtTrailingComma", {"-o", "1", "--at", "1,", "FILE"}, kLine, 2, "",
     "polyfit: --at has an empty x in \"1,\"; see polyfit --help\n"},
    {"AtEmpty", {"-o", "1", "--at", "", "FILE"}, kLine, 2, "",
     "polyfit: --at needs one or more x separated by commas, not an empty value; see polyfit --help\n"},
    {"AtInfinity", {"-o", "1", "--at", "2,inf", "FILE"}, kLine, 2, "",
     "polyfit: --at needs numbers written as in the data (such as 12.5 or 3e-4), not \"inf\"; see polyfit --help\n"},
    {"AtNan", {"-o", "1", "--at", "nan", "FILE"}, kLine, 2, "",
     "polyfit: --at needs numbers written as in the data (such as 12.5 or 3e-4), not \"nan\"; see polyfit --help\n"},
    {"AtTrailingSpace", {"-o", "1", "--at", "1 ", "FILE"}, kLine, 2, "",
     "polyfit: --at needs numbers written as in the data (such as 12.5 or 3e-4), not \"1 \"; see polyfit --help\n"},
    {"AtBeyondADouble", {"-o", "1", "--at", "1e400", "FILE"}, kLine, 2, "",
     "polyfit: the x \"1e400\" given to --at does not fit in a double; see polyfit --help\n"},
    {"AtWithoutValue", {"-o", "1", "FILE", "--at"}, kLine, 2, "", "polyfit: --at needs a value; see polyfit --help\n"},
    {"AtWithTheNormalEquations", {"-o", "1", "--method", "normal-equations", "--at", "1", "FILE"}, kLine, 2, "",
     "polyfit: --at needs the accurate method: the normal equations give no uncertainties; see polyfit --help\n"},
    {"FixWithoutEquals", {"-o", "1", "--fix", "0", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a power and a value as K=V (such as 0=0), not \"0\"; see polyfit --help\n"},
    {"FixPowerNotANumber", {"-o", "1", "--fix", "a=1", "FILE"}, kLine, 2, "",
     "polyfit: the power given to --fix must be 0 to 255, not \"a\"; see polyfit --help\n"},
    {"FixNegativePower", {"-o", "1", "--fix", "-1=0", "FILE"}, kLine, 2, "",
     "polyfit: the power given to --fix must be 0 to 255, not \"-1\"; see polyfit --help\n"},
    {"FixPowerBeyond255", {"-o", "1", "--fix", "256=0", "FILE"}, kLine, 2, "",
     "polyfit: the power given to --fix must be 0 to 255, not \"256\"; see polyfit --help\n"},
    {"FixNoPower", {"-o", "1", "--fix", "=1", "FILE"}, kLine, 2, "",
     "polyfit: the power given to --fix must be 0 to 255, not \"\"; see polyfit --help\n"},
    {"FixValueNotANumber", {"-o", "1", "--fix", "0=abc", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a value written as in the data (such as 12.5 or 3e-4), not \"abc\"; see polyfit --help\n"},
    {"FixInfinity", {"-o", "1", "--fix", "0=inf", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a value written as in the data (such as 12.5 or 3e-4), not \"inf\"; see polyfit --help\n"},
    {"FixNoValue", {"-o", "1", "--fix", "0=", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a value written as in the data (such as 12.5 or 3e-4), not \"\"; see polyfit --help\n"},
    {"FixBeyondADouble", {"-o", "1", "--fix", "0=1e400", "FILE"}, kLine, 2, "",
     "polyfit: the value \"1e400\" given to --fix does not fit in a double; see polyfit --help\n"},
    {"FixAboveTheOrder", {"-o", "1", "--fix", "2=0", "FILE"}, kLine, 2, "",
     "polyfit: the coefficient of x^2 is held, but the order of the fit is 1; see polyfit --help\n"},
    // The order is known from the command line: no data need be read to refuse.
    {"FixAboveTheOrderBeforeReading", {"-o", "1", "--fix", "2=0", "/nonexistent/points.txt"}, "", 2, "",
     "polyfit: the coefficient of x^2 is held, but the order of the fit is 1; see polyfit --help\n"},
    {"FixTwice", {"-o", "2", "--fix", "1=2", "--fix", "0=1", "--fix", "1=2", "FILE"}, kLine, 2, "",
     "polyfit: the coefficient of x^1 is held twice; see polyfit --help\n"},
    {"FixEveryCoefficient", {"-o", "1", "--fix", "1=2", "--fix", "0=1", "FILE"}, kLine, 2, "",
     "polyfit: every coefficient is held: there is nothing left to fit; see polyfit --help\n"},
    // The choice of order among 0 to 3 (5 points leave a degree of freedom
    // up to order 3) takes the line: slope 19.99 / 10, intercept 5 - 2 1.999.
    {"OrderAuto", {"-o", "auto", "--format", "plain", "FILE"}, "0 1\n1 3.01\n2 4.98\n3 7.02\n4 8.99\n", 0,
     "1.002 1.999\n", ""},
    {"OrderAutoUnknownCriterion", {"-o", "auto", "--criterion", "hqic", "FILE"}, kLine, 2, "",
     "polyfit: the criterion must be bic or aic, not \"hqic\"; see polyfit --help\n"},
    {"MaxOrderWithoutAuto", {"-o", "1", "--max-order", "3", "FILE"}, kLine, 2, "",
     "polyfit: --max-order needs --order auto; see polyfit --help\n"},
    {"CriterionWithoutAuto", {"-o", "1", "--criterion", "aic", "FILE"}, kLine, 2, "",
     "polyfit: --criterion needs --order auto; see polyfit --help\n"},
    {"MaxOrderBeyond255", {"-o", "auto", "--max-order", "256", "FILE"}, kLine, 2, "",
     "polyfit: the largest order must be 0 to 255, not \"256\"; see polyfit --help\n"},
    {"OrderAutoWithFix", {"-o", "auto", "--fix", "0=0", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs a given order: which powers can be held depends on it; see polyfit --help\n"},
    {"OrderAutoWithTheNormalEquations", {"-o", "auto", "--method", "normal-equations", "FILE"}, kLine, 2, "",
     "polyfit: --order auto needs the accurate method; see polyfit --help\n"},
    {"OrderNeitherNumberNorAuto", {"-o", "best", "FILE"}, kLine, 2, "",
     "polyfit: the order must be 0 to 255 or auto, not \"best\"; see polyfit --help\n"},
    {"ThreadsGiven", {"-o", "1", "--threads", "3", "--format", "plain", "FILE"}, kLine, 0, "1 2\n", ""},
    {"ThreadsZero", {"-o", "1", "--threads", "0", "FILE"}, kLine, 2, "",
     "polyfit: the number of threads must be 1 to 1024, not \"0\"; see polyfit --help\n"},
    {"OrderAutoWithRobust", {"-o", "auto", "--robust", "huber", "FILE"}, kLine, 2, "",
     "polyfit: --robust needs a given order: the orders are chosen by least squares; see polyfit --help\n"},
    {"OrderAutoOnePoint", {"-o", "auto", "FILE"}, "1 2\n", 1, "",
     "polyfit: FILE: choosing an order needs 2 points of positive weight or more, and there is 1.\n"},
    {"FixWithTheNormalEquations", {"-o", "1", "--method", "normal-equations", "--fix", "0=1", "FILE"}, kLine, 2, "",
     "polyfit: --fix needs the accurate method: the normal equations cannot hold a coefficient; see polyfit --help\n"},
    {"LevelAboveOne", {"-o", "1", "--level", "1.5", "FILE"}, kLine, 2, "",
     "polyfit: the level must be a number strictly between 0 and 1 (such as 0.95), not \"1.5\"; see polyfit --help\n"},
    {"LevelOne", {"-o", "1", "--level", "1", "FILE"}, kLine, 2, "",
     "polyfit: the level must be a number strictly between 0 and 1 (such as 0.95), not \"1\"; see polyfit --help\n"},
    {"LevelZero", {"-o", "1", "--level", "0", "FILE"}, kLine, 2, "",
     "polyfit: the level must be a number strictly between 0 and 1 (such as 0.95), not \"0\"; see polyfit --help\n"},
    {"LevelNotANumber", {"-o", "1", "--level", "abc", "FILE"}, kLine, 2, "",
     "polyfit: the level must be a number strictly between 0 and 1 (such as 0.95), not \"abc\"; see polyfit --help\n"},
    {"LevelAsAPercentage", {"-o", "1", "--level", "95%", "FILE"}, kLine, 2, "",
     "polyfit: the level must be a number strictly between 0 and 1 (such as 0.95), not \"95%\"; see polyfit --help\n"},
    {"BadInterval", {"-o", "1", "--interval", "tolerance", "FILE"}, kLine, 2, "",
     "polyfit: the interval must be confidence or prediction, not \"tolerance\"; see polyfit --help\n"},
    {"RobustBadLoss", {"-o", "1", "--robust", "cauchy", "FILE"}, kLine, 2, "",
     "polyfit: the robust loss must be huber or bisquare, not \"cauchy\"; see polyfit --help\n"},
    {"RobustWithoutValue", {"-o", "1", "FILE", "--robust"}, kLine, 2, "",
     "polyfit: --robust needs a value; see polyfit --help\n"},
    {"RobustWithTheNormalEquations", {"-o", "1", "--robust", "huber", "--method", "normal-equations", "FILE"}, kLine,
     2, "", "polyfit: --robust needs the accurate method: the normal equations cannot be reweighted; see polyfit --help\n"},
    {"ScaleZero", {"-o", "1", "--at", "1", "--scale", "0", "FILE"}, kLine, 2, "",
     "polyfit: --scale needs a positive number written as in the data (such as 0.5), not \"0\"; see polyfit --help\n"},
    {"ScaleNotANumber", {"-o", "1", "--at", "1", "--scale", "inf", "FILE"}, kLine, 2, "",
     "polyfit: --scale needs a positive number written as in the data (such as 0.5), not \"inf\"; see polyfit --help\n"},
    {"ScaleWithoutAt", {"-o", "1", "--scale", "2", "FILE"}, kLine, 2, "",
     "polyfit: --scale needs --at or --plot: it sets the intervals of the values at new x; see polyfit --help\n"},
    // The picture's format comes from its name, refused before any reading.
    {"PlotOfAnotherFormat", {"-o", "1", "--plot", "fit.pdf", "FILE"}, kLine, 2, "",
     "polyfit: --plot draws SVG or PNG, chosen by the name's ending (.svg or .png), and \"fit.pdf\" ends in neither; "
     "see polyfit --help\n"},
    {"PlotWithoutAnEnding", {"-o", "1", "--plot", "svg", "FILE"}, kLine, 2, "",
     "polyfit: --plot draws SVG or PNG, chosen by the name's ending (.svg or .png), and \"svg\" ends in neither; "
     "see polyfit --help\n"},
    {"XLabelWithoutPlot", {"-o", "1", "--xlabel", "time", "FILE"}, kLine, 2, "",
     "polyfit: --xlabel needs --plot: it names a part of the picture; see polyfit --help\n"},
    {"TitleWithoutPlot", {"-o", "1", "--title", "A run", "FILE"}, kLine, 2, "",
     "polyfit: --title needs --plot: it names a part of the picture; see polyfit --help\n"},
    // x = 0 ... 3: A^T A = [[4, 6], [6, 14]], whose inverse is [[0.7, -0.3], [-0.3, 0.2]].
    {"UnscaledCovarianceText", {"-o", "1", "--unscaled-covariance", "FILE"}, "0 1\n1 3\n2 5\n3 8\n", 0,
     "y = 0.8 + 2.3 x\n\npower   coefficient       standard deviation   t value             Pr(>|t|)\n"
     "x^0     0.8               0.324037034920393    2.468853599393471   0.13227816872537526\n"
     "x^1     2.3               0.17320508075688773  13.279056191361391  0.005623287315631088\n\n"
     "points                          4\ndegrees of freedom              2\n"
     "residual standard deviation     0.3872983346207417\nR^2                             0.9887850467289719\n"
     "adjusted R^2                    0.983177570093458\n"
     "F statistic                     176.33333333333297 on 1 and 2 degrees of freedom, p-value 0.005623287315631099\n"
     "log-likelihood                  -0.49521980192703774 (3 parameters)\nAIC                             6.9904396038540755\n"
     "BIC                             5.149322687213747\n\n"
     "Unscaled covariance (A^T W A)^-1 of the coefficients, for weights known to be 1/sigma^2:\n"
     "     x^0   x^1\nx^0  0.7   -0.3\nx^1  -0.3  0.2\n",
     ""},
    {"UnscaledCovarianceWithTheNormalEquations",
     {"-o", "1", "--unscaled-covariance", "--method", "normal-equations", "FILE"}, kLine, 2, "",
     "polyfit: --unscaled-covariance needs the accurate method: the normal equations give no covariance; see polyfit "
     "--help\n"},
    // Bad data.
    {"DecimalComma", {"-o", "1", "FILE"}, "1 2\n2 12,5.3\n3 4\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"12,5.3\".\n"},
    {"TooFewColumns", {"-o", "1", "FILE"}, "0 1\n# note\n1\n2 5\n", 1, "",
     "polyfit: FILE:3: expected 2 columns, found 1.\n"},
    {"NotFinite", {"-o", "1", "FILE"}, "0 1\n1 nan\n2 5\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"nan\".\n"},
    {"TooLargeForADouble", {"-o", "1", "FILE"}, "0 1\n1e400 3\n", 1, "",
     "polyfit: FILE:2: the number \"1e400\" in column 1 does not fit in a double.\n"},
    {"TooSmallForADouble", {"-o", "1", "FILE"}, "0 1\n1 -1e-400\n", 1, "",
     "polyfit: FILE:2: the number \"-1e-400\" in column 2 does not fit in a double.\n"},
    {"TooLargeForTheNormalEquations", {"-o", "1", "--method", "normal-equations", "FILE"}, "0 1\n1e39 3\n", 1, "",
     "polyfit: FILE:2: the number \"1e39\" in column 1 does not fit in a float.\n"},
    {"WeightTooSmallForTheNormalEquations", {"-o", "1", "--weight", "3", "--method", "normal-equations", "FILE"},
     "0 1 1\n1 3 1e-50\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the number \"1e-50\" in column 3 does not fit in a float.\n"},
    {"NegativeWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 1\n1 3 -1\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a weight (a finite number, 0 or more) in column 3, found \"-1\".\n"},
    {"InfiniteWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 inf\n1 3 1\n2 5 1\n", 1, "",
     "polyfit: FILE:1: expected a number in column 3, found \"inf\".\n"},
    {"SigmaZero", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 0\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a standard deviation (a finite number above 0) in column 3, found \"0\".\n"},
    // 1 / sigma^2 is 1e400 for sigma 1e-200, beyond a double; 1e-308 for
    // 1e154, subnormal; 1e40 for 1e-20, beyond a float.
    {"SigmaWeightOverflows", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 1e-200\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the standard deviation in column 3, found \"1e-200\", gives a weight 1 / sigma^2 that a "
     "double cannot hold.\n"},
    {"SigmaWeightSubnormal", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 1\n2 5 1e154\n", 1, "",
     "polyfit: FILE:3: the standard deviation in column 3, found \"1e154\", gives a weight 1 / sigma^2 that a "
     "double cannot hold.\n"},
    {"SigmaWeightBeyondAFloat", {"-o", "1", "--sigma", "3", "--method", "normal-equations", "FILE"},
     "0 1 1\n1 3 1e-20\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the standard deviation in column 3, found \"1e-20\", gives a weight 1 / sigma^2 that a "
     "float cannot hold.\n"},
    {"TooFewPoints", {"-o", "3", "FILE"}, "0 1\n1 3\n1 4\n", 1, "",
     "polyfit: FILE: a polynomial of order 3 needs 4 distinct x of positive weight, and there are 2.\n"},
    {"EmptyInput", {"-o", "0", "FILE"}, "# nothing yet\n", 1, "",
     "polyfit: FILE: a polynomial of order 0 needs 1 distinct x of positive weight, and there are 0.\n"},
    {"NormalEquationsRefusal", {"-o", "3", "--method", "normal-equations", "FILE"}, "0 1\n1 3\n", 1, "",
     "polyfit: FILE: Insufficient sampling points to fit a 3 order polynomial, please check it!\n"},
    // x as times: days 0, 1 and 2.5 since the first, on y = 1 + 2x.
    {"TimesAsX", {"-o", "1", "--x-time", "--format", "plain", "FILE"},
     "date,y\n2024-01-15,1\n2024-01-16T00:00:00Z,3\n2024-01-17 14:00:00+02:00,6\n", 0, "1 2\n", ""},
    {"TimesAsXFromTheFirstPoint", {"-o", "1", "--x-time", "--format", "plain", "FILE"},
     "2024-01-16T12:00Z 4\n2024-01-15T12:00Z 2\n2024-01-18T00:00Z 7\n", 0, "4 2\n", ""},
    {"TimesNeedXTime", {"-o", "1", "FILE"}, "2024-01-15 1\n2024-01-16 3\n", 1, "",
     "polyfit: FILE:1: expected a number in column 1, found \"2024-01-15\".\n"},
    {"NoSuchDate", {"-o", "1", "--x-time", "FILE"}, "2023-02-28 1\n2023-02-29 3\n", 1, "",
     "polyfit: FILE:2: expected an ISO 8601 date or time in column 1, found \"2023-02-29\": 2023-02 has 28 "
     "days.\n"},
    {"AtTimeNeedsXTime", {"-o", "1", "--at", "1,2024-01-15", "FILE"}, kLine, 2, "",
     "polyfit: --at takes dates and times only with --x-time, which reads x as them; see polyfit --help\n"},
    {"AtNoSuchDate", {"-o", "1", "--x-time", "--at", "2024-13-01", "FILE"}, kLine, 2, "",
     "polyfit: the x \"2024-13-01\" given to --at is not an ISO 8601 time: there is no month 13; see polyfit "
     "--help\n"},
    // Each refusal names its own cause, and quotes what it read printably:
    // a NUL, control bytes and broken UTF-8 as \xHH, an invisible character
    // (a byte-order mark past the file's start) as \uHHHH.
    {"ColumnZero", {"--x", "0", "FILE"}, kLine, 2, "",
     "polyfit: --x needs a column number from 1 or a header name, not 0; see polyfit --help\n"},
    {"ColumnZeroJoined", {"--weight=0", "FILE"}, kLine, 2, "",
     "polyfit: --weight needs a column number from 1 or a header name, not 0; see polyfit --help\n"},
    {"ColumnNameEscaped", {"-o", "1", "--sigma", "a\x01" "b", "FILE"}, "x y s\n0 1 1\n", 2, "",
     "polyfit: FILE: no column of the header row is named \"a\\x01b\" (its names: \"x\", \"y\", \"s\"); see "
     "polyfit --help\n"},
    // A NUL ends the reading of its line before any field (see NulByte).
    {"ControlByteQuoted", {"-o", "1", "FILE"}, "0 1\n1 \x01" "3\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"\\x013\".\n"},
    {"ByteOrderMarkQuoted", {"-o", "1", "FILE"}, "0 1\n\xef\xbb\xbf" "1 3\n2 5\n", 1, "",
     "polyfit: FILE:2: expected a number in column 1, found \"\\ufeff1\".\n"},
    {"BrokenUtf8AndEscapeQuoted", {"-o", "1", "FILE"}, "0 1\n1 \xff\x1b[31m\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"\\xff\\x1b[31m\".\n"},
    {"Utf8KeptBidiOverrideEscaped", {"-o", "1", "FILE"}, "0 1\n1 3\xc3\xa9\xe2\x80\xae\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"3\xc3\xa9\\u202e\".\n"},
    {"UnknownOptionQuoted", {"--ord\x7f", "FILE"}, kLine, 2, "",
     "polyfit: unknown option \"--ord\\x7f\"; see polyfit --help\n"},
    {"WeightsBeyondTheSums", {"-o", "1", "--weight", "3", "FILE"}, "0 1 1e-10\n1 3 1e300\n2 5 1\n3 8 1\n", 1, "",
     "polyfit: FILE: the weights span too many orders of magnitude (the largest is 1e+300) for the fit's sums to "
     "stay within a double's range, even in double-double precision.\n"},
    {"HeldFarBeyondTheData", {"-o", "1", "--fix", "0=1e308", "FILE"}, "0 1\n1 3\n2 5\n3 8\n", 1, "",
     "polyfit: FILE: the coefficient of x^0 is held at 1e+308, so far from the data (y at most 8) that the squares "
     "of the residuals are beyond a double's range.\n"},
    {"OneHeavyPoint", {"-o", "1", "--weight", "3", "FILE"}, "0 1 1\n1 3 1e100\n2 5 1\n3 8 1\n4 9 1\n", 1, "",
     "polyfit: FILE: the weights span too many orders of magnitude to tell 2 coefficients apart, even in "
     "double-double precision: nearly all the weight lies on fewer than 2 points (the largest weight is 1e+100).\n"},
};

class CommandTest : public testing::TestWithParam<Case> {
 protected:
  std::string Substitute(std::string text, const std::string& file) const {
    for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, file);
    return text;
  }

  TemporaryFolder folder_;
};

TEST_P(CommandTest, PrintsAndExitsAsExpected) {
  const Case& c = GetParam();
  const std::string file = (folder_.path() / "points.txt").string();
  std::ofstream(file, std::ios::binary) << c.content;
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(argument == "FILE" ? file : argument);

  const ProcessResult result = RunProcess(POLYFIT_PATH, {{}, arguments, 0, "", "", false});
  EXPECT_EQ(result.exit_status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, Substitute(c.err, file));
}

INSTANTIATE_TEST_SUITE_P(Polyfit, CommandTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

ProcessResult Polyfit(std::vector<std::string> arguments, std::string input = "") {
  return RunProcess(POLYFIT_PATH, {{}, std::move(arguments), 0, std::move(input), "", false});
}

TEST(Polyfit, ReadsStandardInput) {
  const ProcessResult result = Polyfit({"-o", "1", "--format", "plain", "-"}, kLine);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "1 2\n");
  const ProcessResult bad = Polyfit({"-o", "1", "-"}, "0 1\n1 x\n");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "polyfit: stdin:2: expected a number in column 2, found \"x\".\n");
}

TEST(Polyfit, ReportsReadAndWriteErrors) {
  TemporaryFolder folder;
  const ProcessResult directory = Polyfit({"-o", "1", folder.path().string()});
  EXPECT_EQ(directory.exit_status, 1);
  EXPECT_EQ(directory.err, "polyfit: " + folder.path().string() + ": cannot read: Is a directory\n");
  const std::string missing = (folder.path() / "missing.txt").string();
  const ProcessResult absent = Polyfit({"-o", "1", missing});
  EXPECT_EQ(absent.exit_status, 1);
  EXPECT_EQ(absent.err, "polyfit: " + missing + ": cannot read: No such file or directory\n");

  const ProcessResult full = RunProcess(POLYFIT_PATH, {{}, {"-o", "1", "-"}, 0, kLine, "/dev/full", false});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "polyfit: cannot write standard output: No space left on device\n");
}

// A byte of the data or of an argument goes to the terminal written out:
// a raw escape or line break would recolour it or split the one-line
// message a script reads.
TEST(Polyfit, WritesControlBytesOutInItsMessages) {
  struct Row {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"-o", "1", "-"}, "0 1\n1\x1b[31m 3\n", 1,
       "polyfit: stdin:2: expected a number in column 1, found \"1\\x1b[31m\".\n"},
      {{"-o", "1", "-"}, "0 1\n1 3\x7f\n", 1, "polyfit: stdin:2: expected a number in column 2, found \"3\\x7f\".\n"},
      {{"-o", "1", "--format", "a\nb", "-"}, kLine, 2,
       "polyfit: the format must be text, json or plain, not \"a\\nb\"; see polyfit --help\n"},
      {{"-o", "1", "--\x01", "-"}, kLine, 2, "polyfit: unknown option \"--\\x01\"; see polyfit --help\n"},
      // Bytes of UTF-8 are printable: a name in another script stays as given.
      {{"-o", "1", "--format", "\xc3\xa9", "-"}, kLine, 2,
       "polyfit: the format must be text, json or plain, not \"\xc3\xa9\"; see polyfit --help\n"},
  };
  for (const Row& row : rows) {
    const ProcessResult result = Polyfit(row.arguments, row.input);
    EXPECT_EQ(result.exit_status, row.status) << row.err;
    EXPECT_EQ(result.err, row.err);
  }
}

TEST(Polyfit, HelpListsEveryOptionAndVersionPrintsOne) {
  const ProcessResult help = Polyfit({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* option : {"--order", "--x", "--y", "--weight", "--sigma", "--format", "--at", "--interval",
                             "--level", "--plot", "--method", "--help", "--version", "--fix",
                             "--robust"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Which method works in which precision.
  for (const char* phrase : {"accurate (default): the double-precision", "normal-equations: the\n"
                             "                      single-precision routine",
                             "a line through the origin: --order 1 --fix 0=0", "256 MiB"}) {
    EXPECT_NE(help.out.find(phrase), std::string::npos) << phrase;
  }
  const ProcessResult version = Polyfit({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("polyfit ", 0), 0u) << version.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The options are read by a table of them, --help is written by hand: each
// option --help lists is one the table reads, taking a value where --help
// shows one ("--order N") and none where it shows none.
TEST(Polyfit, ReadsEveryOptionTheHelpLists) {
  const ProcessResult help = Polyfit({"--help"});
  std::size_t listed = 0;
  for (const std::string& line : Lines(help.out)) {
    // "  -o, --order N ..." or "      --max-order M ...": an option's own line.
    const std::size_t dashes = line.find("--");
    if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
    if (dashes == std::string::npos || dashes > 6) continue;
    const std::size_t name_end = std::min(line.find(' ', dashes), line.size());
    const std::string option = line.substr(dashes, name_end - dashes);
    const bool takes_value = name_end + 1 < line.size() && std::isupper(static_cast<unsigned char>(line[name_end + 1]));
    SCOPED_TRACE(option);
    ++listed;
    const ProcessResult alone = Polyfit({option});
    EXPECT_EQ(alone.err.find("unknown option"), std::string::npos) << alone.err;
    if (takes_value) {
      EXPECT_EQ(alone.err, "polyfit: " + option + " needs a value; see polyfit --help\n");
    } else {
      EXPECT_EQ(alone.err.find("needs a value"), std::string::npos) << alone.err;
    }
  }
  EXPECT_GE(listed, 27u);  // so many in this release: the lines were found
}

// Where the index-th word of a line, counted from 0, starts.
std::size_t WordStart(const std::string& line, int index) {
  std::size_t at = line.find_first_not_of(' ');
  for (int i = 0; i < index && at != std::string::npos; ++i) at = line.find_first_not_of(' ', line.find(' ', at));
  return at;
}

// The text report: its words line by line, "#" for each number, the numbers
// against the least-squares line worked by hand, and the standard deviations
// in line under their heading whatever the coefficients' length.
TEST(Polyfit, TextReportsTheFitWithItsUncertainties) {
  // Residuals 0.2, -0.1, -0.4, 0.3: s^2 = 0.3 / 2; sd of the slope s / sqrt(5),
  // of the intercept s sqrt(1/4 + 1.5^2 / 5); R^2 = 1 - 0.3 / 26.75.
  const ProcessResult fit = Polyfit({"-o", "1", "-"}, "0 1\n1 3\n2 5\n3 8\n");
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  // Then t = c / sd; adjusted R^2 = 1 - (1 - R^2) 3 / 2; F = t^2 of the
  // slope, the only term but the constant; log L = -2 (log 2 pi + 1 -
  // log 4 + log 0.3) with 3 parameters. "*" is a p-value, held to R's in
  // fit_summary_test.
  const std::vector<std::string> expected = {"y = # + # x",
                                             "",
                                             "power coefficient standard deviation t value Pr(>|t|)",
                                             "x^0 # # # *",
                                             "x^1 # # # *",
                                             "",
                                             "points 4",
                                             "degrees of freedom 2",
                                             "residual standard deviation #",
                                             "R^2 #",
                                             "adjusted R^2 #",
                                             "F statistic # on 1 and 2 degrees of freedom, p-value *",
                                             "log-likelihood # (3 parameters)",
                                             "AIC #",
                                             "BIC #"};
  const double s = std::sqrt(0.15);
  const double log_likelihood = -2 * (std::log(2 * M_PI) + 1 - std::log(4.0) + std::log(0.3));
  const double numbers[] = {0.8, 2.3, 0.8, s * std::sqrt(0.7), 0.8 / (s * std::sqrt(0.7)), 2.3, s / std::sqrt(5.0),
                            2.3 / (s / std::sqrt(5.0)), s, 1 - 0.3 / 26.75, 1 - 0.3 / 26.75 * 1.5,
                            (2.3 * std::sqrt(5.0) / s) * (2.3 * std::sqrt(5.0) / s),
                            log_likelihood, 6 - 2 * log_likelihood, std::log(4.0) * 3 - 2 * log_likelihood};
  const std::vector<std::string> lines = Lines(fit.out);
  ASSERT_EQ(lines.size(), expected.size()) << fit.out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream words(lines[i]), expected_words(expected[i]);
    for (std::string word, expected_word; expected_words >> expected_word;) {
      ASSERT_TRUE(words >> word) << lines[i];
      if (expected_word == "*") {
        EXPECT_GT(std::stod(word), 0) << lines[i];
        continue;
      }
      if (expected_word != "#") {
        EXPECT_EQ(word, expected_word) << lines[i];
        continue;
      }
      ASSERT_LT(next, std::size(numbers));
      const double number = std::stod(word);
      // 12 digits, what the fit promises of its uncertainties; a float has 7.
      EXPECT_NEAR(number, numbers[next], 1e-12 * std::abs(numbers[next])) << lines[i];
      ++next;
    }
    std::string extra;
    EXPECT_FALSE(words >> extra) << lines[i];
  }
  EXPECT_EQ(next, std::size(numbers));

  // A coefficient of a double's full length (here -1/6) widens its column.
  const ProcessResult wide = Polyfit({"-o", "1", "-"}, "0 0\n1 0\n2 1\n");
  ASSERT_EQ(wide.exit_status, 0) << wide.err;
  const std::vector<std::string> table = Lines(wide.out);
  ASSERT_GE(table.size(), 5u) << wide.out;
  EXPECT_EQ(table[3].rfind("x^0     -0.1666666666666666", 0), 0u) << wide.out;
  const std::size_t column = table[2].find("standard deviation");
  for (const std::size_t row : {3, 4}) EXPECT_EQ(WordStart(table[row], 2), column) << wide.out;
}

// Reading JSON and SVG back takes python3, the picture gnuplot: without
// them the tests that need them skip, saying so.
#define SKIP_WITHOUT(have, program) \
  if (!(have)) GTEST_SKIP() << "needs " program ", which this build did not find"

ProcessResult Python(const std::string& program, const std::string& input) {
  return RunProcess("python3", {{}, {"-c", program}, 0, input, "", true});
}

// The keys of summary.lm's figures, after the fit's, as Python's list.
const std::string kStatisticsKeys =
    "['t_values', 'p_values', 'adjusted_r_squared', 'f_statistic', 'f_degrees_of_freedom', 'f_p_value', "
    "'log_likelihood', 'aic', 'bic']";

// The numbers of a JSON report, each printed by Python's repr, which reads
// back as the same double.
struct JsonFit {
  std::vector<double> coefficients, standard_deviations;
  double residual_standard_deviation = 0, r_squared = 0;
  std::size_t degrees_of_freedom = 0, points = 0;
  std::vector<std::pair<unsigned, double>> fixed;  // power and value, as "fixed" lists them
};

// held: the report must end its fit with "fixed", which it has only then.
JsonFit ReadJson(const ProcessResult& fit, bool held = false) {
  JsonFit read;
  EXPECT_EQ(fit.exit_status, 0) << fit.err;
  const ProcessResult numbers = Python(
      std::string("held = ") + (held ? "True" : "False") +
          "\n"
          "import json, sys\n"
          "d = json.load(sys.stdin)\n"
          "n = d['order'] + 1\n"
          "keys = ['method', 'order', 'coefficients', 'standard_deviations', 'covariance',\n"
          "        'degrees_of_freedom', 'residual_standard_deviation', 'r_squared', 'points']\n"
          "assert list(d) == keys + (['fixed'] if held else []) + " + kStatisticsKeys + ", list(d)\n"
          "fixed = d.get('fixed', [])\n"
          "assert all(list(t) == ['power', 'value'] for t in fixed), fixed\n"
      "assert d['method'] == 'accurate', d['method']\n"
      "assert len(d['coefficients']) == n and len(d['standard_deviations']) == n\n"
      "assert len(d['covariance']) == n and all(len(row) == n for row in d['covariance'])\n"
      "assert all(abs(d['covariance'][k][k] ** 0.5 - d['standard_deviations'][k]) <=\n"
      "           1e-12 * d['standard_deviations'][k] for k in range(n))\n"
      "print(n, d['degrees_of_freedom'], d['points'], *map(repr, d['coefficients']),\n"
      "      *map(repr, d['standard_deviations']), repr(d['residual_standard_deviation']), repr(d['r_squared']),\n"
      "      len(fixed), *(f\"{t['power']} {t['value']!r}\" for t in fixed))\n",
      fit.out);
  EXPECT_EQ(numbers.exit_status, 0) << numbers.err << fit.out;
  std::istringstream in(numbers.out);
  std::size_t terms = 0;
  in >> terms >> read.degrees_of_freedom >> read.points;
  read.coefficients.resize(terms);
  read.standard_deviations.resize(terms);
  for (double& c : read.coefficients) in >> c;
  for (double& sd : read.standard_deviations) in >> sd;
  in >> read.residual_standard_deviation >> read.r_squared;
  std::size_t held_terms = 0;
  in >> held_terms;
  read.fixed.resize(held_terms);
  for (auto& [power, value] : read.fixed) in >> power >> value;
  EXPECT_TRUE(in) << numbers.out;
  return read;
}

// Pontius through the command against NIST's certified values, worked from
// the exact decimals: the doubles nearest them move the solution by about
// 3e-14 of itself, and the fit keeps every digit beyond that.
TEST(Polyfit, PontiusMatchesNist) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const JsonFit fit = ReadJson(Polyfit({"-o", "2", "--format", "json", std::string(FIXTURES_PATH) + "nist/Pontius.dat"}));
  EXPECT_EQ(fit.points, 40u);
  EXPECT_EQ(fit.degrees_of_freedom, 37u);
  ASSERT_EQ(fit.coefficients.size(), 3u);
  // B0, B1, B2, their standard deviations, the residual standard deviation, R^2.
  const double certified[] = {0.673565789473684e-03, 0.732059160401003e-06, -0.316081871345029e-14,
                              0.107938612033077e-03, 0.157817399981659e-09, 0.486652849992036e-16,
                              0.205177424076185e-03, 0.999999900178537};
  const double actual[] = {fit.coefficients[0],         fit.coefficients[1],         fit.coefficients[2],
                           fit.standard_deviations[0],  fit.standard_deviations[1],  fit.standard_deviations[2],
                           fit.residual_standard_deviation, fit.r_squared};
  for (std::size_t i = 0; i < std::size(certified); ++i) {
    EXPECT_LT(std::abs(actual[i] - certified[i]) / std::abs(certified[i]), 2e-13)
        << i << ": " << actual[i] << " against " << certified[i];
  }
}

struct ExactCase {
  const char* name;
  const char* data;   // under the fixtures; its line of column names says what the third is
  const char* exact;  // under the fixtures
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

class ExactDoubleTest : public testing::TestWithParam<ExactCase> {};

// Through the reader, the fit and the report: every coefficient within one
// unit in the last place of the exact one, the standard deviations, the
// residual standard deviation and R^2 to 12 digits.
TEST_P(ExactDoubleTest, MatchesTheExactSolution) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string data = std::string(FIXTURES_PATH) + GetParam().data;
  const ExactFit exact = ReadExactFit(std::string(FIXTURES_PATH) + GetParam().exact);
  ASSERT_FALSE(exact.coefficients.empty());
  std::string header;
  for (std::ifstream file(data); std::getline(file, header) && header.rfind('#', 0) == 0;) {
  }
  ASSERT_TRUE(header == "x y" || header == "x y weight" || header == "x y sigma") << header;
  std::vector<std::string> arguments = {"-o", std::to_string(exact.coefficients.size() - 1), "--format", "json"};
  if (header == "x y weight") arguments.insert(arguments.end(), {"--weight", "3"});
  if (header == "x y sigma") arguments.insert(arguments.end(), {"--sigma", "3"});
  arguments.push_back(data);

  const JsonFit fit = ReadJson(Polyfit(arguments));
  ASSERT_EQ(fit.coefficients.size(), exact.coefficients.size());
  EXPECT_EQ(fit.degrees_of_freedom, exact.degrees_of_freedom);
  for (std::size_t k = 0; k < exact.coefficients.size(); ++k) {
    EXPECT_LE(UlpsApart(fit.coefficients[k], exact.coefficients[k]), 1)
        << "x^" << k << ": " << fit.coefficients[k] << " for " << exact.coefficients[k];
    EXPECT_NEAR(fit.standard_deviations[k], exact.standard_deviations[k], 1e-12 * exact.standard_deviations[k])
        << "x^" << k;
  }
  EXPECT_NEAR(fit.residual_standard_deviation, exact.residual_standard_deviation,
              1e-12 * exact.residual_standard_deviation);
  EXPECT_NEAR(fit.r_squared, exact.r_squared, 1e-12 * exact.r_squared);
}

// Unix times a minute apart and modified Julian dates with a sigma each: x
// far from 0, where the powers of x leave a naive double fit nothing; a cubic
// on [1000, 1010] with weights; and Pontius read as doubles.
INSTANTIATE_TEST_SUITE_P(
    Polyfit, ExactDoubleTest,
    testing::Values(ExactCase{"Timestamps", "exact_double/timestamps.txt", "exact_double/timestamps.exact"},
                    ExactCase{"MjdSigma", "exact_double/mjd_sigma.txt", "exact_double/mjd_sigma.exact"},
                    ExactCase{"CubicFarFromZero", "exact_double/cubic_x1000_1010.txt",
                              "exact_double/cubic_x1000_1010.exact"},
                    ExactCase{"Pontius", "nist/Pontius.dat", "exact_double/nist/Pontius.exact"}),
    [](const testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// Data whose exact coefficients include zeros, through the reader, the fit
// and the report: the command fits every row of the table, free and held, to
// the bits FitPolynomial gives the same doubles (whose promise
// double_fit_test checks against the exact solutions).
class ExactZeroCommandTest : public testing::TestWithParam<ExactZeroCase> {};

TEST_P(ExactZeroCommandTest, FitsEachRowToTheLibrarysBits) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string data = std::string(FIXTURES_PATH) + GetParam().data;
  const Columns columns = ReadColumns(data);
  ASSERT_FALSE(columns.x.empty()) << data;
  std::vector<std::string> arguments = {"-o", std::to_string(GetParam().order), "--format", "json"};
  if (columns.has_weight) arguments.insert(arguments.end(), {"--weight", "3"});
  for (const FixedTerm& term : GetParam().fixed) {
    std::ostringstream held;
    held.precision(17);
    held << int{term.power} << "=" << term.value;
    arguments.insert(arguments.end(), {"--fix", held.str()});
  }
  arguments.push_back(data);
  const JsonFit fit = ReadJson(Polyfit(arguments), !GetParam().fixed.empty());
  const PolynomialFitDouble library =
      FitPolynomial(columns.x.data(), columns.y.data(), columns.has_weight ? columns.weight.data() : nullptr,
                    columns.x.size(), GetParam().order, GetParam().fixed);
  ASSERT_TRUE(library.fitted) << library.error;
  ASSERT_EQ(fit.coefficients.size(), static_cast<std::size_t>(library.coefficients.size()));
  for (std::size_t k = 0; k < fit.coefficients.size(); ++k) {
    EXPECT_EQ(UlpsApart(fit.coefficients[k], library.coefficients(static_cast<Eigen::Index>(k))), 0) << "x^" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Polyfit, ExactZeroCommandTest, testing::ValuesIn(ReadExactZeroCases(FIXTURES_PATH)),
                         [](const testing::TestParamInfo<ExactZeroCase>& info) { return info.param.name; });

// The picture read back as SVG: the curve, the band and the points are
// there; a failed fit leaves an existing picture as it was.
TEST(Polyfit, DrawsAPictureOnlyWhenTheFitSucceeds) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::string points = "0 1 0.5\n1 3.2 0.5\n2 4.8 0.5\n3 7.1 0.5\n4 9 0.5\n";
  const ProcessResult fit = Polyfit({"-o", "1", "--sigma", "3", "--plot", picture, "-"}, points);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  const ProcessResult svg = Python(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else sys.stdin).getroot()\n"
      "assert root.tag == '{http://www.w3.org/2000/svg}svg', root.tag\n"
      "paths = sum(1 for e in root.iter() if e.tag.endswith('path'))\n"
      "print(paths)\n",
      ReadFile(picture));
  ASSERT_EQ(svg.exit_status, 0) << svg.err;
  EXPECT_GT(std::stoi(svg.out), 5) << "curve, band, axes and error bars";

  const std::string before = ReadFile(picture);
  const ProcessResult refused = Polyfit({"-o", "3", "--plot", picture, "-"}, "0 1\n1 2\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(ReadFile(picture), before);
  const ProcessResult fresh = Polyfit({"-o", "3", "--plot", (folder.path() / "new.svg").string(), "-"}, "0 1\n");
  EXPECT_EQ(fresh.exit_status, 1);
  EXPECT_FALSE(fs::exists(folder.path() / "new.svg"));
}

// R's predict.lm at a few x: level, x, fit, se, then the confidence and
// the prediction interval's ends.
struct RPrediction {
  double level, x, fit, se, confidence_lower, confidence_upper, prediction_lower, prediction_upper;
};

std::vector<RPrediction> ReadRPredictions(const std::string& path) {
  std::ifstream file(path);
  std::vector<RPrediction> rows;
  for (std::string kind; file >> kind;) {
    if (kind == "p") {
      RPrediction p{};
      file >> p.level >> p.x >> p.fit >> p.se >> p.confidence_lower >> p.confidence_upper >> p.prediction_lower >>
          p.prediction_upper;
      rows.push_back(p);
    } else {
      std::string rest;
      std::getline(file, rest);
    }
  }
  return rows;
}

// A row of the table of values at new x, read back from any format; NaN
// for a bound that is not there.
struct PredictedRow {
  double x, value, standard_error, lower, upper;
};

// What a report says of its values at new x.
struct PredictedTable {
  std::string heading;         // text: the line that names the intervals; JSON: "interval level"
  std::string interval_error;  // text: the line under the heading when there are no bounds; JSON: its key
  std::vector<PredictedRow> rows;
};

constexpr double kNoBound = std::numeric_limits<double>::quiet_NaN();

// The text report's section after the fit: a heading, the error when there
// are no bounds, a line of column names, then a line an x.
PredictedTable ReadTextPredictions(const std::string& out) {
  PredictedTable table;
  const std::vector<std::string> lines = Lines(out);
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind("R^2", 0) != 0) ++at;
  while (at < lines.size() && !lines[at].empty()) ++at;  // the statistics after R^2
  EXPECT_LT(at + 2, lines.size()) << out;
  if (at + 2 >= lines.size()) return table;
  table.heading = lines[++at];
  const bool bounds = table.heading.find("without") == std::string::npos;
  if (!bounds) table.interval_error = lines[++at];
  std::istringstream names(lines[++at]);
  std::vector<std::string> words{std::istream_iterator<std::string>(names), std::istream_iterator<std::string>()};
  std::vector<std::string> expected = {"x", "value", "standard", "error"};
  if (bounds) expected.insert(expected.end(), {"lower", "upper"});
  EXPECT_EQ(words, expected) << out;
  for (++at; at < lines.size(); ++at) {
    std::istringstream numbers(lines[at]);
    PredictedRow row{0, 0, 0, kNoBound, kNoBound};
    // nan, as the report writes what is unknown, which operator>> does not read.
    const auto number = [&numbers](double& value) {
      std::string word;
      if (numbers >> word) value = word == "nan" ? kNoBound : std::stod(word);
    };
    number(row.x);
    number(row.value);
    number(row.standard_error);
    if (bounds) {
      number(row.lower);
      number(row.upper);
    }
    std::string extra;
    EXPECT_TRUE(numbers && !(numbers >> extra)) << lines[at];
    table.rows.push_back(row);
  }
  return table;
}

// Plain: the line of coefficients, then five numbers a line.
PredictedTable ReadPlainPredictions(const std::string& out) {
  PredictedTable table;
  const std::vector<std::string> lines = Lines(out);
  for (std::size_t at = 1; at < lines.size(); ++at) {
    std::istringstream numbers(lines[at]);
    PredictedRow row{};
    std::string words[5];
    for (std::string& word : words) numbers >> word;
    EXPECT_TRUE(numbers) << lines[at];
    double* fields[] = {&row.x, &row.value, &row.standard_error, &row.lower, &row.upper};
    for (int i = 0; i < 5; ++i) *fields[i] = words[i] == "nan" ? kNoBound : std::stod(words[i]);
    table.rows.push_back(row);
  }
  return table;
}

// JSON through Python's json: the keys of each row exactly, null for a
// bound that is not there.
PredictedTable ReadJsonPredictions(const std::string& out) {
  PredictedTable table;
  const ProcessResult read = Python(
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "keys = ['method', 'order', 'coefficients', 'standard_deviations', 'covariance', 'degrees_of_freedom',\n"
      "        'residual_standard_deviation', 'r_squared', 'points'] + " + kStatisticsKeys + " + ['interval', 'level']\n"
      "keys += ['scale'] if 'scale' in d else []\n"
      "keys += ['interval_error'] if 'interval_error' in d else []\n"
      "assert list(d) == keys + ['predictions'], list(d)\n"
      "print(d['interval'], repr(d['level']))\n"
      "print(d.get('interval_error', ''))\n"
      "for p in d['predictions']:\n"
      "    assert list(p) == ['x', 'value', 'standard_error', 'lower', 'upper'], list(p)\n"
      "    print(*('nan' if v is None else repr(v) for v in p.values()))\n",
      out);
  EXPECT_EQ(read.exit_status, 0) << read.err << out;
  const std::vector<std::string> lines = Lines(read.out);
  if (lines.size() < 2) return table;
  table.heading = lines[0];
  table.interval_error = lines[1];
  table.rows = ReadPlainPredictions("\n" + read.out.substr(read.out.find('\n', read.out.find('\n') + 1) + 1)).rows;
  return table;
}

PredictedTable ReadPredictions(const std::string& format, const std::string& out) {
  if (format == "json") return ReadJsonPredictions(out);
  if (format == "plain") return ReadPlainPredictions(out);
  return ReadTextPredictions(out);
}

// Significant digits: R prints 17 of them, and both fits keep more than 10.
void ExpectDigits(double actual, double expected, const char* what) {
  EXPECT_LE(std::abs(actual - expected), 1e-10 * std::abs(expected)) << what << ": " << actual << " for " << expected;
}

struct RCase {
  const char* name;
  const char* format;
  const char* interval;  // for --interval
  double level;
  const char* level_text;  // for --level; null to leave the default
  const char* heading;     // as ReadPredictions gives it
};

void PrintTo(const RCase& c, std::ostream* out) { *out << c.name; }

class PredictsAsRTest : public testing::TestWithParam<RCase> {};

// cars, order 2, at every x of R's table for the level, in the order given
// over two --at: each number to 10 digits of R's.
TEST_P(PredictsAsRTest, AtEveryXOfItsTable) {
  const RCase& c = GetParam();
  if (std::strcmp(c.format, "json") == 0) SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  std::vector<RPrediction> r;
  for (const RPrediction& p : ReadRPredictions(std::string(FIXTURES_PATH) + "r/cars.predict")) {
    if (p.level == c.level) r.push_back(p);
  }
  ASSERT_GE(r.size(), 3u);
  std::ostringstream first, rest;
  first.precision(17);
  rest.precision(17);
  first << r[0].x;
  for (std::size_t i = 1; i < r.size(); ++i) rest << (i > 1 ? "," : "") << r[i].x;
  std::vector<std::string> arguments = {"-o", "2", "--format", c.format, "--at", first.str(), "--at", rest.str()};
  if (c.interval) arguments.insert(arguments.end(), {"--interval", c.interval});
  if (c.level_text) arguments.insert(arguments.end(), {"--level", c.level_text});
  arguments.push_back(std::string(FIXTURES_PATH) + "r/cars.txt");

  const ProcessResult fit = Polyfit(arguments);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  EXPECT_EQ(fit.err, "");
  const PredictedTable table = ReadPredictions(c.format, fit.out);
  if (c.heading) {
    EXPECT_EQ(table.heading, c.heading);
  }
  EXPECT_EQ(table.interval_error, "");
  ASSERT_EQ(table.rows.size(), r.size()) << fit.out;
  const bool prediction = c.interval != nullptr && std::strcmp(c.interval, "prediction") == 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "x " << r[i].x);
    EXPECT_EQ(table.rows[i].x, r[i].x);
    ExpectDigits(table.rows[i].value, r[i].fit, "value");
    ExpectDigits(table.rows[i].standard_error, r[i].se, "standard error");
    ExpectDigits(table.rows[i].lower, prediction ? r[i].prediction_lower : r[i].confidence_lower, "lower");
    ExpectDigits(table.rows[i].upper, prediction ? r[i].prediction_upper : r[i].confidence_upper, "upper");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polyfit, PredictsAsRTest,
    testing::Values(
        RCase{"TextDefault", "text", nullptr, 0.95, nullptr, "95% confidence intervals at new x:"},
        RCase{"TextPrediction", "text", "prediction", 0.95, nullptr, "95% prediction intervals at new x:"},
        RCase{"TextConfidence99", "text", "confidence", 0.99, "0.99", "99% confidence intervals at new x:"},
        RCase{"TextPrediction50", "text", "prediction", 0.5, "5e-1", "50% prediction intervals at new x:"},
        RCase{"JsonDefault", "json", nullptr, 0.95, nullptr, "confidence 0.95"},
        RCase{"JsonPrediction99", "json", "prediction", 0.99, "0.99", "prediction 0.99"},
        RCase{"PlainPrediction", "plain", "prediction", 0.95, nullptr, nullptr},
        RCase{"PlainConfidence50", "plain", "confidence", 0.5, ".5", nullptr}),
    [](const testing::TestParamInfo<RCase>& info) { return info.param.name; });

struct KnownSigmaCase {
  const char* name;
  const char* data;  // NAME: fixtures/r/NAME.txt and NAME.known_sigma
  const char* format;
  const char* interval;
  double level;
  const char* heading;  // as ReadPredictions gives it
  bool weighted = false;  // the third column holds the weights
};

void PrintTo(const KnownSigmaCase& c, std::ostream* out) { *out << c.name; }

class KnownSigmaAsRTest : public testing::TestWithParam<KnownSigmaCase> {};

// --scale S as R's predict.lm(scale = S, df = Inf), in every format, women_three
// with no degree of freedom left: each number to 10 digits of R's.
TEST_P(KnownSigmaAsRTest, AtEveryXOfItsTable) {
  const KnownSigmaCase& c = GetParam();
  if (std::strcmp(c.format, "json") == 0) SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string stem = std::string(FIXTURES_PATH) + "r/" + c.data;
  std::ifstream known(stem + ".known_sigma");
  std::string scale;
  for (std::string kind; known >> kind && kind != "scale";) {}
  known >> scale;
  ASSERT_FALSE(scale.empty());
  std::vector<RPrediction> r;
  for (const RPrediction& p : ReadRPredictions(stem + ".known_sigma")) {
    if (p.level == c.level) r.push_back(p);
  }
  ASSERT_GE(r.size(), 3u);
  std::ostringstream at;
  at.precision(17);
  for (std::size_t i = 0; i < r.size(); ++i) at << (i ? "," : "") << r[i].x;
  std::ostringstream level;
  level << c.level;
  std::vector<std::string> arguments = {"-o", "2", "--format", c.format, "--at", at.str(), "--interval", c.interval,
                                        "--level", level.str(), "--scale", scale, stem + ".txt"};
  if (c.weighted) arguments.insert(arguments.begin(), {"--weight", "3"});
  const ProcessResult fit = Polyfit(arguments);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  EXPECT_EQ(fit.err, "");
  const PredictedTable table = ReadPredictions(c.format, fit.out);
  if (c.heading) {
    EXPECT_EQ(table.heading, c.heading);
  }
  EXPECT_EQ(table.interval_error, "");
  ASSERT_EQ(table.rows.size(), r.size()) << fit.out;
  const bool prediction = std::strcmp(c.interval, "prediction") == 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "x " << r[i].x);
    ExpectDigits(table.rows[i].value, r[i].fit, "value");
    ExpectDigits(table.rows[i].standard_error, r[i].se, "standard error");
    ExpectDigits(table.rows[i].lower, prediction ? r[i].prediction_lower : r[i].confidence_lower, "lower");
    ExpectDigits(table.rows[i].upper, prediction ? r[i].prediction_upper : r[i].confidence_upper, "upper");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polyfit, KnownSigmaAsRTest,
    testing::Values(
        KnownSigmaCase{"NoDegreeOfFreedomText", "women_three", "text", "confidence", 0.95,
                       "95% confidence intervals at new x, for a known sigma of 0.5:"},
        KnownSigmaCase{"NoDegreeOfFreedomJson", "women_three", "json", "prediction", 0.99, "prediction 0.99"},
        KnownSigmaCase{"CarsPredictionText", "cars", "text", "prediction", 0.5,
                       "50% prediction intervals at new x, for a known sigma of 12.5:"},
        KnownSigmaCase{"WeightedPlain", "loblolly_ivw", "plain", "prediction", 0.95, nullptr, true}),
    [](const testing::TestParamInfo<KnownSigmaCase>& info) { return info.param.name; });

// A square matrix read back, row by row, as UnscaledCovarianceError reads one.
struct Square {
  std::size_t size;
  std::vector<double> values;
  long rows() const { return static_cast<long>(size); }
  long cols() const { return static_cast<long>(size); }
  double operator()(long i, long j) const { return values[static_cast<std::size_t>(i) * size + static_cast<std::size_t>(j)]; }
};

// --unscaled-covariance in JSON: (A^T W A)^-1 to 12 digits of the exact one,
// with no degree of freedom left (from the Gram matrix, not covariance / s^2)
// and with a term held (its row and column 0).
TEST(Polyfit, JsonGivesTheExactUnscaledCovariance) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string fixtures = std::string(FIXTURES_PATH);
  const struct {
    std::vector<std::string> arguments;
    const char* exact;
  } cases[] = {
      {{"-o", "3", "--weight", "3", fixtures + "exact_double/through_every_point.txt"}, "through_every_point.exact"},
      {{"-o", "3", "--weight", "3", fixtures + "exact_double/cubic_x1000_1010.txt"}, "cubic_x1000_1010.exact"},
      {{"-o", "1", "--fix", "0=0", fixtures + "r/cars.txt"}, "fixed_cars.exact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exact);
    std::vector<std::string> arguments = {"--unscaled-covariance", "--format", "json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult fit = Polyfit(arguments);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    const ProcessResult read = Python(
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "assert 'unscaled_covariance' in d, list(d)\n"
        "for row in d['unscaled_covariance']:\n"
        "    print(*(repr(v) for v in row))\n",
        fit.out);
    ASSERT_EQ(read.exit_status, 0) << read.err << fit.out;
    const ExactFit exact = ReadExactFit(fixtures + "exact_double/" + c.exact);
    std::istringstream numbers(read.out);
    Square actual{exact.unscaled_covariance.size(), {}};
    actual.values.resize(actual.size * actual.size);
    for (double& value : actual.values) numbers >> value;
    ASSERT_TRUE(numbers) << read.out;
    EXPECT_LT(UnscaledCovarianceError(actual, exact.unscaled_covariance), 1e-12) << read.out;
  }
  // Without the option there is no such key.
  const ProcessResult plain = Polyfit({"-o", "1", "--format", "json", fixtures + "r/cars.txt"});
  EXPECT_EQ(plain.out.find("unscaled"), std::string::npos);
}

struct NoIntervalCase {
  const char* name;
  const char* points;
  const char* order;
  const char* interval;
  std::vector<PredictedRow> rows;  // with the bounds NaN
  const char* error;
};

void PrintTo(const NoIntervalCase& c, std::ostream* out) { *out << c.name; }

class NoIntervalTest : public testing::TestWithParam<NoIntervalCase> {};

// A fit that leaves no interval is no error of the input: the values and
// standard errors all the same, and the reason once.
TEST_P(NoIntervalTest, SaysWhyAndGivesTheValues) {
  const NoIntervalCase& c = GetParam();
  for (const std::string format : {"text", "json", "plain"}) {
    SCOPED_TRACE(format);
    if (format == "json" && !HAVE_PYTHON3) continue;
    const ProcessResult fit =
        Polyfit({"-o", c.order, "--format", format, "--interval", c.interval, "--at", "1.5,3", "-"}, c.points);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    EXPECT_EQ(fit.err, "");
    const PredictedTable table = ReadPredictions(format, fit.out);
    if (format == "text") {
      EXPECT_EQ(table.heading, "Values at new x, without 95% " + std::string(c.interval) + " intervals:");
      EXPECT_EQ(fit.out.find(c.error), fit.out.rfind(c.error)) << "once";
    }
    if (format != "plain") {
      EXPECT_EQ(table.interval_error, c.error);
    }
    ASSERT_EQ(table.rows.size(), c.rows.size()) << fit.out;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(table.rows[i].x, c.rows[i].x);
      EXPECT_NEAR(table.rows[i].value, c.rows[i].value, 1e-14 * std::abs(c.rows[i].value));
      // 0 where the fit passes through every point of a degree of freedom;
      // NaN (null in JSON) where no degree of freedom is left to know it by.
      if (std::isnan(c.rows[i].standard_error)) {
        EXPECT_TRUE(std::isnan(table.rows[i].standard_error)) << fit.out;
      } else {
        EXPECT_EQ(table.rows[i].standard_error, c.rows[i].standard_error);
      }
      EXPECT_TRUE(std::isnan(table.rows[i].lower) && std::isnan(table.rows[i].upper)) << fit.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polyfit, NoIntervalTest,
    testing::Values(
        // Through (0, 1), (1, 3), (2, 4): y = 1 + 2.5 x - 0.5 x^2.
        NoIntervalCase{"AsManyPointsAsCoefficients", "0 1\n1 3\n2 4\n", "2", "confidence",
                       {{1.5, 3.625, kNoBound, kNoBound, kNoBound}, {3, 4, kNoBound, kNoBound, kNoBound}},
                       "no degree of freedom is left for an interval: there are as many points as coefficients."},
        NoIntervalCase{"EveryPointOnTheMean", "0 3\n1 3\n2 3\n3 3\n", "0", "prediction",
                       {{1.5, 3, 0, kNoBound, kNoBound}, {3, 3, 0, kNoBound, kNoBound}},
                       "the fit passes through every point (its residual standard deviation is 0), so it has no "
                       "interval."}),
    [](const testing::TestParamInfo<NoIntervalCase>& info) { return info.param.name; });

// The titles gnuplot gives the plots of a picture, in order.
std::string PlotTitles(const std::string& svg) {
  const ProcessResult titles = Python(
      "import sys, xml.etree.ElementTree as ET\n"
      "svg = '{http://www.w3.org/2000/svg}'\n"
      "for g in ET.parse(sys.stdin).getroot().iter(svg + 'g'):\n"
      "    if g.get('id', '').startswith('gnuplot_plot'):\n"
      "        print(g.find(svg + 'title').text)\n",
      svg);
  EXPECT_EQ(titles.exit_status, 0) << titles.err;
  return titles.out;
}

// The legend names the band drawn, and a fit without intervals has none.
TEST(Polyfit, PlotsTheBandOfTheChosenInterval) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::string cars = std::string(FIXTURES_PATH) + "r/cars.txt";
  const std::string phones = std::string(FIXTURES_PATH) + "r/phones.txt";
  const struct {
    std::vector<std::string> arguments;
    std::string input, titles;
  } cases[] = {
      {{"-o", "2", "--plot", picture, cars}, "", "95% confidence band\ndata\nfit\n"},
      {{"-o", "2", "--interval", "prediction", "--level", "0.9", "--plot", picture, cars}, "",
       "90% prediction band\ndata\nfit\n"},
      {{"-o", "2", "--level", "0.999", "--plot", picture, cars}, "", "99.9% confidence band\ndata\nfit\n"},
      {{"-o", "2", "--plot", picture, "-"}, "0 1\n1 3\n2 4\n", "data\nfit\n"},
      // A known sigma gives the same points the band their residuals cannot.
      {{"-o", "2", "--scale", "0.5", "--plot", picture, "-"}, "0 1\n1 3\n2 4\n", "95% confidence band\ndata\nfit\n"},
      {{"-o", "1", "--robust", "huber", "--plot", picture, phones}, "",
       "95% confidence band\ndata\nrobustness weight < 0.5\nfit\n"},
      // No point set aside, no entry for them.
      {{"-o", "1", "--robust", "huber", "--plot", picture, "-"}, "0 1\n1 3.1\n2 4.9\n3 7\n", "95% confidence band\ndata\nfit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.titles);
    const ProcessResult fit = Polyfit(c.arguments, c.input);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    EXPECT_EQ(PlotTitles(ReadFile(picture)), c.titles);
  }
}


// What the picture must never replace: a link, a file that is not regular,
// the input under any of its names. Each is refused with exit 1 before
// gnuplot runs, and left as it was.
TEST(Polyfit, PlotRefusesTargetsItMustNotReplace) {
  TemporaryFolder folder;
  const fs::path data = folder.path() / "points.txt";
  std::ofstream(data) << kLine;
  std::ofstream(folder.path() / "old.svg") << "<svg/>";
  fs::create_symlink(folder.path() / "old.svg", folder.path() / "link.svg");
  fs::create_symlink(data, folder.path() / "data_link.txt");
  fs::create_hard_link(data, folder.path() / "data_hard.txt");
  fs::create_directory(folder.path() / "folder.svg");
  ASSERT_EQ(mkfifo((folder.path() / "pipe.svg").c_str(), 0600), 0);
  // As root, a device node of its own (the null device's numbers): never
  // /dev/null itself, which a failure would replace for the whole machine.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((folder.path() / "null.svg").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  const std::string link = "is a symbolic link, and polyfit replaces only regular files: give the path of the file "
                           "it points to.";
  const std::string input = "is the file the points are read from, and polyfit never writes over its input.";
  const struct {
    const char* target;
    const char* read;  // the input's name; "<" reads standard input redirected from the data
    std::string refusal;
  } cases[] = {
      {"link.svg", "points.txt", link},
      {"pipe.svg", "points.txt", "is a named pipe, and polyfit replaces only regular files."},
      {"folder.svg", "points.txt", "is a directory, and polyfit replaces only regular files."},
      {"null.svg", "points.txt", "is a character device, and polyfit replaces only regular files."},
      {"points.txt", "points.txt", input},
      {"data_hard.txt", "points.txt", input},
      {"points.txt", "data_link.txt", input},
      {"data_link.txt", "points.txt", link},
      {"points.txt", "<", "is the file the points are read from (standard input), and polyfit never writes over its "
                          "input."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " reading " + c.read);
    const fs::path target = folder.path() / c.target;
    if (std::string(c.target) == "null.svg" && !root) continue;
    const auto type_before = fs::symlink_status(target).type();
    const bool regular = type_before == fs::file_type::regular;
    const std::string before = regular ? ReadFile(target) : "";
    const std::string sh = std::string(c.read) == "<"
                               ? "exec \"$0\" -o 1 --plot \"$1\" - <\"$2\""
                               : "exec \"$0\" -o 1 --plot \"$1\" \"$2\"";
    const std::string read = (folder.path() / (std::string(c.read) == "<" ? "points.txt" : c.read)).string();
    std::vector<std::string> words = {"-c", sh};
    for (const std::string& word : LauncherWords()) words.push_back(word);
    words.insert(words.end(), {POLYFIT_PATH, target.string(), read});
    const ProcessResult refused = RunProcess("sh", {{}, words, 0, "", "", true});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "polyfit: " + target.string() + ": " + c.refusal + "\n");
    EXPECT_EQ(fs::symlink_status(target).type(), type_before);
    if (regular) {
      EXPECT_EQ(ReadFile(target), before);
    }
  }
  EXPECT_EQ(ReadFile(folder.path() / "old.svg"), "<svg/>");
  EXPECT_EQ(ReadFile(data), kLine);
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".polyfit-"), std::string::npos) << entry.path();
  }
}

// A replaced picture keeps the old file's permissions (and owner, as root);
// a new one gets 0666 less the umask, as any file a program makes.
TEST(Polyfit, PlotKeepsTheTargetsPermissions) {
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const fs::path picture = folder.path() / "fit.svg";
  const struct {
    bool existing;
    mode_t mode;  // of the old file, or the umask for a new one
    mode_t expected;
  } cases[] = {
      {true, 0600, 0600}, {true, 0640, 0640}, {true, 0754, 0754}, {true, 0444, 0444},
      {false, 022, 0644}, {false, 077, 0600}, {false, 002, 0664},
  };
  const bool root = geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.existing ? "old file " : "umask ") << std::oct << c.mode);
    fs::remove(picture);
    mode_t mask = 022;
    if (c.existing) {
      std::ofstream(picture) << "old";
      ASSERT_EQ(chmod(picture.c_str(), c.mode), 0);
      if (root) {
        ASSERT_EQ(chown(picture.c_str(), 4321, 8765), 0);
      }
    } else {
      mask = c.mode;
    }
    const mode_t saved = umask(mask);
    const ProcessResult fit = Polyfit({"-o", "1", "--plot", picture.string(), "-"}, kLine);
    umask(saved);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    struct stat status {};
    ASSERT_EQ(lstat(picture.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.expected);
    EXPECT_NE(ReadFile(picture).find("<svg"), std::string::npos);
    if (root && c.existing) {
      EXPECT_EQ(status.st_uid, 4321u);
      EXPECT_EQ(status.st_gid, 8765u);
    }
  }
}

// The picture's texts and marks, read back from the SVG: the axes' names
// and the title; each plot's marks (but its legend sample) as the count of
// them and whether every one lies inside the frame by its own radius; and
// whether every tick label lies whole within the picture, taking a
// character for 0.6 of the font's size, as sans' digits are.
std::string PictureLayout(const std::string& svg) {
  const ProcessResult layout = Python(
      "import re, sys, xml.etree.ElementTree as ET\n"
      "svg = '{http://www.w3.org/2000/svg}'\n"
      "root = ET.parse(sys.stdin).getroot()\n"
      "width = float(root.get('viewBox').split()[2])\n"
      "frame = None\n"
      "for p in root.iter(svg + 'path'):\n"
      "    m = re.fullmatch(r'M([\\d.]+),([\\d.]+) L\\1,([\\d.]+) L([\\d.]+),\\3 L\\4,\\2 L\\1,\\2 Z', p.get('d', '').strip())\n"
      "    if m:\n"
      "        frame = (float(m[1]), float(m[4]), float(m[2]), float(m[3]))\n"
      "texts = {}\n"
      "ticks_whole = True\n"
      "for g in root.iter(svg + 'g'):\n"
      "    t = g.get('transform', '')\n"
      "    m = re.match(r'translate\\(([-\\d.]+),([-\\d.]+)\\)( rotate\\(270\\))?', t)\n"
      "    if not m or g.find(svg + 'text') is None:\n"
      "        continue\n"
      "    text = ''.join(g.find(svg + 'text').itertext()).strip()\n"
      "    x, y = float(m[1]), float(m[2])\n"
      "    if m[3]:\n"
      "        texts['ylabel'] = text\n"
      "    elif y < frame[2]:\n"
      "        texts['title'] = text\n"
      "    elif re.fullmatch(r'[-+0-9.eE×x]+', text) and re.search('[0-9]', text):\n"
      "        half = 0.6 * float(g.get('font-size')) * len(text) / 2\n"
      "        if g.get('text-anchor') == 'middle' and not (x - half >= 0 and x + half <= width):\n"
      "            ticks_whole = False\n"
      "    elif y > frame[3] and 'xlabel' not in texts and g.get('text-anchor') == 'middle':\n"
      "        texts['xlabel'] = text\n"
      "print('x:', texts.get('xlabel'))\n"
      "print('y:', texts.get('ylabel'))\n"
      "print('title:', texts.get('title'))\n"
      "print('tick labels whole:', ticks_whole)\n"
      "for g in root.iter(svg + 'g'):\n"
      "    if not g.get('id', '').startswith('gnuplot_plot'):\n"
      "        continue\n"
      "    marks = {}\n"
      "    for u in g.iter(svg + 'use'):\n"
      "        m = re.fullmatch(r'translate\\(([-\\d.]+),([-\\d.]+)\\) scale\\(([\\d.]+)\\)', u.get('transform', ''))\n"
      "        key = (float(m[1]), float(m[2]))\n"
      "        marks[key] = max(marks.get(key, 0), float(m[3]))\n"
      "    if not marks:\n"
      "        continue\n"
      "    drawn = list(marks.items())[:-1]\n"
      "    inside = all(frame[0] + r <= x <= frame[1] - r and frame[2] + r <= y <= frame[3] - r\n"
      "                 for (x, y), r in drawn)\n"
      "    print(g.find(svg + 'title').text + ':', len(drawn), 'inside' if inside else 'clipped')\n",
      svg);
  EXPECT_EQ(layout.exit_status, 0) << layout.err;
  return layout.out;
}

// The axes are named from the header row unless given; every point and
// --at value is drawn inside the frame, the extremes and the values beyond
// the data too; no tick label is cut, on x of seconds since 1970 either.
TEST(Polyfit, PlotShowsEveryPointAndLabel) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::string pressure = std::string(FIXTURES_PATH) + "r/pressure.txt";
  std::string epoch = "# seconds since 1970, a day apart\n";
  for (int i = 0; i < 12; ++i) {
    epoch += std::to_string(1700000000 + 86400 * i) + " " + std::to_string(5 + (i * 7) % 5 + i) + "\n";
  }
  const std::string header = "time,level,sd\n0,1,0.5\n1,3.2,0.5\n2,4.8,0.5\n3,7.1,0.5\n4,9,0.5\n";
  const struct {
    std::vector<std::string> options;
    std::string content, layout;
  } cases[] = {
      {{"-o", "1", "--at", "1700100000,1701500000"}, epoch,
       "x: x\ny: y\ntitle: None\ntick labels whole: True\ndata: 12 inside\n"
       "--at values with 95% confidence intervals: 2 inside\n"},
      // Its header is "x y"; y from 0.0002 to 806.
      {{"-o", "3"}, ReadFile(pressure), "x: x\ny: y\ntitle: None\ntick labels whole: True\ndata: 19 inside\n"},
      {{"-o", "1", "--sigma", "3"}, header,
       "x: time\ny: level\ntitle: None\ntick labels whole: True\ndata: 5 inside\n"},
      {{"-o", "1", "--sigma", "3", "--at", "-2,7", "--xlabel", "t [s]", "--title", "it's_a \"run\""}, header,
       "x: t [s]\ny: level\ntitle: it's_a \"run\"\ntick labels whole: True\ndata: 5 inside\n"
       "--at values with 95% confidence intervals: 2 inside\n"},
      {{"-o", "2", "--y", "1", "--x", "2", "--ylabel", "µm"}, header,
       "x: level\ny: µm\ntitle: None\ntick labels whole: True\ndata: 5 inside\n"},
      // Columns by name, from a header row of quoted names.
      {{"-o", "1", "--x", "level", "--y", "time"}, "\"time\",\"level\"\n0,1\n1,3.2\n2,4.8\n3,7.1\n4,9\n",
       "x: level\ny: time\ntitle: None\ntick labels whole: True\ndata: 5 inside\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const fs::path data = folder.path() / "points.txt";
    std::ofstream(data) << c.content;
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--plot", picture, data.string()});
    const ProcessResult fit = Polyfit(arguments);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    EXPECT_EQ(PictureLayout(ReadFile(picture)), c.layout);
  }
}

// A name ending in .png gets a PNG of the picture's size.
TEST(Polyfit, PlotWritesPngByTheName) {
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  for (const char* name : {"fit.png", "FIT.PNG"}) {
    const fs::path picture = folder.path() / name;
    const ProcessResult fit = Polyfit({"-o", "1", "--plot", picture.string(), "-"}, kLine);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    const std::string png = ReadFile(picture);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const auto be32 = [&](std::size_t at) {
      return (unsigned{static_cast<unsigned char>(png[at])} << 24) |
             (unsigned{static_cast<unsigned char>(png[at + 1])} << 16) |
             (unsigned{static_cast<unsigned char>(png[at + 2])} << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 900u);
    EXPECT_EQ(be32(20), 600u);
  }
}

// The text report's fit: its table row by row, the powers it marks held,
// and the statistics under it.
struct TextFit {
  std::vector<double> coefficients, standard_deviations;
  std::vector<unsigned> held;
  double residual_standard_deviation = kNoBound, r_squared = kNoBound;
  std::size_t degrees_of_freedom = std::string::npos;
};

TextFit ReadTextFit(const std::string& out) {
  TextFit read;
  const std::vector<std::string> lines = Lines(out);
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind("power", 0) != 0) ++at;
  for (++at; at < lines.size() && !lines[at].empty(); ++at) {
    std::istringstream row(lines[at]);
    std::string power;
    double coefficient = 0, deviation = 0;
    row >> power >> coefficient >> deviation;
    EXPECT_TRUE(row) << lines[at];
    EXPECT_EQ(power, "x^" + std::to_string(read.coefficients.size()));
    // Then the t value and p-value, nan for a held coefficient, marked.
    std::vector<std::string> rest{std::istream_iterator<std::string>(row), std::istream_iterator<std::string>()};
    if (!rest.empty() && rest.back() == "(held)") {
      read.held.push_back(static_cast<unsigned>(read.coefficients.size()));
      rest.pop_back();
      EXPECT_EQ(rest, (std::vector<std::string>{"nan", "nan"})) << lines[at];
    }
    EXPECT_EQ(rest.size(), 2u) << lines[at];
    read.coefficients.push_back(coefficient);
    read.standard_deviations.push_back(deviation);
  }
  const auto after = [](const std::string& line, const std::string& name) {
    return line.rfind(name, 0) == 0 ? line.substr(name.size()) : std::string();
  };
  for (; at < lines.size(); ++at) {
    if (const std::string v = after(lines[at], "degrees of freedom"); !v.empty()) read.degrees_of_freedom = std::stoul(v);
    if (const std::string v = after(lines[at], "residual standard deviation"); !v.empty()) {
      read.residual_standard_deviation = std::stod(v);
    }
    if (const std::string v = after(lines[at], "R^2"); !v.empty()) read.r_squared = std::stod(v);
  }
  return read;
}

struct HeldCase {
  const char* name;
  const char* data;  // under tests/fixtures/r, with its .fixed
  const char* order;
  const char* fix;  // K=V for --fix, the value as a person writes it
  const char* format;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldAsRTest : public testing::TestWithParam<HeldCase> {};

// Each figure of R's to 10 digits; the held coefficient exactly as given,
// with standard deviation 0, and the degrees of freedom those of the
// fitted terms.
TEST_P(HeldAsRTest, GivesRsFigures) {
  const HeldCase& c = GetParam();
  const std::string format = c.format;
  if (format == "json") SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string stem = std::string(FIXTURES_PATH) + "r/" + c.data;
  const RHeldFit r = ReadRHeldFit(stem + ".fixed");
  ASSERT_EQ(r.fixed.size(), 1u);
  const unsigned power = r.fixed[0].first;
  ASSERT_EQ(std::string(c.fix).substr(0, std::string(c.fix).find('=')), std::to_string(power));
  std::vector<std::string> arguments = {"-o", c.order, "--fix", c.fix, "--format", format};
  // Plain has no standard deviations: a value at 0 gives the constant
  // term's, 0 when it is held.
  if (format == "plain") arguments.insert(arguments.end(), {"--at", "0"});
  arguments.push_back(stem + ".txt");
  const ProcessResult fit = Polyfit(arguments);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  EXPECT_EQ(fit.err, "");

  std::vector<double> coefficients, deviations;
  double sigma = kNoBound, r_squared = kNoBound;
  std::size_t df = std::string::npos;
  if (format == "json") {
    const JsonFit json = ReadJson(fit, true);
    EXPECT_EQ(json.fixed, r.fixed);
    coefficients = json.coefficients;
    deviations = json.standard_deviations;
    sigma = json.residual_standard_deviation;
    r_squared = json.r_squared;
    df = json.degrees_of_freedom;
  } else if (format == "text") {
    const TextFit text = ReadTextFit(fit.out);
    EXPECT_EQ(text.held, std::vector<unsigned>{power}) << fit.out;
    coefficients = text.coefficients;
    deviations = text.standard_deviations;
    sigma = text.residual_standard_deviation;
    r_squared = text.r_squared;
    df = text.degrees_of_freedom;
  } else {
    const std::vector<std::string> lines = Lines(fit.out);
    ASSERT_EQ(lines.size(), 2u) << fit.out;
    std::istringstream numbers(lines[0]);
    for (double value; numbers >> value;) coefficients.push_back(value);
    const PredictedTable at = ReadPlainPredictions(fit.out);
    ASSERT_EQ(at.rows.size(), 1u);
    EXPECT_EQ(at.rows[0].x, 0);
    ExpectDigits(at.rows[0].value, r.coefficients[0], "value at 0");
    ExpectDigits(at.rows[0].standard_error, r.standard_errors[0], "standard error at 0");
  }

  ASSERT_EQ(coefficients.size(), r.coefficients.size()) << fit.out;
  for (std::size_t k = 0; k < coefficients.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "x^" << k);
    if (k == power) {
      EXPECT_EQ(coefficients[k], r.fixed[0].second);
    } else {
      ExpectDigits(coefficients[k], r.coefficients[k], "coefficient");
    }
    if (format == "plain") continue;
    ASSERT_EQ(deviations.size(), coefficients.size());
    if (k == power) {
      EXPECT_EQ(deviations[k], 0);
    } else {
      ExpectDigits(deviations[k], r.standard_errors[k], "standard deviation");
    }
  }
  if (format == "plain") return;
  ExpectDigits(sigma, r.sigma, "residual standard deviation");
  ExpectDigits(r_squared, r.r_squared, "R^2");
  EXPECT_EQ(df, r.df);
}

// cars: lm(dist ~ 0 + speed), R^2 about 0; faithful: the linear term
// held, R^2 about the mean.
INSTANTIATE_TEST_SUITE_P(
    Polyfit, HeldAsRTest,
    testing::Values(HeldCase{"CarsThroughTheOriginText", "cars", "1", "0=0", "text"},
                    HeldCase{"CarsThroughTheOriginJson", "cars", "1", "0=0", "json"},
                    HeldCase{"CarsThroughTheOriginPlain", "cars", "1", "0=0", "plain"},
                    HeldCase{"FaithfulSlopeHeldText", "faithful", "2", "1=0.15", "text"},
                    HeldCase{"FaithfulSlopeHeldJson", "faithful", "2", "1=0.15", "json"},
                    HeldCase{"FaithfulSlopeHeldPlain", "faithful", "2", "1=0.15", "plain"}),
    [](const testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

struct RobustCase {
  const char* name;
  const char* data;  // tests/fixtures/r/NAME.txt, with rlm's fit in NAME.LOSS
  const char* loss;
  bool weighted;
  bool converges;
};

void PrintTo(const RobustCase& c, std::ostream* out) { *out << c.name; }

class RobustAsRTest : public testing::TestWithParam<RobustCase> {};

// The JSON report's keys in order, its robust figures against rlm's, its
// prediction from the last weighted fit, and the warning of a fit that has
// not converged, which is no failure.
TEST_P(RobustAsRTest, ReportsRlmsFigures) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const RobustCase& c = GetParam();
  const std::string base = std::string(FIXTURES_PATH) + "r/" + c.data;
  const RRobustFit r = ReadRRobustFit(base + "." + c.loss);
  ASSERT_FALSE(r.coefficients.empty());
  std::vector<std::string> arguments = {"-o", std::to_string(r.coefficients.size() - 1), "--robust", c.loss,
                                        "--format", "json", "--at", "20"};
  if (c.weighted) arguments.insert(arguments.end(), {"--weight", "3"});
  arguments.push_back(base + ".txt");
  const ProcessResult fit = Polyfit(arguments);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  EXPECT_EQ(fit.err, c.converges ? ""
                                 : "polyfit: " + base + ".txt: the robust fit did not converge in 100 iterations; "
                                   "the report is of its last iteration\n");
  const ProcessResult numbers = Python(
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "keys = ['method', 'order', 'coefficients', 'standard_deviations', 'covariance', 'degrees_of_freedom',\n"
      "        'residual_standard_deviation', 'r_squared', 'points', 'robust', 'robust_weights']\n"
      "keys += " + kStatisticsKeys + " + ['robust_standard_deviations', 'interval', 'level', 'predictions']\n"
      "assert list(d) == keys, list(d)\n"
      "r = d['robust']\n"
      "assert list(r) == ['loss', 'scale', 'iterations', 'converged'], list(r)\n"
      "c = d['coefficients']\n"
      "p = d['predictions'][0]\n"
      "value = sum(c[k] * p['x'] ** k for k in range(len(c)))\n"
      "assert abs(p['value'] - value) <= 1e-12 * abs(value), (p['value'], value)\n"
      "print(r['loss'], repr(r['scale']), r['iterations'], r['converged'], len(c), *map(repr, c),\n"
      "      len(d['robust_weights']), *map(repr, d['robust_weights']))\n",
      fit.out);
  ASSERT_EQ(numbers.exit_status, 0) << numbers.err << fit.out;
  std::istringstream in(numbers.out);
  std::string loss, converged;
  double scale = 0;
  int iterations = 0;
  std::size_t terms = 0, points = 0;
  in >> loss >> scale >> iterations >> converged >> terms;
  std::vector<double> coefficients(terms);
  for (double& value : coefficients) in >> value;
  in >> points;
  std::vector<double> weights(points);
  for (double& value : weights) in >> value;
  ASSERT_TRUE(in) << numbers.out;
  EXPECT_EQ(loss, c.loss);
  EXPECT_NEAR(scale, r.scale, 1e-7 * r.scale);
  EXPECT_EQ(iterations, r.iterations);
  EXPECT_EQ(converged, r.converged ? "True" : "False");
  ASSERT_EQ(coefficients.size(), r.coefficients.size());
  for (std::size_t k = 0; k < terms; ++k) {
    EXPECT_NEAR(coefficients[k], r.coefficients[k], 1e-7 * std::abs(r.coefficients[k])) << "x^" << k;
  }
  ASSERT_EQ(weights.size(), r.weights.size());
  for (std::size_t i = 0; i < points; ++i) EXPECT_NEAR(weights[i], r.weights[i], 1e-7) << "point " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Polyfit, RobustAsRTest,
    testing::Values(RobustCase{"PhonesHuber", "phones", "huber", false, true},
                    RobustCase{"LoblollyWeightedBisquare", "loblolly_ivw", "bisquare", true, true},
                    RobustCase{"SlowBisquareStopsAt100", "slow_bisquare", "bisquare", false, false}),
    [](const testing::TestParamInfo<RobustCase>& info) { return info.param.name; });

// The text report names the points set aside by their lines in the file:
// phones' calls of 1964-69, recorded in minutes, on the lines that hold them.
TEST(Polyfit, TextListsThePointsTheRobustFitSetsAside) {
  const std::string phones = std::string(FIXTURES_PATH) + "r/phones.txt";
  const RRobustFit r = ReadRRobustFit(std::string(FIXTURES_PATH) + "r/phones.bisquare");
  const ProcessResult fit = Polyfit({"-o", "1", "--robust", "bisquare", phones});
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  EXPECT_EQ(fit.err, "");
  const std::vector<std::string> lines = Lines(fit.out);
  const std::vector<std::string> file = Lines(ReadFile(phones));
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind("robust fit", 0) != 0) ++at;
  ASSERT_LT(at, lines.size()) << fit.out;
  std::istringstream summary(lines[at].substr(lines[at].find("bisquare")));
  std::string loss, scale_word, iterations_word, converged;
  double scale = 0;
  int iterations = 0;
  summary >> loss >> scale_word >> scale;
  summary.ignore(1);  // the comma
  summary >> iterations >> iterations_word >> converged;
  EXPECT_EQ(loss + " " + scale_word, "bisquare, scale");
  EXPECT_NEAR(scale, r.scale, 1e-7 * r.scale);
  EXPECT_EQ(iterations, r.iterations);
  EXPECT_EQ(iterations_word + " " + converged, "iterations, converged");
  while (at < lines.size() && lines[at] != "Points of robustness weight below 0.5:") ++at;
  ASSERT_LT(at + 1, lines.size()) << fit.out;
  EXPECT_EQ(lines[at + 1].substr(0, 4), "line");
  std::vector<double> years;
  for (at += 2; at < lines.size() && !lines[at].empty(); ++at) {
    std::istringstream row(lines[at]);
    std::size_t line = 0;
    double x = 0, y = 0, weight = 1;
    row >> line >> x >> y >> weight;
    ASSERT_TRUE(row) << lines[at];
    ASSERT_GE(line, 2u);  // line 1 names the columns
    ASSERT_LE(line, file.size());
    double file_x = 0, file_y = 0;
    std::istringstream(file[line - 1]) >> file_x >> file_y;
    EXPECT_EQ(x, file_x) << "line " << line;
    EXPECT_EQ(y, file_y) << "line " << line;
    EXPECT_NEAR(weight, r.weights.at(line - 2), 1e-7);
    years.push_back(x);
  }
  EXPECT_EQ(years, std::vector<double>({63, 64, 65, 66, 67, 68, 69, 70}));
}

// A scale of 0 is noted, in the text and in JSON, and is no failure.
TEST(Polyfit, NotesAScaleOfZero) {
  const std::string points = "-4 -7\n-3 -5\n-2 -3\n-1 -1\n0 1\n1 3\n2 5\n2 15\n2 -5\n";
  const ProcessResult text = Polyfit({"-o", "1", "--robust", "huber", "-"}, points);
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("robust fit                      huber, scale 0, 0 iterations, converged\n"
                          "(the scale is 0: more than half the points lie on the curve, where the iterations stop)\n"),
            std::string::npos)
      << text.out;
  const ProcessResult json = Polyfit({"-o", "1", "--robust", "huber", "--format", "json", "-"}, points);
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_NE(json.out.find("\"robust\": {\"loss\": \"huber\", \"scale\": 0, \"iterations\": 0, \"converged\": true, "
                          "\"zero_scale\": true}"),
            std::string::npos)
      << json.out;
}

}  // namespace

namespace {

// cars: BIC takes the line, AIC the quadratic. The table is R's
// (fixtures/r/cars.orders); the fit after it is the one of the order chosen.
TEST(Polyfit, ChoosesTheOrderAndShowsTheTable) {
  std::ifstream orders(std::string(FIXTURES_PATH) + "r/cars.orders");
  std::vector<std::pair<double, double>> r;  // AIC, BIC by order
  for (std::string line; std::getline(orders, line);) {
    std::istringstream fields(line);
    std::string key;
    int order = 0;
    double log_likelihood = 0, aic = 0, bic = 0;
    if (fields >> key && key == "o" && fields >> order >> log_likelihood >> aic >> bic) r.emplace_back(aic, bic);
  }
  ASSERT_EQ(r.size(), 11u);
  const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
  for (const auto& [criterion, chosen] : {std::pair{"bic", 1u}, std::pair{"aic", 2u}}) {
    SCOPED_TRACE(criterion);
    const ProcessResult json =
        Polyfit({"-o", "auto", "--criterion", criterion, "--format", "json", std::string(FIXTURES_PATH) + "r/cars.txt"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    EXPECT_NE(json.out.find("\"order\": " + std::to_string(chosen) + ",\n"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"order_selection\": {\"criterion\": \"" + std::string(criterion) +
                            "\", \"chosen\": " + std::to_string(chosen) + ", \"orders\": ["),
              std::string::npos)
        << json.out;
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = json.out.find("{\"order\": ", at)) != std::string::npos; ++at, ++rows) {
      unsigned order = 0;
      double aic = 0, bic = 0, sd = 0, r_squared = 0;
      ASSERT_EQ(std::sscanf(json.out.c_str() + at,
                            "{\"order\": %u, \"aic\": %lf, \"bic\": %lf, \"residual_standard_deviation\": %lf, "
                            "\"r_squared\": %lf}",
                            &order, &aic, &bic, &sd, &r_squared),
                5);
      ASSERT_EQ(order, rows);
      EXPECT_TRUE(near(aic, r[order].first)) << order;
      EXPECT_TRUE(near(bic, r[order].second)) << order;
    }
    EXPECT_EQ(rows, r.size());

    const ProcessResult text = Polyfit({"-o", "auto", "--criterion", criterion, std::string(FIXTURES_PATH) + "r/cars.txt"});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_GT(lines.size(), 13u);
    for (unsigned order = 0; order <= 10; ++order) {
      const std::string& row = lines[2 + order];
      EXPECT_EQ(row.rfind(order == chosen ? "*  " + std::to_string(order) : "   " + std::to_string(order), 0), 0u)
          << row;
    }
    EXPECT_EQ(lines[14].rfind("y = ", 0), 0u) << text.out;
    EXPECT_EQ(std::count(lines[14].begin(), lines[14].end(), 'x'), chosen) << lines[14];
  }
}

}  // namespace

namespace {

// Enough lines for the fits' threads to start: every thread count prints
// the same report, whichever fit the command runs.
TEST(Polyfit, EveryThreadCountPrintsTheSameFit) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "many.txt").string();
  {
    std::ofstream out(file);
    for (int i = 0; i < 200000; ++i) {
      out << i * 1e-3 << " " << std::sin(i * 1e-3) + 1e-4 * (i % 7) + (i % 997 == 0 ? 5 : 0) << "\n";
    }
  }
  const std::vector<std::vector<std::string>> fits = {{"-o", "5"},
                                                      {"-o", "auto", "--max-order", "6"},
                                                      {"-o", "3", "--robust", "bisquare"},
                                                      {"-o", "3", "--method", "normal-equations"}};
  for (const std::vector<std::string>& fit : fits) {
    std::vector<std::string> arguments = fit;
    arguments.insert(arguments.end(), {"--format", "json", "--threads", "1", file});
    const ProcessResult one = Polyfit(arguments);
    ASSERT_EQ(one.exit_status, 0) << fit[1] << ": " << one.err;
    for (const char* threads : {"2", "3"}) {
      arguments[arguments.size() - 2] = threads;
      EXPECT_EQ(Polyfit(arguments).out, one.out) << fit[1] << " " << fit.back() << " on " << threads << " threads";
    }
  }
}

}  // namespace

namespace {

// ---- beyond the memory budget

// polyfit with variables added to its environment, through env (a program of
// the machine's own, which starts this build's through its launcher); with
// piped, its standard input a pipe, as a program's output is, rather than
// the file RunProcess gives it.
ProcessResult PolyfitWith(const std::vector<std::string>& variables, const std::vector<std::string>& arguments,
                          std::string input = "", bool piped = false) {
  std::vector<std::string> words;
  if (piped) words = {"-c", "cat | \"$@\"", "sh", "env"};
  words.insert(words.end(), variables.begin(), variables.end());
  for (const std::string& word : LauncherWords()) words.push_back(word);
  words.push_back(POLYFIT_PATH);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunProcess(piped ? "sh" : "env", {{}, words, 0, std::move(input), "", true});
}

// POLYFIT_MOST_POINTS lowers the points polyfit holds, so that a file small
// enough for a test takes the passes a big one takes.
std::string Most(std::size_t points) { return "POLYFIT_MOST_POINTS=" + std::to_string(points); }

// Enough points for the fit's threads and over a megabyte, so that the file
// is read in pieces; a comment and a header first.
std::string ManyPoints() {
  std::string text = "# a long run\ntime value sigma\n";
  for (int i = 0; i < 140000; ++i) {
    text += std::to_string(i) + "e-3 " + std::to_string(i % 11) + "." + std::to_string(i % 7) + " " +
            std::to_string(1 + i % 4) + "\n";
  }
  return text;
}

// The fit from passes over a file read again, and over standard input's
// temporary file, prints what the fit in memory prints, byte for byte, with
// every option a fit beyond the budget takes.
TEST(Polyfit, BeyondTheBudgetPrintsWhatTheFitInMemoryPrints) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "many.txt").string();
  const std::string text = ManyPoints();
  std::ofstream(file, std::ios::binary) << text;
  const std::vector<std::vector<std::string>> option_sets = {
      {"-o", "3", "--format", "json"},
      {"-o", "2", "--sigma", "3", "--fix", "1=0.5", "--at", "1,2.5", "--interval", "prediction", "--level", "0.9",
       "--format", "json", "--threads", "3"},
      {"-o", "4", "--weight", "3", "--at", "70", "--threads", "2"},
      {"-o", "1", "--x", "2", "--y", "1", "--format", "plain", "--at", "7", "--threads", "1"},
  };
  for (const std::vector<std::string>& options : option_sets) {
    std::vector<std::string> from_file = options, from_input = options;
    from_file.push_back(file);
    from_input.push_back("-");
    const ProcessResult held = Polyfit(from_file);
    ASSERT_EQ(held.exit_status, 0) << held.err;
    for (const std::size_t most : {0, 50000}) {
      const ProcessResult passes = PolyfitWith({Most(most)}, from_file);
      EXPECT_EQ(passes.exit_status, 0) << passes.err;
      EXPECT_EQ(passes.out, held.out) << options[1] << " " << options[2] << ": the file read again, most " << most;
      const ProcessResult spilled =
          PolyfitWith({Most(most), "TMPDIR=" + folder.path().string()}, from_input, text, true);
      EXPECT_EQ(spilled.exit_status, 0) << spilled.err;
      EXPECT_EQ(spilled.out, held.out) << options[1] << " " << options[2] << ": standard input, most " << most;
    }
  }
  // The temporary file has no name: nothing is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// Bad data says the same in either mode, before the budget is reached or
// after, and before a fit that needs every point refuses.
TEST(Polyfit, BadDataReadsAlikeInEitherMode) {
  std::string good;
  for (int i = 0; i < 3000; ++i) good += std::to_string(i) + " " + std::to_string(i % 5) + " 1\n";
  const struct {
    std::string text;
    std::string error;  // after "polyfit: FILE"
  } cases[] = {
      {"0 1 1\n1 x 1\n" + good, ":2: expected a number in column 2, found \"x\".\n"},
      {good + "5 1 -1\n", ":3001: expected a weight (a finite number, 0 or more) in column 3, found \"-1\".\n"},
      {good + "5 1\n" + good, ":3001: expected 3 columns, found 2.\n"},
      {"1 2\n3 4\n" + std::string(good.size(), '\n'), ": no line has a column 3 (the widest has 2); see polyfit --help\n"},
  };
  TemporaryFolder folder;
  const std::string file = (folder.path() / "bad.txt").string();
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.text;
    for (const char* order : {"2", "auto"}) {
      for (const std::size_t most : {std::size_t{100}, std::size_t{1000000}}) {
        const std::vector<std::string> options = {"-o", order, "--weight", "3"};
        std::vector<std::string> from_file = options, from_input = options;
        from_file.push_back(file);
        from_input.push_back("-");
        const ProcessResult read = PolyfitWith({Most(most)}, from_file);
        EXPECT_EQ(read.err, "polyfit: " + file + c.error) << order << " " << most;
        EXPECT_EQ(read.out, "");
        const ProcessResult piped =
            PolyfitWith({Most(most), "TMPDIR=" + folder.path().string()}, from_input, c.text, true);
        EXPECT_EQ(piped.err, "polyfit: stdin" + c.error) << order << " " << most;
        EXPECT_EQ(piped.exit_status, read.exit_status);
      }
    }
  }
}

// R's airquality as write.csv writes it (quoted names, NA for a missing
// value), fitted as lm(Ozone ~ Temp) fits it with na.omit
// (fixtures/r/airquality.lm, from scripts/r_missing.R): 116 rows, not the
// 111 that a line without any NA leaves. Alike on any threads, in passes
// over the file and from standard input.
TEST(Polyfit, LeavesOutMissingValuesAsRsNaOmit) {
  const std::string data = std::string(FIXTURES_PATH) + "r/airquality.csv";
  std::map<std::string, std::vector<double>> r;
  std::ifstream lm(std::string(FIXTURES_PATH) + "r/airquality.lm");
  for (std::string line; std::getline(lm, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    for (double value; fields >> value;) r[key].push_back(value);
  }
  ASSERT_EQ(r["points"].size(), 1u) << "cannot read airquality.lm";
  const std::vector<std::string> options = {"-o", "1", "--x", "Temp", "--y", "Ozone", "--missing", "omit"};
  std::vector<std::string> json = options;
  json.insert(json.end(), {"--format", "json", data});
  const ProcessResult fit = Polyfit(json);
  // The count is the last key, after those of any other report.
  const std::string omitted = ",\n  \"missing_omitted\": " + std::to_string(static_cast<int>(r["omitted"][0]));
  const std::size_t at = fit.out.find(omitted + "\n}\n");
  ASSERT_NE(at, std::string::npos) << fit.out;
  // Reading the JSON back takes python3; the rest does not.
  if (HAVE_PYTHON3) {
    ProcessResult without = fit;
    without.out.erase(at, omitted.size());
    const JsonFit read = ReadJson(without);
    ASSERT_EQ(read.coefficients.size(), 2u);
    EXPECT_EQ(read.points, static_cast<std::size_t>(r["points"][0]));
    EXPECT_EQ(read.degrees_of_freedom, static_cast<std::size_t>(r["df"][0]));
    // lm's QR is a reference to about 13 digits here, not to the last.
    const auto near = [](double got, double want) { return std::abs(got - want) <= 1e-12 * std::abs(want); };
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_PRED2(near, read.coefficients[k], r["c"][2 * k + 1]) << k;
      EXPECT_PRED2(near, read.standard_deviations[k], r["se"][2 * k + 1]) << k;
    }
    EXPECT_PRED2(near, read.residual_standard_deviation, r["sigma"][0]);
    EXPECT_PRED2(near, read.r_squared, r["r_squared"][0]);
  }

  std::vector<std::string> text = options;
  text.push_back(data);
  const ProcessResult report = Polyfit(text);
  EXPECT_NE(report.out.find("\npoints                          116\nlines left out as missing       37\n"),
            std::string::npos)
      << report.out;
  std::string input;
  {
    std::ifstream file(data, std::ios::binary);
    input.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  TemporaryFolder folder;
  for (const char* threads : {"1", "3"}) {
    std::vector<std::string> from_file = json, from_input = json;
    from_file.insert(from_file.end() - 1, {"--threads", threads});
    from_input.back() = "-";
    EXPECT_EQ(Polyfit(from_file).out, fit.out) << threads << " threads";
    EXPECT_EQ(PolyfitWith({Most(10)}, from_file).out, fit.out) << threads << " threads, in passes";
    EXPECT_EQ(PolyfitWith({Most(10), "TMPDIR=" + folder.path().string()}, from_input, input, true).out, fit.out)
        << threads << " threads, standard input";
  }
  // Without --missing omit, the first NA is bad data, as it always was.
  const ProcessResult refused = Polyfit({"-o", "1", "--x", "Temp", "--y", "Ozone", data});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "polyfit: " + data + ":6: expected a number in column 2, found \"NA\".\n");
}

TEST(Polyfit, RefusesFitsThatNeedEveryPointBeyondTheBudget) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "points.txt").string();
  std::ofstream(file) << "0 1\n1 3\n2 5\n3 8\n4 9\n";
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-o", "auto"}, "--order auto"},
      {{"-o", "1", "--robust", "huber"}, "--robust"},
      {{"-o", "1", "--plot", picture}, "--plot"},
      {{"-o", "1", "--method", "normal-equations"}, "--method normal-equations"},
  };
  for (const auto& [options, what] : cases) {
    std::vector<std::string> arguments = options;
    arguments.push_back(file);
    const ProcessResult refused = PolyfitWith({Most(3)}, arguments);
    EXPECT_EQ(refused.exit_status, 1) << what;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "polyfit: " + file + ": " + what +
                               " needs every point in memory, and the 5 points are more than polyfit's budget of "
                               "256 MiB holds.\n");
    EXPECT_FALSE(fs::exists(picture));
    // Within the budget, the same fit is made.
    if (what != "--plot" || HAVE_GNUPLOT) {
      EXPECT_EQ(PolyfitWith({Most(5)}, arguments).exit_status, 0) << what;
    }
    fs::remove(picture);
  }
}

// Several series are fitted from memory only, and a point of them counts
// for the doubles it holds: five points of three series count as nine.
TEST(Polyfit, SeveralYColumnsCountTheirDoublesAgainstTheBudget) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "points.txt").string();
  std::ofstream(file) << "0 1 2 3\n1 3 4 5\n2 5 7 8\n3 8 9 9\n4 9 12 13\n";
  const std::vector<std::string> several = {"-o", "1", "--y", "2-", file};
  const ProcessResult refused = PolyfitWith({Most(8)}, several);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "polyfit: " + file +
                             ": A --y of several columns needs every point in memory, and the 5 points are more than "
                             "polyfit's budget of 256 MiB holds.\n");
  EXPECT_EQ(PolyfitWith({Most(9)}, several).exit_status, 0);
  // One of the columns alone is read as before, in passes beyond the budget.
  EXPECT_EQ(PolyfitWith({Most(3)}, {"-o", "1", "--y", "3", file}).out, Polyfit({"-o", "1", "--y", "3", file}).out);
}

// A temporary file that cannot be made or written is an error, never a fit
// of the points written so far.
TEST(Polyfit, SaysWhyTheTemporaryFileFailed) {
  const std::string text = ManyPoints();
  const ProcessResult nowhere = PolyfitWith({Most(10), "TMPDIR=/nonexistent/folder"}, {"-o", "1", "-"}, text, true);
  EXPECT_EQ(nowhere.exit_status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err,
            "polyfit: stdin: cannot make a temporary file in /nonexistent/folder: No such file or directory\n");

  // Files of 64 blocks at most (of 512 or 1024 bytes, as the shell counts
  // them), with the signal of a file too large ignored: its write fails.
  TemporaryFolder folder;
  std::vector<std::string> words = {"-c", "ulimit -f 64 && trap '' XFSZ && cat | \"$@\"", "sh", "env",
                                    Most(10), "TMPDIR=" + folder.path().string()};
  for (const std::string& word : LauncherWords()) words.push_back(word);
  for (const char* word : {POLYFIT_PATH, "-o", "1", "-"}) words.push_back(word);
  const ProcessResult full = RunProcess("sh", {{}, words, 0, text, "", true});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "polyfit: stdin: cannot write a temporary file in " + folder.path().string() +
                          ": File too large\n");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Bytes without a newline, from a pipe or a device, are refused once a
// line's most is in, in time and memory bounded by it: not read to the end,
// and no abort() for want of memory.
TEST(Polyfit, RefusesEndlessLinesAsBadData) {
  const struct {
    const char* name;
    std::vector<std::string> shell;  // the words of sh -c, with "$@" the command
    std::string where;
  } cases[] = {
      {"a pipe of NUL bytes", {"-c", "head -c 3M /dev/zero | \"$@\" -o 1 -"}, "stdin"},
      {"a device without end", {"-c", "\"$@\" -o 1 /dev/zero"}, "/dev/zero"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.shell;
    words.push_back("sh");
    for (const std::string& word : LauncherWords()) words.push_back(word);
    words.push_back(POLYFIT_PATH);
    const ProcessResult result = RunProcess("sh", {{}, words, 0, "", "", true});
    EXPECT_EQ(result.exit_status, 1) << c.name << ": signal " << result.signal;
    EXPECT_EQ(result.err,
              "polyfit: " + c.where + ":1: a line longer than 1 MiB, the most a line may hold: is the input text?\n")
        << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // reserves more address space than any limit here
#else
constexpr bool kAddressSanitizer = false;
#endif

// Points that do not fit in the memory there is are refused with a
// sentence, from a file and from a pipe, not ended by abort().
TEST(Polyfit, SaysWhenThePointsDoNotFitInMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
  TemporaryFolder folder;
  const std::string file = (folder.path() / "many.txt").string();
  std::string text;
  for (int i = 0; i < 2000000; ++i) text += "1 2\n2 3\n";  // 4 million points, 96 MB of doubles
  std::ofstream(file, std::ios::binary) << text;
  const rlim_t limit = rlim_t{56} << 20;
  const ProcessResult read = RunProcess(POLYFIT_PATH, {{}, {"-o", "1", "--threads", "1", file}, limit, "", "", false});
  EXPECT_EQ(read.exit_status, 1) << "signal " << read.signal << ": " << read.err;
  EXPECT_EQ(read.err, "polyfit: " + file + ": cannot read: out of memory reading the points.\n");
  std::vector<std::string> words = {"-c", "cat \"$0\" | \"$@\" -o 1 --threads 1 -", file};
  for (const std::string& word : LauncherWords()) words.push_back(word);
  words.push_back(POLYFIT_PATH);
  const ProcessResult piped = RunProcess("sh", {{}, words, limit, "", "", true});
  EXPECT_EQ(piped.exit_status, 1) << "signal " << piped.signal << ": " << piped.err;
  EXPECT_EQ(piped.err, "polyfit: stdin: cannot read: out of memory reading the points.\n");
}

#ifdef POLYFIT_HAVE_ZLIB
// A gzip file gives the fit of the file it holds, to the last bit, held or
// beyond the budget, from a file or a pipe, in one member or several.
TEST(Polyfit, GzipGivesTheFitOfTheFileItHolds) {
  TemporaryFolder folder;
  const std::string text = ManyPoints();
  const std::string plain = (folder.path() / "many.txt").string(), packed = (folder.path() / "many.dat").string();
  std::ofstream(plain, std::ios::binary) << text;
  const std::size_t half = text.find('\n', text.size() / 2) + 1;
  const std::string compressed = Gzip(text.substr(0, half)) + Gzip(text.substr(half));
  std::ofstream(packed, std::ios::binary) << compressed;
  const std::vector<std::vector<std::string>> option_sets = {
      {"-o", "3", "--format", "json"},
      {"-o", "2", "--sigma", "3", "--at", "1,2.5", "--format", "json", "--threads", "3"},
  };
  for (std::vector<std::string> options : option_sets) {
    std::vector<std::string> from_plain = options, from_packed = options, from_pipe = options;
    from_plain.push_back(plain);
    from_packed.push_back(packed);
    from_pipe.push_back("-");
    const ProcessResult want = Polyfit(from_plain);
    ASSERT_EQ(want.exit_status, 0) << want.err;
    for (const std::size_t most : {std::size_t{0}, std::size_t{50000}, std::size_t{1000000}}) {
      const ProcessResult file = PolyfitWith({Most(most), "TMPDIR=" + folder.path().string()}, from_packed);
      EXPECT_EQ(file.exit_status, 0) << file.err;
      EXPECT_EQ(file.out, want.out) << options[1] << ": the gzip file, most " << most;
      const ProcessResult piped =
          PolyfitWith({Most(most), "TMPDIR=" + folder.path().string()}, from_pipe, compressed, true);
      EXPECT_EQ(piped.exit_status, 0) << piped.err;
      EXPECT_EQ(piped.out, want.out) << options[1] << ": gzip through a pipe, most " << most;
    }
  }
}
#endif

}  // namespace

namespace {

// ---- x read as times

// The origin under the polynomial and in JSON, and each --at beside its
// time: a date given to --at and its number of days give the same values.
TEST(Polyfit, XTimeNamesTheOriginAndGivesTimesBesideValues) {
  const std::string points = "time,y\n2024-01-15T00:00:00Z,1\n2024-01-16,2.9\n2024-01-20T12:00,12.2\n"
                             "2024-02-01T06:00:00-06:00,35.4\n";
  const ProcessResult text = Polyfit({"-o", "1", "--x-time", "--at", "2024-03-01T12:00Z,0.25", "-"}, points);
  ASSERT_EQ(text.exit_status, 0) << text.err;
  const std::size_t first_line = text.out.find('\n');
  EXPECT_EQ(text.out.substr(first_line + 1, text.out.find('\n', first_line + 1) - first_line),
            "x in days since 2024-01-15T00:00:00Z\n");
  // The table's first two words: the heading, then x and its time in the
  // order given.
  std::vector<std::string> starts;
  std::istringstream lines(text.out.substr(text.out.find("intervals at new x:\n") + 20));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string x, time;
    words >> x >> time;
    starts.push_back(x + " " + time);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"x time", "46.5 2024-03-01T12:00:00Z", "0.25 2024-01-15T06:00:00Z"}))
      << text.out;

  const ProcessResult by_date =
      Polyfit({"-o", "1", "--x-time", "--at", "2024-03-01T13:00+01:00", "--format", "json", "-"}, points);
  const ProcessResult by_days = Polyfit({"-o", "1", "--x-time", "--at", "46.5", "--format", "json", "-"}, points);
  ASSERT_EQ(by_date.exit_status, 0) << by_date.err;
  EXPECT_EQ(by_date.out, by_days.out);
  for (const char* key : {"\"x_origin\": \"2024-01-15T00:00:00Z\",\n  \"x_unit\": \"days\"",
                          "{\"x\": 46.5, \"x_time\": \"2024-03-01T12:00:00Z\", \"value\": "}) {
    EXPECT_NE(by_date.out.find(key), std::string::npos) << key << " in " << by_date.out;
  }
  // Without --x-time no key of times appears.
  EXPECT_EQ(Polyfit({"-o", "1", "--at", "46.5", "--format", "json", "-"}, kLine).out.find("x_"), std::string::npos);
}

// Times over a file read in pieces on every thread count, in passes beyond
// the budget and from a pipe through the temporary file: one fit, bit for
// bit, counted from the first line's time.
TEST(Polyfit, XTimeGivesTheSameBitsHoweverTheInputIsRead) {
  std::string text = "# a log\nwhen level\n";
  for (int i = 0; i < 50000; ++i) {
    const int day = 1 + i % 28, hour = i * 7 % 24, second = i * 13 % 60;
    text += "20" + std::to_string(10 + i % 20) + "-0" + std::to_string(1 + i % 9) + "-" + (day < 10 ? "0" : "") +
            std::to_string(day) + "T" + (hour < 10 ? "0" : "") + std::to_string(hour) + ":30:" +
            (second < 10 ? "0" : "") + std::to_string(second) + "." + std::to_string(i % 1000) + "Z " +
            std::to_string(i % 17) + ".25\n";
  }
  TemporaryFolder folder;
  const std::string file = (folder.path() / "log.txt").string();
  std::ofstream(file, std::ios::binary) << text;
  const std::vector<std::string> fit = {"-o", "2", "--x-time", "--at", "2031-06-01", "--format", "json"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = fit;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  const ProcessResult one = Polyfit(with({"--threads", "1", file}));
  ASSERT_EQ(one.exit_status, 0) << one.err;
  EXPECT_NE(one.out.find("\"x_origin\": \"2010-01-01T00:30:00Z\""), std::string::npos) << one.out;
  EXPECT_EQ(Polyfit(with({"--threads", "3", file})).out, one.out);
  const ProcessResult passes = PolyfitWith({Most(7000)}, with({"--threads", "3", file}));
  EXPECT_EQ(passes.out, one.out) << passes.err;
  const ProcessResult piped = PolyfitWith({Most(7000)}, with({"-"}), text, true);
  EXPECT_EQ(piped.out, one.out) << piped.err;
}

TEST(Polyfit, XTimeLabelsThePicturesAxisWithDates) {
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const ProcessResult fit = Polyfit({"-o", "1", "--x-time", "--plot", picture, "-"},
                                    "2023-11-20 1\n2024-01-15 2.2\n2024-03-02 2.9\n2024-05-01 4.1\n");
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  const std::string svg = ReadFile(picture);
  for (const char* month : {">2023-12<", ">2024-01<", ">2024-05<"}) {
    EXPECT_NE(svg.find(month), std::string::npos) << month;
  }
}

// ---- several y columns

// x and three series with gaps of their own, enough lines to be read in
// pieces on threads, and no header row.
std::string ManySeries() {
  std::string text;
  for (int i = 0; i < 70000; ++i) {
    text += std::to_string(i) + "e-4";
    for (int s = 0; s < 3; ++s) {
      text += (i * (s + 3)) % 101 == 7 ? " NA" : " " + std::to_string((i * (s + 5)) % 97) + "." + std::to_string(i % 9);
    }
    text += "\n";
  }
  return text;
}

struct SeriesCase {
  const char* name;
  const char* file;  // "air", "small" (one series cannot be fitted) or "many"
  std::vector<std::string> options;
  std::string y;  // what --y is given
  std::vector<std::string> alone;  // each series' column as a --y of its own
  std::vector<std::string> headings;
  int status;
};

// Every series' report, text or JSON, is the report of its column fitted
// alone, bit for bit; a refused one has that fit's sentence in its place
// and on standard error, and the others are reported.
TEST(Polyfit, SeveralYColumnsReportEachAsItsColumnAlone) {
  TemporaryFolder folder;
  const std::string small = (folder.path() / "small.txt").string();
  const std::string many = (folder.path() / "many.txt").string();
  const std::string timed = (folder.path() / "timed.csv").string();
  std::ofstream(timed) << "t,a,b\n2024-01-01,1,2\n2024-01-03,3,NA\n2024-01-04T12:00,5,4\n2024-01-08,7,9\n";
  std::ofstream(small) << "x a b c\n0 1 NA 2\n1 3 NA 4\n2 5 7 5\n3 7.5 NA 9\n4 9 NA 10\n";
  std::ofstream(many) << ManySeries();
  const std::map<std::string, std::string> files = {
      {"air", std::string(FIXTURES_PATH) + "r/airquality.csv"}, {"small", small}, {"many", many}, {"timed", timed}};
  const std::vector<std::string> omit = {"--missing", "omit"};
  const SeriesCase cases[] = {
      {"ByNumber", "air", {"-o", "2", "--x", "Temp"}, "2,4", {"2", "4"}, {"column 2 (Ozone)", "column 4 (Wind)"}, 0},
      {"ByRange", "air", {"-o", "2", "--x", "Temp"}, "2-4", {"2", "3", "4"},
       {"column 2 (Ozone)", "column 3 (Solar.R)", "column 4 (Wind)"}, 0},
      {"ToTheLast", "air", {"-o", "1", "--x", "5"}, "6-", {"6", "7"}, {"column 6 (Month)", "column 7 (Day)"}, 0},
      {"ByName", "air", {"-o", "1", "--x", "Temp"}, "Wind,Ozone", {"Wind", "Ozone"},
       {"column 4 (Wind)", "column 2 (Ozone)"}, 0},
      {"WeightedHeldAtNewX", "air",
       {"-o", "2", "--x", "Temp", "--weight", "Day", "--fix", "0=1", "--at", "70,90", "--unscaled-covariance"},
       "Ozone,Solar.R", {"Ozone", "Solar.R"}, {"column 2 (Ozone)", "column 3 (Solar.R)"}, 0},
      {"SigmaShared", "air", {"-o", "1", "--x", "Temp", "--sigma", "Day"}, "Ozone,Wind", {"Ozone", "Wind"},
       {"column 2 (Ozone)", "column 4 (Wind)"}, 0},
      {"TimesAtNewTimes", "timed", {"-o", "1", "--x-time", "--at", "2024-01-10,2"}, "2-", {"2", "3"},
       {"column 2 (a)", "column 3 (b)"}, 0},
      {"RefusedAmongFitted", "small", {"-o", "1"}, "2-4", {"2", "3", "4"},
       {"column 2 (a)", "column 3 (b)", "column 4 (c)"}, 1},
      {"OneColumnRange", "small", {"-o", "1"}, "2-2", {"2"}, {"column 2 (a)"}, 0},
      {"InPiecesOnThreads", "many", {"-o", "3", "--threads", "3"}, "2-", {"2", "3", "4"},
       {"column 2", "column 3", "column 4"}, 0},
      {"OnOneThread", "many", {"-o", "3", "--threads", "1"}, "2-", {"2", "3", "4"},
       {"column 2", "column 3", "column 4"}, 0},
      // Each series' order chosen, and its table, as its column's alone:
      // the bound each series' own unless --max-order gives one.
      {"OrderAuto", "air", {"--order", "auto", "--x", "Temp"}, "Ozone,Wind,Solar.R", {"Ozone", "Wind", "Solar.R"},
       {"column 2 (Ozone)", "column 4 (Wind)", "column 3 (Solar.R)"}, 0},
      {"OrderAutoBoundedWeightedAic", "air",
       {"--order", "auto", "--max-order", "3", "--criterion", "aic", "--x", "Temp", "--weight", "Day", "--at", "70"},
       "2-4", {"2", "3", "4"}, {"column 2 (Ozone)", "column 3 (Solar.R)", "column 4 (Wind)"}, 0},
      {"OrderAutoRefusedAmongFitted", "small", {"--order", "auto"}, "2-4", {"2", "3", "4"},
       {"column 2 (a)", "column 3 (b)", "column 4 (c)"}, 1},
      {"OrderAutoOnThreads", "many", {"--order", "auto", "--max-order", "4", "--threads", "3"}, "2-",
       {"2", "3", "4"}, {"column 2", "column 3", "column 4"}, 0},
      // Each series' robust fit, its low weights named by their lines.
      {"RobustHuber", "air", {"-o", "2", "--x", "Temp", "--robust", "huber"}, "Ozone,Wind", {"Ozone", "Wind"},
       {"column 2 (Ozone)", "column 4 (Wind)"}, 0},
      {"RobustBisquareWeightedHeld", "air",
       {"-o", "2", "--x", "Temp", "--robust", "bisquare", "--weight", "Day", "--fix", "0=1", "--at", "70,90"},
       "2-4", {"2", "3", "4"}, {"column 2 (Ozone)", "column 3 (Solar.R)", "column 4 (Wind)"}, 0},
      {"RobustRefusedAmongFitted", "small", {"-o", "1", "--robust", "huber"}, "2-4", {"2", "3", "4"},
       {"column 2 (a)", "column 3 (b)", "column 4 (c)"}, 1},
      {"RobustOnThreads", "many", {"-o", "3", "--robust", "bisquare", "--threads", "3"}, "2-", {"2", "3", "4"},
       {"column 2", "column 3", "column 4"}, 0},
      {"DiagnosticsRobust", "air", {"-o", "1", "--x", "Temp", "--diagnostics", "--robust", "huber"}, "Ozone,Wind",
       {"Ozone", "Wind"}, {"column 2 (Ozone)", "column 4 (Wind)"}, 0},
      {"DiagnosticsRefusedAmongFitted", "small", {"-o", "1", "--diagnostics"}, "2-4", {"2", "3", "4"},
       {"column 2 (a)", "column 3 (b)", "column 4 (c)"}, 1},
  };
  for (const SeriesCase& c : cases) {
    const std::string& file = files.at(c.file);
    for (const char* format : {"text", "json"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      const auto run = [&](const std::string& y) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), omit.begin(), omit.end());
        arguments.insert(arguments.end(), {"--format", format, "--y", y, file});
        return Polyfit(arguments);
      };
      const ProcessResult several = run(c.y);
      EXPECT_EQ(several.exit_status, c.status) << several.err;
      std::string text, err, table;
      for (std::size_t k = 0; k < c.alone.size(); ++k) {
        const ProcessResult alone = run(c.alone[k]);
        const std::string prefix = "polyfit: " + file + ": ";
        std::string sentence;
        if (alone.exit_status != 0) {
          ASSERT_EQ(alone.err.rfind(prefix, 0), 0u) << alone.err;
          sentence = alone.err.substr(prefix.size(), alone.err.size() - prefix.size() - 1);
          err += prefix + c.headings[k].substr(0, c.headings[k].find(" (")) + ": " + sentence + "\n";
        }
        text += (k ? "\n" : "") + c.headings[k] + "\n" + (sentence.empty() ? alone.out : "not fitted: " + sentence + "\n");
        std::ofstream(folder.path() / ("alone" + std::to_string(k) + ".json")) << alone.out;
        const std::size_t open = c.headings[k].find(" (");
        table += c.headings[k].substr(7, open - 7) + "\t" +
                 (open == std::string::npos ? "" : c.headings[k].substr(open + 2, c.headings[k].size() - open - 3)) +
                 "\t" + sentence + "\n";
      }
      EXPECT_EQ(several.err, err);
      if (std::string(format) == "text") {
        EXPECT_EQ(several.out, text);
        continue;
      }
      if (!HAVE_PYTHON3) continue;
      std::ofstream(folder.path() / "several.json") << several.out;
      std::ofstream(folder.path() / "series.tsv") << table;
      const ProcessResult checked = Python(
          "import json\n"
          "folder = " + ("'" + folder.path().string() + "'") + "\n"
          "d = json.load(open(folder + '/several.json'))\n"
          "assert list(d) == ['series'], list(d)\n"
          "rows = [line.rstrip('\\n').split('\\t') for line in open(folder + '/series.tsv')]\n"
          "assert len(d['series']) == len(rows), d\n"
          "for k, (column, name, sentence) in enumerate(rows):\n"
          "    got = d['series'][k]\n"
          "    keys = list(got)\n"
          "    assert keys[:3] == ['column', 'name', 'error'], keys\n"
          "    assert got['column'] == int(column) and got['name'] == (name or None), got\n"
          "    if sentence:\n"
          "        assert keys == ['column', 'name', 'error'] and got['error'] == sentence, got\n"
          "        continue\n"
          "    want = json.load(open(f'{folder}/alone{k}.json'))\n"
          "    rest = {key: got[key] for key in keys[3:]}\n"
          "    assert got['error'] is None and list(rest) == list(want) and rest == want, (rest, want)\n"
          "print('ok')\n",
          "");
      EXPECT_EQ(checked.out, "ok\n") << checked.err;
    }
  }
}

// A robust fit that stops at 100 iterations is reported, with the warning
// of its column alone naming its column, and the others beside it as they
// are alone; the status stays 0.
TEST(Polyfit, SeveralYColumnsWarnOfTheRobustFitThatDidNotConverge) {
  // Column 2 is tests/fixtures/r/slow_bisquare.txt's y.
  const std::string input = "x slow line\n1 2 3.1\n2 3 4.9\n3 3 7.2\n4 5 9\n5 4 20\n6 6 13.1\n7 4 14.8\n8 9 17\n";
  const auto run = [&](const char* y) { return Polyfit({"-o", "1", "--robust", "bisquare", "--y", y, "-"}, input); };
  const ProcessResult several = run("2,3"), slow = run("2"), line = run("3");
  ASSERT_EQ(slow.err, "polyfit: stdin: the robust fit did not converge in 100 iterations; the report is of its last "
                      "iteration\n");
  ASSERT_EQ(line.err, "");
  EXPECT_EQ(several.exit_status, 0);
  EXPECT_EQ(several.err, "polyfit: stdin: column 2: the robust fit did not converge in 100 iterations; the report is "
                         "of its last iteration\n");
  EXPECT_EQ(several.out, "column 2 (slow)\n" + slow.out + "\ncolumn 3 (line)\n" + line.out);
}

// Each series in its colour, named in the legend as its header row names
// it; a refused one's points are drawn without a curve.
TEST(Polyfit, SeveralYColumnsDrawEachSeriesAndItsFit) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const ProcessResult fit = Polyfit({"-o", "1", "--missing", "omit", "--y", "2-", "--plot", picture, "-"},
                                    "x a b c\n0 1 NA 2\n1 3 NA 4\n2 5 7 5\n3 7.5 NA 9\n");
  EXPECT_EQ(fit.exit_status, 1) << fit.err;
  // gnuplot names a plot without a title by its number: those are the curves.
  std::string named;
  int curves = 0;
  for (const std::string& title : Lines(PlotTitles(ReadFile(picture)))) {
    if (title.rfind("gnuplot_plot_", 0) == 0) {
      ++curves;
    } else {
      named += title + "\n";
    }
  }
  EXPECT_EQ(named, "a\nb (not fitted)\nc\n");
  EXPECT_EQ(curves, 2);
}

}  // namespace

namespace {

// ---- errors in x

// Points for --x-sigma: x, y, sigma_x and a fourth column (sigma_y or a
// weight, as the arguments say), after a header row x y sx fourth.
struct ErrorsInXCase {
  const char* name;
  std::vector<std::string> arguments;  // "FILE" stands for the file of `points`
  std::string points;
  unsigned char order;
  enum Fourth { kNone, kSigma, kWeight } fourth;
  bool refused;  // FitErrorsInX refuses these points: the command must too, in its words
  std::vector<FixedTerm> fixed = {};  // as the arguments' --fix give them, by power
};

void PrintTo(const ErrorsInXCase& c, std::ostream* out) { *out << c.name; }

// Pearson's points with the standard deviations of the orthogonal distance
// tests that use them, as sigma_x and sigma_y.
const char kPearson[] =
    "x y sx fourth\n0 5.9 .03 1\n.9 5.4 .03 .74\n1.8 4.4 .04 .5\n2.6 4.6 .035 .35\n3.3 3.5 .07 .22\n"
    "4.4 3.7 .11 .22\n5.2 2.8 .13 .12\n6.1 2.8 .22 .12\n6.5 2.4 .74 .1\n7.4 1.5 1 .04\n";

// A cubic's noisy points, some of them with an exact x, and y weights.
const char kCubic[] =
    "x y sx fourth\n-2 -6.1 0.1 1\n-1.5 -2.2 0 2\n-1 0.3 0.05 1\n-0.5 0.9 0.1 0.5\n0 1.2 0 1\n0.5 0.8 0.2 1\n"
    "1 1.1 0.1 3\n1.5 2.6 0 1\n2 6.2 0.1 1\n2.5 13.4 0.3 1\n";

// An x far from its spread, where the powers of x cancel.
const char kFar[] =
    "x y sx fourth\n1000 3.1 0.01 0.1\n1000.5 4.4 0.02 0.1\n1001 6.2 0.01 0.2\n1001.5 8.8 0.03 0.1\n"
    "1002 12.1 0.01 0.1\n1002.5 15.9 0.02 0.2\n1003 21.2 0.01 0.1\n";

// sigma_x a thousand times sigma_y for an order that can follow the noise
// along x: the corrections wander and the steps do not settle.
std::string Unsettled() {
  std::string text = "x y sx fourth\n";
  for (int i = 0; i < 20; ++i) {
    std::ostringstream line;
    line.precision(17);
    line << i * 0.5 << " " << 3 * std::sin(i * 0.5) + 0.3 * ((i * 7) % 5) << " 1000 1\n";
    text += line.str();
  }
  return text;
}

const ErrorsInXCase kErrorsInXCases[] = {
    {"PearsonLine", {"-o", "1", "--x-sigma", "3", "--sigma", "4", "FILE"}, kPearson, 1, ErrorsInXCase::kSigma, false},
    {"PearsonQuadraticByNames", {"-o", "2", "--x-sigma", "sx", "--sigma", "fourth", "FILE"}, kPearson, 2,
     ErrorsInXCase::kSigma, false},
    {"CubicWithExactXAndWeights", {"-o", "3", "--x-sigma", "3", "--weight", "4", "FILE"}, kCubic, 3,
     ErrorsInXCase::kWeight, false},
    {"CubicYWeightsOne", {"-o", "3", "--x-sigma", "3", "FILE"}, kCubic, 3, ErrorsInXCase::kNone, false},
    {"CubicOnThreeThreads", {"-o", "3", "--x-sigma", "3", "--weight", "4", "--threads", "3", "FILE"}, kCubic, 3,
     ErrorsInXCase::kWeight, false},
    {"QuadraticFarFromZero", {"-o", "2", "--x-sigma", "3", "--sigma", "4", "FILE"}, kFar, 2, ErrorsInXCase::kSigma,
     false},
    {"DoesNotSettle", {"-o", "5", "--x-sigma", "3", "FILE"}, Unsettled(), 5, ErrorsInXCase::kNone, true},
    {"TooFewPoints", {"-o", "2", "--x-sigma", "3", "FILE"}, "x y sx fourth\n0 1 0.1 1\n1 2 0.1 1\n", 2,
     ErrorsInXCase::kNone, true},
    // Held terms reach FitErrorsInX: a line through a given intercept, and
    // two of a cubic's terms given in the reverse order of their powers.
    {"PearsonLineHeldIntercept", {"-o", "1", "--x-sigma", "3", "--sigma", "4", "--fix", "0=5.5", "FILE"}, kPearson,
     1, ErrorsInXCase::kSigma, false, {{0, 5.5}}},
    {"CubicTwoHeld", {"-o", "3", "--x-sigma", "3", "--weight", "4", "--fix", "3=0.3", "--fix", "1=-0.25", "FILE"},
     kCubic, 3, ErrorsInXCase::kWeight, false, {{1, -0.25}, {3, 0.3}}},
    // Held terms or not, a cubic needs four distinct x, as the fit with
    // exact x does.
    {"HeldTermsStillNeedEveryX", {"-o", "3", "--x-sigma", "3", "--fix", "2=0", "--fix", "3=1", "FILE"},
     "x y sx fourth\n0 1 0.1 1\n1 3 0.1 1\n0 1.2 0.1 1\n", 3, ErrorsInXCase::kNone, true, {{2, 0.0}, {3, 1.0}}},
};

// The library's fit of the same doubles: the fields as the reader reads
// them (the double nearest each decimal), the weights as it makes them.
ErrorsInXFit LibraryFitOf(const ErrorsInXCase& c) {
  std::vector<double> x, y, x_weight, y_weight;
  std::istringstream lines(c.points);
  std::string line;
  std::getline(lines, line);  // the header row
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double values[4];
    for (double& value : values) fields >> value;
    x.push_back(values[0]);
    y.push_back(values[1]);
    x_weight.push_back(values[2] == 0 ? std::numeric_limits<double>::infinity() : WeightFromSigma(values[2]));
    y_weight.push_back(c.fourth == ErrorsInXCase::kSigma    ? WeightFromSigma(values[3])
                       : c.fourth == ErrorsInXCase::kWeight ? values[3]
                                                            : 1.0);
  }
  ErrorsInXOptions options;
  options.fixed = c.fixed;
  return FitErrorsInX(x.data(), y.data(), x_weight.data(), y_weight.data(), x.size(), c.order, options);
}

// The report's promise for each number: the shortest decimal that reads
// back as the same double.
std::string ShortestText(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

class ErrorsInXCommandTest : public testing::TestWithParam<ErrorsInXCase> {
 protected:
  TemporaryFolder folder_;
};

// Through the reader, the fit and the report: the JSON holds the library's
// own fit of the same doubles bit for bit, with the free fit's keys, the
// held terms' "fixed" when there are some, and "errors_in_x" after them and
// no statistics of summary.lm; the text report says the same in its line
// and marks the held terms; a refusal is the library's sentence, exit 1.
TEST_P(ErrorsInXCommandTest, ReportsTheLibrarysFitBitForBit) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const ErrorsInXCase& c = GetParam();
  const std::string file = (folder_.path() / "points.txt").string();
  std::ofstream(file) << c.points;
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(argument == "FILE" ? file : argument);
  const ErrorsInXFit library = LibraryFitOf(c);
  ASSERT_EQ(library.fit.fitted, !c.refused) << library.fit.error << " (the core has changed: choose other points)";

  arguments.insert(arguments.end() - 1, {"--format", "json"});
  const ProcessResult json = Polyfit(arguments);
  if (c.refused) {
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err, "polyfit: " + file + ": " + library.fit.error + "\n");
    return;
  }
  ASSERT_EQ(json.exit_status, 0) << json.err;
  std::string held = "[";
  for (const FixedTerm& term : c.fixed) held += "(" + std::to_string(term.power) + ", " + ShortestText(term.value) + "),";
  held += "]";
  const ProcessResult numbers = Python(
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "held = " + held + "\n"
      "keys = ['method', 'order', 'coefficients', 'standard_deviations', 'covariance',\n"
      "        'degrees_of_freedom', 'residual_standard_deviation', 'r_squared', 'points']\n"
      "keys += (['fixed'] if held else []) + ['errors_in_x']\n"
      "assert list(d) == keys, list(d)\n"
      "assert [(t['power'], t['value']) for t in d.get('fixed', [])] == held, d.get('fixed')\n"
      "e = d['errors_in_x']\n"
      "assert list(e) == ['iterations', 'converged', 'sum_of_squares'] and e['converged'] is True, e\n"
      "print(e['iterations'], repr(e['sum_of_squares']), d['degrees_of_freedom'], d['points'],\n"
      "      repr(d['residual_standard_deviation']), *map(repr, d['coefficients']),\n"
      "      *map(repr, d['standard_deviations']), *(repr(v) for row in d['covariance'] for v in row))\n",
      json.out);
  ASSERT_EQ(numbers.exit_status, 0) << numbers.err << json.out;
  std::istringstream in(numbers.out);
  unsigned iterations = 0;
  double sum_of_squares = 0, residual_standard_deviation = 0;
  std::size_t degrees_of_freedom = 0, points = 0;
  in >> iterations >> sum_of_squares >> degrees_of_freedom >> points >> residual_standard_deviation;
  const PolynomialFitDouble& fit = library.fit;
  EXPECT_EQ(iterations, library.iterations);
  EXPECT_EQ(UlpsApart(sum_of_squares, library.sum_of_squares), 0);
  EXPECT_EQ(degrees_of_freedom, fit.degrees_of_freedom);
  EXPECT_EQ(points, fit.points_used);
  EXPECT_EQ(UlpsApart(residual_standard_deviation, fit.residual_standard_deviation), 0);
  const Eigen::Index terms = fit.coefficients.size();
  ASSERT_EQ(terms, c.order + 1);
  const auto expect_same = [&](const Eigen::VectorXd& expected, const char* what) {
    for (Eigen::Index k = 0; k < expected.size(); ++k) {
      double value = 0;
      in >> value;
      EXPECT_EQ(UlpsApart(value, expected(k)), 0) << what << " " << k << ": " << value << " for " << expected(k);
    }
  };
  expect_same(fit.coefficients, "coefficient");
  expect_same(fit.standard_deviations, "standard deviation");
  const Eigen::MatrixXd covariance = fit.covariance.transpose();  // row by row, as JSON lists it
  expect_same(Eigen::Map<const Eigen::VectorXd>(covariance.data(), terms * terms), "covariance");
  EXPECT_TRUE(in) << numbers.out;

  arguments.erase(arguments.end() - 3, arguments.end() - 1);
  const ProcessResult text = Polyfit(arguments);
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("\nerrors in x                     " + std::to_string(library.iterations) +
                          " iterations, converged, sum of squares " + ShortestText(library.sum_of_squares) + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("log-likelihood"), std::string::npos) << text.out;
  std::size_t marked = 0;
  for (std::size_t at = text.out.find("(held)"); at != std::string::npos; at = text.out.find("(held)", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, c.fixed.size()) << text.out;
  for (const FixedTerm& term : c.fixed) EXPECT_EQ(fit.coefficients(term.power), term.value);
}

INSTANTIATE_TEST_SUITE_P(Polyfit, ErrorsInXCommandTest, testing::ValuesIn(kErrorsInXCases),
                         [](const testing::TestParamInfo<ErrorsInXCase>& info) { return info.param.name; });

// The fit with errors in x holds its points and the sigma of x beside
// them, a point counting for a third more: five points are too many for
// six held, and fit within seven; it never reads in passes.
TEST(Polyfit, ErrorsInXHoldsEveryPoint) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "points.txt").string();
  std::ofstream(file) << "0 1 0.1\n1 3 0.1\n2 5 0.1\n3 8 0.1\n4 9 0.1\n";
  const std::vector<std::string> arguments = {"-o", "1", "--x-sigma", "3", file};
  const ProcessResult refused = PolyfitWith({Most(6)}, arguments);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "polyfit: " + file +
                             ": --x-sigma needs every point in memory, and the 5 points are more than polyfit's "
                             "budget of 256 MiB holds.\n");
  const ProcessResult fitted = PolyfitWith({Most(7)}, arguments);
  EXPECT_EQ(fitted.exit_status, 0) << fitted.err;
  EXPECT_EQ(fitted.out, Polyfit(arguments).out);
}

// The bars of each point in the picture, as long as its sigma_x and
// sigma_y against the others' (none in y without --sigma, none in x for an
// exact x), found in the SVG: a bar is a segment through the point's mark.
std::string BarLengths(const std::string& svg) {
  const ProcessResult bars = Python(
      "import re, sys, xml.etree.ElementTree as ET\n"
      "svg = '{http://www.w3.org/2000/svg}'\n"
      "root = ET.parse(sys.stdin).getroot()\n"
      "for g in root.iter(svg + 'g'):\n"
      "    if g.find(svg + 'title') is None or g.find(svg + 'title').text != 'data':\n"
      "        continue\n"
      "    marks = [tuple(map(float, re.match(r'translate\\(([-\\d.]+),([-\\d.]+)\\)', u.get('transform'))\n"
      "                   .groups())) for u in g.iter(svg + 'use')][:-1]\n"
      "    segments = []\n"
      "    for p in g.iter(svg + 'path'):\n"
      "        for a, b, c, d in re.findall(r'M([-\\d.]+),([-\\d.]+)\\s+L([-\\d.]+),([-\\d.]+)', p.get('d', '')):\n"
      "            segments.append(tuple(map(float, (a, b, c, d))))\n"
      "    def bar(mx, my, along_x):\n"
      "        best = 0\n"
      "        for a, b, c, d in segments:\n"
      "            if along_x and abs(b - my) < 0.02 and abs(d - my) < 0.02 and abs((a + c) / 2 - mx) < 0.02:\n"
      "                best = max(best, abs(c - a))\n"
      "            if not along_x and abs(a - mx) < 0.02 and abs(c - mx) < 0.02 and abs((b + d) / 2 - my) < 0.02:\n"
      "                best = max(best, abs(d - b))\n"
      "        return best if best > 10 else 0  # the caps of a bar of no length are 9 long\n"
      "    for along_x, name in ((True, 'x'), (False, 'y')):\n"
      "        lengths = [bar(mx, my, along_x) for mx, my in marks]\n"
      "        top = max(lengths)\n"
      "        print(name + ':', *('%.2f' % (v / top if top else 0) for v in lengths))\n",
      svg);
  EXPECT_EQ(bars.exit_status, 0) << bars.err;
  return bars.out;
}

TEST(Polyfit, ErrorsInXDrawsBarsBothWays) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::string points = "0 1.1 0.1 0.5\n1 2.9 0.2 0.25\n2 5.2 0 0.5\n3 6.8 0.4 1\n";
  const struct {
    std::vector<std::string> options;
    std::string bars;
  } cases[] = {
      {{"--sigma", "4"}, "x: 0.25 0.50 0.00 1.00\ny: 0.50 0.25 0.50 1.00\n"},
      {{}, "x: 0.25 0.50 0.00 1.00\ny: 0.00 0.00 0.00 0.00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bars);
    std::vector<std::string> arguments = {"-o", "1", "--x-sigma", "3", "--plot", picture};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("-");
    const ProcessResult fit = Polyfit(arguments, points);
    ASSERT_EQ(fit.exit_status, 0) << fit.err;
    EXPECT_EQ(PlotTitles(ReadFile(picture)), "95% confidence band\ndata\nfit\n");
    EXPECT_EQ(BarLengths(ReadFile(picture)), c.bars);
  }
  // A fit refused leaves the picture as it was.
  const std::string before = ReadFile(picture);
  const ProcessResult refused = Polyfit({"-o", "2", "--x-sigma", "3", "--plot", picture, "-"}, "0 1 0.1\n1 2 0.1\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(ReadFile(picture), before);
}

}  // namespace

namespace {

// A file of more than a megabyte, read in pieces on threads, against the
// same points read in order from standard input: the same bits of the fit
// with errors in x on every thread count, each point's sigma_x beside it
// whichever way it was read.
TEST(Polyfit, ErrorsInXGivesTheSameBitsHoweverItIsRead) {
  TemporaryFolder folder;
  const std::string file = (folder.path() / "many.txt").string();
  std::string text;
  for (int i = 0; i < 60000; ++i) {
    std::ostringstream line;
    line.precision(17);
    line << i * 1e-4 << " " << std::sin(i * 1e-4) + 1e-3 * (i % 7) << " " << (i % 11 == 0 ? 0.0 : 1e-3 * (1 + i % 3))
         << "\n";
    text += line.str();
  }
  std::ofstream(file) << text;
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  const std::vector<std::string> fit = {"-o", "3", "--x-sigma", "3", "--format", "json", "--threads"};
  std::vector<std::string> arguments = fit;
  arguments.insert(arguments.end(), {"1", file});
  const ProcessResult one = Polyfit(arguments);
  ASSERT_EQ(one.exit_status, 0) << one.err;
  ASSERT_NE(one.out.find("\"errors_in_x\""), std::string::npos) << one.out;
  for (const char* threads : {"2", "3"}) {
    arguments[arguments.size() - 2] = threads;
    EXPECT_EQ(Polyfit(arguments).out, one.out) << "on " << threads << " threads";
  }
  arguments.back() = "-";
  EXPECT_EQ(Polyfit(arguments, text).out, one.out) << "from standard input";
}

}  // namespace
