"""Matter in a volume at any kick interval: a default Absorber (stopping power, straggling,
scattering) in a volume gives the share through, the exit energy and the angle core of the same
slab in a lattice at 100 kicks, whether the kick interval holds the whole crossing or a twentieth
of it. A particle that left the slab within one interval had its straggling drawn over the mean
slowing's way, which stopped nearly every particle whose range ends near the face (70 MeV protons
through 1.0 R of aluminium: 0-3 % through at one interval per crossing or less, for 41 %)."""
import contextlib
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

# Media by their numbers: X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV] (PDG).
MEDIA = {"aluminium": (8.897, 13.0, 26.98, 2.699, 166.0), "copper": (1.436, 29.0, 63.546, 8.96, 322.0),
         "lead": (0.5612, 82.0, 207.2, 11.35, 823.0)}
# mass [MeV/c^2], charge [e], kinetic energy [MeV]
SPECIES = {"proton": (Q.cvar.protonmass, 1.0, 70.0), "mu+": (105.6583755, 1.0, 100.0), "alpha": (3727.379, 2.0, 200.0)}
N = 300  # particles a run: a lost share (0 to 3 % for 41 %) and a wrong core stand out by far more than 4 sigma


@contextlib.contextmanager
def particles(n):
    """Runs of n particles within the block."""
    global N
    kept, N = N, n
    try:
        yield
    finally:
        N = kept


ELECTRON_MASS = 0.51099895  # [MeV/c^2]


def electrons(T):
    """The name of electrons of kinetic energy T [MeV] among the species."""
    name = "e- %g MeV" % T
    SPECIES[name] = (ELECTRON_MASS, -1.0, T)
    return name


def absorber(medium, L, kicks, stopping_only=False, scattering_only=False):
    a = Q.Absorber(L, *MEDIA[medium])
    if stopping_only:
        a.disable_multiple_coulomb_scattering()
    if stopping_only or scattering_only:
        a.disable_energy_straggling()
    a.set_cfx_nsteps(kicks)
    return a


def beam(mass, T, cols):
    M = np.zeros((N, cols))
    M[:, 5] = math.sqrt(T * (T + 2 * mass))
    M[:, 6] = np.arange(1, N + 1)
    return M


@functools.lru_cache(maxsize=None)
def mean_range(species, medium):
    """The range [m] of the stopping power alone, by bisection on one particle in a lattice."""
    mass, q, T = SPECIES[species]
    lo, hi = 0.0, 1.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lat = Q.Lattice()
        lat.append(absorber(medium, mid, 1, stopping_only=True))
        M = beam(mass, T, 7)[:1]
        lo, hi = (mid, hi) if lat.track(Q.Bunch6d(mass, 1.0, q, M)).size() == 1 else (lo, mid)
    return lo


@functools.lru_cache(maxsize=None)
def crossing_time(species, medium, depth):
    """The time [mm/c] the mean slowing takes across the slab, to rest for a slab of a whole range
    or more: one particle from the slab's face, stopping power alone, kicked 200 times per
    crossing (at the entering speed)."""
    mass, q, T = SPECIES[species]
    stops = depth >= 1.0
    L = (1.05 if stops else depth) * mean_range(species, medium)
    beta = math.sqrt(T * (T + 2 * mass)) / (T + mass)
    v = Q.Volume()
    v.add_ref(absorber(medium, L, 1, stopping_only=True), 0.0, 0.0, 0.01)
    v.set_s1(0.01 + L)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = 1e3 * L / beta / 200
    o.t_max_mm = 1e3 * (L + 0.01) / beta * 100
    M = beam(mass, T, 7)[:1]
    M[:, 4] = 10.0
    v.track(Q.Bunch6dT(mass, 1.0, q, M), o)
    if stops:
        return float(v.get_lost_particles()[0, 6])  # (its time, listed where its range ended)
    return float(v.get_bunch_at_s1().get_phase_space("%t")[0, 0])


def summary(ps, mass):
    """Share through, kinetic energies [MeV] and angles [mrad] (both planes) of (xp, yp, Pc) rows."""
    return len(ps) / N, np.hypot(mass, ps[:, 2]) - mass, np.concatenate([ps[:, 0], ps[:, 1]])


