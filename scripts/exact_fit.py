#!/usr/bin/env python3
"""Exact weighted least-squares polynomial fits of float data, in rational arithmetic.

Usage: exact_fit.py ORDER FILE...   (FILE: lines "x y" or "x y weight"; '#' lines
and a line of column names are skipped)

Every x, y and weight is first rounded to single precision, as a caller of
FitPolynomial would hold them; the normal equations of those numbers are then
solved exactly with fractions.Fraction. Prints, per file, one line per
coefficient "c K FLOAT_BITS VALUE" (the exact coefficient rounded to float, as
hexadecimal bits, and to 20 significant digits), "sd K VALUE" for its standard
deviation, then "residual_sd VALUE", "r_squared VALUE" and "dof N".
"""
import decimal
import struct
import sys
from fractions import Fraction

decimal.getcontext().prec = 60


def to_float32(value):
    return Fraction(struct.unpack("f", struct.pack("f", float(value)))[0])


def round_to_float32_bits(q):
    """The float nearest q (ties to even), as its 32-bit pattern."""
    if q == 0:
        return 0
    sign = 0x80000000 if q < 0 else 0
    q = abs(q)
    exponent = q.numerator.bit_length() - q.denominator.bit_length()
    while Fraction(2) ** exponent > q:
        exponent -= 1
    while Fraction(2) ** (exponent + 1) <= q:
        exponent += 1
    exponent = max(exponent, -126)  # subnormals share the smallest exponent
    scaled = q / Fraction(2) ** (exponent - 23)
    mantissa = scaled.numerator // scaled.denominator
    rest = scaled - mantissa
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and mantissa % 2 == 1):
        mantissa += 1
    if mantissa == 1 << 24:
        mantissa >>= 1
        exponent += 1
    if exponent > 127:
        raise OverflowError("does not fit in a float")
    if mantissa < 1 << 23:  # subnormal
        return sign | mantissa
    return sign | ((exponent + 127) << 23) | (mantissa - (1 << 23))


def decimal_of(q, digits=20):
    return format(decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator), f".{digits - 1}e")


def sqrt_decimal(q, digits=20):
    return format((decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator)).sqrt(), f".{digits - 1}e")


def read_points(path):
    points = []
    for line in open(path):
        fields = line.replace(",", " ").split()
        if not fields or fields[0].startswith("#"):
            continue
        try:
            numbers = [to_float32(f) for f in fields]
        except ValueError:
            continue  # column names
        weight = numbers[2] if len(numbers) > 2 else Fraction(1)
        if weight > 0:
            points.append((numbers[0], numbers[1], weight))
    return points


def solve(matrix, rhs):
    """Gauss-Jordan elimination in exact arithmetic; returns x and the inverse."""
    size = len(matrix)
    augmented = [row[:] + [rhs[i]] + [Fraction(int(i == j)) for j in range(size)] for i, row in enumerate(matrix)]
    for column in range(size):
        pivot = next(r for r in range(column, size) if augmented[r][column] != 0)
        augmented[column], augmented[pivot] = augmented[pivot], augmented[column]
        divisor = augmented[column][column]
        augmented[column] = [value / divisor for value in augmented[column]]
        for r in range(size):
            if r != column and augmented[r][column] != 0:
                factor = augmented[r][column]
                augmented[r] = [a - factor * b for a, b in zip(augmented[r], augmented[column])]
    solution = [augmented[r][size] for r in range(size)]
    inverse = [augmented[r][size + 1:] for r in range(size)]
    return solution, inverse


def exact_fit(points, order):
    terms = order + 1
    normal = [[Fraction(0)] * terms for _ in range(terms)]
    rhs = [Fraction(0)] * terms
    for x, y, w in points:
        powers = [x ** k for k in range(2 * terms - 1)]
        for i in range(terms):
            rhs[i] += w * y * powers[i]
            for j in range(terms):
                normal[i][j] += w * powers[i + j]
    coefficients, inverse = solve(normal, rhs)
    rss = sum(w * (y - sum(c * x ** k for k, c in enumerate(coefficients))) ** 2 for x, y, w in points)
    total = sum(w for _, _, w in points)
    mean = sum(w * y for _, y, w in points) / total
    tss = sum(w * (y - mean) ** 2 for _, y, w in points)
    dof = len(points) - terms
    variance = rss / dof if dof > 0 else Fraction(0)
    return coefficients, [variance * inverse[k][k] for k in range(terms)], variance, 1 - rss / tss, dof


def main():
    order = int(sys.argv[1])
    for path in sys.argv[2:]:
        coefficients, variances, variance, r_squared, dof = exact_fit(read_points(path), order)
        for k, c in enumerate(coefficients):
            print(f"c {k} {round_to_float32_bits(c):08x} {decimal_of(c)}")
        for k, v in enumerate(variances):
            print(f"sd {k} {sqrt_decimal(v)}")
        print(f"residual_sd {sqrt_decimal(variance)}")
        print(f"r_squared {decimal_of(r_squared)}")
        print(f"dof {dof}")


if __name__ == "__main__":
    main()
