"""Bunches and linear lattice elements at the ends of the physical range: particles from nearly at
rest to 50 TeV/c, heavy ions, negative charges, nm to km, strengths far beyond the ordinary, against
closed forms computed here (in high precision where the quantity is a small difference)."""
import math

import mpmath as mp
import numpy as np
import pytest

import Quolvar as Q
from conftest import species_bunch

MP, ME = Q.cvar.protonmass, Q.cvar.electronmass
U238 = 238 * 931.49410242  # [MeV/c^2] a uranium ion, charge state 28 below

# (mass [MeV/c^2], charge [e], momentum [MeV/c]) from nearly at rest to ultra-relativistic
SLOW_E = (ME, -1.0, ME * 1e-3 / math.sqrt(1.0 - 1e-6))  # beta = 1e-3
KEV_P = (MP, 1.0, math.sqrt(2.0 * MP * 1e-3 + 1e-6))     # 1 keV kinetic
REST_P = (MP, 1.0, MP * 1e-6)                            # beta gamma = 1e-6
TEV_E = (ME, -1.0, 1e7)                                  # 10 TeV/c, gamma 2e7
TEV_P = (MP, 1.0, 5e7)                                   # 50 TeV/c
ION = (U238, 28.0, 1e5)
SPECIES = [SLOW_E, KEV_P, REST_P, TEV_E, TEV_P, ION]
SPECIES_IDS = ["e-beta1e-3", "p-1keV", "p-betagamma1e-6", "e-10TeV", "p-50TeV", "U28+"]


def through(element, rows, mass, q, backward=False):
    """The good particles after the element, as a dict {row: (x, xp, y, yp, t, Pc)}."""
    lat = Q.Lattice()
    lat.append_ref(element)
    b = species_bunch(rows, mass, q)
    out = lat.btrack(b) if backward else lat.track(b)
    ps = out.get_phase_space("%id %x %xp %y %yp %t %Pc")
    return {int(r[0]): r[1:] for r in ps}


# A gradient whose defocusing phase k L reaches hundreds of radians blows every particle off the
# axis of that plane past the range of doubles, but a particle exactly on it stays there (the map
# is linear) and moves in the other plane on x0 cos(k L). Its coefficients overflowed and 0 * inf
# lost it, at one step and not at three.
def quadrupole(L, P_over_Q, K):
    return Q.Quadrupole(L, P_over_Q, K)


def combined_bend(L, P_over_Q, K):
    # the weak focusing h^2 = 1e-8 / L^2 beside K L^2 = phase^2: the plane x follows cos(sqrt(h^2 + K) L)
    return Q.SBend(L, 1e-4, P_over_Q, 0.0, 0.0, K)


@pytest.mark.parametrize("make", [quadrupole, combined_bend], ids=["quadrupole", "sbend"])
@pytest.mark.parametrize("species", [SLOW_E, TEV_P, ION], ids=["e-beta1e-3", "p-50TeV", "U28+"])
@pytest.mark.parametrize("phase, L, nsteps, backward", [
    (800.0, 1.0, 1, False),
    (800.0, 1.0, 3, False),
    (800.0, 1e4, 1, True),
    (500.0, 1e-9, 1, False),
    (500.0, 1.0, 4, True),
])
def test_strong_defocusing_keeps_a_plane_on_its_axis(make, species, phase, L, nsteps, backward):
    mass, q, P = species
    K = (phase / L) ** 2  # [1/m^2] for this particle: focusing in x, defocusing in y
    e = make(L, P / q, K)
    e.set_nsteps(nsteps)
    x0 = 1e-3 * L  # [mm]
    rows = [[x0, 0.0, 0.0, 0.0, 0.0, P],        # on the axis of the defocusing plane
            [0.0, 0.0, 0.0, 0.0, 0.0, P],       # on both axes
            [0.0, 0.0, 1e-3, 0.0, 0.0, P]]      # off it: overflows
    got = through(e, rows, mass, q, backward)
    assert sorted(got) == [0, 1]
    h2 = (1e-4 / L) ** 2 if make is combined_bend else 0.0
    kx = math.sqrt(K + h2)
    # phase rounding: a few 1e-16 of k L in the cosine's argument, times k L
    assert got[0][0] == pytest.approx(x0 * math.cos(kx * L), abs=1e-13 * phase * x0)
    assert np.all(got[0][2:4] == 0.0) and np.all(got[1][:4] == 0.0)
    beta = P / math.hypot(mass, P)
    assert got[1][4] == pytest.approx(-1e3 * L / beta if backward else 1e3 * L / beta, rel=1e-14)