def in_lattice(species, medium, depth, scattering_only=False):
    mass, q, T = SPECIES[species]
    lat = Q.Lattice()
    lat.append(absorber(medium, depth * mean_range(species, medium), 100, scattering_only=scattering_only))
    Q.rng_set_seed(5)
    return summary(lat.track(Q.Bunch6d(mass, 1.0, q, beam(mass, T, 7))).get_phase_space("%xp %yp %Pc"), mass)


def in_volume(species, medium, depth, per_crossing, scattering_only=False, start=5.0):
    """The slab from z = 10 mm, the beam from `start` [mm], the exit plane 10 mm behind the slab;
    the kick interval `per_crossing` intervals per crossing time of the mean slowing."""
    mass, q, T = SPECIES[species]
    L = depth * mean_range(species, medium)
    beta = math.sqrt(T * (T + 2 * mass)) / (T + mass)
    v = Q.Volume()
    v.add_ref(absorber(medium, L, 1, scattering_only=scattering_only), 0.0, 0.0, 0.01)
    v.set_s1(0.02 + L)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = crossing_time(species, medium, depth) / per_crossing
    o.t_max_mm = 30e3 * (L + 0.02) / beta  # (the slowest through leave at a few per cent of c)
    M = beam(mass, T, 7)
    M[:, 4] = start
    Q.rng_set_seed(7)
    v.track(Q.Bunch6dT(mass, 1.0, q, M), o)
    out = v.get_bunch_at_s1()
    return summary(out.get_phase_space("%xp %yp %Pc") if out.size() else np.zeros((0, 3)), mass)


def core(angles):
    """Half the central 68.3 % interval and its standard error (about 1.1 sigma / sqrt(n) for a
    near-Gaussian core: the two quantiles' errors)."""
    c = 0.5 * (np.percentile(angles, 84.15) - np.percentile(angles, 15.85))
    return c, 1.1 * c / math.sqrt(len(angles))


def agree(got, ref, what):
    """Share, mean exit energy and angle core within 4 standard errors of each difference."""
    p = min(max(0.5 * (got[0] + ref[0]), 1.0 / N), 1.0 - 1.0 / N)  # (one particle either way: all or none through)
    assert abs(got[0] - ref[0]) < 4 * math.sqrt(2 * p * (1 - p) / N), (what, "share", got[0], ref[0])
    if min(len(got[1]), len(ref[1])) < 20:  # (too few through to compare energies and angles)
        return
    a, b = got[1], ref[1]
    assert abs(a.mean() - b.mean()) < 4 * math.hypot(a.std() / math.sqrt(len(a)), b.std() / math.sqrt(len(b))), \
        (what, "mean T", a.mean(), b.mean())
    (c1, e1), (c2, e2) = core(got[2]), core(ref[2])
    assert abs(c1 - c2) < 4 * math.hypot(e1, e2), (what, "core", c1, c2)


# The proton's range ends on the face (half get through); the alpha and the muon scatter most
# near the end of their range in the heaviest media.
CASES = [("proton", "aluminium", 1.0), ("alpha", "lead", 0.9), ("mu+", "copper", 0.9)]


@pytest.mark.parametrize("species, medium, depth", CASES)
def test_volume_matter_at_any_kick_interval_is_the_lattices(species, medium, depth):
    """0.5 (one interval longer than the crossing), 1, 1.05, 2, 4 and 20 kick intervals per crossing
    against the lattice at 100 kicks."""
    ref = in_lattice(species, medium, depth)
    for per_crossing in (0.5, 1.0, 1.05, 2.0, 4.0, 20.0):
        agree(in_volume(species, medium, depth, per_crossing), ref, (species, medium, depth, per_crossing))


