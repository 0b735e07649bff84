#!/usr/bin/env python3
"""The exact fitted value and standard error of the fit at the x of R's
predict.lm references, in rational arithmetic.

Usage: exact_predictions.py [DIR]   (default tests/fixtures/r)

For each DIR/NAME.predict (written by scripts/r_reference.R) it fits
DIR/NAME.txt ("x y" or "x y weight", each number the double it reads as) at
the order given there, exactly, and writes DIR/NAME.exact_predict: lines
"x X VALUE SE", one per distinct x of the .predict file, with %.17g numbers,
VALUE and SE the exact ones rounded to double. R forms raw powers of x in
floating point, so where they are ill-conditioned (co2: a cubic in years near
1978) its figures hold fewer digits than the exact ones do.

x is shifted by the middle of its range (exactly) so that the powers stay
small; the value and the standard error do not depend on the shift.
"""
import pathlib
import sys
from fractions import Fraction


def solve(matrix, vector):
    """Gaussian elimination in fractions."""
    n = len(vector)
    rows = [row[:] + [vector[i]] for i, row in enumerate(matrix)]
    for i in range(n):
        for j in range(i + 1, n):
            factor = rows[j][i] / rows[i][i]
            for k in range(i, n + 1):
                rows[j][k] -= factor * rows[i][k]
    solution = [Fraction(0)] * n
    for i in reversed(range(n)):
        solution[i] = (rows[i][n] - sum(rows[i][k] * solution[k] for k in range(i + 1, n))) / rows[i][i]
    return solution


def centered_fit(x, y, w, order):
    """The exact weighted fit in powers of x - center (the middle of x's
    range): (center, Gram matrix, coefficients, weighted sum of squared
    residuals)."""
    center = (min(x) + max(x)) / 2
    powers = [[(xi - center) ** k for k in range(order + 1)] for xi in x]
    gram = [[sum(w[i] * powers[i][a] * powers[i][b] for i in range(len(x))) for b in range(order + 1)]
            for a in range(order + 1)]
    rhs = [sum(w[i] * powers[i][a] * y[i] for i in range(len(x))) for a in range(order + 1)]
    coefficients = solve(gram, rhs)
    residuals = sum(w[i] * (y[i] - sum(c * p for c, p in zip(coefficients, powers[i]))) ** 2 for i in range(len(x)))
    return center, gram, coefficients, residuals


def square_root(value, digits=40):
    """sqrt of a positive fraction to well past a double's precision."""
    scale = 10 ** (2 * digits)
    root = int(value * scale) ** 0.5  # a start; refined by Newton's method in integers
    root = int(root)
    target = int(value * scale)
    for _ in range(200):
        better = (root + target // root) // 2 if root else 1
        if abs(better - root) <= 1:
            break
        root = better
    return Fraction(root, 10 ** digits)


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/r")
    for predict in sorted(folder.glob("*.predict")):
        name = predict.stem
        lines = predict.read_text().splitlines()
        order = int(next(line.split()[1] for line in lines if line.startswith("order ")))
        xs_new = sorted({float(line.split()[2]) for line in lines if line.startswith("p ")})
        data = (folder / f"{name}.txt").read_text().splitlines()
        rows = [[Fraction(float(field)) for field in line.split()] for line in data[1:]]
        weighted = len(rows[0]) == 3
        x = [row[0] for row in rows]
        y = [row[1] for row in rows]
        w = [row[2] if weighted else Fraction(1) for row in rows]
        center, gram, coefficients, residuals = centered_fit(x, y, w, order)
        variance = residuals / (sum(1 for wi in w if wi > 0) - order - 1)
        out = [f"# exact fit of {name}.txt at order {order} (scripts/exact_predictions.py)"]
        for x0 in xs_new:
            basis = [(Fraction(x0) - center) ** k for k in range(order + 1)]
            value = sum(c * b for c, b in zip(coefficients, basis))
            spread = variance * sum(b * z for b, z in zip(basis, solve(gram, basis)))
            out.append(f"x {x0!r} {float(value)!r} {float(square_root(spread))!r}")
        (folder / f"{name}.exact_predict").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
