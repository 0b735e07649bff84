#!/usr/bin/python3
"""Time scipy.odr on the points of fit_bench's BM_errors_in_x.

    scripts/errors_in_x_peer.py FIT_BENCH N [N ...]

For each N, fit_bench --write-errors-in-x writes the points (x, y as double
pairs); scipy.odr fits odr.polynomial(3) with sx = sy = 0.05, as
BM_errors_in_x does with both weights 400, and the script prints the best
of three wall times and the coefficients, for docs/performance.md. Needs
python3-scipy; the test suite does not run it.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import odr


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bench = argv[1]
    for n in map(int, argv[2:]):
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
        print(f"n {n} scipy.odr {best:.3f} s info {out.info} beta " + " ".join(f"{b:.12g}" for b in out.beta))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
