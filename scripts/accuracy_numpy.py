"""Correct digits of numpy's polynomial fits on the NIST StRD sets and our own double cases.

Usage: /usr/bin/python3 scripts/accuracy_numpy.py [--json]

For each set prints the log relative error (LRE) of the coefficients, the
least over them of -log10(|c - ref| / |ref|), between 0 and 15 (15 where they
agree exactly), of
  numpy.polyfit                               raw powers of x, lstsq (SVD)
  numpy.polynomial.Polynomial.fit().convert() x mapped onto [-1, 1], then
                                              converted back to powers of x
  best double                                 the exact solution of the data
                                              as doubles, rounded to double
                                              (scripts/exact_fit.py --double)
For the NIST sets ref is NIST's certified values; for the cases of
tests/fixtures/exact_double/ it is their exact solution, so "best double" is
15 there by construction. numpy's w multiplies the residual, so it is
sqrt(weight), or 1/sigma. A markdown table by default; --json prints one
object a line instead.
"""
import json
import math
import pathlib
import struct
import sys
import warnings

import numpy

ROOT = pathlib.Path(__file__).resolve().parent.parent
NIST = ROOT / "tests" / "fixtures" / "nist"
EXACT_DOUBLE = ROOT / "tests" / "fixtures" / "exact_double"
NIST_SETS = ["Norris", "Pontius", "Wampler1", "Wampler2", "Wampler3", "Wampler4", "Wampler5", "Filip"]
OWN_CASES = ["timestamps", "mjd_sigma", "heavy_1e13", "heavy_1e15", "cubic_x1000_1010", "order12_n20",
             "random_weighted_cubic"]
CAP = 15.0


def read_columns(path):
    """The rows of numbers in a data file and its header line of column names."""
    names, rows = [], []
    for line in open(path):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        try:
            rows.append([float(f) for f in fields])
        except ValueError:
            names = fields
    return names, numpy.array(rows)


def certified(path):
    values = []
    for line in open(path):
        fields = line[1:].split() if line.startswith("#") else []
        if fields and fields[0][0] == "B" and fields[0][1:].isdigit():
            values.append(float(fields[1]))
    return values


def exact_double(path):
    """The coefficients of a .exact file written with --double, as the doubles of their bits."""
    values = []
    for line in open(path):
        fields = line.split()
        if fields[0] == "c":
            values.append(struct.unpack("<d", struct.pack("<Q", int(fields[2], 16)))[0])
    return values


def lre(coefficients, reference):
    worst = CAP
    for c, ref in zip(coefficients, reference):
        error = abs(c - ref)
        if error != 0:
            worst = min(worst, -math.log10(error / abs(ref)))
    return max(0.0, worst)


def fits(x, y, w, order):
    raw = numpy.polyfit(x, y, order, w=w)[::-1]
    scaled = numpy.polynomial.Polynomial.fit(x, y, order, w=w).convert().coef
    return raw, scaled


def main():
    # Several sets are ill-conditioned in the powers of x and draw a
    # RankWarning; how many digits survive is what is measured.
    warnings.simplefilter("ignore")
    rows = []
    for name in NIST_SETS:
        reference = certified(NIST / f"{name}.dat")
        _, data = read_columns(NIST / f"{name}.dat")
        raw, scaled = fits(data[:, 0], data[:, 1], None, len(reference) - 1)
        best = exact_double(EXACT_DOUBLE / "nist" / f"{name}.exact")
        rows.append({"set": name, "order": len(reference) - 1, "reference": "NIST certified",
                     "numpy.polyfit": lre(raw, reference), "Polynomial.fit": lre(scaled, reference),
                     "best double": lre(best, reference)})
    for name in OWN_CASES:
        reference = exact_double(EXACT_DOUBLE / f"{name}.exact")
        names, data = read_columns(EXACT_DOUBLE / f"{name}.txt")
        w = None
        if data.shape[1] > 2:
            w = 1 / data[:, 2] if names[2:] == ["sigma"] else numpy.sqrt(data[:, 2])
        raw, scaled = fits(data[:, 0], data[:, 1], w, len(reference) - 1)
        rows.append({"set": name, "order": len(reference) - 1, "reference": "exact",
                     "numpy.polyfit": lre(raw, reference), "Polynomial.fit": lre(scaled, reference),
                     "best double": CAP})
    if "--json" in sys.argv[1:]:
        for row in rows:
            print(json.dumps(row))
        return
    header = ["data set", "degree", "reference", "numpy.polyfit", "Polynomial.fit", "best double"]
    cells = [[row["set"], str(row["order"]), row["reference"]] +
             [f"{row[k]:.1f}" for k in header[3:]] for row in rows]
    widths = [max(len(r[i]) for r in cells + [header]) for i in range(len(header))]
    print(f"correct digits (LRE) of the coefficients, numpy {numpy.__version__}")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in cells:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