# The thick quadrupole against its closed form x0 (cos, -k sin), y0 (cosh, k sinh) of the phase
# k L, forward and backward (where the slopes change sign), with several radians per step. A
# backward step formed cosh and sinh from 1 + expm1(-k ds) = exp(-k ds), which keeps only
# 1e-16 exp(k ds) of its digits: 1.5e-5 off at 25 rad per step, every particle lost beyond 37.
@pytest.mark.parametrize("species", [SLOW_E, TEV_E, ION], ids=["e-beta1e-3", "e-10TeV", "U28+"])
@pytest.mark.parametrize("phase, L, nsteps", [
    (0.3, 1.0, 1), (2.0, 1e-9, 1), (20.0, 1e4, 1), (100.0, 1.0, 4), (150.0, 1.0, 3),
])
@pytest.mark.parametrize("backward", [False, True], ids=["forward", "backward"])
def test_thick_quadrupole_matches_its_closed_form(species, phase, L, nsteps, backward):
    mass, q, P = species
    k = phase / L  # [1/m]
    quad = Q.Quadrupole(L, P / q, k * k)
    quad.set_nsteps(nsteps)
    x0 = y0 = 1e-3  # [mm]
    got = through(quad, [[x0, 0.0, y0, 0.0, 0.0, P]], mass, q, backward)[0]
    sign = -1.0 if backward else 1.0
    c, s = math.cos(phase), math.sin(phase)
    ch, sh = float(mp.cosh(phase)), float(mp.sinh(phase))
    # the phase's rounding (1e-16 k L) moves each term by 1e-16 k L of the larger of cos and sin
    tol = 1e-14 * phase
    assert got[0] == pytest.approx(x0 * c, abs=tol * x0)
    assert got[1] == pytest.approx(-sign * x0 * k * s, abs=tol * x0 * k)
    assert got[2] == pytest.approx(y0 * ch, rel=tol)
    assert got[3] == pytest.approx(sign * y0 * k * sh, rel=tol)


# The first-order 6-D map (x, xp, y, yp, t, delta) of a drift, a quadrupole and a solenoid for
# particles from nearly at rest to 50 TeV/c and far off the momentum the magnets are set for,
# forward and backward, by central differences about the axis, against the closed forms: the
# magnets focus with K / (1 + delta), and the arrival time moves by R56 = -1000 L / (beta gamma^2)
# [mm/c] per unit delta (t is a time: 1 / beta, not 1 / beta^2).
def _plane(K, L):
    if K > 0:
        k = math.sqrt(K)
        return [[math.cos(k * L), math.sin(k * L) / k], [-k * math.sin(k * L), math.cos(k * L)]]
    if K < 0:
        k = math.sqrt(-K)
        return [[math.cosh(k * L), math.sinh(k * L) / k], [k * math.sinh(k * L), math.cosh(k * L)]]
    return [[1.0, L], [0.0, 1.0]]


def _solenoid(K, L):
    C, S = math.cos(K * L), math.sin(K * L)  # K: half the cyclotron wave number [1/m]
    return [[C * C, S * C / K, S * C, S * S / K], [-K * S * C, C * C, -K * S * S, S * C],
            [-S * C, -S * S / K, C * C, S * C / K], [K * S * S, -S * C, -K * S * C, C * C]]


