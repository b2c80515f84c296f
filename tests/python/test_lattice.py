"""Lattices and magnets from Python: tracking copies, transport and loss tables as arrays,
views, placement, typed queries and the magnet maps' reference numbers."""
import math

import numpy as np
import pytest

import Quolvar as Q

from conftest import interrupted_python
from conftest import proton_bunch as bunch


def fodo_and_bend():
    lat = Q.Lattice()
    lat.append(Q.Quadrupole(0.2, 1000.0, 3.0))
    lat.append(Q.Drift(1.0))
    lat.append(Q.Quadrupole(0.2, 1000.0, -3.0))
    lat.append(Q.Drift(1.0))
    lat.append(Q.SBend(1.0, 0.1, 1000.0))
    return lat


def test_thick_quadrupole_reference_numbers():
    lat = Q.Lattice()
    lat.append(Q.Quadrupole(0.5, 1000.0))  # K = 2 /m^2 at P/Q = 1000 MeV/c
    out = lat.track(bunch([[1.0]]))
    x, xp = out.get_phase_space("%x %xp")[0]
    assert x == pytest.approx(0.7602445970756301, abs=1e-14)
    assert xp == pytest.approx(-0.9187253698655685, abs=1e-14)


@pytest.mark.parametrize("backward", [False, True])
def test_tracking_copies_and_tables(backward):
    lat = fodo_and_bend()
    b = bunch([[1.0, 0.1], [-0.5, 0.0, 0.3]])
    before = b.get_phase_space("%x %xp %y %yp %t %Pc").copy()
    out = lat.btrack(b) if backward else lat.track(b)
    assert np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    assert out.get_S() == pytest.approx(-3.4 if backward else 3.4)
    table = lat.get_transport_table("%S %mean_x")
    assert table.shape == (6, 2)  # the incoming beam and one sample after each element
    two = Q.Beam(b)
    two.append(b)
    lat.track(two)
    assert lat.get_transport_table().shape == (2, 6, 5)  # one matrix per bunch


def test_forward_then_backward_returns():
    lat = fodo_and_bend()
    b = bunch([[1.0, 0.1, -0.4, 0.2], [-0.5, 0.0, 0.3, -0.1]])
    back = lat.btrack(lat.track(b))
    assert np.allclose(back.get_phase_space("%x %xp %y %yp %t"), b.get_phase_space("%x %xp %y %yp %t"),
                       atol=1e-10)


def test_lost_particles_and_views():
    lat = Q.Lattice()
    d = Q.Drift(1.0)
    d.set_aperture(0.001, 0.001, "circular")
    lat.append(Q.Drift(1.0))
    lat.append(d)
    out = lat.track(bunch([[0.0, 2.0], [0.0, 0.1]]))
    assert out.size() == 1
    lost = lat.get_lost_particles()
    assert lost.shape == (1, 11)
    assert lost[0, 6] == pytest.approx(1.0)  # lost at the entrance of the narrow drift [m]

    view = Q.Lattice_view(lat, lat[1], lat[1])
    assert view.track(bunch([[0.0]])).get_S() == pytest.approx(1.0)
    assert view.get_transport_table().shape == (2, 5)
    assert lat.track(bunch([[0.0]])).get_S() == pytest.approx(2.0)


def test_placement_and_queries():
    lat = Q.Lattice()
    q = Q.Quadrupole(0.5, 10.0)
    q.set_name("qf")
    lat.append_ref(q)
    lat.append(Q.Drift(1.0))
    inner = Q.Lattice()
    inner.append(Q.Corrector(0.0, 1.0, 0.0))
    lat.append_ref(inner)
    assert len(lat) == 3 and lat.size() == 3
    assert isinstance(lat[0], Q.Quadrupole) and isinstance(lat[2], Q.Lattice)
    assert isinstance(lat["qf"], Q.Quadrupole)  # one match: the element itself
    assert lat["nothing"] == [] and len(lat["*"]) == 4  # the nested lattice and its corrector
    with pytest.raises(IndexError, match="index out of range"):
        lat[3]
    assert [type(e) for e in lat] == [Q.Quadrupole, Q.Drift, Q.Lattice]
    assert len(lat.get_multipoles()) == 1 and isinstance(lat.get_correctors()[0], Q.Corrector)
    lat.get_quadrupoles()[0].set_strength(42.0)
    assert q.get_strength() == 42.0  # the very element the lattice tracks
    assert q.get_S("exit") == pytest.approx(0.5)
    q.set_offsets(0.001, 0.0, 0.0)
    assert q.get_offsets().get_origin()[0] == pytest.approx(1.0)


@pytest.mark.parametrize("L, angle", [(1.0, 0.2), (2.0, 0.0), (1.0, 0.01)])
def test_rbend_geometry(L, angle):
    b = Q.RBend(L, angle, 1000.0)
    assert isinstance(b, Q.SBend)
    arc = L if angle == 0 else L * (angle / 2) / math.sin(angle / 2)
    assert b.get_length() == pytest.approx(arc, rel=1e-14)
    assert b.get_E1() == pytest.approx(angle / 2) and b.get_E2() == pytest.approx(angle / 2)


