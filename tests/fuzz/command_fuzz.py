#!/usr/bin/env python3
"""Fuzzes the polyfit command as a user meets it: generated arguments and
inputs, each run in a scratch folder, held to what every run must keep to.

  tests/fuzz/command_fuzz.py POLYFIT [--seconds S | --cases N] [--seed N]
                             [--case I] [--corpus DIR] [--failures DIR]

A process per run rather than libFuzzer in the process: what is checked is
the process's own (its exit status, its signals, the sanitizers' reports,
its standard error, the files it leaves), and a process per run needs no
entry point in polyfit.cpp, whose main the other engineers edit.

Each case is drawn from random.Random("SEED:I"), so `--seed S --case I`
runs one failing case again. The checks, on every case:

- the exit status is 0, 1 or 2 (no signal, so no abort and no sanitizer
  report), and 2 exactly when standard error says "see polyfit --help";
  an option given a wrong value on purpose gives 2;
- standard error is lines of the form "polyfit: ...", printable;
- the same run on --threads 1 and 2 prints the same bytes, and so does the
  streamed path (POLYFIT_MOST_POINTS below the points), where the options
  that need every point in memory refuse instead;
- a run in text or plain gives the numbers its JSON gives, and the JSON
  parses (strictly: no NaN or Infinity);
- no file in the folder changes but the --plot target, and TMPDIR is left
  empty;
- the plot's data (points.dat, caught by a stand-in for gnuplot on PATH) is
  the input's points of positive weight, for an input whose points are
  known.

Options the command has only on some branches are rows guarded by a word of
`polyfit --help`: adding an option is one row of OPTIONS.
"""
import argparse
import collections
import gzip
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUN_SECONDS = 60  # a run that takes longer is taken for a hang


# Values of options: each returns (text, valid), valid None where the command
# alone decides (a value another branch may come to accept).
def one_of(valid, wrong):
    """A valid value mostly, a wrong one at the rate WRONG."""
    return lambda rng: (rng.choice(wrong), False) if rng.random() < WRONG else (rng.choice(valid), True)


WRONG = 0.08  # how often a value is one the command must refuse


def count(low, high, wrong=("0", "-1", "x", "", "1.5", "99999999999999999999")):
    def values(rng):
        if rng.random() > WRONG:
            return str(rng.randint(low, high)), True
        return rng.choice(wrong), False
    return values


def number_list(rng):
    if rng.random() > WRONG:
        return ",".join(rng.choice(["0", "1", "2.5", "-3", "1e3", "0.125", "7"]) for _ in range(rng.randint(1, 3))), True
    return rng.choice(["", "1,,2", "nan", "1;2", "0x10", "1,", "inf"]), False


def fix_term(rng):
    if rng.random() > WRONG:
        return f"{rng.randint(0, 3)}={rng.choice(['0', '1', '-2.5', '1e-3'])}", True
    return rng.choice(["0", "=1", "a=1", "0=", "0=x", "-1=0"]), False


def column(rng):
    if rng.random() < 0.9:
        return str(rng.randint(1, 4)), True
    if rng.random() < 0.5:
        return rng.choice(["0", "-1", "1.0", ""]), False
    return rng.choice(["x", "y", "w", "s", "nope"]), None  # header names, on the fields branch


def free_text(rng):
    return rng.choice(["x", "time (s)", "ünï", "a'b\"c", "", "%s %d", "line\nbreak", "tab\there"]), None


FLAG = None