def test_volume_matter_particle_leaving_at_a_wide_angle_stays_out():
    """Scattering alone, alphas through 0.99 R of lead (three in four get out, many at wide angles
    near the end of their range), one interval per crossing with the first kick at the entry or
    1.6 mm in, and 1.05: the drift's way beyond the face in the scattered direction put those
    leaving at a wide angle back inside, to stop there (51 and 69 % through for 77 %)."""
    mass, q, T = SPECIES["alpha"]
    beta = math.sqrt(T * (T + 2 * mass)) / (T + mass)
    at_entry = 10.0 - beta * crossing_time("alpha", "lead", 1.0) + 0.01  # [mm] (the first kick 10 um in)
    ref = in_lattice("alpha", "lead", 0.99, scattering_only=True)
    for per_crossing, start in ((1.0, at_entry), (1.0, 5.0), (1.05, 5.0)):
        agree(in_volume("alpha", "lead", 0.99, per_crossing, scattering_only=True, start=start), ref,
              ("alpha", "lead", 0.99, per_crossing, start))


def test_volume_matter_whole_range_slabs_in_heavy_media():
    """Every effect on, 2000 each, slabs of a whole range where half the straggled ranges end
    behind the face: alphas in lead at one interval per crossing, protons in copper at two, against
    the lattice at 100 kicks. One that left within the interval was taken beyond the face over the
    drift's way, at the speed of the kick before, in its scattered direction: at a wide angle that
    put it back inside, to stop there (10.1 % through for 16.3 %, 24.9 % for 31.7 %)."""
    with particles(2000):
        for species, medium, per_crossing in (("alpha", "lead", 1.0), ("proton", "copper", 2.0)):
            agree(in_volume(species, medium, 1.0, per_crossing), in_lattice(species, medium, 1.0),
                  (species, medium, 1.0, per_crossing))


# The spin (Mott) factor's share of the transport cross section of 1 - cos theta: the exact
# Dirac partial-wave ratio to Rutherford's, on the nuclei's Z^2 of Z (Z + 1), integrated over the
# screened law (Moliere's screening angle), at the kinetic energies SPIN_T [MeV]; summed apart from
# the library (Yennie-Ravenhall-Wilson reductions of Mott's series), by Z.
SPIN_T = [0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0]
SPIN_TRANSPORT = {13.0: [1.008, 1.002, 0.986, 0.963, 0.948, 0.950, 0.957],
                  29.0: [1.038, 1.039, 1.030, 1.010, 0.992, 0.988, 0.989],
                  82.0: [1.170, 1.198, 1.252, 1.281, 1.260, 1.221, 1.182]}


