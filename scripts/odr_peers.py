#!/usr/bin/python3
"""scipy.odr's answers to the cases of tests/fixtures/odr/cases.exact, as a
peer to compare wlsfit's fits with errors in x against.

Usage: odr_peers.py [FILE]   (default tests/fixtures/odr/scipy.txt)
       odr_peers.py --from-answer

With --from-answer nothing is written: each case is fitted again from the
50-digit answer itself (beta and every correction d), and the script prints
how far from the answer scipy.odr ends in beta, and how far its sd_beta and
cov_beta are from the answer's: what scipy can say at the stationary point,
apart from where its stopping tests leave it (docs/accuracy.md).

Run by hand; needs Debian's python3-scipy. Each case is fitted as a user of
scipy.odr would fit it: odr.polynomial-like Model with analytic Jacobians
in beta and in x (finite differences cost scipy two or three digits), the
start the fit that takes x as exact, x held fixed (ifixx 0) where its
weight is infinite, and sstol = partol = 1e-15 with 1000 iterations, as
tight as ODRPACK takes them. Each case is written as "case NAME ORDER",
"info N" (ODRPACK's: 1 to 3 converged, 4 and above not), then "beta",
"sd_beta", a "cov_beta" row per coefficient and "res_var", in repr (the
double's shortest round trip).
"""
import pathlib
import sys

import numpy as np
import scipy
from scipy import odr

ROOT = pathlib.Path(__file__).resolve().parent.parent
CASES = ROOT / "tests" / "fixtures" / "odr" / "cases.exact"


def exact_cases(path=CASES):
    """[(name, order, x, y, wx, wy)] of the fixture's fits (not York's)."""
    cases, current = [], None
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "case":
            current = (words[1], int(words[2]), [], [], [], [])
            cases.append(current)
        elif words[0] == "york":
            current = None
        elif words[0] == "point" and current is not None:
            for column, word in zip(current[2:], words[1:5]):
                column.append(float(word))
    return [(name, order, *(np.array(c) for c in columns)) for name, order, *columns in cases]


def polynomial_model(order):
    powers = np.arange(order + 1)

    def value(beta, x):
        return np.polynomial.polynomial.polyval(x, beta)

    def jacobian_beta(beta, x):
        return x[np.newaxis, :] ** powers[:, np.newaxis]

    def jacobian_x(beta, x):
        return np.polynomial.polynomial.polyval(x, np.polynomial.polynomial.polyder(beta))

    return odr.Model(value, fjacb=jacobian_beta, fjacd=jacobian_x)


def fit(order, x, y, wx, wy):
    exact = np.isinf(wx)
    start = np.polynomial.polynomial.polyfit(x, y, order, w=np.sqrt(wy))
    data = odr.Data(x, y, wd=np.where(exact, 1.0, wx), we=wy)
    run = odr.ODR(data, polynomial_model(order), beta0=start, ifixx=np.where(exact, 0, 1).astype(int),
                  maxit=1000, sstol=1e-15, partol=1e-15)
    return run.run()


def exact_answers(path=CASES):
    """{name: (beta, delta, sd_beta, cov_beta as a flat list)} of the
    fixture's fits, in Fraction."""
    from fractions import Fraction
    answers, current = {}, None
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "case":
            current = answers.setdefault(words[1], {"beta": [], "delta": [], "sd_beta": [], "cov_beta": []})
        elif words[0] == "york":
            current = None
        elif current is not None and words[0] in ("beta", "sd_beta", "cov_beta"):
            current[words[0]] += [Fraction(word) for word in words[1:]]
        elif current is not None and words[0] == "delta":
            current["delta"].append(Fraction(words[2]))
    return answers


def worst(got, want):
    """The largest |got - want| / |want| over the entries whose want is not 0."""
    from fractions import Fraction
    return float(max(abs(Fraction(float(g)) - w) / abs(w) for g, w in zip(got, want) if w != 0))


def from_answer():
    answers = exact_answers()
    print("case                     info  beta     sd_beta  cov_beta")
    for name, order, x, y, wx, wy in exact_cases():
        answer = answers[name]
        beta = np.array([float(v) for v in answer["beta"]])
        exact = np.isinf(wx)
        # The weights as (1, n): scipy 1.10 reads delta0 only with weights of
        # two dimensions.
        data = odr.Data(x, y, wd=np.where(exact, 1.0, wx)[np.newaxis, :], we=wy[np.newaxis, :])
        run = odr.ODR(data, polynomial_model(order), beta0=beta, delta0=np.array([float(d) for d in answer["delta"]]),
                      ifixx=np.where(exact, 0, 1).astype(int), maxit=1000, sstol=1e-15, partol=1e-15)
        run.set_job(del_init=1)
        out = run.run()
        print(f"{name:24s} {out.info:4d}  {worst(out.beta, answer['beta']):.1e}  "
              f"{worst(out.sd_beta, answer['sd_beta']):.1e}  {worst(np.ravel(out.cov_beta), answer['cov_beta']):.1e}")


def main():
    if sys.argv[1:] == ["--from-answer"]:
        from_answer()
        return
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests" / "fixtures" / "odr" / "scipy.txt"
    lines = [f"# made by scripts/odr_peers.py with scipy {scipy.__version__}: scipy.odr with analytic Jacobians, "
             "from the exact-x fit, sstol = partol = 1e-15, maxit 1000"]
    for name, order, x, y, wx, wy in exact_cases():
        out = fit(order, x, y, wx, wy)
        lines += [f"case {name} {order}", f"info {out.info}",
                  "beta " + " ".join(repr(float(v)) for v in out.beta),
                  "sd_beta " + " ".join(repr(float(v)) for v in out.sd_beta)]
        cov = np.atleast_2d(out.cov_beta)
        lines += ["cov_beta " + " ".join(repr(float(v)) for v in row) for row in cov]
        lines.append(f"res_var {float(out.res_var)!r}")
        print(f"{name:24s} info {out.info:3d}  {'; '.join(out.stopreason)}", file=sys.stderr)
    target.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
