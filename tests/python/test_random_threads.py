"""Seeded random effects give the same particles, bit for bit, whatever the number of threads: the
draws of a call come from engines keyed by fixed blocks of particles, never by the worker."""
import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass
N = 3000  # three random blocks and a partial one


def protons(Pc=1000.0):
    rng = np.random.default_rng(7)
    M = np.zeros((N, 7))
    M[:, 0:4] = rng.normal(0.0, 1.0, (N, 4))
    M[:, 5] = Pc
    M[:, 6] = np.arange(1, N + 1)
    return Q.Bunch6d(MP, 1e9, 1.0, M)


def on_element(effect, length=0.1, nsteps=3):
    drift = Q.Drift(length)
    drift.set_cfx_nsteps(nsteps)
    drift.add_collective_effect(effect)
    return drift


def through_lattice(element):
    lattice = Q.Lattice()
    lattice.append(element)
    return lattice.track(protons()).get_phase_space("%x %xp %y %yp %t %Pc")


def through_volume(element):
    v = Q.Volume()
    v.add(element, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 20.0
    return v.track(Q.Beam(protons()))[0].get_phase_space("%x %xp %y %yp %t %Pc")


CASES = {
    "scattering": lambda: through_lattice(on_element(Q.MultipleCoulombScattering("beryllium"))),
    "straggling": lambda: through_lattice(on_element(Q.EnergyStraggling("water"))),
    "absorber": lambda: through_lattice(Q.Absorber(0.1, "beryllium")),
    "absorber in a volume": lambda: through_volume(Q.Absorber(0.1, "beryllium")),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
@pytest.mark.usefixtures("threads")
def test_seeded_random_effects_do_not_depend_on_the_thread_count(case):
    results = []
    for threads in (1, 2, 3, 8):
        Q.cvar.number_of_threads = threads
        Q.rng_set_seed(2024)
        results.append(CASES[case]())
    Q.rng_set_seed(2025)
    other_seed = CASES[case]()
    assert np.isfinite(results[0]).all()
    assert not np.array_equal(other_seed, results[0])  # the case does draw
    for threads, r in zip((2, 3, 8), results[1:]):
        assert np.array_equal(r, results[0]), f"{threads} threads"
