"""Thin multipole kicks, incoherent synchrotron radiation and intra-beam scattering from Python:
construction and conversions, forces through CollectiveEffect.compute_force, and the physics of
a multipole kick laid on a drift and of the radiated power."""
import math

import numpy as np
import pytest

import Quolvar as Q

C_LIGHT = 299.792458  # [MeV/c per (T m)]


def protons(rows, Pc=1000.0):
    M = np.zeros((len(rows), 8))
    M[:, 5] = Pc
    M[:, 6] = Q.cvar.protonmass
    M[:, 7] = 1.0
    for i, r in enumerate(rows):
        M[i, : len(r)] = r
    return Q.Bunch6d(M)


# ---- multipole kick -----------------------------------------------------------------------------

@pytest.mark.parametrize("given, expected", [
    (np.array([0.0, 1.0]), [0.0, 1.0]),                  # B1 = 1 T/m, kept as 0.001 T/mm
    (2, [2.0]),                                            # a number: one coefficient
    (np.array([[1, 2], [3, 4]]), [1.0, 2.0, 3.0, 4.0]),    # 2-d: row order
    (np.zeros(0), []),
    (np.array([0.5 + 2j]), [0.5 + 2j]),
])
def test_multipole_coefficients_round_trip(given, expected):
    kick = Q.MultipoleKick(given)
    Bn = kick.get_Bn()
    assert Bn.dtype == np.complex128 and Bn.shape == (len(expected), 1)
    assert Bn[:, 0] == pytest.approx(expected, rel=1e-15)
    kick.set_Bn(given)
    assert kick.get_Bn()[:, 0] == pytest.approx(expected, rel=1e-15)


def test_multipole_refusals_leave_the_coefficients():
    kick = Q.MultipoleKick(np.array([1.0, 2.0]))
    with pytest.raises(ValueError):
        kick.set_Bn(np.zeros((2, 2, 2)))
    with pytest.raises(TypeError, match="expected a vector"):
        kick.set_Bn({})
    assert kick.get_Bn()[:, 0] == pytest.approx([1.0, 2.0])
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function 'new_MultipoleKick'"):
        Q.MultipoleKick({})
    assert Q.MultipoleKick([0.0, 1.0]).get_Bn()[:, 0] == pytest.approx([0.0, 1.0])  # a list is a vector


def test_matrix_forms_of_compute_force_name_their_arguments():
    kick, bunch = Q.MultipoleKick(1.0), protons([[1.0]])
    with pytest.raises(TypeError, match=r"in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'"):
        kick.compute_force(np.zeros((1, 3)), bunch, 0.0, 1.0)
    with pytest.raises(TypeError, match=r"invalid null reference in method 'MultipoleKick_compute_force', argument 2"):
        kick.compute_force(None, bunch, 0.0, 1.0)
    with pytest.raises(TypeError) as error:
        kick.compute_force(None, bunch)
    assert str(error.value) == (
        "Wrong number or type of arguments for overloaded function 'MultipoleKick_compute_force'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)\n"
        "    MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)\n"
        "    MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)\n")
    with pytest.raises(TypeError, match="IncoherentSynchrotronRadiation_compute_force', argument 2 of type 'MatrixNd &'"):
        Q.IncoherentSynchrotronRadiation().compute_force(np.zeros(3), Q.Bunch6dT(bunch), 1.0)


def test_multipole_rows_through_the_collective_effect_interface():
    kick = Q.MultipoleKick(np.array([0.0, 10.0]))  # 10 T/m
    F, created = Q.CollectiveEffect.compute_force(kick, protons([[1.0]]), 0.0, 123.0)
    beta = 1000.0 / math.hypot(Q.cvar.protonmass, 1000.0)
    assert F == pytest.approx(np.array([[-C_LIGHT * beta * 0.01, 0.0, 0.0]]), rel=1e-12)
    assert created.size() == 0
    Ft, _ = Q.CollectiveEffect.compute_force(kick, Q.Bunch6dT(protons([[1.0]])), 5.0)
    assert Ft == pytest.approx(F, rel=1e-12)