def electrons_through_by_transport(T0, Z, A, density, I, depth, n, steps=200, seed=3):
    """An independent condensed-history count: the share of n electrons of T0 [MeV] through
    `depth` of their CSDA range in an element (Z, A [g/mol], density [g/cm^3], I [eV]), slowed
    along their path by Rohrlich and Carlson's collision loss and a radiative share Z T / 800
    (no density effect: under 2 % of the bracket below a few MeV), and turned in 3-D at the middle
    of each step by an angle whose mean 1 - cos theta is that of the screened Rutherford law
    (Moliere's screening angle, Z (Z + 1) for the atomic electrons) times the spin factor's share
    (SPIN_TRANSPORT): the transport cross section that a thick slab's transmission follows. Those
    back out of the entrance or at rest count as not through."""
    me, re_cm, ln2 = 0.51099895, 2.8179403262e-13, math.log(2.0)
    atoms = density * 6.02214076e23 / A  # [1/cm^3]

    def loss(T):  # [MeV/cm]
        tau = T / me
        b2 = 1.0 - 1.0 / (tau + 1.0) ** 2
        f = 1.0 - b2 + (tau * tau / 8.0 - (2.0 * tau + 1.0) * ln2) / (tau + 1.0) ** 2
        collision = 0.153536 * Z / A * density / b2 * (np.log(tau * tau * (tau + 2.0) / (2.0 * (I * 1e-6 / me) ** 2)) + f)
        return collision * (1.0 + Z * T / 800.0)

    def transport(T):  # [1/cm] the inverse transport mean free path
        p = np.sqrt(T * (T + 2.0 * me))
        b = p / (T + me)
        chi0 = 197.3269804 / (p * 0.885 * 52917.721 / Z ** (1.0 / 3.0))  # [rad] hbar / (p a_TF)
        eta = 0.25 * chi0 * chi0 * (1.13 + 3.76 * (Z / 137.036 / b) ** 2)
        spin = np.interp(np.log(T), np.log(SPIN_T), SPIN_TRANSPORT[Z])
        rutherford = np.log1p(1.0 / eta) - 1.0 / (1.0 + eta)
        return atoms * 2.0 * math.pi * Z * (Z + 1.0) * (re_cm * me / (p * b)) ** 2 * rutherford * spin

    Ts = np.linspace(1e-3, T0, 4000)
    R = float(np.sum(0.5 * (1.0 / loss(Ts[1:]) + 1.0 / loss(Ts[:-1])) * np.diff(Ts)))  # [cm]
    L, ds = depth * R, R / steps
    rng = np.random.default_rng(seed)
    z, u, T = np.zeros(n), np.tile([0.0, 0.0, 1.0], (n, 1)), np.full(n, T0)
    alive, through = np.ones(n, bool), np.zeros(n, bool)
    while alive.any():
        i = np.nonzero(alive)[0]
        s = np.maximum(np.minimum(ds, 0.999 * T[i] / loss(T[i])), 1e-7)
        T_mid = np.maximum(T[i] - 0.5 * s * loss(T[i]), 1e-4)
        z[i] += 0.5 * s * u[i, 2]
        w = np.minimum(rng.exponential(size=len(i)) * -np.expm1(-s * transport(T_mid)), 2.0)  # 1 - cos theta
        cos_t, phi = 1.0 - w, rng.uniform(0.0, 2.0 * math.pi, len(i))
        sin_t = np.sqrt(np.maximum(0.0, 1.0 - cos_t * cos_t))
        v = u[i]
        e1 = np.cross(v, np.where(np.abs(v[:, 2:3]) < 0.9, [0.0, 0.0, 1.0], [1.0, 0.0, 0.0]))
        e1 /= np.linalg.norm(e1, axis=1)[:, None]
        e2 = np.cross(v, e1)
        v = v * cos_t[:, None] + (e1 * np.cos(phi)[:, None] + e2 * np.sin(phi)[:, None]) * sin_t[:, None]
        u[i] = v / np.linalg.norm(v, axis=1)[:, None]
        z[i] += 0.5 * s * u[i, 2]
        T[i] -= s * loss(T_mid)
        out = z[i] >= L
        through[i[out]] = True
        alive[i[out | (z[i] < 0.0) | (T[i] <= 0.01)]] = False
    return through.mean()


# (energy [MeV], medium, depth [of the mean range], straggling): lead turns most of the electrons
# past a right angle within a fifth of their range and many come forward again; half the range of
# aluminium and copper holds electrons that wander back and forth. (Without straggling where the
# electron radiates much: the transport count draws no radiation.)
TRANSPORT_CASES = [(1.0, "lead", 0.2, True), (1.0, "aluminium", 0.5, True), (5.0, "copper", 0.5, False)]


@pytest.mark.parametrize("T, medium, depth, straggling", TRANSPORT_CASES)
def test_electrons_turned_back_in_a_slab_go_on_as_they_scatter(T, medium, depth, straggling):
    """The share of electrons through a thick slab in a lattice (10 kicks) and in a volume (one
    interval per crossing) is the transport count's (about 30 % to 42 %; 1000 against 4000). Measured
    without the spin factor: the lattice lost every electron the moment it turned past a right angle:
    12 %, 28 % and 21 % through; single collisions past a radian, left out, had let 10 % more through;
    a step's pieces ran out while a turned-back electron wandered, and let it through."""
    species, me = electrons(T), ELECTRON_MASS
    with particles(1000):
        ref = electrons_through_by_transport(T, *MEDIA[medium][1:], depth, 4000)
        lat = Q.Lattice()
        lat.append(absorber(medium, depth * mean_range(species, medium), 10, scattering_only=not straggling))
        Q.rng_set_seed(5)
        shares = {"lattice": lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, T, 7))).size() / N,
                  "volume": in_volume(species, medium, depth, 1.0, scattering_only=not straggling)[0]}
        sigma = math.sqrt(ref * (1.0 - ref) * (1.0 / N + 1.0 / 4000))
        for where, share in shares.items():
            assert abs(share - ref) < 4 * sigma, (where, share, ref)