@pytest.mark.parametrize("species", SPECIES, ids=SPECIES_IDS)
@pytest.mark.parametrize("kind", ["drift", "quadrupole", "solenoid"])
@pytest.mark.parametrize("delta", [-0.9, 0.0, 10.0])
@pytest.mark.parametrize("backward", [False, True], ids=["forward", "backward"])
def test_first_order_map_over_the_range(species, kind, delta, backward):
    mass, q, P0 = species
    L, KL2, nsteps = 2.0, 1.7, 3  # [m], K L^2 at the set momentum, steps
    K0 = KL2 / L ** 2  # [1/m^2] or, for the solenoid, [1/m]
    e = {"drift": lambda: Q.Drift(L),
         "quadrupole": lambda: Q.Quadrupole(L, P0 / q, K0),
         "solenoid": lambda: Q.Solenoid(L, K0 * (P0 / q) / (0.5 * 299.792458), 0.0)}[kind]()
    e.set_nsteps(nsteps)
    P = P0 * (1.0 + delta)
    eps = [1e-3, 1e-3, 1e-3, 1e-3, 0.0, 1e-6]  # [mm], [mrad], [mm], [mrad], -, relative in Pc
    rows = []
    for j in (0, 1, 2, 3, 5):
        for s in (1.0, -1.0):
            r = [0.0, 0.0, 0.0, 0.0, 0.0, P]
            if j < 4:
                r[j] = s * eps[j]
            else:
                r[5] = P * (1.0 + s * eps[5])
            rows.append(r)
    got = through(e, rows, mass, q, backward)
    assert sorted(got) == list(range(10))
    M = np.array([(got[2 * k][:5] - got[2 * k + 1][:5]) / (2.0 * eps[j]) for k, j in enumerate((0, 1, 2, 3, 5))]).T
    l = -L if backward else L
    want = np.zeros((5, 5))
    K = K0 / (1.0 + delta)
    if kind == "solenoid":
        want[:4, :4] = _solenoid(K, l)
    else:
        Kq = K if kind == "quadrupole" else 0.0
        want[:2, :2], want[2:4, 2:4] = _plane(Kq, l), _plane(-Kq, l)
    beta, gamma = P / math.hypot(mass, P), math.hypot(mass, P) / mass
    want[4, 4] = -1000.0 * l / (beta * gamma ** 2)  # [mm/c]
    # the map is linear in the offsets (exact differences, to rounding); the time's rounding
    # (1e-16 of t ~ 1000 L / beta) over the difference step leaves R56 of a TeV particle unresolved
    t = 1000.0 * L / beta
    tol = np.full((5, 5), 1e-12 * np.abs(want[:4, :4]).max())
    tol[4, :] = 1e-9 * abs(want[4, 4]) + 8e-16 * t / np.array(eps[:4] + [eps[5]])
    assert np.all(np.abs(M - want) <= tol), (M, want)


# A bunch drawn from Twiss parameters puts its first particle on the reference momentum and gives
# the others the energy deviations it drew, in 1e-3 of P_ref. The momentum was taken from
# sqrt(E^2 - m^2), which keeps only 1e-16 (m / P)^2 of its digits: 1e-11 off P_ref for a 1 keV
# proton and 5e-5 at beta gamma 1e-6, where the emittance came out 5e-5 too large. The same seed
# draws the same deviations at every energy, so they must agree between energies.
@pytest.mark.parametrize("species", SPECIES, ids=SPECIES_IDS)
def test_twiss_bunch_keeps_its_momentum_and_energy_spread_at_every_energy(species):
    mass, q, P = species
    t = Q.Bunch6d_twiss()
    t.emitt_x, t.beta_x, t.alpha_x = 1.0, 2.0, -0.5  # [mm mrad], [m]
    t.emitt_y, t.beta_y = 2.0, 3.0
    t.sigma_t, t.sigma_pt = 1.0, 1e-4  # [mm/c], [permil]: within the kinetic energy of the slowest
    n = 400
    Q.rng_set_seed(7)
    b = Q.Bunch6d(mass, 1e9, q, P, t, n)
    ps = b.get_phase_space("%Pc %pt", "all")
    assert ps[0, 0] == P
    info = b.get_info()
    # rounding of the rescaled sample's second moments
    assert (info.emitt_x, info.emitt_y) == (pytest.approx(1.0, rel=1e-13), pytest.approx(2.0, rel=1e-13))
    mp.mp.dps = 40
    E_ref = mp.sqrt(mp.mpf(P) ** 2 + mp.mpf(mass) ** 2)
    pt = np.array([float(1000 * (mp.sqrt(mp.mpf(p) ** 2 + mp.mpf(mass) ** 2) - E_ref) / P) for p in ps[:, 0]])
    Q.rng_set_seed(7)
    reference = Q.Bunch6d(MP, 1e9, 1.0, 1000.0, t, n).get_phase_space("%pt", "all")[:, 0]
    # the deviations drawn at 1 GeV/c; a rounding of P (1e-16 of it) is 1e-13 permil of energy
    assert np.allclose(pt, reference, rtol=0.0, atol=1e-12)
    # and the bunch's own %pt column says the same
    assert np.allclose(ps[:, 1], pt, rtol=0.0, atol=1e-12)


