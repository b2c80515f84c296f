"""Protons at the end of their range in a lattice: 100 MeV protons through water slabs of 0.98 to
1.02 of their CSDA range, with stopping power and energy straggling (no scattering). What gets
through and where the others stop does not depend on the kick count, and agrees with the range
straggling computed here from the library's own stopping power and Bohr's variance."""
import math

import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass
ME = 0.51099895  # [MeV/c^2]
T0 = 100.0       # [MeV]
N = 4000         # protons a run
SLABS = [0.98, 1.0, 1.01, 1.02]  # thickness over the CSDA range
KICKS = [1, 2, 10, 100]
CONVERGED = 300  # kicks of the converged run each count is compared with


def loss_rate(T):
    """-dE/dx [MeV/m] of protons of the kinetic energies T [MeV] in water: the library's stopping
    power over a 10 nm step (its midpoint is T to within 1e-3 of T at the lowest energy here)."""
    M = np.zeros((len(T), 7))
    M[:, 5] = np.sqrt(T * (T + 2 * MP))
    M[:, 6] = np.arange(1, len(T) + 1)
    F, _ = Q.CollectiveEffect.compute_force(Q.StoppingPower("water"), Q.Bunch6d(MP, 1.0, 1.0, M), 0.0, 1e-5)
    return -F[:, 2]


def bohr_rate(T):
    """Bohr's variance of the loss per unit path [MeV^2/m] of protons in water, xi T_max (1 - beta^2/2)
    with the finite largest transfer (PDG: K = 0.307075 MeV cm^2/mol, Z/A = 0.55509, 1 g/cm^3)."""
    K, Z_A = 0.307075, 0.55509
    g = 1.0 + T / MP
    beta2 = 1.0 - 1.0 / (g * g)
    r = ME / MP
    return 100.0 * K * Z_A * ME * g * g * (1.0 - beta2 / 2) / (1.0 + 2.0 * g * r + r * r)


@pytest.fixture(scope="module")
def straggled_range():
    """The CSDA range R = integral of dT / S and the range straggling sigma_R^2 = integral of
    w / S^3 dT [m, m^2] from 50 keV to T0 (trapezoids in ln T, 4000 of them: 1e-7), what lies
    below 50 keV (a micrometre of range, 2 T / S) added to R."""
    u = np.linspace(math.log(0.05), math.log(T0), 4001)
    T = np.exp(u)
    S = loss_rate(T)

    def integral(f):
        return float(np.sum(0.5 * (f[1:] + f[:-1]) * np.diff(u)))

    R = integral(T / S) + 2.0 * T[0] / S[0]
    return R, math.sqrt(integral(T * bohr_rate(T) / S ** 3))


def track(thickness, kicks, seed, straggling=True, n=N):
    """The transmitted share, the survivors' kinetic energies [MeV] and the places of the stops [m]."""
    a = Q.Absorber(thickness, "water")
    a.disable_multiple_coulomb_scattering()
    if not straggling:
        a.disable_energy_straggling()
    a.set_cfx_nsteps(kicks)
    lat = Q.Lattice()
    lat.append(a)
    M = np.zeros((n, 7))
    M[:, 5] = math.sqrt(T0 * (T0 + 2 * MP))
    M[:, 6] = np.arange(1, n + 1)
    Q.rng_set_seed(seed)
    out = lat.track(Q.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%Pc")[:, 0]
    return len(out) / n, np.hypot(MP, out) - MP, lat.get_lost_particles()[:, 6]


def moments(v):
    """The mean and the rms spread of v with their standard errors (the spread's from the fourth
    moment: the energies near the end of the range are far from normal)."""
    m, s = float(np.mean(v)), float(np.std(v))
    m4 = float(np.mean((v - m) ** 4))
    return (m, s / math.sqrt(len(v))), (s, math.sqrt(max(m4 - s ** 4, 0.0) / (4 * s * s * len(v))))


def test_the_reference_range_is_the_stopping_powers(straggled_range):
    """Without straggling every proton gets through 0.999 R and none through 1.001 R (the integral
    above and the library's range table agree to well within 1e-3)."""
    R, sigma = straggled_range
    assert sigma / R == pytest.approx(0.0112, abs=0.0005)  # for orientation: about 1.1 % of R in water
    assert track(0.999 * R, 1, 1, straggling=False, n=3)[0] == 1.0
    assert track(1.001 * R, 1, 1, straggling=False, n=3)[0] == 0.0


@pytest.fixture(scope="module")
def converged(straggled_range):
    R = straggled_range[0]
    return {slab: track(slab * R, CONVERGED, 1) for slab in SLABS}


@pytest.mark.parametrize("kicks", KICKS)
@pytest.mark.parametrize("slab", SLABS)
def test_what_gets_through_the_end_of_the_range_does_not_depend_on_the_kicks(slab, kicks, straggled_range,
                                                                           converged):
    """The transmitted share against 0.5 erfc((t - R) / (sqrt(2) sigma_R)) within 4 sigma of the
    binomial noise plus 0.01 (the range's own distribution is slightly skewed by the Vavilov
    losses: its median lies 0.02 sigma_R beyond R and its spread is 1 % narrower than Bohr's at
    4e4 protons); and the share, the survivors' energy (mean and spread) and the stops' depth
    (mean and spread) against a converged run within 4 standard errors of each difference.
    A step that reached the mean range stopped every proton, and the variance it carried in
    energy vanished there: at one kick 12.8 % got through 1.01 R (18.6 % expected), 1.2 % through
    1.02 R (3.7 %), and the stops were listed at the kick."""
    R, sigma = straggled_range
    share, T, stops = track(slab * R, kicks, 1 + kicks)
    expected = 0.5 * math.erfc((slab - 1.0) * R / (math.sqrt(2.0) * sigma))
    assert abs(share - expected) < 4 * math.sqrt(expected * (1 - expected) / N) + 0.01, (share, expected)
    ref_share, ref_T, ref_stops = converged[slab]
    assert abs(share - ref_share) < 4 * math.sqrt(2 * expected * (1 - expected) / N), (share, ref_share)
    for got, ref in zip(moments(T) + moments(stops / R), moments(ref_T) + moments(ref_stops / R)):
        assert abs(got[0] - ref[0]) < 4 * math.hypot(got[1], ref[1]), (got, ref)
