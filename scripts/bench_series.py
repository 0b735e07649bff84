"""Times the fit of many series that share x against numpy's and xarray's,
in memory and on a Dask cluster, and prints the tables.

Usage:
  bench_series.py memory [REPETITIONS] [FIT_BENCH_JSON]
  bench_series.py cluster [REPETITIONS]
  bench_series.py peak METHOD       (memory's child: one method's peak memory)

The cube: SERIES_STEPS time steps (default 3650, ten years of days; x is
days since 1970, from 19000) by SERIES_COUNT series (default 10^4), Y
float64 and C-order (time, series), a quadratic trend of its own in each
series plus unit normal noise, made in blocks of 365 steps by 2500 series
each from a seed and the block's place, so that the cube is the same
whichever way it is made or chunked. The cube with gaps is the same values
with 10 % of them NaN, drawn independently for every value, so that every
series has gaps of its own.

memory: wlsfit.fit(x, Y, 2) on one thread and on two, with and without the
gaps (nan_policy="omit"); numpy.polyfit(x, Y, 2) (no gaps); xarray's
DataArray.polyfit("time", 2) without the gaps and with them (skipna=True);
wlsfit.xarray.polyfit the same two, on two threads; and the read floor,
Y.sum(), reading every value once. The methods take turns, the median of
REPETITIONS (default 5) is reported. Each method's peak resident memory
above what the process held before it (the input made, the method run once
on a small cube) is measured in a child process of its own. FIT_BENCH_JSON,
a run of fit_bench with --benchmark_out, adds its many-series benchmarks
(names with "series" in them) as a table of the C++ figures, and one whose
name says "read" (BM_..._read..., its arguments aside) as a second read
floor.

cluster: a LocalCluster of two worker processes of one thread each, the
cube made on the workers in chunks of 365 steps by 2500 series and held in
their memory before the clock starts; wlsfit.dask.fit(x, Y, 2) and
wlsfit.xarray.polyfit on the Dask-backed DataArray against xarray's own
polyfit of it (computed), the median of REPETITIONS (default 3). A method
that refuses the Dask-backed cube is printed as not available, with its
refusal.

Every figure is from one run: the machine's speed changes from run to run,
the ratios against the peers timed beside far less.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy

SEED = 20261218
ORDER = 2
BLOCK_STEPS, BLOCK_SERIES = 365, 2500
GAP_FRACTION = 0.1
FIRST_DAY = 19000.0


def cube_shape():
    return int(os.environ.get("SERIES_STEPS", 3650)), int(os.environ.get("SERIES_COUNT", 10**4))


def days(steps):
    return FIRST_DAY + numpy.arange(steps, dtype=numpy.float64)


def cube_block(row, column, steps, series, first_step, first_series, gaps):
    """The block of the cube at block row and column (row, column), of
    steps x series values from step first_step and series first_series."""
    generator = numpy.random.default_rng([SEED, row, column])
    t = (numpy.arange(first_step, first_step + steps, dtype=numpy.float64) / 365.25)[:, None]
    k = numpy.arange(first_series, first_series + series, dtype=numpy.float64)[None, :]
    values = 10 + 0.01 * k + (0.2 + 1e-5 * k) * t - 0.003 * t * t + generator.standard_normal((steps, series))
    if gaps:
        values[generator.random((steps, series)) < GAP_FRACTION] = numpy.nan
    return values


def block_starts(size, block):
    return range(0, size, block)


def cube(steps, count, gaps):
    """The whole cube in memory, block by block."""
    values = numpy.empty((steps, count))
    for row, i in enumerate(block_starts(steps, BLOCK_STEPS)):
        for column, k in enumerate(block_starts(count, BLOCK_SERIES)):
            rows, columns = min(BLOCK_STEPS, steps - i), min(BLOCK_SERIES, count - k)
            values[i:i + rows, k:k + columns] = cube_block(row, column, rows, columns, i, k, gaps)
    return values


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def quiet_peers():
    # numpy's polyfit warns of a poorly conditioned design at this x, and
    # xarray's skipna fit of series with NaN; the timing is what is wanted.
    warnings.filterwarnings("ignore", message="The fit may be poorly conditioned")
    warnings.filterwarnings("ignore", category=RuntimeWarning)


# ---- in memory

# name: (the cube it reads, with gaps or not; whether it is a wlsfit row)
MEMORY_METHODS = {
    "wlsfit.fit, 1 thread": (False, True),
    "wlsfit.fit, 2 threads": (False, True),
    "wlsfit.fit, 10 % NaN, 1 thread": (True, True),
    "wlsfit.fit, 10 % NaN, 2 threads": (True, True),
    "wlsfit.xarray.polyfit, 2 threads": (False, True),
    "wlsfit.xarray.polyfit, 10 % NaN, skipna, 2 threads": (True, True),
    "numpy.polyfit": (False, False),
    "xarray polyfit": (False, False),
    "xarray polyfit, 10 % NaN, skipna": (True, False),
    "read Y once: Y.sum()": (False, False),
}


def memory_method(name, x, y):
    """The call that name times on x and y (y with gaps where the method
    reads them), returning its coefficients as (order + 1, K), ascending."""
    import xarray

    import wlsfit
    import wlsfit.xarray

    def ascending(result):
        return result.polyfit_coefficients.sel(degree=list(range(ORDER + 1))).values

    array = xarray.DataArray(y, dims=("time", "series"), coords={"time": x})
    calls = {
        "wlsfit.fit, 1 thread": lambda: wlsfit.fit(x, y, ORDER, threads=1).coefficients,
        "wlsfit.fit, 2 threads": lambda: wlsfit.fit(x, y, ORDER, threads=2).coefficients,
        "wlsfit.fit, 10 % NaN, 1 thread": lambda: wlsfit.fit(x, y, ORDER, nan_policy="omit", threads=1).coefficients,
        "wlsfit.fit, 10 % NaN, 2 threads": lambda: wlsfit.fit(x, y, ORDER, nan_policy="omit", threads=2).coefficients,
        "wlsfit.xarray.polyfit, 2 threads": lambda: ascending(wlsfit.xarray.polyfit(array, "time", ORDER, threads=2)),
        "wlsfit.xarray.polyfit, 10 % NaN, skipna, 2 threads": lambda: ascending(
            wlsfit.xarray.polyfit(array, "time", ORDER, skipna=True, threads=2)),
        "numpy.polyfit": lambda: numpy.polyfit(x, y, ORDER)[::-1],
        "xarray polyfit": lambda: ascending(array.polyfit("time", ORDER)),
        "xarray polyfit, 10 % NaN, skipna": lambda: ascending(array.polyfit("time", ORDER, skipna=True)),
        "read Y once: Y.sum()": lambda: y.sum(),
    }
    return calls[name]


def status_bytes(field):
    """VmRSS (resident now) or VmHWM (the peak since reset_peak) of this process."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_child(name):
    """Prints the peak resident memory that one run of the method adds to
    the process, which holds the cube it reads and nothing else of size."""
    quiet_peers()
    steps, count = cube_shape()
    gaps, _ = MEMORY_METHODS[name]
    x = days(steps)
    # One run on a small cube first: the libraries the method imports and
    # its first allocations are the process's, not the run's.
    small = cube(min(steps, 100), min(count, 100), gaps)
    memory_method(name, x[:len(small)], small)()
    y = cube(steps, count, gaps)
    call = memory_method(name, x, y)
    resting = status_bytes("VmRSS")
    reset_peak()
    call()
    json.dump({"input": y.nbytes, "above": status_bytes("VmHWM") - resting}, sys.stdout)


