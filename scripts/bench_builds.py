"""Times WeightedLeastSquare in two or more builds of fit_bench, alternating them.

    python3 scripts/bench_builds.py [--rounds R] [--cores N,M] LABEL=FIT_BENCH ...

Each round runs every build once, in the order given, on the same cores, so
that a machine that slows down or speeds up during the run weighs on all of
them alike; a build's figure is its median over the rounds. The one-thread
rows run on the first core alone (taskset), the two-thread row on both. Rows
a build has no benchmark for (the builds before the threaded overload) are
left blank. In brackets, a build's time divided by the first build's on
one thread at the same n.
"""
import argparse
import json
import statistics
import subprocess
import sys

# (label, benchmark name, threads, the first build's row it is divided by): a
# cubic on fit_bench's data set. The thread rows are divided by the plain
# row, which is all a build before the threaded overload has.
PLAIN_1E6 = "BM_WeightedLeastSquare/1000000"
ROWS = [
    ("n = 1e5, plain", "BM_WeightedLeastSquare/100000", 1, "BM_WeightedLeastSquare/100000"),
    ("n = 1e6, plain", PLAIN_1E6, 1, PLAIN_1E6),
    ("n = 1e6, threads = 1", "BM_threads_WeightedLeastSquare/1000000/1/process_time/real_time", 1, PLAIN_1E6),
    ("n = 1e6, threads = 2", "BM_threads_WeightedLeastSquare/1000000/2/process_time/real_time", 2, PLAIN_1E6),
]


def run_once(fit_bench, cores, threads):
    """Wall-clock ms of every benchmark of ROWS with this thread count."""
    names = [name.split("/process_time")[0] for _, name, t, _ in ROWS if t == threads]
    pattern = "^(" + "|".join(names) + ")(/process_time/real_time)?$"
    cpu_list = ",".join(str(c) for c in cores[:threads])
    out = subprocess.run(["taskset", "-c", cpu_list, fit_bench, "--benchmark_filter=" + pattern,
                          "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    if not out.strip():  # no benchmark of this build matched
        return times
    for bench in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
        times[bench["name"]] = bench["real_time"] * scale
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("builds", nargs="+", help="LABEL=PATH of a fit_bench")
    args = parser.parse_args()
    cores = [int(c) for c in args.cores.split(",")]
    if len(cores) < 2:
        sys.exit("bench_builds.py: --cores needs two cores")
    builds = [build.split("=", 1) for build in args.builds]

    samples = {label: {} for label, _ in builds}
    for _ in range(args.rounds):
        for label, path in builds:
            for threads in (1, 2):
                for name, ms in run_once(path, cores, threads).items():
                    samples[label].setdefault(name, []).append(ms)

    print(f"WeightedLeastSquare, cubic, ms (median of {args.rounds} alternating rounds, wall clock, "
          f"cores {args.cores})")
    first = builds[0][0]
    print("| case | " + " | ".join(label for label, _ in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for row, name, _, base_name in ROWS:
        base = samples[first].get(base_name)
        cells = []
        for label, _ in builds:
            times = samples[label].get(name)
            if not times:
                cells.append("")
                continue
            ms = statistics.median(times)
            ratio = f" ({ms / statistics.median(base):.2f}x)" if base and label != first else ""
            cells.append(f"{ms:.3g}{ratio}")
        print(f"| {row} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
