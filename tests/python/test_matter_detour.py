"""The path inside a kick: protons, muons, alphas and few-MeV electrons through thick slabs give
the same share through and the same exit energy (mean and spread) at any kick count, in a lattice
and in a volume. A particle turned inside the stretch a kick stands for travels further than the
stretch: a kick that left that detour out lost too little energy at low kick counts (100 MeV mu+
through 0.9 ranges of lead, scattering and stopping: 0.916 / 0.696 / 0.605 through at 1 / 10 /
300 kicks; 5 MeV electrons through 0.1 X0 of copper: 0.54 at 10 kicks, 0.45 converged)."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

# Media by their numbers: X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV] (PDG); water by name.
MEDIA = {"water": None, "aluminium": (8.897, 13.0, 26.98, 2.699, 166.0),
         "copper": (1.436, 29.0, 63.546, 8.96, 322.0), "lead": (0.5612, 82.0, 207.2, 11.35, 823.0)}
# mass [MeV/c^2], charge [e], kinetic energy [MeV]
SPECIES = {"proton": (Q.cvar.protonmass, 1.0, 100.0), "mu+": (105.6583755, 1.0, 100.0),
           "alpha": (3727.379, 2.0, 200.0)}
N = 2000          # particles a run
CONVERGED = 300   # kicks of the reference run


def absorber(medium, L, kicks, straggling=True):
    a = Q.Absorber(L, "water") if MEDIA[medium] is None else Q.Absorber(L, *MEDIA[medium])
    if not straggling:
        a.disable_energy_straggling()
    a.set_cfx_nsteps(kicks)
    return a


def beam(mass, T, n, cols):
    M = np.zeros((n, cols))
    M[:, 5] = math.sqrt(T * (T + 2 * mass))
    M[:, 6] = np.arange(1, n + 1)
    return M


@functools.lru_cache(maxsize=None)
def csda_range(species, medium):
    """The mean range [m] of the library's stopping power, by bisection on one particle (1e-9 R)."""
    mass, q, T = SPECIES[species]
    lo, hi = 0.0, 1.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        a = absorber(medium, mid, 1)
        a.disable_multiple_coulomb_scattering()
        a.disable_energy_straggling()
        lat = Q.Lattice()
        lat.append(a)
        through = lat.track(Q.Bunch6d(mass, 1.0, q, beam(mass, T, 1, 7))).size() == 1
        lo, hi = (mid, hi) if through else (lo, mid)
    return lo


def in_lattice(species, medium, depth, kicks, seed):
    """The share through and the kinetic energies [MeV] of the particles through."""
    mass, q, T = SPECIES[species]
    lat = Q.Lattice()
    lat.append(absorber(medium, depth * csda_range(species, medium), kicks))
    Q.rng_set_seed(seed)
    Pc = lat.track(Q.Bunch6d(mass, 1.0, q, beam(mass, T, N, 7))).get_phase_space("%Pc")[:, 0]
    return len(Pc) / N, np.hypot(mass, Pc) - mass


def in_volume(species, medium, depth, kicks, seed):
    """The same with the slab inside a drift in a volume, `kicks` kick intervals per crossing at
    the entering speed: the particles beyond the slab when the time is up."""
    mass, q, T = SPECIES[species]
    L = depth * csda_range(species, medium)
    beta = math.sqrt(T * (T + 2 * mass)) / (T + mass)
    v = Q.Volume()
    v.add_ref(Q.Drift(L + 0.02), 0.0, 0.0, 0.0)
    v.add_ref(absorber(medium, L, 1), 0.0, 0.0, 0.01)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = 1e3 * L / beta / kicks
    o.t_max_mm = 30e3 * (L + 0.01) / beta  # (the slowest through leave at a few per cent of c)
    M = beam(mass, T, N, 7)
    M[:, 4] = 5.0
    Q.rng_set_seed(seed)
    ps = v.track(Q.Bunch6dT(mass, 1.0, q, M), o).get_phase_space("%Z %Px %Py %Pz")
    ps = ps[ps[:, 0] > 10.0 + 1e3 * L]
    return len(ps) / N, np.hypot(mass, np.linalg.norm(ps[:, 1:], axis=1)) - mass