# Energies and inverse speeds read from a bunch, against 40-digit values. The kinetic energy was
# E - m, which keeps 1e-16 (m / P)^2 of its digits (1e-10 for a 1 keV proton, 1e-4 at beta gamma
# 1e-6); pt was E - E0 over P0, off by as much; tp, 1000 (E Pz0 - E0 Pz) / (Pz Pz0), subtracted
# two products equal to 1 / gamma^2 of themselves and kept no digit of a 10 TeV electron's delay.
@pytest.mark.parametrize("species", SPECIES, ids=SPECIES_IDS)
@pytest.mark.parametrize("delta, slopes", [(1e-3, (0.0, 0.0)), (-1e-7, (3.0, -4.0)), (0.0, (1e-3, 0.0))])
def test_energies_and_delays_of_a_bunch_keep_their_digits(species, delta, slopes):
    mass, q, P0 = species
    P = P0 * (1.0 + delta)
    xp, yp = slopes  # [mrad]
    b = species_bunch([[0.0, 0.0, 0.0, 0.0, 0.0, P0], [1.0, xp, 2.0, yp, 0.0, P]], mass, q)
    got = b.get_phase_space("%K %pt %tp %Kz")[1]
    mp.mp.dps = 40
    m, Pm, P0m = mp.mpf(mass), mp.mpf(P), mp.mpf(P0)
    E, E0 = mp.sqrt(Pm ** 2 + m ** 2), mp.sqrt(P0m ** 2 + m ** 2)
    h = mp.sqrt(1 + (mp.mpf(xp) ** 2 + mp.mpf(yp) ** 2) / 10 ** 6)  # path per unit of s
    Pz = Pm / h
    want = [E - m, 1000 * (E - E0) / P0m, 1000 * (E / Pz - E0 / P0m), mp.sqrt(Pz ** 2 + m ** 2) - m]
    # a few roundings of the inputs, each 1e-16 of the quantity (pt of the reference momentum is 0);
    # abs=0: near rest K and pt lie far below approx's default absolute 1e-12
    assert got == pytest.approx([float(w) for w in want], rel=1e-14, abs=0.0)
    assert b.get_particle(1).get_kinetic_energy() == pytest.approx(float(want[0]), rel=1e-14, abs=0.0)
    assert b.get_particle(1).get_pt(P0) == pytest.approx(float(want[1]), rel=1e-14, abs=0.0)


# A row with an infinite coordinate describes no particle (an infinite momentum has no speed, an
# infinite slope no direction): the bunch marks it lost with one warning, as it does NaN rows,
# where it was counted good and spoiled the statistics and the first element it met.
@pytest.mark.parametrize("column", range(6))
def test_rows_with_infinite_coordinates_are_lost_with_a_warning(column, capfd):
    rows = np.zeros((3, 6))
    rows[:, 5] = 1000.0
    rows[1, column] = -math.inf if column == 1 else math.inf
    b = species_bunch(rows, MP, 1.0)
    assert b.get_ngood() == 2 and b.get_phase_space("%id")[:, 0].tolist() == [0.0, 2.0]
    assert "Bunch6d(): 1 row(s) with infinite coordinates (x, xp, y, yp, t, Pc) are marked lost" in capfd.readouterr().err
    bt = Q.Bunch6dT(MP, 1.0, 1.0, rows)
    assert bt.get_ngood() == 2
    assert "Bunch6dT(): 1 row(s) with infinite coordinates (X, Px, Y, Py, Z, Pz) are marked lost" in capfd.readouterr().err


# Bunch statistics near rest and far above it, against 40-digit sums over the same particles. The
# energy spread was formed from E - E0, which keeps 1e-16 E / (E - E0) of its digits (7e-7 of
# sigma_pt and emitt_z off at beta gamma 1e-6), and <K> as <E> - m (1e-4 off there). 1030
# particles make two statistics blocks, so the joining of blocks is checked with the sums.
STAT_MASSES = [(ME, -1.0), (MP, 1.0), (U238, 28.0)]
STAT_MASS_IDS = ["e", "p", "U28+"]
N_STAT = 1030


def stat_rows(P0):
    """(x, xp, y, yp, t, Pc) with relative momentum deviations up to 1e-4 and t uncorrelated with them."""
    i = np.arange(N_STAT)
    rows = np.zeros((N_STAT, 6))
    rows[:, 0] = ((i * 3) % 7 - 3) * 0.1
    rows[:, 1] = ((i * 5) % 13 - 6) * 0.01
    rows[:, 4] = ((i * 17) % 23 - 11) * 0.05
    rows[:, 5] = P0 * (1.0 + 1e-4 * (((i * 7) % 11 - 5) / 5.0 + 0.03 * ((i * 13) % 19 - 9) / 9.0))
    rows[0, 5] = P0
    return rows


