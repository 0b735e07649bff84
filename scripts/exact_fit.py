#!/usr/bin/env python3
"""Exact weighted least-squares polynomial fits of float or double data, in rational arithmetic.

Usage: exact_fit.py [--double] [--sigma] [--fix K=V]... ORDER FILE...   (FILE:
lines "x y" or "x y weight"; '#' lines and a line of column names are skipped)

Every x, y and weight is first rounded to single precision, as a caller of
FitPolynomial would hold them (correctly rounded from the decimal, as
std::from_chars does); the normal equations of those numbers are then
solved exactly with fractions.Fraction. Prints, per file, one line per
coefficient "c K FLOAT_BITS VALUE" (the exact coefficient rounded to float, as
hexadecimal bits, and to 20 significant digits), "sd K VALUE" for its standard
deviation, then "residual_sd VALUE", "r_squared VALUE" and "dof N".

--double  takes every number as the double nearest its decimal (Python's
          float(), correctly rounded as std::from_chars is) instead, and prints
          each coefficient rounded to double: "c K DOUBLE_BITS VALUE" with 16
          hexadecimal digits.
--sigma   the third column is the standard deviation of y, and the weight is
          what the C++ side computes from it: 1.0 / (s * s) in double with
          --double, float(1.0 / (double(s) * s)) without. That rounded weight
          is then taken exactly.

--unscaled also prints "unscaled I J VALUE" for every entry of (A^T W A)^-1 in
          powers of x, the covariance of the coefficients for weights that
          are known 1/sigma^2 (held rows and columns 0), row by row.

--fix K=V holds the coefficient of x^K at V (repeatable) and fits the other
          powers only. V is read as the data are (the double nearest the
          decimal with --double, the float nearest it without) and then taken
          exactly; the held part sum V_K x^K is subtracted from y exactly and
          the free powers solve their own normal equations. Every coefficient
          is printed, the held ones as given, with sd 0; dof is the number of
          points less the free terms. R squared is then R's (summary.lm):
          MSS / (MSS + RSS), with MSS the weighted scatter of the whole fitted
          polynomial p (held terms included) about its weighted mean when the
          constant term is free, sum w p(x)^2 when it is held. That is
          1 - RSS / sum w (y - ybar)^2 when the held values are 0 and the
          constant free, 1 - RSS / sum w y^2 (uncentered) when the constant is
          held at 0 with the others held at 0, and neither of those, nor the R
          squared of y less the held part, when a held value is not 0.

Points of weight 0 (or below) are left out. R squared is 1 when the weighted y
are all equal, as FitPolynomial reports it.

The solution is exact whatever the data, so the working form only has to be
fast: x is shifted by the midpoint of its range (an exact binary fraction, so
the shift is exact and the powers stay small), every number is scaled by a
power of two to an integer, and one pass over the points accumulates integer
power sums. The normal equations of those sums are solved by fraction-free
elimination, and the result is carried back to powers of x exactly.
"""
import argparse
import decimal
import math
import struct
from fractions import Fraction

decimal.getcontext().prec = 60

FLOAT = (24, -126, 127)  # significand bits, least and greatest normal exponent
DOUBLE = (53, -1022, 1023)


def to_float32(value):
    """The float nearest value, a decimal string or a number, exactly.

    Rounded once from the exact value, as std::from_chars rounds a decimal to
    float: going through the nearest double first would round twice and miss
    by one ulp on decimals whose double falls halfway between two floats.
    """
    bits = round_to_float32_bits(Fraction(value))
    return Fraction(struct.unpack("<f", struct.pack("<I", bits))[0])


def to_double(value):
    return Fraction(float(value))


def float32_weight_of_sigma(field):
    sigma = float(to_float32(field))
    return to_float32(1.0 / (sigma * sigma))  # sigma * sigma is exact in double; OverflowError past a float


def double_weight_of_sigma(field):
    sigma = float(field)
    return Fraction(1.0 / (sigma * sigma))


