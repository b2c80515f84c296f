"""Several lines placed in one volume: a particle that leaves the end of one line for a separate line
placed after it (no face chains the two) takes the effects of the second line's elements, as a
lattice of both lines with the gap between them as a drift."""
import math

import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass
T_P = 100.0                                     # [MeV]
P_P = math.sqrt(T_P * (T_P + 2.0 * MP))         # [MeV/c]


def protons(n=10):
    X = np.zeros((n, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, n)
    X[:, 5] = P_P
    return Q.Bunch6d(MP, 1.0, 1.0, X)


def water():
    """5 cm of water, the mean loss alone."""
    w = Q.Drift(0.05)
    w.add_collective_effect(Q.StoppingPower("water"))
    w.set_cfx_nsteps(20)
    return w


def line(*elements):
    lat = Q.Lattice()
    for e in elements:
        lat.append(e)
    return lat


# The first line, 0.5 m of drift in two pieces; the second placed 0.1 m after it holds the water
# (first, alone, or after 0.05 m of drift). A third line beside the second, 0.5 m across, lies in
# the slab of the water's region (no aperture), so that each particle's progress along its own line
# decides which stretch it is on: one that left the first line kept its last element and never
# took the water (100 MeV out for the lattice's 56.31). Without the third line, nearness decides
# (as before). The lattice's loss within 0.05 MeV (1e-12 MeV measured), every proton out, at kicks
# every 10 mm/c and 300 mm/c (a chunk's chord from the gap into the water).
@pytest.mark.parametrize("interval", [10.0, 300.0])
@pytest.mark.parametrize("beside", [True, False])
@pytest.mark.parametrize("second", ["water, drift", "water", "drift, water"])
def test_water_on_a_separate_line_after_the_first_slows_as_in_the_lattice(second, beside, interval):
    ref = line(Q.Drift(0.5), Q.Drift(0.1), water(), Q.Drift(0.1)).track(protons()).get_phase_space("%K")[:, 0]
    v = Q.Volume()
    v.add(line(Q.Drift(0.3), Q.Drift(0.2)), 0.0, 0.0, 0.0)
    if second == "water, drift":
        v.add(line(water(), Q.Drift(0.1)), 0.0, 0.0, 0.6)
    elif second == "water":
        v.add(line(water()), 0.0, 0.0, 0.6)
    else:
        v.add(line(Q.Drift(0.05), water()), 0.0, 0.0, 0.55)
    if beside:
        v.add(line(Q.Drift(0.2), Q.Drift(0.1)), 0.5, 0.0, 0.55)
    v.set_s1(0.75)
    v.cfx_dt_mm = interval
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05