def stops_in_lattice(species, medium, straggling, kicks=100):
    """Depths [mm] of the stops in a slab of 1.2 mean ranges."""
    mass, q, T = SPECIES[species]
    lat = Q.Lattice()
    lat.append(absorber(medium, 1.2 * mean_range(species, medium), kicks, scattering_only=not straggling))
    Q.rng_set_seed(9 + kicks)
    lat.track(Q.Bunch6d(mass, 1.0, q, beam(mass, T, 7)))
    return 1e3 * lat.get_lost_particles()[:, 6]


def stops_in_volume(species, medium, per_crossing, straggling=True, scattering=True):
    """Depths [mm] in a slab of 1.2 mean ranges from z = 10 mm and times [mm/c] of the stops, the
    beam from z = 5 mm, `per_crossing` kick intervals per crossing time of the mean slowing."""
    mass, q, T = SPECIES[species]
    L = 1.2 * mean_range(species, medium)
    beta = math.sqrt(T * (T + 2 * mass)) / (T + mass)
    a = absorber(medium, L, 1, scattering_only=not straggling)
    if not scattering:
        a.disable_multiple_coulomb_scattering()
    v = Q.Volume()
    v.add_ref(a, 0.0, 0.0, 0.01)
    v.set_s1(0.02 + L)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = crossing_time(species, medium, 1.0) / per_crossing
    o.t_max_mm = 30e3 * (L + 0.02) / beta
    M = beam(mass, T, 7)
    M[:, 4] = 5.0
    Q.rng_set_seed(9)
    v.track(Q.Bunch6dT(mass, 1.0, q, M), o)
    lost = v.get_lost_particles()
    return lost[:, 4] - 10.0, lost[:, 6]


@pytest.mark.parametrize("straggling", [True, False])
def test_volume_matter_stops_where_and_when_the_lattice_does(straggling):
    """Alphas stopping in lead (a slab of 1.2 ranges), scattering on: at 1, 2 and 20 kick intervals
    per crossing the mean stop depth is that of the lattice at 100 kicks within 4 standard errors
    (1000 each), nearer than the range by the turns on the way (about 40 um of 4.49 mm); without
    straggling every stop is at the range table's flight time, as with the stopping power alone.
    A particle stopping within its kick's stretch was placed at its range straight along its
    velocity (31 um deeper at one interval, 12 um at two), and a displacement across the stretch
    counted as a drift back in time (0.6 mm/c early)."""
    with particles(1000):
        ref = stops_in_lattice("alpha", "lead", straggling)
        assert len(ref) == N
        flight = stops_in_volume("alpha", "lead", 20.0, straggling=False, scattering=False)[1]
        assert np.ptp(flight) == 0.0
        for per_crossing in (1.0, 2.0, 20.0):
            depth, time = stops_in_volume("alpha", "lead", per_crossing, straggling)
            assert len(depth) == N
            error = math.hypot(np.std(depth), np.std(ref)) / math.sqrt(N)
            assert abs(np.mean(depth) - np.mean(ref)) < 4 * error, (per_crossing, np.mean(depth), np.mean(ref))
            assert np.mean(depth) < 1e3 * mean_range("alpha", "lead") - 0.02
            if not straggling:
                assert np.allclose(time, flight[0], rtol=1e-9, atol=0.0), (per_crossing, time.min(), time.max())


@pytest.mark.parametrize("straggling", [True, False])
def test_lattice_matter_lists_a_stop_where_its_range_ended(straggling):
    """The same slab in a lattice at 1 and 10 kicks: the mean stop depth is that at 100 kicks within
    4 standard errors (1000 each; with the stopping power alone, the range exactly). A stop was
    listed at its kick's place when the mean loss stopped the particle (the slab's end at one
    kick), and a particle whose pieces went on straight to the step's end in the direction its
    last turns chose was listed as far short of its stop as that way was long (0.28 mm at one
    kick)."""
    with particles(1000):
        ref = stops_in_lattice("alpha", "lead", straggling)
        for kicks in (1, 10):
            depth = stops_in_lattice("alpha", "lead", straggling, kicks)
            error = math.hypot(np.std(depth), np.std(ref)) / math.sqrt(N)
            assert abs(np.mean(depth) - np.mean(ref)) < 4 * error, (kicks, np.mean(depth), np.mean(ref))
        lat = Q.Lattice()
        lat.append(absorber("lead", 1.2 * mean_range("alpha", "lead"), 1, stopping_only=True))
        lat.track(Q.Bunch6d(3727.379, 1.0, 2.0, beam(3727.379, 200.0, 7)[:1]))
        assert lat.get_lost_particles()[0, 6] == pytest.approx(mean_range("alpha", "lead"), rel=1e-6)