def round_to_bits(q, significand_bits, least_exponent, greatest_exponent):
    """The binary floating-point number nearest q (ties to even), as its bit pattern."""
    if q == 0:
        return 0
    exponent_bits = (greatest_exponent - least_exponent + 2).bit_length()
    sign = 1 << (significand_bits + exponent_bits - 1) if q < 0 else 0
    numerator, denominator = abs(q.numerator), q.denominator
    exponent = numerator.bit_length() - denominator.bit_length()
    if (numerator << max(-exponent, 0)) < (denominator << max(exponent, 0)):
        exponent -= 1
    exponent = max(exponent, least_exponent)  # subnormals share the smallest exponent
    shift = exponent - (significand_bits - 1)
    mantissa, rest = divmod(numerator << max(-shift, 0), denominator << max(shift, 0))
    halfway = denominator << max(shift, 0)
    if 2 * rest > halfway or (2 * rest == halfway and mantissa % 2 == 1):
        mantissa += 1
    if mantissa == 1 << significand_bits:
        mantissa >>= 1
        exponent += 1
    if exponent > greatest_exponent:
        raise OverflowError("does not fit in the format")
    hidden = 1 << (significand_bits - 1)
    if mantissa < hidden:  # subnormal
        return sign | mantissa
    bias = 1 - least_exponent
    return sign | ((exponent + bias) << (significand_bits - 1)) | (mantissa - hidden)


def round_to_float32_bits(q):
    return round_to_bits(q, *FLOAT)


def round_to_double_bits(q):
    return round_to_bits(q, *DOUBLE)


def decimal_of(q, digits=20):
    return format(decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator), f".{digits - 1}e")


def sqrt_decimal(q, digits=20):
    return format((decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator)).sqrt(), f".{digits - 1}e")


def read_points(path, double=False, sigma=False):
    number = to_double if double else to_float32
    weight_of_sigma = double_weight_of_sigma if double else float32_weight_of_sigma
    points = []
    for line in open(path):
        fields = line.replace(",", " ").split()
        if not fields or fields[0].startswith("#"):
            continue
        try:
            numbers = [number(f) for f in fields[:2]]
            if len(fields) > 2:
                numbers.append(weight_of_sigma(fields[2]) if sigma else number(fields[2]))
        except ValueError:
            continue  # column names
        weight = numbers[2] if len(numbers) > 2 else Fraction(1)
        if weight > 0:
            points.append((numbers[0], numbers[1], weight))
    return points