def peak_memory(name):
    """peak_child's figures for the method, from a process of its own."""
    output = subprocess.run([sys.executable, __file__, "peak", name], check=True, capture_output=True, text=True)
    return json.loads(output.stdout)


def largest_difference(coefficients, reference):
    """The largest relative difference of a coefficient from wlsfit.fit's
    of the same cube (0: the same numbers)."""
    if numpy.ndim(coefficients) == 0:
        return None
    return float(numpy.nanmax(numpy.abs(numpy.asarray(coefficients) - reference) / numpy.abs(reference)))


def fit_bench_rows(path):
    """fit_bench's many-series benchmarks from its JSON output: name and
    nanoseconds a value (the median of repetitions where it has them)."""
    with open(path) as file:
        benchmarks = json.load(file)["benchmarks"]
    rows = {}
    for entry in benchmarks:
        if "series" not in entry["name"].lower() or "ns_per_value" not in entry:
            continue
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        rows[entry.get("run_name", entry["name"])] = entry["ns_per_value"]
    return rows


def aim_row(what, aim, measured, met):
    return f"| {what} | {aim} | {measured} | {'met' if met else 'missed'} |"


def memory_table(repetitions, fit_bench_json):
    import wlsfit

    quiet_peers()
    steps, count = cube_shape()
    values = steps * count
    x = days(steps)
    cubes = {False: cube(steps, count, False), True: cube(steps, count, True)}
    calls = {name: memory_method(name, x, cubes[gaps]) for name, (gaps, _) in MEMORY_METHODS.items()}
    references = {gaps: wlsfit.fit(x, cubes[gaps], ORDER, nan_policy="omit", threads=2).coefficients for gaps in cubes}
    differences = {}
    for name, call in calls.items():  # pages and caches warm, the same for each
        differences[name] = largest_difference(call(), references[MEMORY_METHODS[name][0]])
    times = {name: [] for name in calls}
    # The methods take turns, so that a change in the machine's load falls
    # on all of them.
    for _ in range(repetitions):
        for name, call in calls.items():
            times[name].append(seconds(call))
    ns = {name: statistics.median(times[name]) / values * 1e9 for name in calls}
    peaks = {name: peak_memory(name) for name in calls}

    numpy_ns, xarray_gaps_ns, floor_ns = ns["numpy.polyfit"], ns["xarray polyfit, 10 % NaN, skipna"], ns[
        "read Y once: Y.sum()"]
    print(f"A cube of {steps} days x {count} series, order {ORDER}, float64 (time, series) C-order; "
          f"nanoseconds a value ({values:.3g} values), median of {repetitions} runs")
    print()
    print("| method | ns a value | numpy.polyfit's time over this | xarray's with gaps over this "
          "| this over the read floor | largest relative difference from wlsfit.fit | "
          "peak memory above the input (MB) |")
    print("|---|---|---|---|---|---|---|")
    for name in calls:
        difference = differences[name]
        print(f"| `{name}` | {ns[name]:.3g} | {numpy_ns / ns[name]:.3g}x | {xarray_gaps_ns / ns[name]:.3g}x "
              f"| {ns[name] / floor_ns:.3g}x | {'' if difference is None else f'{difference:.2g}'} "
              f"| {peaks[name]['above'] / 2**20:.1f} |")
    input_mb = peaks["wlsfit.fit, 1 thread"]["input"] / 2**20
    print()
    print(f"The input is {input_mb:.0f} MB (one cube); the peak memory is each method's resident set growth in a "
          "process of its own that holds its cube. A relative difference is against wlsfit.fit of the same cube "
          "(with or without the gaps); 0 is the same numbers.")

    cpp = fit_bench_rows(fit_bench_json) if fit_bench_json and os.path.exists(fit_bench_json) else {}
    # The benchmark's own name, not its arguments' ("threads" holds "read").
    cpp_floor = {name: value for name, value in cpp.items() if "read" in name.split("/")[0].lower()}
    if cpp:
        print()
        print("fit_bench's many-series benchmarks in the same run (its own sizes), ns a value:")
        print()
        print("| benchmark | ns a value |")
        print("|---|---|")
        for name, value in cpp.items():
            print(f"| `{name}` | {value:.3g} |")

    one, two = ns["wlsfit.fit, 1 thread"], ns["wlsfit.fit, 2 threads"]
    one_gaps, two_gaps = ns["wlsfit.fit, 10 % NaN, 1 thread"], ns["wlsfit.fit, 10 % NaN, 2 threads"]
    print()
    print("| aim | target | measured | |")
    print("|---|---|---|---|")
    print(aim_row("wlsfit.fit against numpy.polyfit (2 threads)", "10x faster", f"{numpy_ns / two:.3g}x",
                  numpy_ns / two >= 10))
    print(aim_row("wlsfit.fit against xarray's polyfit, 10 % NaN (2 threads)", "30x faster",
                  f"{xarray_gaps_ns / two_gaps:.3g}x", xarray_gaps_ns / two_gaps >= 30))
    print(aim_row("wlsfit.fit against the read floor Y.sum() (1 thread)", "within 3x", f"{one / floor_ns:.3g}x",
                  one / floor_ns <= 3))
    for name, value in cpp_floor.items():
        print(aim_row(f"wlsfit.fit against `{name}` (1 thread)", "within 3x", f"{one / value:.3g}x",
                      one / value <= 3))
    print(aim_row("wlsfit.fit, 2 threads against 1", "1.7x", f"{one / two:.3g}x", one / two >= 1.7))
    print(aim_row("wlsfit.fit, 10 % NaN, 2 threads against 1", "1.7x", f"{one_gaps / two_gaps:.3g}x",
                  one_gaps / two_gaps >= 1.7))
    # O(K order^2) is some hundreds of bytes a series, its covariance and
    # its few figures, where a copy of the cube or of its mask of NaN is n
    # doubles or bytes a series: a tenth of the input tells them apart.
    for name in ("wlsfit.fit, 1 thread", "wlsfit.fit, 10 % NaN, 1 thread"):
        above = peaks[name]["above"]
        print(aim_row(f"`{name}`: peak memory above the input", "O(K order^2): under a tenth of the input",
                      f"{above / 2**20:.1f} MB, {above / count:.0f} bytes a series "
                      f"({above / peaks[name]['input']:.2g} of the input)", above < peaks[name]["input"] / 10))