# (option, values or FLAG, weight, word of --help the row needs or None)
OPTIONS = [
    ("--order", lambda rng: (str(rng.randint(0, 5)), True) if rng.random() < 0.85 else ("auto", True)
     if rng.random() > WRONG else (rng.choice(["256", "-1", "two"]), False), 0, None),
    # With --order auto only: drawn beside it more often than in the pool.
    ("--max-order", count(0, 4, wrong=("-1", "x", "", "1.5", "256")), 0.3, None),
    ("--criterion", one_of(["bic", "aic"], ["hqc"]), 0.3, None),
    ("--x", column, 2, None),
    ("--y", column, 2, None),
    ("--weight", column, 3, None),
    ("--sigma", column, 2, None),
    ("--format", one_of(["text", "json", "plain"], ["xml", "JSON"]), 4, None),
    ("--at", number_list, 4, None),
    ("--fix", fix_term, 2, None),
    ("--interval", one_of(["confidence", "prediction"], ["both"]), 2, None),
    ("--level", one_of(["0.9", "0.5", "0.99"], ["1", "0", "x", "nan"]),
     2, None),
    ("--scale", one_of(["0.5", "2"], ["0", "-1", "inf"]), 1, None),
    ("--unscaled-covariance", FLAG, 2, None),
    ("--plot", lambda rng: (rng.choice(["out.svg", "existing.svg", "sub/none.svg", "data.txt"]), None), 5, None),
    ("--robust", one_of(["huber", "bisquare"], ["cauchy"]), 2, None),
    ("--diagnostics", FLAG, 2, None),
    ("--method", one_of(["accurate", "normal-equations"], ["qr"]), 2, None),
    ("--threads", count(1, 4, wrong=("0", "1025", "-2", "many")), 1, None),
    # Options of the branches under way: in once --help names them.
    ("--xlabel", free_text, 1, "--xlabel"),
    ("--ylabel", free_text, 1, "--ylabel"),
    ("--title", free_text, 1, "--title"),
    ("--missing", one_of(["error", "omit"], ["skip"]), 2, "--missing"),
    ("--delimiter", lambda rng: (rng.choice([",", "tab", "space", "comma", "semicolon", ";", "ab", ""]), None), 2,
     "--delimiter"),
    ("--x-time", FLAG, 1, "--x-time"),
]

# Options whose fits need every point in memory (polyfit's ReadOptionsFor).
NEEDS_MEMORY = {"--robust", "--plot", "--diagnostics"}


def usable_options(help_text):
    return [row for row in OPTIONS if row[3] is None or row[3] in help_text]


# ---------------------------------------------------------------- inputs

NUMBERS = ["0", "1", "2", "3", "-1", "4.5", "-2.25", "10", "1e3", "1.5E-2", "+7", "-0", "0.1", "12.5e+1", "100",
           "3.14159", "2e-5", "42", "1000000", "5"]
ODD_NUMBERS = ["1e308", "4.9e-324", "1e-300", "-1e200", "123456789012345678901234567890", "0.000001"]
BAD_TOKENS = ["abc", "1,5", "nan", "inf", "-inf", "0x1p3", "1e", "--", "1.2.3", "\x01", "\x1b[31m", "\xe9",
              "1e99999", "NaN", "."]


def clean_input(rng):
    """(bytes, rows): rows the lists of numbers' texts, line for line."""
    columns = rng.randint(2, 4)
    points = rng.choice([0, 1, 2, 3, 6, 8, 10, 12, 16, 20, 30, 40])
    comma = rng.random() < 0.3
    # A file with a weight the command refuses now and then, not a line in ten.
    weights = ["1", "2", "0.5", "4", "0"] + (["-1", "1e-300"] if rng.random() < 0.1 else [])
    lines, rows = [], []
    if rng.random() < 0.3:
        lines.append(("," if comma else " ").join(["x", "y", "w", "s"][:columns]))
    for _ in range(points):
        row = []
        for c in range(columns):
            if c >= 2:  # weights and sigmas: positive mostly, some 0
                row.append(rng.choice(weights))
            else:
                row.append(rng.choice(ODD_NUMBERS if rng.random() < 0.03 else NUMBERS))
        rows.append(row)
        if comma:
            line = ",".join(row)
        else:
            line = "".join(rng.choice([" ", "  ", "\t"]) + t for t in row).lstrip() if rng.random() < 0.8 \
                else " " + " ".join(row)
        if rng.random() < 0.1:
            line += " # a comment"
        lines.append(line)
        if rng.random() < 0.05:
            lines.append(rng.choice(["", "# between", "   "]))
    text = "\n".join(lines) + ("\n" if lines and rng.random() < 0.9 else "")
    return text.encode(), rows