def exact_longitudinal(t, P, mass, P_ref):
    """<E>, <K>, sigma_E, emitt_z [mm permil] of the sample at 40 digits; pt against P_ref; mass [MeV/c^2]
    one for all or one per particle (emitt_z then normalised with the first)."""
    mp.mp.dps = 40
    n = len(P)
    masses = [mp.mpf(v) for v in np.broadcast_to(mass, (n,))]
    m = masses[0]
    E = [mp.sqrt(mp.mpf(p) ** 2 + mu ** 2) for p, mu in zip(P, masses)]
    T = [mp.mpf(v) for v in t]
    mE, mT = mp.fsum(E) / n, mp.fsum(T) / n
    cov = lambda a, ma, b, mb: mp.fsum((u - ma) * (v - mb) for u, v in zip(a, b)) / (n - 1)
    vE, vT, cTE = cov(E, mE, E, mE), cov(T, mT, T, mT), cov(T, mT, E, mE)
    k = 1000 / mp.mpf(P_ref)  # [permil/MeV]
    emitt_z = mp.mpf(P_ref) / m * mp.sqrt(vT * vE * k ** 2 - (cTE * k) ** 2)
    K = mp.fsum(mp.mpf(p) ** 2 / (e + mu) for p, e, mu in zip(P, E, masses)) / n
    return [float(v) for v in (mE, K, mp.sqrt(vE), emitt_z)]


@pytest.mark.parametrize("mass, q", STAT_MASSES, ids=STAT_MASS_IDS)
@pytest.mark.parametrize("betagamma", [1e-6, 1e-3, 1.0, 1e7])
def test_bunch_statistics_keep_their_digits_at_every_energy(mass, q, betagamma):
    P0 = mass * betagamma
    rows = stat_rows(P0)
    info = species_bunch(rows, mass, q).get_info()
    mE, K, sE, ez = exact_longitudinal(rows[:, 4], rows[:, 5], mass, P0)
    # each deviation formed to a few roundings; 1030 of them summed: 1e-13 leaves room for both
    got = [info.mean_E, info.mean_K, info.sigma_E, info.sigma_pt, info.emitt_z]
    want = [mE, K, sE, 1000.0 * sE / P0, ez]
    assert got == pytest.approx(want, rel=1e-13, abs=0.0)  # spreads near rest are far below approx's 1e-12


# The same for a time-domain bunch: the energy from the three momentum components.
@pytest.mark.parametrize("mass, q", STAT_MASSES, ids=STAT_MASS_IDS)
@pytest.mark.parametrize("betagamma", [1e-6, 1e-3, 1.0, 1e7])
def test_time_domain_bunch_statistics_keep_their_digits(mass, q, betagamma):
    P0 = mass * betagamma
    rows = stat_rows(P0)
    M = np.zeros((N_STAT, 8))
    M[:, 1] = rows[:, 1] * 1e-3 * rows[:, 5]  # Px = xp P [MeV/c]
    M[:, 4] = rows[:, 4]                      # Z [mm]
    M[:, 5] = np.sqrt(rows[:, 5] ** 2 - M[:, 1] ** 2)
    M[:, 6], M[:, 7] = mass, q
    info = Q.Bunch6dT(M).get_info()
    mp.mp.dps = 40
    P = [mp.sqrt(mp.mpf(a) ** 2 + mp.mpf(b) ** 2) for a, b in zip(M[:, 1], M[:, 5])]
    mE, K, sE, _ = exact_longitudinal(M[:, 4], P, mass, P0)
    # as above: a few roundings per deviation, 1030 of them summed
    assert [info.mean_E, info.mean_K, info.sigma_E] == pytest.approx([mE, K, sE], rel=1e-13, abs=0.0)