# ---- on a cluster


def cluster_block(gaps, block_info=None):
    """One chunk of the cube, from the seed and the chunk's place alone."""
    info = block_info[None]
    (row, column), (steps, series) = info["chunk-location"], info["chunk-shape"]
    (first_step, _), (first_series, _) = info["array-location"]
    return cube_block(row, column, steps, series, first_step, first_series, gaps)


def not_available(error):
    return f"not available: {type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}"


def cluster_table(repetitions):
    import dask.array as da
    import xarray
    from distributed import Client, LocalCluster, wait

    import wlsfit
    import wlsfit.dask
    import wlsfit.xarray

    quiet_peers()
    steps, count = cube_shape()
    values = steps * count
    x = days(steps)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, Client(
        cluster
    ) as client:
        chunks = (tuple(min(BLOCK_STEPS, steps - i) for i in block_starts(steps, BLOCK_STEPS)),
                  tuple(min(BLOCK_SERIES, count - k) for k in block_starts(count, BLOCK_SERIES)))
        y = client.persist(da.map_blocks(cluster_block, False, chunks=chunks, dtype=numpy.float64))
        wait(y)
        x_chunked = da.from_array(x, chunks=(chunks[0],))
        array = xarray.DataArray(y, dims=("time", "series"), coords={"time": x})

        def ascending(result):
            return result.polyfit_coefficients.sel(degree=list(range(ORDER + 1))).values

        methods = {
            "wlsfit.dask.fit": lambda: wlsfit.dask.fit(x_chunked, y, ORDER).coefficients,
            "wlsfit.xarray.polyfit": lambda: ascending(wlsfit.xarray.polyfit(array, "time", ORDER).compute()),
            "xarray polyfit": lambda: ascending(array.polyfit("time", ORDER).compute()),
            "xarray polyfit, skipna=False": lambda: ascending(array.polyfit("time", ORDER, skipna=False).compute()),
        }
        # The bits the in-memory fit gives, which the cluster's should too.
        reference = wlsfit.fit(x, cube(steps, count, False), ORDER).coefficients
        refusals, agreement = {}, {}
        for name, method in list(methods.items()):
            try:
                coefficients = method()  # and the workers import and warm up
            except Exception as error:  # a refusal is this row's result
                refusals[name] = not_available(error)
                del methods[name]
                continue
            agreement[name] = ("the same bits" if numpy.array_equal(coefficients, reference) else
                               f"{largest_difference(coefficients, reference):.2g}")
        times = {name: [] for name in methods}
        for _ in range(repetitions):
            for name, method in methods.items():
                times[name].append(seconds(method))
    ns = {name: statistics.median(times[name]) / values * 1e9 for name in methods}
    peer = ns.get("xarray polyfit")

    print(f"The cube of {steps} days x {count} series, order {ORDER}, on a LocalCluster of 2 worker processes, "
          f"1 thread each, in chunks of {chunks[0][0]} x {chunks[1][0]} held in the workers' memory; "
          f"median of {repetitions} runs")
    print()
    print("| method | ns a value | xarray polyfit's time over this | against wlsfit.fit in memory |")
    print("|---|---|---|---|")
    for name in ("wlsfit.dask.fit", "wlsfit.xarray.polyfit", "xarray polyfit", "xarray polyfit, skipna=False"):
        if name in refusals:
            print(f"| `{name}` | {refusals[name]} | | |")
        else:
            print(f"| `{name}` | {ns[name]:.3g} | {'' if peer is None else f'{peer / ns[name]:.3g}x'} "
                  f"| {agreement[name]} |")
    print()
    print("xarray's polyfit of a Dask-backed array takes skipna=True unless told otherwise, fitting each series "
          "alone with the time dimension in one chunk; skipna=False is one least-squares solve over the chunks, "
          "which a series with a NaN would spoil. The last column is the largest relative difference of a "
          "coefficient from wlsfit.fit of the same cube in memory.")
    if peer is not None and "wlsfit.dask.fit" in ns:
        print()
        print("| aim | target | measured | |")
        print("|---|---|---|---|")
        print(aim_row("wlsfit.dask.fit against xarray's Dask-backed polyfit", "10x faster",
                      f"{peer / ns['wlsfit.dask.fit']:.3g}x", peer / ns["wlsfit.dask.fit"] >= 10))


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("memory", "cluster", "peak"):
        raise SystemExit(__doc__)
    if sys.argv[1] == "peak":
        peak_child(sys.argv[2])
    elif sys.argv[1] == "memory":
        memory_table(int(sys.argv[2]) if len(sys.argv) > 2 else 5, sys.argv[3] if len(sys.argv) > 3 else None)
    else:
        cluster_table(int(sys.argv[2]) if len(sys.argv) > 2 else 3)


if __name__ == "__main__":
    main()