def mutate(data, rng):
    """A few byte-level and line-level changes: the points are no longer known."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(6)
        if kind == 0 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 1:
            data[rng.randint(0, len(data)):rng.randint(0, len(data))] = rng.choice(BAD_TOKENS).encode("latin-1")
        elif kind == 2:
            lines = bytes(data).split(b"\n")
            lines.insert(rng.randint(0, len(lines)), rng.choice(lines))
            data = bytearray(b"\n".join(lines))
        elif kind == 3:
            data = bytearray(bytes(data).replace(b"\n", b"\r\n", rng.randint(1, 3)))
        elif kind == 4 and data:
            del data[rng.randrange(len(data))]
        else:
            data += b" " * rng.randint(0, 3) + rng.choice(BAD_TOKENS).encode("latin-1") + b"\n"
    return bytes(data)


def draw_input(rng, corpus):
    """(bytes, rows or None)."""
    if corpus and rng.random() < 0.3:
        data = rng.choice(corpus)
        return (mutate(data, rng), None) if rng.random() < 0.6 else (data, None)
    data, rows = clean_input(rng)
    if rng.random() < 0.25:
        return mutate(data, rng), None
    return data, rows


# ---------------------------------------------------------------- arguments

def draw_arguments(rng, options):
    """(arguments before the input's name, whether a usage error is certain)."""
    arguments, wrong = [], False
    if rng.random() < 0.97:
        name, values, _, _ = options[0]
        value, valid = values(rng)
        arguments += [rng.choice(["--order", "-o"]), value]
        wrong |= valid is False
        if value == "auto":
            for row in options[1:3]:
                if rng.random() < 0.4:
                    value, valid = row[1](rng)
                    arguments += [row[0], value]
                    wrong |= valid is False
    weights = [row[2] for row in options[1:]]
    for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4])):
        name, values, _, _ = rng.choices(options[1:], weights)[0]
        if values is FLAG:
            arguments.append(name)
        else:
            value, valid = values(rng)
            arguments += [f"{name}={value}"] if rng.random() < 0.2 else [name, value]
            wrong |= valid is False
    roll = rng.random()
    if roll < 0.02:
        arguments.insert(rng.randint(0, len(arguments)), rng.choice(["--bogus", "-z", "--ord", "--\x01"]))
        wrong = True
    elif roll < 0.03:
        arguments.append(rng.choice(["--help", "--version"]))
    return arguments, wrong


# ---------------------------------------------------------------- runs