@pytest.mark.large_sample
def test_volume_electron_turned_back_before_leaving_stays_in():
    """1 MeV electrons through half their range of lead (scattering and the mean loss), at one
    kick interval per crossing: a few in 1e4 get through, as in a lattice at 10 kicks (2e4 each,
    4 sigma). An electron that the drift took out through a face but whose pieces turned it back
    inside for the rest of its time was still pushed on beyond the face, by the way its time had
    outside, in the direction its pieces left: 0.89 % through, at 0.42 MeV (0.28 MeV), without the
    spin factor."""
    species, me = electrons(1.0), ELECTRON_MASS
    with particles(20000):
        lat = Q.Lattice()
        lat.append(absorber("lead", 0.5 * mean_range(species, "lead"), 10, scattering_only=True))
        Q.rng_set_seed(5)
        ref = lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, 1.0, 7))).size() / N
        share = in_volume(species, "lead", 0.5, 1.0, scattering_only=True)[0]
        p = max(0.5 * (ref + share), 1.0 / N)
        assert abs(share - ref) < 4 * math.sqrt(2 * p * (1 - p) / N), (share, ref)


@pytest.mark.large_sample
@pytest.mark.parametrize("straggling", [True, False])
def test_lattice_electrons_through_a_slab_at_many_kicks_are_those_of_one(straggling):
    """1 MeV electrons through a fifth of their range of lead, where many wander near a right
    angle: the share through at 100 kicks is that at one (4e4 each, 4 sigma). A step's last piece
    left the particle short of the step's end by what its turn took, and that way was made up
    straight, without loss or turn: at 100 kicks each electron near a right angle advanced so at
    every kick (37.5 % through at one kick, 39.8 % at 100, 40.6 % at 300). Pieces of at least a
    hundredth of the residual range before any turn past a right angle left 39.6 % through at one
    kick for 38.1 % at 100. (Those figures without the spin factor; with it about 31 % get through.)"""
    species, me = electrons(1.0), ELECTRON_MASS
    with particles(40000):
        shares = []
        for kicks in (1, 100):
            lat = Q.Lattice()
            lat.append(absorber("lead", 0.2 * mean_range(species, "lead"), kicks, scattering_only=not straggling))
            Q.rng_set_seed(11)
            shares.append(lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, 1.0, 7))).size() / N)
        p = 0.5 * sum(shares)
        assert abs(shares[1] - shares[0]) < 4 * math.sqrt(2 * p * (1 - p) / N), shares


@pytest.mark.large_sample
def test_volume_electrons_leave_the_medium_at_its_faces():
    """1 MeV electrons through half their range of aluminium, default Absorber, one kick interval
    per crossing: the share through is the lattice's at 100 kicks (2e4 each, 4 sigma). The pieces of
    a particle inside at the kick went on scattering and slowing beyond the slab's faces for the
    rest of its time: 36.0 % through for 38.6 % (without the spin factor; with it about 41 % get
    through), and the angle core of electrons through lead 10 % wide."""
    species, me = electrons(1.0), ELECTRON_MASS
    with particles(20000):
        lat = Q.Lattice()
        lat.append(absorber("aluminium", 0.5 * mean_range(species, "aluminium"), 100))
        Q.rng_set_seed(5)
        ref = lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, 1.0, 7))).size() / N
        share = in_volume(species, "aluminium", 0.5, 1.0)[0]
        p = 0.5 * (ref + share)
        assert abs(share - ref) < 4 * math.sqrt(2 * p * (1 - p) / N), (share, ref)


