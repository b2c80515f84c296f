"""Matter from Python: the constructors of the three matter effects and of the absorber with their
dispatch and texts, the switches and shape of the absorber, forces through the collective-effect
interface, and an absorber tracked in a lattice."""
import math

import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass


def bethe_water(loss, Pc):
    """Bethe's -dE/dx [MeV/m] of a proton of momentum Pc [MeV/c] in water after losing `loss` [MeV]
    (PDG: K = 0.307075 MeV cm^2/mol, Z/A = 0.55509, I = 79.7 eV, rho = 1 g/cm^3)."""
    me, K, I = 0.51099895, 0.307075, 79.7e-6
    E = math.hypot(MP, Pc) - loss
    gamma = E / MP
    bg2 = gamma * gamma - 1.0
    beta2 = bg2 / (gamma * gamma)
    r = me / MP
    Tmax = 2 * me * bg2 / (1 + 2 * gamma * r + r * r)
    return 100 * K * 0.55509 / beta2 * (0.5 * math.log(2 * me * bg2 * Tmax / (I * I)) - beta2)


def protons(n=4, Pc=1000.0, x=0.0):
    """n protons on axis (7 columns: ids from 1)."""
    M = np.zeros((n, 7))
    M[:, 0] = x
    M[:, 5] = Pc
    M[:, 6] = np.arange(1, n + 1)
    return Q.Bunch6d(MP, 1e9, 1.0, M)


@pytest.mark.parametrize("cls", [Q.MultipleCoulombScattering, Q.EnergyStraggling, Q.StoppingPower])
def test_matter_constructor_forms_and_texts(cls, capfd):
    name = cls.__name__
    cls()
    cls(35.28)                                   # a number is the radiation length
    cls(35.28, 4, 9.012, 1.848)
    cls(35.28, 4, 9.012, 1.848, 63.7)
    cls("Water")                                 # names in any case
    digits = str(len(name))                      # a str of digits is a name (an unknown one)
    with pytest.raises(ValueError, match=f"unknown material '{digits}'"):
        cls(digits)
    with pytest.raises(TypeError) as e:
        cls(None)
    assert f"invalid null reference in method 'new_{name}', argument 1 of type 'std::string const &'" in str(e.value)
    assert f"Wrong number or type of arguments for overloaded function 'new_{name}'" in str(e.value)
    with pytest.raises(TypeError, match=f"in method 'new_{name}', argument 2 of type 'double'"):
        cls(1.0, "x")
    with pytest.raises(TypeError) as e:
        cls(1, 2, 3, 4, 5, 6)
    text = str(e.value)
    assert f"    {name}::{name}(double,double,double,double,double)\n" in text
    assert f"    {name}::{name}(Material const &)" in text
    assert text.index("(double)\n") < text.index("()\n") < text.index("(std::string const &)")


def test_effects_from_python_give_their_forces():
    b = protons(3)
    F, created = Q.CollectiveEffect.compute_force(Q.StoppingPower("water"), b, 0.0, 10.0)
    # the stopping power halfway through the 10 mm step: Bethe's formula with the PDG's constants
    # (water's density effect is nil at beta gamma 1.07) at S(E) dS/2 below the entry's energy;
    # 1e-4 for the rounding of the constants and the shell correction the formula here leaves out
    # (7e-5 of the loss)
    assert F[:, 2] == pytest.approx([-bethe_water(0.005 * bethe_water(0.0, 1000.0), 1000.0)] * 3, rel=1e-4)
    assert created.size() == 0
    Q.rng_set_seed(1)
    F1, _ = Q.CollectiveEffect.compute_force(Q.MultipleCoulombScattering("beryllium"), b, 0.0, 10.0)
    Q.rng_set_seed(1)
    F2, _ = Q.CollectiveEffect.compute_force(Q.MultipleCoulombScattering("beryllium"), b, 99.0, 10.0)
    assert np.array_equal(F1, F2)  # the position S plays no part
    assert np.all(F1[:, 0] != 0.0)
    with pytest.raises(TypeError, match="in method 'EnergyStraggling_compute_force', argument 2 of type 'MatrixNd &'"):
        Q.EnergyStraggling("water").compute_force(np.zeros((3, 3)), b, 0.0, 10.0)
    mcs = Q.MultipleCoulombScattering("water")
    mcs.enable_log_term()
    mcs.disable_log_term()
    mcs.disable_wentzel_model()
    mcs.disable_fruehwirth_model()