def test_corrector_kicks_round_trip():
    c = Q.Corrector(0.0, 1000.0, 0.3, -0.2)
    assert np.allclose(c.get_kick(1000.0), [0.3, -0.2])
    c.set_strength(2.0, 3.0)
    assert np.allclose(c.get_strength(), [2.0, 3.0])


def test_verbosity_draws_a_progress_bar(fresh_python):
    code = """
import numpy as np, Quolvar as Q
lat = Q.Lattice()
lat.append(Q.Drift(1.0)); lat.append(Q.Drift(2.0))
lat.verbosity = 1
X = np.zeros((1, 6)); X[0, 5] = 100.0
lat.track(Q.Bunch6d(0.511, 1.0, -1.0, X))
"""
    r = fresh_python(code, {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("info: tracking in progress...")
    assert "100.0%" in r.stdout and r.stdout.endswith("\n")


def test_unphased_magnets_follow_the_reference_particle():
    lat = Q.Lattice()
    lat.append(Q.Quadrupole(0.5, float("nan"), 2.0))
    lat.append(Q.SBend(1.0, 0.1, float("nan")))
    assert lat.autophase(bunch([[0.0]], Pc=1000.0)) == pytest.approx(1000.0)
    q, b = lat.get_quadrupoles()[0], lat.get_sbends()[0]
    assert q.get_strength() == pytest.approx(1000.0) and b.get_P_over_Q() == pytest.approx(1000.0)


def test_phasing_through_matter_leaves_the_random_stream_where_it_was():
    # the probe run of autophase scatters in the absorber: a run after it draws as one without it
    lat = Q.Lattice()
    lat.append(Q.Quadrupole(0.5, float("nan"), 2.0))
    lat.append(Q.Absorber(0.01, "water"))
    b = bunch([[0.0], [1.0, 0.5]], Pc=300.0)
    Q.rng_set_seed(7)
    lat.autophase(b)
    after_phasing = lat.track(b).get_phase_space("%x %xp %y %yp %Pc")
    Q.rng_set_seed(7)
    np.testing.assert_array_equal(lat.track(b).get_phase_space("%x %xp %y %yp %Pc"), after_phasing)


def test_ctrl_c_in_a_lattice_raises_keyboard_interrupt_without_an_error_line():
    """SIGINT while a lattice tracks through a volume that would take hours (a step of 1e-6 mm/c):
    KeyboardInterrupt reaches the caller, and no line blames user classes for it."""
    script = """
import numpy as np, Quolvar as Q
v = Q.Volume()
v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
v.dt_mm = 1e-6
L = Q.Lattice()
L.append(Q.Drift(0.5))
L.append(v)
M = np.zeros((1, 8)); M[0, 5] = 10.0; M[0, 6] = 0.51099895; M[0, 7] = -1.0
try:
    print("tracking", flush=True)
    L.track(Q.Bunch6d(M))
    print("ended")
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    out, err = interrupted_python(script, timeout=30.0)
    assert out.strip() == "interrupted", err
    assert "error" not in err, err


@pytest.mark.parametrize("raised, blamed", [(KeyboardInterrupt, False), (ZeroDivisionError, True)])
def test_a_callback_stopped_by_ctrl_c_is_not_blamed(raised, blamed, capfd):
    """A Python element whose tracking ends with KeyboardInterrupt (Ctrl-C while it runs) stops the
    lattice with KeyboardInterrupt and no error line; any other exception keeps its error line."""
    def track(self, beam):
        raise raised()
    element = type("Stopped", (Q.UserElement,), {"track": track})(1.0)
    lattice = Q.Lattice()
    lattice.append(Q.Drift(0.5))
    lattice.append_ref(element)
    capfd.readouterr()
    with pytest.raises(raised):
        lattice.track(bunch([[0.0], [1.0]]))
    err = capfd.readouterr().err
    assert ("UserElement/UserEffect/UserField/UserVisitor error" in err) == blamed, err


class _ZeroForce(Q.UserEffect):
    def compute_force(self, bunch, *steps):
        return np.zeros((len(bunch), 3))


def test_no_element_keeps_per_particle_buffers_after_tracking():
    """The force tables of the kicks and the scratch of the engines and effects belong to the run:
    after tracking through many elements with space charge (the global engine and elements'
    own), matter, wakes and a script's effect, in a lattice and in a volume, no element, effect
    or engine holds a buffer of the bunch's size."""
    own = Q.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    lattice = Q.Lattice()
    for i in range(12):
        d = Q.Drift(0.1)
        d.set_sc_nsteps(1)
        if i % 3 == 1:
            d.set_sc_engine(own)
        if i % 4 == 2:
            for effect in (Q.MultipleCoulombScattering("air"), Q.ShortRangeWakefield(0.005, 0.01, 0.012), _ZeroForce()):
                d.add_collective_effect(effect)
            d.set_cfx_nsteps(2)
        lattice.append(d)
    v = Q.Volume()
    inner = Q.Drift(0.2)
    inner.add_collective_effect(Q.MultipleCoulombScattering("air"))
    v.add_ref(inner, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 20.0
    v.sc_dt_mm = 50.0
    lattice.append_ref(v)
    rng = np.random.default_rng(3)
    rows = np.column_stack([rng.normal(0, 1, (400, 4)), rng.normal(0, 3, 400)])
    b = bunch(rows.tolist())
    out = lattice.track(b)
    assert out.get_ngood() > 300  # tracked through (a volume may lose a few at its sides)
    held = {e.get_name() or f"{type(e).__name__} {k}": e.held_bytes() for k, e in enumerate(lattice)}
    assert all(n == 0 for n in held.values()), held
    assert lattice.held_bytes() == 0
    assert own.held_bytes() == 0 and Q.cvar.SC_engine.held_bytes() == 0


@pytest.mark.parametrize("setup", [
    # 2000 effect steps of an absorber on 10^5 protons: minutes
    "e = Q.Absorber(0.2, 'WATER'); e.set_cfx_nsteps(2000); N = 100000",
    # 5000 space-charge kicks on 10^5 particles: minutes
    "e = Q.Drift(5.0); e.set_sc_nsteps(5000); N = 100000",
    # 10^5 integration steps of a solenoid, no kick: minutes
    "e = Q.Solenoid(1.0, 1.0, 0.05); e.set_nsteps(100000); N = 50000",
])
def test_ctrl_c_stops_long_kicks_of_a_lattice_with_the_input_bunch_intact(setup):
    """SIGINT during the kicks or steps of one long element: KeyboardInterrupt within seconds (the
    run would take minutes), the caller's bunch as it was."""
    script = f"""
import numpy as np, Quolvar as Q
{setup}
L = Q.Lattice()
L.append(e)
X = np.zeros((N, 6)); X[:, 0] = np.linspace(-1, 1, N); X[:, 4] = np.linspace(-2, 2, N); X[:, 5] = 1000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e10, 1.0, X)
before = b.get_phase_space("%x %xp %y %yp %t %Pc").copy()
try:
    print("tracking", flush=True)
    L.track(b)
    print("ended")
except KeyboardInterrupt:
    print("interrupted", np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before), flush=True)
"""
    # a loaded machine may take a few seconds to stop; uninterrupted the run takes minutes
    out, err = interrupted_python(script, timeout=10.0)
    assert out.strip() == "interrupted True", err
    assert "error" not in err, err


# A 100 keV electron against 10 MV/m in a static 1-d field map: it stops after T / (e E) = 10 mm
# and would turn back, which no step in s can follow; a second one, 3 mm off axis, meets the map's
# 2 mm aperture at the entrance. The lost table tells the two apart by the sign of Pc (the sign of
# the longitudinal momentum), and one warning names the reason and points to the Volume.
# Stopped within the last step of 2 mm before 10 mm (the adaptive drivers up to their tolerance;
# the implicit midpoint, whose steps shrink toward the turning point where dPz/ds ~ 1/beta_z has
# no bound, up to 50 um past it, its error near that singularity).
@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rk8pd", "msadams",
                                       "implicit_midpoint", "yoshida4"])
def test_lattice_marks_particles_lost_turning_back(capfd, algorithm):
    ME = Q.cvar.electronmass
    field_map = Q.RF_FieldMap_1d(np.full(11, 1e7 + 0j), 0.01, 0.1, 0.0, 1.0)  # Ez = 10 MV/m, 0.1 m
    field_map.set_odeint_algorithm(algorithm)
    field_map.set_nsteps(50)
    field_map.set_aperture(0.002, 0.002, "circular")
    lat = Q.Lattice()
    lat.append(field_map)
    P = math.sqrt((ME + 0.1) ** 2 - ME * ME)  # [MeV/c] of 100 keV
    capfd.readouterr()
    lat.track(Q.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P], [3.0, 0.0, 0.0, 0.0, 0.0, P]])))
    lost = lat.get_lost_particles()
    assert lost.shape == (2, 11)
    turned, outside = (lost[0], lost[1]) if lost[0, 0] == 0.0 else (lost[1], lost[0])
    past = 5e-5 if algorithm == "implicit_midpoint" else 1e-6  # [m]
    assert turned[5] < 0.0 and 0.008 <= turned[6] <= 0.010 + past
    assert outside[5] == P and outside[6] == 0.0
    err = capfd.readouterr().err
    assert err.count("warning: Lattice::track(): 1 particle was lost because the longitudinal momentum turned "
                     "non-positive (Pz <= 0, marked by Pc < 0 in the lost-particle table)") == 1
    assert "track it through a Volume" in err
