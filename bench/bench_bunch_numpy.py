"""Building a bunch from a 10^6 x 8 NumPy array and reading its phase space back, from Python,
compared with a plain copy of the same bytes (numpy.copyto). Usage: python bench/bench_bunch_numpy.py [n]"""
import os
import sys
import time

os.environ.setdefault("QUOLVAR_NOSPLASH", "1")
os.environ.setdefault("QUOLVAR_NO_UPDATE_CHECK", "1")

import numpy as np

import Quolvar as Q


def arguments(usage, count):
    """The whole positive numbers of the command line, at most `count` of them; asked for help
    (-h, --help) or given anything else, prints the usage and stops (status 0 or 2)."""
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        print(f"usage: {usage}")
        sys.exit(0)
    if len(args) > count or not all(a.isdigit() and int(a) > 0 for a in args):
        print(f"usage: {usage}", file=sys.stderr)
        sys.exit(2)
    return [int(a) for a in args]


def best(f, runs=5):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    args = arguments("python bench/bench_bunch_numpy.py [particles]", 1)
    n = args[0] if args else 1_000_000
    u = np.linspace(0.0, 1.0, n)
    X = np.column_stack([u, 0.1 * u, -u, -0.1 * u, u, 1000 + u, np.full(n, Q.cvar.protonmass), np.ones(n)])
    dst8, dst6 = np.empty_like(X), np.empty((n, 6))
    t_copy8 = best(lambda: np.copyto(dst8, X))
    t_copy6 = best(lambda: np.copyto(dst6, X[:, :6]))
    print(f"particles: {n}, threads: {Q.cvar.number_of_threads}")
    print(f"{'operation':32s} {'particles/s':>12s} {'copy/op':>8s}")
    B = Q.Bunch6d(X)
    for name, f, t_copy in [
        ("Bunch6d(n x 8 array)", lambda: Q.Bunch6d(X), t_copy8),
        ("Bunch6d.get_phase_space()", lambda: B.get_phase_space(), t_copy6),
    ]:
        t = best(f)
        print(f"{name:32s} {n / t:12.3e} {t_copy / t:8.2f}")


if __name__ == "__main__":
    main()
