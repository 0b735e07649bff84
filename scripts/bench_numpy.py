"""Times numpy.polynomial.polynomial.polyfit on the benchmark's points.

Usage: bench_numpy.py FOLDER REPETITIONS. Reads FOLDER/points_N.bin (float32
triples x, y, weight) and prints {"N": median nanoseconds a point}. Each
timing runs from the 12-byte points to the coefficients; numpy's w multiplies
the residual, so it is sqrt(weight).
"""
import json
import pathlib
import statistics
import sys
import time
import warnings

import numpy
from numpy.polynomial import polynomial


def fit(points):
    return polynomial.polyfit(points[:, 0], points[:, 1], 3, w=numpy.sqrt(points[:, 2]))


def time_per_point(points, min_seconds=0.2):
    iterations, elapsed = 0, 0.0
    start = time.perf_counter()
    while elapsed < min_seconds:
        fit(points)
        iterations += 1
        elapsed = time.perf_counter() - start
    return elapsed / iterations / len(points) * 1e9


def main():
    # Ill-conditioned data draw a RankWarning; the timing is what is wanted.
    warnings.filterwarnings("ignore", message="The fit may be poorly conditioned")
    folder, repetitions = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    results = {}
    for path in sorted(folder.glob("points_*.bin")):
        points = numpy.fromfile(path, dtype=numpy.float32).reshape(-1, 3)
        results[str(len(points))] = statistics.median(time_per_point(points) for _ in range(repetitions))
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