def test_stopping_power_copy_and_assignment():
    a = Q.StoppingPower("water")
    b = Q.StoppingPower(a)
    same = a.__assign__(a)
    assert type(same) is Q.StoppingPower
    c = Q.StoppingPower()
    c.__assign__(a)
    bunch = protons(2)
    assert np.array_equal(Q.CollectiveEffect.compute_force(c, bunch, 0.0, 1.0)[0],
                          Q.CollectiveEffect.compute_force(b, bunch, 0.0, 1.0)[0])


def test_absorber_constructors_switches_and_shape():
    a = Q.Absorber(0.1, "WATER")
    assert [type(e) for e in a.get_collective_effects()] == [
        Q.MultipleCoulombScattering, Q.EnergyStraggling, Q.StoppingPower]
    a.disable_energy_straggling()
    assert [type(e) for e in a.get_collective_effects()] == [Q.MultipleCoulombScattering, Q.StoppingPower]
    a.enable_energy_straggling()
    assert len(a.get_collective_effects()) == 3
    assert a.get_shape() == "none"
    a.set_shape("circular", 0.01)
    assert a.get_shape() == "circular"
    with pytest.raises(TypeError) as e:
        a.set_shape(0.01, "circular")
    Q.Absorber()
    Q.Absorber(0.1)
    Q.Absorber(0.1, 2)                           # the numeric row: X0 = 2 cm
    with pytest.raises(TypeError) as e:
        Q.Absorber(0.1, None)
    assert "invalid null reference in method 'new_Absorber', argument 2 of type 'std::string const &'" in str(e.value)
    with pytest.raises(TypeError, match="in method 'new_Absorber', argument 2 of type 'double'"):
        Q.Absorber(0.1, "water", 1.0)
    with pytest.raises(TypeError) as e:
        Q.Absorber(1, 2, 3, 4, 5, 6, 7)
    assert str(e.value).endswith("    Absorber::Absorber()\n    Absorber::Absorber(double,std::string const &)\n")


def test_absorber_in_a_lattice_slows_and_scatters_inside_its_shape():
    a = Q.Absorber(0.01, "beryllium")
    a.disable_energy_straggling()  # the mean loss alone (one particle's straggling is Landau-like)
    a.set_shape("rectangular", 0.01, 0.005)
    lat = Q.Lattice()
    lat.append(a)
    assert type(lat[0]) is Q.Absorber
    M = np.zeros((2, 7))
    M[:, 5] = 1000.0
    M[:, 6] = [1, 2]
    M[1, 2] = 5.0  # on the edge of the shape: untouched
    out = lat.track(Q.Beam(Q.Bunch6d(MP, 1e9, 1.0, M)))
    Pc = out[0].get_phase_space("%Pc")[:, 0]
    assert Pc[0] < 1000.0 and Pc[1] == 1000.0
    # The energy lost: about dE/dx L for a thin slab.
    loss = 1000.0 - Pc[0]
    dEdx = Q.CollectiveEffect.compute_force(Q.StoppingPower("beryllium"), protons(1), 0.0, 1.0)[0][0, 2]
    beta = 1000.0 / math.hypot(1000.0, MP)
    assert loss == pytest.approx(-dEdx * 0.01 / beta, rel=0.01)  # dE/dx rises slightly over the slab
    lat.scatter_elements("absorber", 1, 1, 0, 0, 0, 0)