def snapshot(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


SHORT = {"--order": "-o"}


def last_value(arguments, name):
    value = None
    for i, a in enumerate(arguments):
        if a in (name, SHORT.get(name)) and i + 1 < len(arguments):
            value = arguments[i + 1]
        elif a.startswith(name + "="):
            value = a[len(name) + 1:]
    return value


def given(arguments, name):
    return any(a == name or a.startswith(name + "=") for a in arguments)


class Case:
    def __init__(self, polyfit, folder, data, stdin, arguments):
        self.polyfit, self.folder, self.data, self.stdin, self.arguments = polyfit, folder, data, stdin, arguments

    def run(self, extra=(), environment=None):
        """(status, stdout, stderr, files changed, plot data) of one run in a fresh folder."""
        if self.folder.exists():
            shutil.rmtree(self.folder)
        (self.folder / "tmp").mkdir(parents=True)
        (self.folder / "caught").mkdir()
        (self.folder / "data.txt").write_bytes(self.data)
        (self.folder / "existing.svg").write_bytes(b"<svg>an older picture</svg>\n")
        (self.folder / "other.txt").write_bytes(b"left alone\n")
        before = snapshot(self.folder)
        argv = [self.polyfit, *self.arguments, *extra, "-" if self.stdin else "data.txt"]
        env = dict(os.environ, TMPDIR=str(self.folder / "tmp"), LC_ALL="C",
                   PATH=f"{HERE / 'command_fuzz_bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                   FUZZ_CAUGHT=str(self.folder / "caught"), **(environment or {}))
        env.pop("POLYFIT_MOST_POINTS", None)
        env.update(environment or {})
        try:
            done = subprocess.run(argv, cwd=self.folder, env=env, input=self.data if self.stdin else b"",
                                  capture_output=True, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            return None
        after = snapshot(self.folder)
        plot = last_value(self.arguments + list(extra), "--plot")
        caught = {k: v for k, v in after.items() if k.startswith("caught/")}
        changed = sorted(k for k in set(before) | set(after)
                         if before.get(k) != after.get(k) and not k.startswith("caught/") and k != plot)
        return done.returncode, done.stdout, done.stderr, changed, caught.get("caught/points.dat")


def stderr_faults(status, stderr):
    faults = []
    text = stderr.decode("utf-8", "replace")
    for line in text.removesuffix("\n").split("\n") if text else []:
        if not line.startswith("polyfit: "):
            faults.append(f"a line of standard error not of the form 'polyfit: ...': {line[:200]!r}")
        if any(ord(c) < 0x20 and c != "\t" or ord(c) == 0x7f for c in line):
            faults.append(f"a control byte on standard error: {line[:200]!r}")
    if stderr and not stderr.endswith(b"\n"):
        faults.append("standard error does not end its line")
    usage = b"see polyfit --help" in stderr
    if status == 2 and not usage:
        faults.append("exit 2 without a usage message")
    if status != 2 and usage:
        faults.append(f"a usage message with exit {status}")
    if status != 0 and not stderr:
        faults.append(f"exit {status} with nothing on standard error")
    return faults


# ---------------------------------------------------------------- reports

def strict_json(text):
    def refuse(name):
        raise ValueError(f"{name} is not JSON")
    return json.loads(text, parse_constant=refuse)


def same_number(text, value):
    """A number of the text report against the JSON one (null for nan and inf)."""
    try:
        number = float(text)
    except ValueError:
        return False
    if value is None:
        return not math.isfinite(number)
    return isinstance(value, (int, float)) and number == value


def table(lines, start):
    """The header's columns (split at two spaces or more) and the rows below
    it, up to a blank line."""
    header = re.split(r"\s{2,}", lines[start].strip())
    rows = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        rows.append(line.split())
    return header, rows


COEFFICIENT_COLUMNS = {"coefficient": "coefficients", "standard deviation": "standard_deviations",
                       "robust SD": "robust_standard_deviations", "t value": "t_values", "Pr(>|t|)": "p_values"}
SCALARS = {"points": "points", "degrees of freedom": "degrees_of_freedom",
           "residual standard deviation": "residual_standard_deviation", "R^2": "r_squared",
           "adjusted R^2": "adjusted_r_squared", "AIC": "aic", "BIC": "bic", "log-likelihood": "log_likelihood",
           "F statistic": "f_statistic"}
PREDICTION_COLUMNS = {"x": "x", "value": "value", "standard error": "standard_error", "lower": "lower",
                      "upper": "upper"}
DIAGNOSTIC_COLUMNS = {"fitted": "fitted_values", "residual": "residuals", "leverage": "leverage"}


def text_faults(text, report):
    """Where the text report's numbers differ from the JSON's."""
    faults = []
    lines = text.split("\n")

    def compare(where, token, value):
        if not same_number(token, value):
            faults.append(f"{where}: text {token} against JSON {value}")

    for i, line in enumerate(lines):
        if line.startswith("power") and "coefficient" in line:
            header, rows = table(lines, i)
            for power, row in enumerate(rows):
                for column, name in enumerate(header[1:], start=1):
                    if name in COEFFICIENT_COLUMNS and COEFFICIENT_COLUMNS[name] in report:
                        compare(f"{name} of x^{power}", row[column], report[COEFFICIENT_COLUMNS[name]][power])
            if len(rows) != len(report["coefficients"]):
                faults.append(f"{len(rows)} coefficients in text, {len(report['coefficients'])} in JSON")
        elif "intervals at new x" in line or line.startswith("Values at new x"):
            # A sentence may come between the title and the table's header.
            start = next((k for k in range(i + 1, len(lines)) if lines[k].split()[:1] == ["x"]), len(lines) - 1)
            header, rows = table(lines, start)
            predictions = report.get("predictions", [])
            if len(rows) != len(predictions):
                faults.append(f"{len(rows)} values at new x in text, {len(predictions)} in JSON")
            for row, prediction in zip(rows, predictions):
                for column, name in enumerate(header):
                    if name in PREDICTION_COLUMNS:
                        compare(f"{name} at x {row[0]}", row[column], prediction.get(PREDICTION_COLUMNS[name]))
        elif line.startswith("Each point's fitted value"):
            header, rows = table(lines, i + 1)
            for k, row in enumerate(rows):
                for column, name in enumerate(header):
                    if name in DIAGNOSTIC_COLUMNS:
                        compare(f"{name} of line {row[0]}", row[column], report[DIAGNOSTIC_COLUMNS[name]][k])
        elif line.startswith("Unscaled covariance"):
            _, rows = table(lines, i + 1)
            for r, row in enumerate(rows):
                for c, token in enumerate(row[1:]):
                    compare(f"unscaled covariance ({r}, {c})", token, report["unscaled_covariance"][r][c])
        elif line.startswith("Orders ") and "order_selection" in report:
            header, rows = table(lines, i + 1)
            orders = report["order_selection"]["orders"]
            for row, order in zip(rows, orders):
                chosen = row[0] == "*"
                row = row[1:] if chosen else row
                if chosen != (order["order"] == report["order_selection"]["chosen"]):
                    faults.append(f"order {row[0]}: chosen in one report only")
                for token, key in zip(row[1:], ["residual_standard_deviation", "r_squared", "aic", "bic"]):
                    compare(f"{key} of order {row[0]}", token, order[key])
        else:
            label = re.split(r"\s{2,}", line.strip())
            if len(label) >= 2 and label[0] in SCALARS and SCALARS[label[0]] in report:
                compare(label[0], label[1].split()[0], report[SCALARS[label[0]]])
    return faults


def plain_faults(text, report):
    lines = text.rstrip("\n").split("\n")
    faults = []
    coefficients = lines[0].split()
    if len(coefficients) != len(report["coefficients"]):
        return [f"{len(coefficients)} coefficients in plain, {len(report['coefficients'])} in JSON"]
    for k, (token, value) in enumerate(zip(coefficients, report["coefficients"])):
        if not same_number(token, value):
            faults.append(f"coefficient {k}: plain {token} against JSON {value}")
    predictions = report.get("predictions", [])
    if len(lines) - 1 != len(predictions):
        faults.append(f"{len(lines) - 1} values at new x in plain, {len(predictions)} in JSON")
    for line, prediction in zip(lines[1:], predictions):
        for token, key in zip(line.split(), ["x", "value", "standard_error", "lower", "upper"]):
            if not same_number(token, prediction.get(key)):
                faults.append(f"{key} at x {line.split()[0]}: plain {token} against JSON {prediction.get(key)}")
    return faults


def expected_plot_points(rows, arguments):
    """(x, y) of the points of positive weight, or None where the model does
    not know the command's reading (other options than column numbers)."""
    def number(name, default):
        value = last_value(arguments, name)
        return default if value is None else int(value) if value.isdigit() else None

    x, y, w, s = number("--x", 1), number("--y", 2), number("--weight", 0), number("--sigma", 0)
    if None in (x, y, w, s) or given(arguments, "--x-time") or given(arguments, "--delimiter"):
        return None
    points = []
    for row in rows:
        weight = float(row[w - 1]) if w else 1 / float(row[s - 1]) ** 2 if s else 1.0
        if weight > 0:
            points.append((float(row[x - 1]), float(row[y - 1])))
    return points


def plot_faults(caught, rows, arguments):
    if caught is None:
        return ["--plot succeeded without drawing points.dat"]
    drawn = [tuple(float(t) for t in line.split()[:2]) for line in caught.decode().splitlines()]
    expected = expected_plot_points(rows, arguments)
    if expected is not None and drawn != expected:
        return [f"the plot's points {drawn[:6]}... are not the input's {expected[:6]}..."]
    return []


# ---------------------------------------------------------------- one case

def with_format(arguments, name):
    return [*arguments, "--format", name]


def check_case(polyfit, folder, rng, options, corpus, help_text, reached):
    """Runs one case; counts in `reached` what its checks compared."""
    data, rows = draw_input(rng, corpus)
    stdin = rng.random() < 0.3
    if "gzip" in help_text and rng.random() < 0.1:
        data, rows = gzip.compress(data, mtime=0), rows
    arguments, wrong = draw_arguments(rng, options)
    case = Case(polyfit, folder, data, stdin, arguments)
    faults = []

    def checked(result, what):
        if result is None:
            faults.append(f"{what}: no answer in {RUN_SECONDS} s")
            return None
        status, stdout, stderr, changed, caught = result
        if status not in (0, 1, 2):
            faults.append(f"{what}: exit status {status}" + (" (a signal)" if status < 0 else ""))
        faults.extend(f"{what}: {f}" for f in stderr_faults(status, stderr))
        if changed:
            faults.append(f"{what}: files changed that are not the --plot target: {changed}")
        if os.listdir(folder / "tmp"):
            faults.append(f"{what}: TMPDIR left {os.listdir(folder / 'tmp')}")
        return result

    base = checked(case.run(["--threads", "1"]), "--threads 1")
    if base is None:
        return data, arguments, stdin, faults
    status, stdout, stderr, _, caught = base
    reached[f"exit {status}"] += 1
    early_exit = given(arguments, "--help") or given(arguments, "--version")
    if wrong and not early_exit and status != 2:
        faults.append(f"a wrong value given on purpose, and exit {status}")
    if status == 2 and stdout:
        faults.append("a usage error with something on standard output")
    if early_exit or status == 2:
        return data, arguments, stdin, faults

    two = checked(case.run(["--threads", "2"]), "--threads 2")
    if two is not None and two[:3] != base[:3]:
        faults.append(f"--threads 2 differs from --threads 1: exit {two[0]} against {status}")

    points = len(rows) if rows is not None else data.count(b"\n")
    if points > 1:
        most = str(rng.randint(0, points - 1))
        streamed = checked(case.run(["--threads", "2"], {"POLYFIT_MOST_POINTS": most}),
                           f"POLYFIT_MOST_POINTS={most}")
        reached["streamed"] += 1
        if streamed is not None and streamed[:3] != base[:3]:
            in_memory = (any(given(arguments, o) for o in NEEDS_MEMORY) or last_value(arguments, "--order") == "auto"
                         or last_value(arguments, "--method") == "normal-equations")
            refused = streamed[0] == 1 and b"needs every point in memory" in streamed[2]
            if not (in_memory and refused):
                faults.append(f"the streamed path (POLYFIT_MOST_POINTS={most}) differs: exit {streamed[0]} against "
                              f"{status}, {streamed[2][:300]!r}")

    if status == 0:
        form = last_value(arguments, "--format") or "text"
        json_run = base if form == "json" else checked(case.run(["--threads", "1", "--format", "json"]), "json")
        if json_run is not None and json_run[0] == 0:
            try:
                report = strict_json(json_run[1].decode())
            except ValueError as error:
                faults.append(f"the JSON does not parse: {error}")
                report = None
            if report is not None:
                text_run = checked(case.run(["--threads", "1", "--format", "text"]), "text")
                if text_run is not None and text_run[0] == 0:
                    reached["text against JSON"] += 1
                    faults.extend(text_faults(text_run[1].decode(), report))
                if form == "plain":
                    faults.extend(plain_faults(stdout.decode(), report))
        elif json_run is not None:
            faults.append(f"--format json exits {json_run[0]} where {form} exits 0")
        if given(arguments, "--plot") and rows is not None:
            reached["plot's points"] += 1
            faults.extend(plot_faults(caught, rows, arguments))
    return data, arguments, stdin, faults


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("polyfit")
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--cases", type=int, default=None)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--case", type=int, default=None, help="run only this case of the seed")
    parser.add_argument("--corpus", action="append", default=[])
    parser.add_argument("--failures", default=None, help="folder to keep the failing inputs in")
    args = parser.parse_args()
    polyfit = str(Path(args.polyfit).resolve())
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"seed {seed} (rerun a case with --seed {seed} --case I)", flush=True)
    help_text = subprocess.run([polyfit, "--help"], capture_output=True, text=True, check=True).stdout
    options = usable_options(help_text)
    print("options: " + " ".join(row[0] for row in options), flush=True)
    corpus = [p.read_bytes() for folder in args.corpus or [HERE / "command_corpus"]
              for p in sorted(Path(folder).iterdir()) if p.is_file()]
    scratch = Path(tempfile.mkdtemp(prefix="command_fuzz-"))
    failures = 0
    start = time.monotonic()
    indices = [args.case] if args.case is not None else range(1 << 62)
    cases = 0
    reached = collections.Counter()
    try:
        for index in indices:
            if args.case is None:
                if args.cases is not None and cases >= args.cases:
                    break
                if args.cases is None and time.monotonic() - start >= (args.seconds or 60):
                    break
            rng = random.Random(f"{seed}:{index}")
            data, arguments, stdin, faults = check_case(polyfit, scratch / "case", rng, options, corpus, help_text,
                                                        reached)
            cases += 1
            if faults:
                failures += 1
                source = "- < data.txt" if stdin else "data.txt"
                print(f"\ncase {index} of seed {seed}: polyfit {' '.join(map(shell_word, arguments))} {source}",
                      file=sys.stderr)
                print(f"  data.txt: {data[:400]!r}", file=sys.stderr)
                for fault in dict.fromkeys(faults):
                    print(f"  {fault}", file=sys.stderr)
                if args.failures:
                    keep = Path(args.failures) / f"seed{seed}_case{index}"
                    keep.mkdir(parents=True, exist_ok=True)
                    (keep / "data.txt").write_bytes(data)
                    (keep / "arguments").write_text("\n".join(arguments) + "\n")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{cases} cases in {time.monotonic() - start:.0f} s, {failures} failed; reached: " +
          ", ".join(f"{k} {v}" for k, v in sorted(reached.items())), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