def moments(v):
    """The mean and the rms spread of v with their standard errors (the spread's from the fourth
    moment: energies near the end of the range are far from normal)."""
    if len(v) < 2:
        return (0.0, math.inf), (0.0, math.inf)
    m, s = float(np.mean(v)), float(np.std(v))
    m4 = float(np.mean((v - m) ** 4))
    return (m, s / math.sqrt(len(v))), (s, math.sqrt(max(m4 - s ** 4, 0.0) / (4 * s * s * len(v))))


def agree(got, ref):
    """Share, mean and spread of the exit energy within 4 standard errors of each difference."""
    share, ref_share = got[0], ref[0]
    p = max(0.5 * (share + ref_share), 1.0 / N)
    assert abs(share - ref_share) < 4 * math.sqrt(2 * p * (1 - p) / N) + 1e-12, (share, ref_share)
    if min(len(got[1]), len(ref[1])) < 20:  # (too few through to compare energies)
        return
    for a, b in zip(moments(got[1]), moments(ref[1])):
        assert abs(a[0] - b[0]) < 4 * math.hypot(a[1], b[1]), (a, b)


# A representative subset of species x media (the full product of 3 x 4 x 4 depths costs minutes):
# the muon scatters most (lead), the alpha ends its range with the largest angles (lead), the
# proton in water is the therapy case; every depth from halfway to beyond the range.
CASES = [("proton", "water"), ("mu+", "lead"), ("alpha", "lead"), ("alpha", "copper"), ("mu+", "aluminium")]
DEPTHS = [0.5, 0.9, 1.0, 1.02]


@pytest.fixture(scope="module")
def converged():
    return {}


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("species, medium", CASES[:3])
def test_heavy_particles_through_a_slab_at_any_kick_count(species, medium, depth, converged):
    """Default Absorber (scattering, straggling, stopping), the slab `depth` ranges thick: at 1 and
    10 kicks (the default) and in a volume at 10 kick intervals per crossing as at 300 kicks."""
    ref = converged.setdefault((species, medium, depth), in_lattice(species, medium, depth, CONVERGED, 1))
    for kicks in (1, 10):
        agree(in_lattice(species, medium, depth, kicks, 1 + kicks), ref)
    agree(in_volume(species, medium, depth, 10, 7), ref)


@pytest.mark.parametrize("species, medium", CASES[3:])
def test_heavy_particles_in_other_media(species, medium):
    """Copper and aluminium at 0.9 ranges: 1 and 10 kicks against 300."""
    ref = in_lattice(species, medium, 0.9, CONVERGED, 1)
    for kicks in (1, 10):
        agree(in_lattice(species, medium, 0.9, kicks, 1 + kicks), ref)


def electrons_through(medium, kicks, straggling, n=6000, T=5.0, x0s=0.1):
    me = Q.cvar.electronmass
    X0 = (MEDIA[medium][0] if medium in MEDIA else 0.3504) / 100  # [m]
    a = Q.Absorber(x0s * X0, "tungsten") if medium == "tungsten" else Q.Absorber(x0s * X0, *MEDIA[medium])
    if not straggling:
        a.disable_energy_straggling()
    a.set_cfx_nsteps(kicks)
    lat = Q.Lattice()
    lat.append(a)
    Q.rng_set_seed(11 + kicks)
    return lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, T, n, 7))).size() / n


@pytest.mark.parametrize("straggling", [True, False])
@pytest.mark.parametrize("medium", ["copper", pytest.param("tungsten", marks=pytest.mark.large_sample)])
def test_few_mev_electrons_through_a_tenth_of_a_radiation_length(medium, straggling):
    """5 MeV electrons through 0.1 X0: one 0.01 X0 piece turned them by about 0.2 rad, and a step
    without a straggling was not cut at all: 0.72 through copper at one kick, 0.55 at ten, against
    0.45 converged (when an electron turned past a right angle was lost; followed on until it
    comes forward again or leaves back through the entrance, 0.60). Now the same share at 1, 10
    and 300 kicks (4 sigma of 6000 each)."""
    n = 6000
    ref = electrons_through(medium, 300, straggling, n)
    sigma = math.sqrt(2 * ref * (1 - ref) / n)
    for kicks in (1, 10):
        assert abs(electrons_through(medium, kicks, straggling, n) - ref) < 4 * sigma, (kicks, ref)