@pytest.mark.parametrize("Bn, plane", [(np.array([0.0, 0.5]), "x"), (np.array([0.0, 0.5j]), "y")])
def test_multipole_kick_on_a_drift_acts_as_a_thin_lens(Bn, plane):
    # A gradient G over L gives the thin-lens kick -G L x / (B rho) (normal) or, skew, a
    # vertical kick G L x / (B rho) for a particle displaced in x.
    L, x0, Pc = 0.1, 1.0, 1000.0  # [m], [mm], [MeV/c]
    drift = Q.Drift(L)
    drift.set_cfx_nsteps(20)
    drift.add_collective_effect(Q.MultipoleKick(Bn))
    assert type(drift.get_collective_effects()[0]) is Q.MultipoleKick
    lat = Q.Lattice()
    lat.append_ref(drift)
    out = lat.track(Q.Beam(protons([[x0]], Pc)))
    xp, yp = out[0].get_phase_space("%xp %yp")[0]
    kick = 1000.0 * 0.5 * L * (x0 / 1000.0) / (Pc / C_LIGHT)  # [mrad]
    if plane == "x":
        assert xp == pytest.approx(-kick, rel=2e-3)  # x moves by a few um inside the lens
        assert yp == 0.0
    else:
        assert yp == pytest.approx(kick, rel=2e-3)
        assert abs(xp) < 1e-3 * kick  # second order: the skew field at the y the particle gains


# ---- synchrotron radiation ----------------------------------------------------------------------

def test_radiation_constructor_flags_are_bools():
    Q.IncoherentSynchrotronRadiation(True)
    Q.IncoherentSynchrotronRadiation(False, True)
    with pytest.raises(TypeError, match="in method 'new_IncoherentSynchrotronRadiation', argument 1 of type 'bool'"):
        Q.IncoherentSynchrotronRadiation(1)
    with pytest.raises(TypeError, match="argument 2 of type 'bool'"):
        Q.IncoherentSynchrotronRadiation(True, 0)


def test_radiation_power_and_photons_in_a_uniform_field():
    B, Pc = 1.5, 2000.0  # [T], [MeV/c]
    field = Q.ConstantField(1.0)
    field.set_static_Bfield(0.0, B, 0.0)
    field.add_collective_effect(Q.IncoherentSynchrotronRadiation(False, True))
    effect = field.get_collective_effects()[0]
    assert type(effect) is Q.IncoherentSynchrotronRadiation
    M = np.zeros((3, 8))
    M[:, 5], M[:, 6], M[:, 7] = Pc, Q.cvar.electronmass, -1.0
    M[2, 7] = 0.0  # neutral: no radiation
    F, photons = Q.CollectiveEffect.compute_force(effect, Q.Bunch6d(M), 500.0, 10.0)
    gamma = math.hypot(Pc, Q.cvar.electronmass) / Q.cvar.electronmass
    beta = Pc / math.hypot(Pc, Q.cvar.electronmass)
    rho = Pc / (C_LIGHT * B)  # [m]
    r_e = 2.8179403262e-15  # [m]
    P = 2.0 / 3.0 * r_e * Q.cvar.electronmass * (beta * gamma) ** 4 / rho ** 2  # [MeV/m]
    # Over the 10 mm step the power falls as E^2: 1/E grows linearly in time, and the energy lost
    # is P t / (1 + P t / E0), 6e-8 below P t (the mass's share of that, 1/gamma^2, is 7e-8 of it).
    t = 10.0 / 1000.0 / beta  # [m]
    U = P * t / (1.0 + P * t / math.hypot(Pc, Q.cvar.electronmass))
    assert -F[:2, 2] * beta == pytest.approx([U / t, U / t], rel=1e-9)
    assert np.all(F[2] == 0.0)
    assert photons.size() == 2
    E = photons.get_phase_space("%Pc")[:, 0]
    assert E == pytest.approx(U, rel=1e-9)  # energy lost over 10 mm


