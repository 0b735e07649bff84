"""Prints the benchmark table from the files scripts/bench leaves in FOLDER."""
import json
import pathlib
import re
import sys

REFERENCE = "WeightedLeastSquare"
LABELS = {
    "BM_WeightedLeastSquare": REFERENCE,
    "BM_FitPolynomial": "FitPolynomial",
    "BM_FitPolynomialDouble": "FitPolynomial, double data",
    "BM_moments_dekker": "double fit's pass, Dekker products",
    "BM_moments_fused": "double fit's pass, fused products",
    "BM_dense": "dense n x n weights",
    "BM_gsl_wlinear": "gsl_multifit_wlinear",
    "BM_qr_householder_float": "qr HouseholderQR float",
    "BM_qr_householder_double": "qr HouseholderQR double",
    "BM_qr_colpiv_float": "qr ColPivHouseholderQR float",
    "BM_qr_colpiv_double": "qr ColPivHouseholderQR double",
    "BM_read": "read the points once",
}

THREAD_FLOOR = "read the points once"
THREAD_LABELS = {
    "read_threads": THREAD_FLOOR,
    "threads_WeightedLeastSquare": REFERENCE,
    "threads_FitPolynomial": "FitPolynomial, float",
    "threads_FitPolynomialDouble": "FitPolynomial, double",
}


def print_threads(threads):
    """ns a point on 1 and 2 threads, each relative to the floor on as many threads."""
    columns = sorted({key for by_key in threads.values() for key in by_key})
    print("\nns a point on threads (time relative to reading the points on as many threads), median, wall clock")
    print("| method | " + " | ".join(f"n = {n:.0e}, {t} thread{'s' if t > 1 else ''}".replace("e+0", "e")
                                    for n, t in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for method, by_key in threads.items():
        cells = []
        for key in columns:
            floor = threads[THREAD_FLOOR].get(key)
            cells.append(f"{by_key[key]:.3g} ({by_key[key] / floor:.3g}x)" if key in by_key and floor else "")
        print(f"| {method} | " + " | ".join(cells) + " |")


def main():
    folder = pathlib.Path(sys.argv[1])
    report = json.loads((folder / "bench.json").read_text())
    times = {}  # method -> n -> ns a point
    orders = {}  # order -> method -> ms
    threads = {}  # method -> (n, threads) -> ns a point
    for row in report["benchmarks"]:
        if row.get("aggregate_name") != "median":
            continue
        on_threads = re.fullmatch(r"BM_(read_threads|threads_\w+)/(\d+)/(\d+)(?:/process_time)?/real_time_median",
                                  row["name"])
        if on_threads:
            n, count = int(on_threads.group(2)), int(on_threads.group(3))
            threads.setdefault(THREAD_LABELS[on_threads.group(1)], {})[(n, count)] = row["real_time"] / n
            continue
        by_order = re.fullmatch(r"BM_order_(\w+)/(\d+)/(\d+)_median", row["name"])
        if by_order:
            orders.setdefault(int(by_order.group(3)), {})[by_order.group(1)] = row["real_time"] / 1e6
            continue
        match = re.fullmatch(r"(\w+)/(\d+)_median", row["name"])
        method, n = LABELS.get(match.group(1), match.group(1)), int(match.group(2))
        times.setdefault(method, {})[n] = row["real_time"] / n  # benchmark times are in ns
    numpy_file = folder / "numpy.json"
    if numpy_file.exists():
        times["numpy polyfit (Python)"] = {int(n): t for n, t in json.loads(numpy_file.read_text()).items()}

    sizes = sorted({n for by_n in times.values() for n in by_n})
    header = ["method"] + [f"n = {n:.0e}".replace("e+0", "e") if n > 50 else "n = 50" for n in sizes]
    rows = []
    for method, by_n in times.items():
        cells = [method]
        for n in sizes:
            if n not in by_n:
                cells.append("")
                continue
            ratio = by_n[n] / times[REFERENCE][n]
            cells.append(f"{by_n[n]:.3g} ({ratio:.3g}x)")
        rows.append(cells)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("ns a point (time relative to WeightedLeastSquare), median of repetitions")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
    if orders:
        print("\nn = 1e6 by order: ms (time relative to qr HouseholderQR float of the same order)")
        print("| order | WeightedLeastSquare | qr HouseholderQR float |")
        print("|-------|---------------------|------------------------|")
        for order, by_method in sorted(orders.items()):
            fit, qr = by_method["WeightedLeastSquare"], by_method["qr_householder_float"]
            print(f"| {order} | {fit:.3g} ({fit / qr:.3g}x) | {qr:.3g} |")
    if threads:
        print_threads(threads)
    memory = (folder / "memory.txt").read_text().strip()
    print(f"\nWeightedLeastSquare working memory at n = 1e6: {memory} bytes a point (peak resident above the input)")


if __name__ == "__main__":
    main()
