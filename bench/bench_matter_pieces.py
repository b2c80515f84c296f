"""Matter followed in pieces, on one thread: the Monte Carlo of the slowest matter tests at a
smaller sample. 10 MeV electrons through 2 cm of water at 1 and 30 kicks (every effect on), 1 MeV
electrons through one range of aluminium at 10 kicks (backscatter), 100 MeV mu+ through 4.9 cm
of lead (about 0.94 of their mean range) at 1 and 300 kicks. Each row gives the CPU time [s] of
the tracking (best of `runs`) and a digest of the seeded result, so that a change that keeps the
draws shows the same digest.
Usage: python bench/bench_matter_pieces.py [particles [runs]]   (defaults: 2000, 3)"""
import hashlib
import math
import os
import sys
import time

os.environ.setdefault("QUOLVAR_NOSPLASH", "1")
os.environ.setdefault("QUOLVAR_NO_UPDATE_CHECK", "1")
os.environ.setdefault("QUOLVAR_NUMBER_OF_THREADS", "1")

import numpy as np

import Quolvar as Q
from cli import arguments  # noqa: E402

ALUMINIUM = (8.897, 13.0, 26.98, 2.699, 166.0)  # X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
LEAD = (0.5612, 82.0, 207.2, 11.35, 823.0)
AL_RANGE = 2.0e-3  # [m] about the mean range of 1 MeV electrons in aluminium
MU_LEAD = 0.049    # [m] of lead for 100 MeV mu+


def beam(mass, T, n):
    M = np.zeros((n, 7))
    M[:, 5] = math.sqrt(T * (T + 2 * mass))  # [MeV/c]
    M[:, 6] = np.arange(1, n + 1)
    return M


def through(absorber, kicks, mass, Q_e, T, n, seed):
    """The phase space of the particles through the absorber and the lost particles' table."""
    absorber.set_cfx_nsteps(kicks)
    lattice = Q.Lattice()
    lattice.append(absorber)
    Q.rng_set_seed(seed)
    out = lattice.track(Q.Bunch6d(mass, 1.0, Q_e, beam(mass, T, n))).get_phase_space("%x %xp %y %yp %Pc")
    return np.concatenate([out.ravel(), lattice.get_lost_particles().ravel()])


def main():
    args = arguments("python bench/bench_matter_pieces.py [particles [runs]]", 2)
    n = args[0] if len(args) > 0 else 2000
    runs = args[1] if len(args) > 1 else 3
    me, mmu = Q.cvar.electronmass, 105.6583755
    cases = [
        ("e- 10 MeV, 2 cm water, 1 kick", lambda: through(Q.Absorber(0.02, "water"), 1, me, -1.0, 10.0, n, 3)),
        ("e- 10 MeV, 2 cm water, 30 kicks", lambda: through(Q.Absorber(0.02, "water"), 30, me, -1.0, 10.0, n, 32)),
        ("e- 1 MeV, 2 mm aluminium, 10 kicks",
         lambda: through(Q.Absorber(AL_RANGE, *ALUMINIUM), 10, me, -1.0, 1.0, n, 3)),
        ("mu+ 100 MeV, 4.9 cm lead, 1 kick",
         lambda: through(Q.Absorber(MU_LEAD, *LEAD), 1, mmu, 1.0, 100.0, n // 4, 2)),
        ("mu+ 100 MeV, 4.9 cm lead, 300 kicks",
         lambda: through(Q.Absorber(MU_LEAD, *LEAD), 300, mmu, 1.0, 100.0, n // 4, 1)),
    ]
    through(Q.Absorber(0.001, "water"), 1, me, -1.0, 10.0, 10, 1)  # (the tables each process builds once)
    for medium in (ALUMINIUM, LEAD):
        through(Q.Absorber(1e-5, *medium), 1, me, -1.0, 1.0, 10, 1)
        through(Q.Absorber(1e-5, *medium), 1, mmu, 1.0, 100.0, 10, 1)
    print(f"particles: {n} (mu+: {n // 4}), best of {runs}, one thread")
    print(f"{'case':40s} {'CPU [s]':>8s}  digest")
    for name, run in cases:
        times, digest = [], None
        for _ in range(runs):
            t0 = time.process_time()
            out = run()
            times.append(time.process_time() - t0)
            digest = hashlib.sha1(np.ascontiguousarray(out, dtype=float).tobytes()).hexdigest()[:12]
        print(f"{name:40s} {min(times):8.3f}  {digest}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