def test_radiation_needs_its_element():
    with pytest.raises(RuntimeError, match="the element associated with this collective effect no longer exists"):
        Q.CollectiveEffect.compute_force(Q.IncoherentSynchrotronRadiation(), protons([[0.0]]), 0.0, 1.0)


# ---- intra-beam scattering ----------------------------------------------------------------------

def test_intra_beam_scattering_constructor_texts():
    Q.IntraBeamScattering()
    Q.IntraBeamScattering(32)
    Q.IntraBeamScattering(8, 8, 8, 0)
    with pytest.raises(TypeError, match="in method 'new_IntraBeamScattering', argument 1 of type 'size_t'") as e:
        Q.IntraBeamScattering(16.0)
    assert "Wrong number or type of arguments for overloaded function 'new_IntraBeamScattering'" in str(e.value)
    with pytest.raises(OverflowError, match="argument 1 of type 'size_t'"):
        Q.IntraBeamScattering(-1)
    with pytest.raises(OverflowError, match="argument 4 of type 'int'"):
        Q.IntraBeamScattering(8, 8, 8, 2 ** 31)


def test_uncapped_intra_beam_scattering_of_a_wide_dense_bunch_ends():
    """A bunch spread over 1e6 mm with 1e10 particles per macro-particle would need about 1e9
    collisions per particle and step: the uncapped effect samples at most 1000 and returns finite
    forces, the same as with an explicit cap of 1000."""
    rng = np.random.default_rng(2)
    n = 300
    M = np.zeros((n, 9))
    M[:, 0] = rng.normal(0, 1e6, n)
    M[:, 2], M[:, 4] = rng.normal(0, 1.0, (2, n))
    M[:, 1], M[:, 3] = rng.normal(0, 1.0, (2, n))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 1000.0, Q.cvar.protonmass, 1.0, 1e10
    forces = []
    for cap in (-1, 1000):
        Q.rng_set_seed(12)
        F, _ = Q.CollectiveEffect.compute_force(Q.IntraBeamScattering(16, 16, 16, cap), Q.Bunch6d(M), 0.0, 1000.0)
        forces.append(F)
    assert np.all(np.isfinite(forces[0])) and np.count_nonzero(forces[0]) > 0
    assert np.array_equal(forces[0], forces[1])


@pytest.mark.parametrize("sizes, name", [
    ((2 ** 62,), "Nx"),              # the node count's product overflowed
    ((16, 2 ** 62, 16), "Ny"),
    ((1024, 1024, 2 ** 20), "Nz"),   # representable, more than any memory
])
def test_intra_beam_scattering_refuses_grids_it_cannot_hold(sizes, name):
    with pytest.raises(MemoryError, match=f"IntraBeamScattering: '{name}' = "):
        Q.IntraBeamScattering(*sizes)


def test_intra_beam_scattering_forces_from_python():
    rng = np.random.default_rng(4)
    n = 500
    M = np.zeros((n, 8))
    M[:, 0], M[:, 2], M[:, 4] = rng.uniform(0, 1, (3, n))
    M[:, 1], M[:, 3] = rng.normal(0, 5.0, (2, n))  # [mrad] a warm beam
    M[:, 5], M[:, 6], M[:, 7] = 1000.0, Q.cvar.protonmass, 1.0
    element = Q.Drift(1.0)
    element.add_collective_effect(Q.IntraBeamScattering(6, 6, 6, 5))
    effect = element.get_collective_effects()[0]
    assert type(effect) is Q.IntraBeamScattering
    Q.rng_set_seed(3)
    F1, created = Q.CollectiveEffect.compute_force(effect, Q.Bunch6d(M), 0.0, 1.0)
    Q.rng_set_seed(3)
    F2, _ = Q.CollectiveEffect.compute_force(effect, Q.Bunch6d(M), 0.0, 1.0)
    assert F1.shape == (n, 3) and created.size() == 0
    assert np.array_equal(F1, F2)
    assert np.count_nonzero(F1) > 0


