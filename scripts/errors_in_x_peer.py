#!/usr/bin/python3
"""Time scipy.odr on the points of fit_bench's BM_errors_in_x.

    scripts/errors_in_x_peer.py FIT_BENCH N [N ...]
    scripts/errors_in_x_peer.py --table BENCH_JSON FIT_BENCH N [N ...]

For each N, fit_bench --write-errors-in-x writes the points (x, y as double
pairs); scipy.odr fits odr.polynomial(3) with sx = sy = 0.05, as
BM_errors_in_x does with both weights 400, and the script prints the best
of three wall times and the coefficients. With --table, BENCH_JSON is
fit_bench's JSON of BM_errors_in_x timed just before in the same run, and
the script prints docs/performance.md's table instead: scipy.odr's time,
FitErrorsInX's medians on 1 and 2 threads, each with scipy.odr's time over
it, and the steps. Needs python3-scipy; the test suite does not run it.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import odr


def time_scipy_odr(bench, n):
    """Best of three wall times of scipy.odr on BM_errors_in_x's n points."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "points")
        subprocess.run([bench, "--write-errors-in-x", str(n), path], check=True)
        pairs = np.fromfile(path, dtype="<f8").reshape(-1, 2)
    x, y = pairs[:, 0].copy(), pairs[:, 1].copy()
    sigma = np.full(n, 0.05)
    best, out = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        out = odr.ODR(odr.RealData(x, y, sx=sigma, sy=sigma), odr.polynomial(3)).run()
        best = min(best, time.perf_counter() - start)
    return best, out


def our_medians(path):
    """{(n, threads): (median seconds, steps)} from fit_bench's JSON."""
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    medians = {}
    # One repetition has no aggregates: its one run is the median.
    single = not any(b.get("aggregate_name") == "median" for b in benchmarks)
    for b in benchmarks:
        if not b["run_name"].startswith("BM_errors_in_x/"):
            continue
        if b.get("aggregate_name", "median" if single else None) != "median":
            continue
        n, threads = (int(part) for part in b["run_name"].split("/")[1:3])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        medians[(n, threads)] = (b["real_time"] * scale, int(b["steps"]))
    return medians


def seconds(t):
    return f"{t:.3g} s" if t >= 1 else f"{t * 1e3:.3g} ms"


def main(argv):
    table = None
    if len(argv) > 1 and argv[1] == "--table":
        if len(argv) < 5:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        table = our_medians(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bench = argv[1]
    if table is not None:
        print("FitErrorsInX against scipy.odr (a cubic, sigma_x = sigma_y = 0.05; scipy.odr's time over ours)")
        print()
        print("| n | scipy.odr | FitErrorsInX, 1 thread | 2 threads | steps |")
        print("|---|---|---|---|---|")
    for n in map(int, argv[2:]):
        best, out = time_scipy_odr(bench, n)
        if table is None:
            print(f"n {n} scipy.odr {best:.3f} s info {out.info} beta " + " ".join(f"{b:.12g}" for b in out.beta))
            continue
        cells = []
        for threads in (1, 2):
            ours = table.get((n, threads))
            cells.append(f"{seconds(ours[0])} ({best / ours[0]:.1f}x)" if ours else "-")
        steps = table.get((n, 1), (0, "-"))[1]
        print(f"| 10^{len(str(n)) - 1} | {seconds(best)} | {cells[0]} | {cells[1]} | {steps} |"
              if str(n).strip("0") == "1" else f"| {n} | {seconds(best)} | {cells[0]} | {cells[1]} | {steps} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