@pytest.mark.parametrize("medium", ["water", "liquid_hydrogen", "air", "lithium"])
def test_tev_protons_cross_a_thin_absorber_in_a_lattice_and_in_a_volume(medium):
    # 1 TeV/c protons through 1 mm: every one comes out, scattered (999 of 1000 were lost in
    # water, all but one in liquid hydrogen; half of them in a volume).
    n = 200
    lat = Q.Lattice()
    lat.append(Q.Absorber(0.001, medium))
    out = lat.track(Q.Beam(protons(n, 1e6)))[0]
    xp = out.get_phase_space("%xp")[:, 0]
    assert out.size() == n and np.isfinite(xp).all() and np.std(xp) > 0.0
    v = Q.Volume()
    v.add_ref(Q.Absorber(0.001, medium), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 0.1
    M = np.zeros((n, 6))
    M[:, 5] = 1e6
    out = v.track(Q.Bunch6dT(MP, 1.0, 1.0, M))
    Px = out.get_phase_space("%Px")[:, 0]
    assert out.size() == n and np.isfinite(Px).all() and np.std(Px) > 0.0


@pytest.mark.large_sample
def test_absorber_in_a_volume_scatters_as_the_slab_whatever_the_kicks():
    """An absorber placed in a volume scatters as its whole slab: 1 GeV/c protons through 0.1 X0 of
    tungsten give one core width (half the 15.9-84.1 % spread of x' and y') at 1 and 10 kicks and
    on a lattice. 2e5 protons, both planes: 0.2 % noise a width, 0.25 % a ratio; 1 % is 4 of it."""
    n, L, Pc = 200000, 3.5e-4, 1000.0
    beta = Pc / math.hypot(Pc, MP)

    def core(ps):
        lo, hi = np.percentile(ps, [15.865, 84.135], axis=0)
        return float(np.mean(0.5 * (hi - lo)))

    widths = []
    for kicks in (1, 10):
        v = Q.Volume()
        v.add_ref(Q.Absorber(L, "tungsten"), 0.0, 0.0, 0.0)  # its effects as its constructor built them
        v.set_length(L)
        v.dt_mm = 1e3 * L / beta / kicks
        v.cfx_dt_mm = v.dt_mm * (1.0 + 1e-7)  # the kicks of the transit, no partial one after it
        M = np.zeros((n, 6))
        M[:, 5] = Pc
        v.track(Q.Bunch6dT(MP, 1.0, 1.0, M))
        out = v.get_bunch_at_s1()
        assert out.size() == n
        widths.append(core(out.get_phase_space("%xp %yp")))
    lat = Q.Lattice()
    lat.append(Q.Absorber(L, "tungsten"))
    widths.append(core(lat.track(Q.Beam(protons(n, Pc)))[0].get_phase_space("%xp %yp")))
    assert widths[1] == pytest.approx(widths[0], rel=0.01)
    assert widths[2] == pytest.approx(widths[0], rel=0.01)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_ids_are_refused_and_negative_ids_scatter(bad):
    """A NaN id read as 0 (the reference particle) and went through matter unscattered: a table
    with a non-finite id is refused, the bunch left as it was; negative ids are ordinary particles."""
    M = np.zeros((3, 7))
    M[:, 5] = 1000.0
    M[1, 6] = bad
    with pytest.raises(ValueError, match="finite particle ids"):
        Q.Bunch6d(MP, 1e9, 1.0, M)
    b = protons(2)
    with pytest.raises(ValueError, match="finite particle ids"):
        b.set_phase_space(M)
    assert b.get_phase_space("%id").ravel().tolist() == [1.0, 2.0]
    M[:, 6] = -np.arange(1, 4)
    lat = Q.Lattice()
    lat.append(Q.Absorber(0.01, "tungsten"))
    out = lat.track(Q.Bunch6d(MP, 1e9, 1.0, M))
    assert np.all(out.get_phase_space("%xp") != 0.0)


@pytest.mark.parametrize("bad, shown", [(3e9, "3000000000"), (4e9, "4000000000"), (2147483648.0, "2147483648"),
                                        (-2147483649.0, "-2147483649"), (1.5, "1.5"), (-0.25, "-0.25")])
def test_ids_an_int32_cannot_hold_are_refused(bad, shown):
    """Ids 3e9 and 4e9 were both saturated to 2147483647 and 1.5 cut to 1: particles merged and
    drew their random numbers by their order. A table holding such an id is refused with a
    ValueError naming it, by every bunch built from a matrix, the bunch left as it was; the
    int32 limits themselves are ids."""
    M = np.zeros((3, 7))
    M[:, 5] = 1000.0
    M[:, 6] = [1, bad, 2]
    X = np.zeros((3, 11))
    X[:, 5], X[:, 6], X[:, 7] = 1000.0, MP, 1.0
    X[:, 10] = [1, bad, 2]
    for build in (lambda: Q.Bunch6d(MP, 1e9, 1.0, M), lambda: Q.Bunch6d(np.delete(X, 9, axis=1)),
                  lambda: Q.Bunch6dT(MP, 1e9, 1.0, M), lambda: Q.Bunch6dT(X)):
        with pytest.raises(ValueError, match=r"integer particle ids.*row 1 has %s\)" % shown):
            build()
    for b in (protons(2), Q.Bunch6dT(protons(2))):
        with pytest.raises(ValueError, match=r"row 1 has %s\)" % shown):
            b.set_phase_space(M)
        assert b.get_phase_space("%id").ravel().tolist() == [1.0, 2.0]
    M[:, 6] = [2147483647, -2147483648, 0]
    assert Q.Bunch6d(MP, 1e9, 1.0, M).get_phase_space("%id").ravel().tolist() == [2147483647, -2147483648, 0]


def thick_tungsten_electrons(kicks, n, seed):
    """1 GeV electrons through 3 X0 of tungsten (the default Absorber: every effect on) kicked
    `kicks` times: the share lost (stopped, or back out through the entrance), the means of the
    survivors' kinetic energy [MeV] and of their squared angle [rad^2], and the mean place of the
    losses [mm], each with its standard error."""
    me = Q.cvar.electronmass
    T, L = 1000.0, 3 * 0.3504e-2  # [MeV], [m]
    M = np.zeros((n, 7))
    M[:, 5] = math.sqrt(T * (T + 2 * me))
    M[:, 6] = np.arange(1, n + 1)
    a = Q.Absorber(L, "tungsten")
    a.set_cfx_nsteps(kicks)
    lat = Q.Lattice()
    lat.append(a)
    Q.rng_set_seed(seed)
    out = lat.track(Q.Bunch6d(me, 1.0, -1.0, M)).get_phase_space("%Pc %xp %yp")
    lost = lat.get_lost_particles()

    def mean(v):
        return float(np.mean(v)), float(np.std(v) / math.sqrt(len(v)))

    share = len(lost) / n
    return {"lost": (share, math.sqrt(share * (1 - share) / n)),
            "T": mean(np.hypot(me, out[:, 0]) - me),
            "theta2": mean(np.arctan(1e-3 * np.hypot(out[:, 1], out[:, 2])) ** 2),
            "place": mean(1e3 * lost[:, 6])}


@pytest.fixture(scope="module")
def thick_reference():
    return thick_tungsten_electrons(100, 4000, 1)


@pytest.mark.parametrize("kicks", [1, 10])
def test_thick_electron_target_with_scattering_is_the_same_at_any_kick_count(kicks, thick_reference):
    """1 GeV electrons through 3 X0 of tungsten with scattering, straggling and stopping power: the
    lost share (about 46 %; 43 % without the spin factor), the survivors' energy and squared angle
    and the place of the losses agree at 1 and 10 kicks with 100 kicks (the converged answer) within
    4 standard errors of each difference (4000 electrons a run). Without the spin factor, one kick
    summed from its start energy lost 26 % (10 kicks 40 %), its survivors 0.32 rad^2 against 0.19,
    and put the losses 2 mm deep."""
    run = thick_tungsten_electrons(kicks, 4000, 1 + kicks)
    assert thick_reference["lost"][0] == pytest.approx(0.46, abs=0.04)  # for orientation (0.0079 standard error)
    for key, (value, error) in run.items():
        ref, ref_error = thick_reference[key]
        assert abs(value - ref) < 4 * math.hypot(error, ref_error), (key, value, ref)


def test_scattering_keeps_the_stops_of_the_straggling_it_draws():
    """100 MeV protons through a default water Absorber of about their range, kicked once: the
    scattering, which draws the straggling with its turn, must stop the protons whose fluctuation
    uses up their energy. Scattering only lengthens the path, so with it on at least as many stop
    as with it off, to 3 standard errors of the difference (2e4 protons a run, 0.47 %). Dropping
    those stops let 3.6 % more through with scattering on than off."""
    n, T, L = 20000, 100.0, 0.078  # [MeV], [m]
    through = []
    for scattering in (True, False):
        a = Q.Absorber(L, "water")
        a.set_cfx_nsteps(1)
        if not scattering:
            a.disable_multiple_coulomb_scattering()
        lat = Q.Lattice()
        lat.append(a)
        M = np.zeros((n, 7))
        M[:, 5] = math.sqrt(T * (T + 2 * MP))
        M[:, 6] = np.arange(1, n + 1)
        Q.rng_set_seed(3)
        through.append(lat.track(Q.Bunch6d(MP, 1.0, 1.0, M)).size() / n)
    error = math.sqrt(sum(s * (1 - s) for s in through) / n)
    assert 0.2 < through[1] < 0.5  # the slab stops about two thirds of them
    assert through[0] < through[1] + 3 * error


def thick_tungsten_in_a_volume(kicks, n, seed):
    """The target of thick_tungsten_electrons placed in a volume from 10 mm, the beam starting at
    5 mm, `kicks` collective-effect kicks per transit, tracked until the unscattered electrons are
    5 mm past it: the share through, the means of the survivors' kinetic energy and squared angle,
    each with its standard error."""
    me = Q.cvar.electronmass
    T, L = 1000.0, 3 * 0.3504e-2  # [MeV], [m]
    Pc = math.sqrt(T * (T + 2 * me))
    beta = Pc / (T + me)
    v = Q.Volume()
    v.add_ref(Q.Drift(L + 0.02), 0.0, 0.0, 0.0)
    v.add_ref(Q.Absorber(L, "tungsten"), 0.0, 0.0, 0.01)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = 1e3 * L / beta / kicks
    o.t_max_mm = 1e3 * (L + 0.01) / beta
    M = np.zeros((n, 6))
    M[:, 4] = 5.0
    M[:, 5] = Pc
    Q.rng_set_seed(seed)
    ps = v.track(Q.Bunch6dT(me, 1.0, -1.0, M), o).get_phase_space("%Z %Px %Py %Pz")
    ps = ps[ps[:, 0] > 10.0 + 1e3 * L]
    P = np.linalg.norm(ps[:, 1:], axis=1)

    def mean(x):
        return float(np.mean(x)), float(np.std(x) / math.sqrt(len(x)))

    share = len(ps) / n
    return {"through": (share, math.sqrt(share * (1 - share) / n)), "T": mean(np.hypot(me, P) - me),
            "theta2": mean(np.arccos(np.clip(ps[:, 3] / P, -1.0, 1.0)) ** 2)}


def test_thick_electron_target_in_a_volume_is_the_same_at_any_kick_interval():
    """The thick tungsten target with every effect on in a volume, kicked 1, 3 and 30 times per
    transit: the share through (about 57 %, as in a lattice: some turned back turn forward again),
    the survivors' mean energy and squared angle agree with 30 kicks within 4 standard
    errors of each difference (4000 electrons a run). One kick's turn summed from its start energy
    let 66 % through at one kick; pieces that ended with the straight path's time inside, for an
    electron that left the slab during the step, 65 %."""
    runs = [thick_tungsten_in_a_volume(kicks, 4000, 20 + kicks) for kicks in (1, 3, 30)]
    assert runs[-1]["through"][0] == pytest.approx(0.57, abs=0.03)  # for orientation
    for run in runs[:-1]:
        for key, (value, error) in run.items():
            ref, ref_error = runs[-1][key]
            assert abs(value - ref) < 4 * math.hypot(error, ref_error), (key, value, ref)


@pytest.mark.large_sample
def test_electron_lateral_core_is_the_same_at_one_kick_as_at_many():
    """10 MeV electrons through 2 cm of water (every effect on; at one kick the stretches are
    followed in pieces): the core width of x and y at the exit (half the 15.9-84.1 % spread) at one kick
    within 1.5 % of 30 kicks (1.5e5 electrons, both planes: a ratio is known to 0.3 %). Pieces that
    took each one's advance along its start direction ended short of the stretch: 2.6 % narrow."""
    me = Q.cvar.electronmass
    n, T, L = 150000, 10.0, 0.02  # [MeV], [m]
    cores = []
    for kicks in (1, 30):
        a = Q.Absorber(L, "water")
        a.set_cfx_nsteps(kicks)
        lat = Q.Lattice()
        lat.append(a)
        M = np.zeros((n, 7))
        M[:, 5] = math.sqrt(T * (T + 2 * me))
        M[:, 6] = np.arange(1, n + 1)
        Q.rng_set_seed(2 + kicks)
        xy = lat.track(Q.Bunch6d(me, 1.0, -1.0, M)).get_phase_space("%x %y")
        lo, hi = np.percentile(xy, [15.865, 84.135], axis=0)
        cores.append(float(np.mean(0.5 * (hi - lo))))
    assert cores[0] == pytest.approx(cores[1], rel=0.015), cores