# ---- thread independence ------------------------------------------------------------------------

@pytest.mark.usefixtures("threads")
def test_seeded_radiation_and_scattering_in_a_lattice_are_the_same_for_any_thread_count():
    """Stochastic radiation in a bend and intra-beam scattering on a drift, tracked through a
    lattice: the particles come out bit for bit the same at 1, 2, 3 and 8 threads."""
    rng = np.random.default_rng(9)
    n = 3000
    M = np.zeros((n, 10))
    M[:, 0], M[:, 2], M[:, 4] = rng.normal(0, 0.5, (3, n))
    M[:, 1], M[:, 3] = rng.normal(0, 0.5, (2, n))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 3000.0, Q.cvar.electronmass, 1.0, 1e6
    M[:, 9] = np.arange(1, n + 1)  # ids from 1: photon energies are drawn
    bend = Q.SBend(2.0, 0.2, 3000.0)
    bend.set_cfx_nsteps(4)
    bend.add_collective_effect(Q.IncoherentSynchrotronRadiation(True))
    drift = Q.Drift(1.0)
    drift.set_cfx_nsteps(2)
    drift.add_collective_effect(Q.IntraBeamScattering(6, 6, 6, 3))
    lattice = Q.Lattice()
    lattice.append(bend)
    lattice.append(drift)
    results = []
    for threads in (1, 2, 3, 8):
        Q.cvar.number_of_threads = threads
        Q.rng_set_seed(21)
        out = lattice.track(Q.Bunch6d(M))
        results.append(out.get_phase_space("%x %xp %y %yp %Pc"))
    assert np.std(results[0][:, 4]) > 1e-4  # [MeV/c] the photons did spread the energies
    for r in results[1:]:
        assert np.array_equal(r, results[0])


# ---- quantum excitation through a tracked bend --------------------------------------------------

@pytest.mark.parametrize("kicks", [1, 2, 10, 100])
def test_energy_spread_through_a_tracked_bend_is_sands_value_for_any_kick_count(kicks):
    """3 GeV positrons through a 1 m sector bend of radius 1 m with stochastic emission: the energy
    lost has the mean U of the Larmor power and the variance (55/(24 sqrt 3)) u_c U of a Poisson
    photon sum (u_c = (3/2) hbar c gamma^3/rho), whatever the number of collective-effect kicks."""
    n, Pc, rho, L = 40000, 3000.0, 1.0, 1.0  # [MeV/c], [m], [m]
    me = Q.cvar.electronmass
    M = np.zeros((n, 10))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Pc, me, 1.0, 1.0
    M[:, 9] = np.arange(1, n + 1)  # ids from 1: photon energies are drawn
    bend = Q.SBend(L, L / rho, Pc)
    bend.set_cfx_nsteps(kicks)
    bend.add_collective_effect(Q.IncoherentSynchrotronRadiation(True))
    lattice = Q.Lattice()
    lattice.append(bend)
    Q.rng_set_seed(5)
    out = lattice.track(Q.Bunch6d(M))
    E0 = math.hypot(Pc, me)
    loss = E0 - np.hypot(out.get_phase_space("%Pc")[:, 0], me)  # [MeV]
    gamma = E0 / me
    r_e, hbar_c = 2.8179403262e-15, 197.3269804e-15  # [m], [MeV m]
    U = 2.0 / 3.0 * r_e * me * gamma ** 4 / rho ** 2 * L  # [MeV] (beta = 1 to 1.5e-8)
    u_c = 1.5 * hbar_c * gamma ** 3 / rho
    var = 55.0 / (24.0 * math.sqrt(3.0)) * u_c * U
    # About 62 photons per particle: the variance estimate has a relative noise of
    # sqrt((<x^4>/<x^2>^2/62 + 2)/n) = 0.76 %, the mean sqrt(var/n).
    assert loss.mean() == pytest.approx(U, abs=4.0 * math.sqrt(var / n))
    assert loss.var() == pytest.approx(var, rel=0.03)