# Two species in one bunch (a proton and a deuteron at one momentum, near rest and at 1 GeV/c): the
# energy deviations carry the difference of the masses, <K> the mean of the masses' deviations.
@pytest.mark.parametrize("betagamma", [1e-6, 1.0])
def test_statistics_of_a_bunch_of_two_species(betagamma):
    P0 = MP * betagamma
    rows = stat_rows(P0)
    mass = np.where(np.arange(N_STAT) % 3 == 1, 1875.61294257, MP)  # [MeV/c^2]
    M = np.zeros((N_STAT, 8))
    M[:, :6], M[:, 6], M[:, 7] = rows, mass, 1.0
    info = Q.Bunch6d(M).get_info()
    mE, K, sE, _ = exact_longitudinal(rows[:, 4], rows[:, 5], mass, P0)
    # as above: a few roundings per deviation, 1030 of them summed
    assert [info.mean_E, info.mean_K, info.sigma_E] == pytest.approx([mE, K, sE], rel=1e-13, abs=0.0)


# Statistics blocks that take different forms of the energies: the first particle of one block
# near rest (deviations without cancellation), of the other from gamma 2 up (E - E0 and E - m), each
# block holding particles of both momenta. The blocks' means and spreads and <K> join as one.
@pytest.mark.parametrize("time_domain", [False, True], ids=["s-based", "t-based"])
@pytest.mark.parametrize("bg_first, bg_second", [(1e-3, 1e3), (1e3, 1e-3), (1.7, 1.8)])
def test_statistics_of_blocks_that_take_different_energy_forms(bg_first, bg_second, time_domain):
    rows = stat_rows(1.0)
    i = np.arange(N_STAT)
    second = (i % 2 == 1) ^ (i >= 1024)  # the second block (from 1024) starts with the other momentum
    rows[:, 5] *= np.where(second, bg_second, bg_first) * MP
    P = rows[:, 5]
    if time_domain:
        M = np.zeros((N_STAT, 8))
        M[:, 1] = rows[:, 1] * 1e-3 * rows[:, 5]  # Px = xp P [MeV/c]
        M[:, 4] = rows[:, 4]                      # Z [mm]
        M[:, 5] = np.sqrt(rows[:, 5] ** 2 - M[:, 1] ** 2)
        M[:, 6], M[:, 7] = MP, 1.0
        info = Q.Bunch6dT(M).get_info()
        mp.mp.dps = 40
        P = [mp.sqrt(mp.mpf(a) ** 2 + mp.mpf(b) ** 2) for a, b in zip(M[:, 1], M[:, 5])]
    else:
        info = species_bunch(rows, MP, 1.0).get_info()
    mE, K, sE, _ = exact_longitudinal(rows[:, 4], P, MP, rows[0, 5])
    # as above: a few roundings per deviation, 1030 of them summed
    assert [info.mean_E, info.mean_K, info.sigma_E] == pytest.approx([mE, K, sE], rel=1e-13, abs=0.0)


# A boost fed a velocity near c: gamma of the given beta from 1 - beta.beta formed in two doubles
# (1 - b^2 rounded kept 1e-16 gamma^2 of its digits: 1e-6 off at gamma 1e5, 0.2 at 1e7). The
# velocity points along (0.6, 0, 0.8) with every component rounded; the references take them as given.
@pytest.mark.parametrize("gamma", [1.25, 1e3, 1e5, 1e7, 3e7])
def test_boosts_near_the_speed_of_light_keep_gamma(gamma):
    mp.mp.dps = 50
    b = math.sqrt(1.0 - 1.0 / gamma ** 2) if gamma < 1e4 else 1.0 - 0.5 / gamma ** 2
    beta = np.array([0.6 * b, 0.0, 0.8 * b])
    bm = [mp.mpf(v) for v in beta]
    g = 1 / mp.sqrt(1 - sum(v * v for v in bm))
    X = Q.lorentz_boost(beta, np.array([1.0, 0.0, 0.0, 0.0])).ravel()
    # t' = gamma, r' = -gamma beta: one rounding of 1 - beta.beta (halved by the root) and a few more
    assert X == pytest.approx([float(g), float(-g * bm[0]), 0.0, float(-g * bm[2])], rel=1e-15, abs=0.0)
    L = Q.lorentz_boost_matrix(beta)
    assert L[0, 0] == pytest.approx(float(g), rel=1e-15, abs=0.0)
    # a transverse velocity w seen from the lab: w / gamma across, beta along
    w = np.array([0.0, 0.5, 0.0])
    v = Q.relativistic_velocity_addition(beta, w).ravel()
    assert v == pytest.approx([float(v_) for v_ in (bm[0], mp.mpf(0.5) / g, bm[2])], rel=1e-15, abs=0.0)
