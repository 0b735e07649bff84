"""Times polyfit on a big file of points, on one thread and on two, against awk
reading the same file and numpy's loadtxt + polyfit, and prints a table; then
polyfit on many lines from a pipe, beyond its memory budget.

Usage: bench_polyfit.py POLYFIT FOLDER [LINES] [REPETITIONS] [GENERATOR [PIPED_LINES]]

Writes FOLDER/points.txt, LINES lines of "x y w" (default 10^7, about 300 MB):
x uniform in [1, 50], y on the demo's cubic trend plus noise, w in [0.5, 1.5],
from a fixed seed. Each command runs REPETITIONS times (default 3); the table
shows the fastest run and its peak resident memory. With GENERATOR (the
large test's tests/large_stream), PIPED_LINES lines (default 10^8) of it are
piped into polyfit -o 3 -, whose time and peak resident memory are shown.
"""
import os
import random
import subprocess
import sys
import time


def write_points(path, lines):
    generator = random.Random(20261216)
    with open(path, "w") as out:
        chunk = []
        for _ in range(lines):
            x = 1 + 49 * generator.random()
            y = 4 + 3 * x + 1.2 * x * x - 0.001 * x ** 3 + generator.uniform(-500, 500)
            chunk.append(f"{x:.6f} {y:.4f} {0.5 + generator.random():.4f}\n")
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))


def run(command, stdin=None):
    """Seconds and peak resident kilobytes of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{command[0]} failed with status {status}")
    return seconds, usage.ru_maxrss


def run_piped(generator, lines, polyfit):
    """Seconds and polyfit's peak resident kilobytes, the generator's lines
    piped into it."""
    start = time.perf_counter()
    source = subprocess.Popen([generator, "lines", str(lines)], stdout=subprocess.PIPE)
    seconds, kilobytes = run([polyfit, "-o", "3", "-"], stdin=source.stdout)
    source.stdout.close()
    if source.wait() != 0:
        raise SystemExit(f"{generator} failed")
    return time.perf_counter() - start, kilobytes


NUMPY = (
    "import sys, numpy\n"
    "from numpy.polynomial import polynomial\n"
    "data = numpy.loadtxt(sys.argv[1], dtype=numpy.float32)\n"
    "print(polynomial.polyfit(data[:, 0], data[:, 1], 3, w=numpy.sqrt(data[:, 2])))\n"
)


def main():
    polyfit, folder = sys.argv[1], sys.argv[2]
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
    repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    path = os.path.join(folder, "points.txt")
    write_points(path, lines)
    size = os.path.getsize(path)
    commands = {
        "polyfit --order 3 --weight 3 --threads 2": [polyfit, "--order", "3", "--weight", "3", "--threads", "2",
                                                     path],
        "polyfit --order 3 --weight 3 --threads 1": [polyfit, "--order", "3", "--weight", "3", "--threads", "1",
                                                     path],
        "awk '{s += $2} END {print s}'": ["awk", "{s += $2} END {print s}", path],
        "numpy loadtxt + polyfit": [sys.executable, "-c", NUMPY, path],
    }
    results = {name: min(run(command) for _ in range(repetitions)) for name, command in commands.items()}
    two = results["polyfit --order 3 --weight 3 --threads 2"][0]
    one = results["polyfit --order 3 --weight 3 --threads 1"][0]
    print(f"{lines:.0e} lines, {size / 1e6:.0f} MB; fastest of {repetitions} runs")
    print("| command | seconds | relative to polyfit on 2 threads | on 1 thread | peak memory (MB) |")
    print("|---|---|---|---|---|")
    for name, (seconds, kilobytes) in results.items():
        print(f"| `{name}` | {seconds:.2f} | {seconds / two:.2f}x | {seconds / one:.2f}x | {kilobytes / 1024:.0f} |")
    print(f"\npolyfit's points take {24 * lines / 2**20:.0f} MiB (24 bytes a point)")
    if len(sys.argv) > 5:
        piped = int(sys.argv[6]) if len(sys.argv) > 6 else 100_000_000
        seconds, kilobytes = min(run_piped(sys.argv[5], piped, polyfit) for _ in range(repetitions))
        print(f"\n{piped:.0e} lines piped into `polyfit -o 3 -` (its points would take "
              f"{24 * piped / 2**20:.0f} MiB): {seconds:.1f} s, peak memory {kilobytes / 1024:.0f} MiB "
              f"(fastest of {repetitions})")


if __name__ == "__main__":
    main()
