"""Python twin of bench_lattice: 10^6 electrons of 100 MeV/c through FODO cells (QF 0.1 m, k1 = +2
/m^2; drift 0.5 m; QD 0.1 m, k1 = -2 /m^2; drift 0.5 m), with no transport-table samples
(tt_nsteps 0) and with a sample after every element (the default), at 1, 2, 4 and all threads.
Rates are particle-element passes per second (best of three trackings); the bound is a plain copy
of the bunch's bytes (10^6 particles of 128 bytes) once per element, measured in the same run.
The trackings with and without samples take turns; "sample cost" is the median over the rounds
of the time with samples over the time without in the same round.
Usage: python bench/bench_lattice.py [particles [cells]]   (defaults: 10^6, 25; 100 for the
scenario of the README)"""
import os
import statistics
import sys

os.environ.setdefault("QUOLVAR_NOSPLASH", "1")
os.environ.setdefault("QUOLVAR_NO_UPDATE_CHECK", "1")

import numpy as np

import Quolvar as Q
from cli import arguments, best  # noqa: E402

RECORD_BYTES = 128  # bytes per particle record


def main():
    args = arguments("python bench/bench_lattice.py [particles [cells]]", 2)
    n = args[0] if len(args) > 0 else 1_000_000
    cells = args[1] if len(args) > 1 else 25
    P_over_Q = -100.0  # [MeV/c per e] electrons
    line = Q.Lattice()
    for _ in range(cells):
        line.append(Q.Quadrupole(0.1, P_over_Q, 2.0))
        line.append(Q.Drift(0.5))
        line.append(Q.Quadrupole(0.1, P_over_Q, -2.0))
        line.append(Q.Drift(0.5))
    elements = 4 * cells

    rng = np.random.default_rng(5489)
    X = np.column_stack([rng.normal(size=n), 0.1 * rng.normal(size=n), rng.normal(size=n),
                         0.1 * rng.normal(size=n), np.zeros(n), 100.0 * (1.0 + 1e-3 * rng.normal(size=n))])
    bunch = Q.Bunch6d(Q.cvar.electronmass, 1.0, -1.0, X)
    src = np.ones(n * RECORD_BYTES // 8)  # touched pages: a copy of untouched zeros streams nothing
    dst = np.ones_like(src)

    all_threads = len(os.sched_getaffinity(0))  # the CPUs this process may use (taskset, batch jobs)
    counts = sorted({c for c in (1, 2, 4, all_threads) if c <= all_threads})
    saved = Q.cvar.number_of_threads
    print(f"{n} particles through {elements} elements ({cells} FODO cells)")
    print(f"{'threads':>8s} {'tt_nsteps':>10s} {'passes/s':>12s} {'copy/s':>12s} {'sample cost':>12s}")
    for tt in (0, -1):  # the storage that trackings keep for the next ones, faulted in untimed
        line.set_tt_nsteps(tt)
        line.track(bunch)
    for threads in counts:
        Q.cvar.number_of_threads = threads
        t_copy = best(lambda: np.copyto(dst, src), runs=3)  # numpy's copy is single-threaded
        seconds = {0: [], -1: []}
        for _ in range(3):
            for tt in (0, -1):  # in turns
                line.set_tt_nsteps(tt)
                seconds[tt].append(best(lambda: line.track(bunch), runs=1))
        for tt in (0, -1):
            rate = n * elements / min(seconds[tt])
            cost = "" if tt == 0 else f"{statistics.median(s / p for s, p in zip(seconds[-1], seconds[0])):11.2f}x"
            print(f"{threads:8d} {tt:10d} {rate:12.3e} {n / t_copy:12.3e} {cost:>12s}")
    Q.cvar.number_of_threads = saved


if __name__ == "__main__":
    main()
