"""The time through a slowing slab in a lattice is the slowing's flight time, the integral of
ds / beta along it, at any kick count: the map flies the particles between the kicks at the speed
each kick leaves, and each kick adds what that misses over its stretch."""
import math

import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass
T_IN = 100.0  # [MeV]
PC_IN = math.sqrt(T_IN * (T_IN + 2.0 * MP))


def slab(kicks=None):
    a = Q.Absorber(0.07, "WATER")
    a.disable_energy_straggling()
    a.disable_multiple_coulomb_scattering()
    if kicks:
        a.set_cfx_nsteps(kicks)
    line = Q.Lattice()
    line.append(a)
    return line


def protons():
    X = np.zeros((1, 6))
    X[0, 5] = PC_IN
    return Q.Bunch6d(MP, 1.0, 1.0, X)


@pytest.fixture(scope="module")
def volume_time():
    """The volume flies the particle along its slowing (1 mm/c kicks): its arrival time [mm/c]."""
    v = Q.Volume()
    v.add(slab(), 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.cfx_dt_mm = 1.0
    return v.track(protons()).get_phase_space("%t")[0, 0]


# 100 MeV protons through 7 cm of water lose 33 MeV; at one kick the map alone flew them 9.67 mm/c
# early. The lattice and the volume read one range table's flight times: 0.1 mm/c is the
# required standard (1e-5 mm/c measured).
@pytest.mark.parametrize("kicks", [1, 2, 10, 100])
def test_time_through_a_slowing_slab_does_not_depend_on_the_kicks(kicks, volume_time):
    out = slab(kicks).track(protons())
    t, Pc = out.get_phase_space("%t %Pc")[0]
    assert t == pytest.approx(volume_time, abs=0.1)
    assert 190.0 < t < 210.0  # a 7 cm slab at beta 0.43 to 0.33
    assert Pc < PC_IN