def test_volume_electrons_stop_inside_the_slab():
    """1 MeV electrons into 1.2 ranges of aluminium at one kick interval per crossing: every
    electron lost is backscattered (lost on the volume's entrance plane) or stops inside the slab,
    and the stops lie as deep as in a lattice at 100 kicks (mean within 4 standard errors, 3000
    each). One whose straggling ended it during an interval in which it had left the slab was listed
    where the drift had taken it, before the slab or beyond it."""
    species, me = electrons(1.0), ELECTRON_MASS
    with particles(3000):
        L = 1e3 * 1.2 * mean_range(species, "aluminium")  # [mm]
        ref = stops_in_lattice(species, "aluminium", True)
        ref = ref[ref > 1e-6]  # (those backscattered out of the entrance are listed on it)
        depth = stops_in_volume(species, "aluminium", 1.0)[0]
        inside = depth[depth > -10.0 + 1e-9]  # (the backscattered, lost on the plane at z = 0)
        outside = np.mean((inside < -1e-3) | (inside > L + 1e-3))
        assert outside == 0.0, (outside, inside.min(), inside.max(), L)
        error = math.hypot(np.std(inside) / math.sqrt(len(inside)), np.std(ref) / math.sqrt(len(ref)))
        assert abs(np.mean(inside) - np.mean(ref)) < 4 * error, (np.mean(inside), np.mean(ref))


def into_aluminium(depth, per_crossing, start, straggling=True):
    """1 MeV electrons into `depth` mean ranges of aluminium (the slab from z = 10 mm), default
    Absorber or without its straggling, `per_crossing` kick intervals per crossing, the beam from
    `start` [mm]: the share through, the share backscattered (lost on the volume's entrance plane),
    their kinetic energies [MeV], and the share of stops listed outside the slab."""
    species, me = electrons(1.0), ELECTRON_MASS
    L = depth * mean_range(species, "aluminium")
    v = Q.Volume()
    v.add_ref(absorber("aluminium", L, 1, scattering_only=not straggling), 0.0, 0.0, 0.01)
    v.set_s1(0.02 + L)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = crossing_time(species, "aluminium", depth) / per_crossing
    o.t_max_mm = 30e3 * (L + 0.02)
    M = beam(me, 1.0, 7)
    M[:, 4] = start
    Q.rng_set_seed(7)
    v.track(Q.Bunch6dT(me, 1.0, -1.0, M), o)
    lost = v.get_lost_particles()
    back = lost[:, 4] < 1e-9  # (on the plane at z = 0; the slab begins at 10 mm)
    P = np.linalg.norm(lost[back][:, [1, 3, 5]], axis=1)
    outside = np.mean(~back & ((lost[:, 4] < 10.0 - 1e-3) | (lost[:, 4] > 10.0 + 1e3 * L + 1e-3)))
    return v.get_bunch_at_s1().size() / N, back.sum() / N, np.hypot(me, P) - me, outside


def aluminium_in_lattice(depth, straggling, kicks=10):
    """The same electrons and slab in a lattice: the share through and the share backscattered
    (lost on the slab's entrance)."""
    species, me = electrons(1.0), ELECTRON_MASS
    lat = Q.Lattice()
    lat.append(absorber("aluminium", depth * mean_range(species, "aluminium"), kicks, scattering_only=not straggling))
    Q.rng_set_seed(5)
    through = lat.track(Q.Bunch6d(me, 1.0, -1.0, beam(me, 1.0, 7))).size() / N
    return through, np.sum(lat.get_lost_particles()[:, 6] < 1e-9) / N


def same_share(a, b, what):
    p = min(max(0.5 * (a + b), 1.0 / N), 1.0 - 1.0 / N)
    assert abs(a - b) < 4 * math.sqrt(2 * p * (1 - p) / N), (what, a, b)


# The beam's start [mm]: at one interval per crossing the kicks fall at four places of the way.
KICK_PHASE_STARTS = (5.0, 6.0, 7.5, 9.0)