def solve(matrix, rhs):
    """x and the inverse of an integer system, as fractions.

    Fraction-free Gauss-Jordan elimination (Bareiss): every division by the
    previous pivot is exact, so the entries stay integers no larger than
    minors of the augmented matrix, where fractions would spend their time on
    greatest common divisors of ever larger numbers.
    """
    size = len(matrix)
    augmented = [row[:] + [rhs[i]] + [int(i == j) for j in range(size)] for i, row in enumerate(matrix)]
    previous = 1
    for column in range(size):
        pivot = next((r for r in range(column, size) if augmented[r][column] != 0), None)
        if pivot is None:
            raise ValueError(f"a polynomial of order {size - 1} needs {size} distinct x of positive weight")
        augmented[column], augmented[pivot] = augmented[pivot], augmented[column]
        head = augmented[column]
        for r in range(size):
            if r != column:
                factor = augmented[r][column]
                augmented[r] = [(head[column] * a - factor * b) // previous for a, b in zip(augmented[r], head)]
        previous = head[column]
    solution = [Fraction(augmented[r][size], augmented[r][r]) for r in range(size)]
    inverse = [[Fraction(v, augmented[r][r]) for v in augmented[r][size + 1:]] for r in range(size)]
    return solution, inverse


def binary_scale(values):
    """(integers, e) with values[i] == integers[i] / 2**e; every value a binary fraction."""
    exponent = max(v.denominator.bit_length() - 1 for v in values)
    return [v.numerator << (exponent - (v.denominator.bit_length() - 1)) for v in values], exponent


def exact_fit(points, order):
    terms = order + 1
    if len(points) < terms:
        raise ValueError(f"a polynomial of order {order} needs {terms} distinct x of positive weight")
    center = (min(x for x, _, _ in points) + max(x for x, _, _ in points)) / 2
    # x = center + X / 2**p, y = Y / 2**q, w = W / 2**r, with X, Y, W integers.
    xs, p = binary_scale([x - center for x, _, _ in points])
    ys, q = binary_scale([y for _, y, _ in points])
    ws, r = binary_scale([w for _, _, w in points])
    power_sums = [0] * (2 * terms - 1)  # sum W X^k
    moments = [0] * terms  # sum W Y X^k
    sum_wyy = 0
    for x, y, w in zip(xs, ys, ws):
        weighted = w
        for k in range(2 * terms - 1):
            power_sums[k] += weighted
            weighted *= x
        weighted = w * y
        sum_wyy += weighted * y
        for k in range(terms):
            moments[k] += weighted
            weighted *= x
    # In t = x - center the normal matrix is D1 S D2 with S the integer Hankel
    # matrix of the power sums, D1 = diag(2^-(r + i p)) and D2 = diag(2^-(j p)),
    # so its solution is b_j = 2^(j p - q) (S^-1 moments)_j.
    hankel = [[power_sums[i + j] for j in range(terms)] for i in range(terms)]
    scaled, hankel_inverse = solve(hankel, moments)
    shifted = [s * Fraction(2) ** (j * p - q) for j, s in enumerate(scaled)]
    gram_inverse = [[hankel_inverse[i][j] * Fraction(2) ** (r + (i + j) * p) for j in range(terms)] for i in range(terms)]

    # With b solving the normal equations exactly, sum w (y - p(x))^2 = sum w y^2 - b . h.
    unit = Fraction(1, 2 ** (r + 2 * q))
    rss = (sum_wyy - sum(s * m for s, m in zip(scaled, moments))) * unit
    tss = (sum_wyy - Fraction(moments[0] ** 2, power_sums[0])) * unit
    dof = len(points) - terms
    variance = rss / dof if dof > 0 else Fraction(0)

    # Back to powers of x: (x - c)^k = sum_j C(k, j) (-c)^(k - j) x^j.
    to_x = [[Fraction(math.comb(k, j)) * (-center) ** (k - j) if k >= j else Fraction(0) for k in range(terms)]
            for j in range(terms)]
    coefficients = [sum(to_x[j][k] * shifted[k] for k in range(j, terms)) for j in range(terms)]
    # (A^T W A)^-1 in powers of x: to_x G^-1 to_x^T.
    unscaled = [[sum(to_x[i][k] * to_x[j][l] * gram_inverse[k][l] for k in range(i, terms) for l in range(j, terms))
                 for j in range(terms)] for i in range(terms)]
    variances = [variance * unscaled[j][j] for j in range(terms)]
    r_squared = 1 - rss / tss if tss != 0 else Fraction(1)
    return coefficients, variances, variance, r_squared, dof, unscaled


def exact_fit_held(points, order, held):
    """exact_fit with the coefficients of the powers in held (a dict K: V) held.

    The free powers need not be consecutive, and a shift of x would mix the
    held powers into the free ones, so the normal equations are those of the
    raw powers. Scaling x, y - held part and w to integers as exact_fit does
    keeps the sums integer.
    """
    free = [k for k in range(order + 1) if k not in held]
    if len(points) < len(free):
        raise ValueError(f"{len(free)} free terms need {len(free)} distinct x of positive weight")

    def held_part(x):
        return sum(v * x ** k for k, v in held.items())

    # x = X / 2**p, z = y - held part = Z / 2**q, w = W / 2**r.
    xs, p = binary_scale([x for x, _, _ in points])
    zs, q = binary_scale([y - held_part(x) for x, y, _ in points])
    ws, r = binary_scale([w for _, _, w in points])
    power_sums = [0] * (2 * order + 1)  # sum W X^k
    moments = [0] * (order + 1)  # sum W Z X^k
    sum_wzz = 0
    for x, z, w in zip(xs, zs, ws):
        weighted = w
        for k in range(2 * order + 1):
            power_sums[k] += weighted
            weighted *= x
        weighted = w * z
        sum_wzz += weighted * z
        for k in range(order + 1):
            moments[k] += weighted
            weighted *= x

    # The normal matrix of the free powers a_i is D1 S D2, S[i][j] the integer
    # sum W X^(a_i + a_j), D1 = diag(2^-(r + a_i p)), D2 = diag(2^-(a_j p)).
    if free:
        scaled, inverse = solve([[power_sums[i + j] for j in free] for i in free], [moments[i] for i in free])
    else:
        scaled, inverse = [], []
    fitted = {k: s * Fraction(2) ** (k * p - q) for k, s in zip(free, scaled)}
    unit = Fraction(1, 2 ** (r + 2 * q))
    rss = (sum_wzz - sum(s * moments[k] for k, s in zip(free, scaled))) * unit
    dof = len(points) - len(free)
    variance = rss / dof if dof > 0 else Fraction(0)
    coefficients = [fitted[k] if k in fitted else held[k] for k in range(order + 1)]
    # The free powers' block of (A^T W A)^-1, the held rows and columns 0.
    unscaled = [[Fraction(0)] * (order + 1) for _ in range(order + 1)]
    for i, k in enumerate(free):
        for j, m in enumerate(free):
            unscaled[k][m] = inverse[i][j] * Fraction(2) ** (r + (k + m) * p)
    variances = [variance * unscaled[k][k] for k in range(order + 1)]

    # R's R squared: the scatter of the whole fitted polynomial, sum w p(x)^2
    # and sum w p(x) being quadratic and linear forms in the power sums.
    sums = [Fraction(s, 2 ** (r + k * p)) for k, s in enumerate(power_sums)]
    sum_wpp = sum(a * b * sums[i + j] for i, a in enumerate(coefficients) for j, b in enumerate(coefficients))
    sum_wp = sum(a * sums[i] for i, a in enumerate(coefficients))
    mss = sum_wpp - sum_wp ** 2 / sums[0] if 0 in free else sum_wpp
    r_squared = mss / (mss + rss) if mss + rss != 0 else Fraction(1)
    return coefficients, variances, variance, r_squared, dof, unscaled


def report(points, order, double=False, held=None, unscaled=False):
    """The lines this script prints for one file; held, if given, maps powers to held values."""
    if held is None:
        coefficients, variances, variance, r_squared, dof, inverse = exact_fit(points, order)
    else:
        coefficients, variances, variance, r_squared, dof, inverse = exact_fit_held(points, order, held)
    lines = []
    for k, c in enumerate(coefficients):
        bits = f"{round_to_double_bits(c):016x}" if double else f"{round_to_float32_bits(c):08x}"
        lines.append(f"c {k} {bits} {decimal_of(c)}")
    for k, v in enumerate(variances):
        lines.append(f"sd {k} {sqrt_decimal(v)}")
    lines.append(f"residual_sd {sqrt_decimal(variance)}")
    lines.append(f"r_squared {decimal_of(r_squared)}")
    lines.append(f"dof {dof}")
    if unscaled:
        for i, row in enumerate(inverse):
            lines.extend(f"unscaled {i} {j} {decimal_of(value)}" for j, value in enumerate(row))
    return lines


def main():
    parser = argparse.ArgumentParser(description="Exact weighted least-squares polynomial fits.")
    parser.add_argument("--double", action="store_true", help="read the data as doubles, round results to double")
    parser.add_argument("--sigma", action="store_true", help="the third column is sigma; weight 1/sigma^2")
    parser.add_argument("--fix", action="append", metavar="K=V", default=[],
                        help="hold the coefficient of x^K at V, read as the data are, and fit the other powers; "
                             "R squared is then R's summary.lm MSS / (MSS + RSS) of the whole fitted polynomial "
                             "about its weighted mean if the constant term is free, about 0 if it is held: with every held value 0 "
                             "that is 1 - RSS / sum w (y - ybar)^2, or 1 - RSS / sum w y^2 with the constant held")
    parser.add_argument("--unscaled", action="store_true",
                        help="also print (A^T W A)^-1 in powers of x, the unscaled covariance: "
                             "'unscaled I J VALUE' lines, row by row")
    parser.add_argument("order", type=int)
    parser.add_argument("files", nargs="+")
    arguments = parser.parse_args()
    held = parse_held(arguments.fix, arguments.order, arguments.double, parser) if arguments.fix else None
    for path in arguments.files:
        points = read_points(path, arguments.double, arguments.sigma)
        print("\n".join(report(points, arguments.order, arguments.double, held, arguments.unscaled)))


def parse_held(fields, order, double, parser):
    number = to_double if double else to_float32
    held = {}
    for field in fields:
        power, _, value = field.partition("=")
        try:
            k, v = int(power), number(value)
        except ValueError:
            parser.error(f"--fix {field}: expected K=V, a power and a number")
        if not 0 <= k <= order or k in held:
            parser.error(f"--fix {field}: the power must be one of 0..{order}, held once")
        held[k] = v
    return held


if __name__ == "__main__":
    main()