@pytest.mark.large_sample
@pytest.mark.parametrize("straggling", [True, False])
def test_volume_electrons_at_one_interval_per_crossing_as_at_twenty(straggling):
    """1 MeV electrons into aluminium at one kick interval per crossing, the kicks at four places
    of their way (KICK_PHASE_STARTS), with and without straggling: the share through half a range
    (4000 each) and the share backscattered from 1.2 ranges (3000 each) are those at 20 intervals
    and in a lattice at 10 kicks within 4 standard errors, the backscattered electrons' mean energy
    that at 20 intervals, and no stop is listed outside the slab. An electron whose mean range
    ended within the interval was stopped outright, at its range back along its velocity from the
    kick, instead of going on in pieces: without straggling 37.0 to 40.0 % through across the
    starts for 40.0 %, 5.8 % backscattered for 10.9 % (at 0.60 MeV for 0.48) from the beam at 6 mm,
    and up to 3.3 % of the stops outside the slab (measured without the spin factor, as the figures
    below; with it about 41 % through half a range and 9 % backscattered). The pieces of one
    that the drift took out before the kick, while its slowing kept it inside, began half a drift
    too early: some of its stops lay up to 0.15 mm outside (0.03 % with straggling). Before, the
    pieces began where the slowing's path reached back from the kick, up to 0.23 mm inside the slab
    for an electron that had entered during the interval (8.3 % backscattered for 10.4 %, at 0.35
    MeV for 0.48; 0.7 % of the stops before the slab)."""
    with particles(4000):
        refs = {"20 intervals": into_aluminium(0.5, 20.0, 5.0, straggling),
                "lattice": aluminium_in_lattice(0.5, straggling)}
        for start in KICK_PHASE_STARTS:
            through, _, _, outside = into_aluminium(0.5, 1.0, start, straggling)
            for name, ref in refs.items():
                same_share(through, ref[0], ("through", start, name))
            assert outside == 0.0, (start, outside)
    with particles(3000):
        refs = {"20 intervals": into_aluminium(1.2, 20.0, 5.0, straggling),
                "lattice": aluminium_in_lattice(1.2, straggling)}
        for start in KICK_PHASE_STARTS:
            _, share, T, outside = into_aluminium(1.2, 1.0, start, straggling)
            for name, ref in refs.items():
                same_share(share, ref[1], ("backscattered", start, name))
            ref = refs["20 intervals"]
            error = math.hypot(np.std(T) / math.sqrt(len(T)), np.std(ref[2]) / math.sqrt(len(ref[2])))
            assert abs(np.mean(T) - np.mean(ref[2])) < 4 * error, (start, np.mean(T), np.mean(ref[2]))
            assert outside == 0.0, (start, outside)


@pytest.mark.parametrize("interval", [5.0, 30.0, 200.0])
def test_volume_matter_for_particles_that_start_within_an_interval(interval):
    """70 MeV protons through 1 cm of water at the volume's entrance, stopping power alone, as an
    s-based bunch whose particles start as they arrive (0 to 191 mm/c apart, as from a cathode),
    the kick interval [mm/c] a fifth of the crossing to many crossings: each leaves with the energy
    of one that entered moving, the range table's (to its rounding). The mean time inside was taken
    along the whole chunk's time rather than the particle's own part of it: one that started within
    a chunk seemed to have left before the kick (59.84 to 59.95 MeV for 59.955)."""
    mp = Q.cvar.protonmass
    P = math.sqrt(70.0 * (70.0 + 2 * mp))  # [MeV/c]
    arrivals = np.array([0.0, 13.0, 77.0, 150.0, 191.0])  # [mm/c]

    def water(v, z):
        a = Q.Absorber(0.01, "water")
        a.disable_multiple_coulomb_scattering()
        a.disable_energy_straggling()
        v.add_ref(a, 0.0, 0.0, z)

    v = Q.Volume()
    water(v, 0.0)
    v.set_s1(0.02)
    v.cfx_dt_mm = interval
    v.odeint_algorithm = "analytic"
    M = np.zeros((len(arrivals), 8))
    M[:, 4], M[:, 5], M[:, 6], M[:, 7] = arrivals, P, mp, 1.0
    Pc = v.track(Q.Bunch6d(M)).get_phase_space("%Pc")[:, 0]
    moving = Q.Volume()  # the same slab 5 mm into the volume, one proton from its entrance
    water(moving, 0.005)
    moving.set_s1(0.025)
    moving.cfx_dt_mm = interval
    moving.odeint_algorithm = "analytic"
    ref = moving.track(Q.Bunch6dT(mp, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]]))).get_phase_space("%Pc")
    assert len(Pc) == len(arrivals)
    np.testing.assert_allclose(Pc, ref[0, 0], rtol=1e-9)  # (the range table's inversion, to its rounding)
