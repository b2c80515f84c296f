"""Every run of a volume ends, and every particle given to it ends in exactly one place: at the exit
plane or in the lost table with a reason, or the call is refused before tracking and changes
nothing. Refused volumes inside lattices, time limits, particles turned back to the entrance,
particles a matter kick sets back short of the exit plane, and lines bent to three quarters of a
turn."""
import math

import numpy as np
import pytest

import Quolvar as Q

MP = Q.cvar.protonmass

# ---- a refused volume inside a lattice ------------------------------------------------------------

# Each refused setting of a volume placed at the head of a lattice (a 0.2 m drift in it, a 0.1 m
# drift after it), for track and btrack, a bunch and a train: the call raises the volume's
# ValueError, the bunch given is unchanged, and the lattice tracks again once the setting is
# mended. In a child process: a fault of memory aborts it (the sanitized suite sees it there too).
REFUSALS = {
    "cfx_dt_mm NaN": ("v.cfx_dt_mm = math.nan", "v.cfx_dt_mm = 0.0", "'cfx_dt_mm' = nan"),
    "dt_mm 1e-300": ("v.dt_mm = 1e-300", "v.dt_mm = math.inf", "shorter than the shortest step"),
    "t_max_mm NaN": ("v.t_max_mm = math.nan", "v.t_max_mm = math.inf", "'t_max_mm' = nan"),
    "thin TransferLine": ("v.add(tl, 0.0, 0.0, 0.1)", "v.clear(); v.add(Q.Drift(0.2), 0.0, 0.0, 0.0)",
                          "of length 0 acts in a lattice by a map of its own"),
    "t_min_mm 0, bunch centred on t = 0": ("v.t_min_mm = 0.0", "v.t_min_mm = -math.inf", "'t_min_mm' = 0 mm/c lies"),
}

REFUSAL_RUN = """
import math, numpy as np, Quolvar as Q
MP = Q.cvar.protonmass
rng = np.random.default_rng(3)
X = np.column_stack([rng.normal(0, 1, (20, 4)), rng.normal(0, 10, 20), np.full(20, 1000.0)])  # t centred on 0
tl = Q.TransferLine(np.array([[0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0]]), 1000.0)
for call in ("track", "btrack"):
    for given in ("bunch", "beam"):
        v = Q.Volume()
        v.add(Q.Drift(0.2), 0.0, 0.0, 0.0)
        {refuse}
        lat = Q.Lattice()
        lat.append_ref(v)  # (shared: the setting is mended in the lattice's volume)
        lat.append(Q.Drift(0.1))
        b = Q.Bunch6d(MP, 1.0, 1.0, X)
        arg = b if given == "bunch" else Q.Beam(2, b, 100.0)
        before = b.get_phase_space()
        try:
            getattr(lat, call)(arg)
            print(call, given, "not refused")
        except ValueError as e:
            print(call, given, "refused", {text!r} in str(e))
        assert np.array_equal(b.get_phase_space(), before)
        {mend}
        out = getattr(lat, call)(b)
        print(call, given, "mended", out.size() + len(lat.get_lost_particles()))
        del lat, v
print("ended")
"""


@pytest.mark.parametrize("case", list(REFUSALS))
def test_a_refused_volume_in_a_lattice_raises_and_leaves_lattice_and_bunch_usable(case, fresh_python):
    refuse, mend, text = REFUSALS[case]
    r = fresh_python(REFUSAL_RUN.format(refuse=refuse, mend=mend, text=text), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.split("\n")
    for call in ("track", "btrack"):
        for given in ("bunch", "beam"):
            assert f"{call} {given} refused True" in lines, r.stdout
            assert f"{call} {given} mended 20" in lines, r.stdout
    assert "ended" in lines


# A refused call tracks nothing and lists nothing: no lost rows, no line about particles.
@pytest.mark.parametrize("setting", ["cfx_dt_mm = math.nan", "dt_mm = 1e-300", "t_max_mm = math.nan",
                                     "t_min_mm = 1.0", "dt_mm = -1.0"])
@pytest.mark.parametrize("form", ["Bunch6d", "Bunch6dT"])
def test_a_refused_track_changes_nothing(setting, form, capfd):
    if form == "Bunch6dT" and setting == "dt_mm = -1.0":
        pytest.skip("a negative step tracks a Bunch6dT backward")
    v = Q.Volume()
    v.add(Q.Drift(0.2), 0.0, 0.0, 0.0)
    X = np.zeros((5, 6))
    X[:, 0], X[:, 4], X[:, 5] = np.linspace(-1.0, 1.0, 5), np.linspace(-5.0, 5.0, 5), 1000.0
    v.track(Q.Bunch6d(MP, 1.0, 1.0, X))  # an earlier call's results
    capfd.readouterr()
    name, value = setting.split(" = ")
    setattr(v, name, eval(value, {"math": math}))
    bunch = Q.Bunch6d(MP, 1.0, 1.0, X) if form == "Bunch6d" else Q.Bunch6dT(MP, 1.0, 1.0, X)
    with pytest.raises(ValueError, match="tracking isn't performed"):
        v.track(bunch)
    err = capfd.readouterr().err
    assert "particle" not in err, err
    assert len(v.get_lost_particles()) == 0 and v.get_bunch_at_s1().size() == 0


# ---- time limits and step settings ----------------------------------------------------------------

# 50 protons of 1 GeV/c, spread over 10 mm in time, into a 1 m drift volume (1370 mm/c across): a
# time limit that ends the run first leaves them in flight, listed lost where they were with one
# warning naming the limit; a limit past the crossing lets all through; a negative step is refused.
# Volume.track and a lattice holding the volume alike: out + lost = given.
@pytest.mark.parametrize("setting, out_expected", [
    ("t_max_mm = 500", 0), ("t_max_mm = 0", 0), ("t_max_mm = -1", 0), ("t_max_mm = 1e-300", 0),
    ("t_max_mm = 2000", 50), ("t_max_mm = math.inf", 50), ("dt_mm = 1", 50), ("dt_mm = 5000", 50),
    ("dt_mm = -1", None), ("dt_mm = -math.inf", None)])
@pytest.mark.parametrize("in_lattice", [False, True])
def test_time_limits_and_steps_account_for_every_particle(setting, out_expected, in_lattice, capfd):
    n = 50
    v = Q.Volume()
    v.add(Q.Drift(1.0), 0.0, 0.0, 0.0)
    name, value = setting.split(" = ")
    setattr(v, name, eval(value, {"math": math}))
    X = np.zeros((n, 6))
    X[:, 0], X[:, 4], X[:, 5] = np.linspace(-1.0, 1.0, n), np.linspace(-5.0, 5.0, n), 1000.0
    bunch = Q.Bunch6d(MP, 1.0, 1.0, X)
    holder = v
    if in_lattice:
        holder = Q.Lattice()
        holder.append(v)
    if out_expected is None:
        with pytest.raises(ValueError, match=r"'dt_mm' = -\S+ mm/c tracks backward in time"):
            holder.track(bunch)
        assert len(holder.get_lost_particles()) == 0
        return
    out = holder.track(bunch)
    lost = np.asarray(holder.get_lost_particles())
    assert out.size() == out_expected and out.size() + lost.shape[0] == n
    err = capfd.readouterr().err
    if out_expected == 0:
        assert f"{n} particle(s) had not reached the exit plane s1 when the time limit 't_max_mm'" in err, err
        assert len(set(lost[:, 10])) == n  # ids, each once


# A lattice tracking the volume backward: the bunch enters at s1 and comes out at s0; a t_min_mm
# that ends the run first lists the particles in flight lost, as forward.
@pytest.mark.parametrize("t_min, out_expected", [(-math.inf, 20), (-3000.0, 20), (-500.0, 0)])
def test_a_time_limit_tracking_back_through_a_lattice_accounts_for_every_particle(t_min, out_expected, capfd):
    n = 20
    v = Q.Volume()
    v.add(Q.Drift(1.0), 0.0, 0.0, 0.0)
    v.t_min_mm = t_min
    lat = Q.Lattice()
    lat.append(v)
    X = np.zeros((n, 6))
    X[:, 0], X[:, 4], X[:, 5] = np.linspace(-1.0, 1.0, n), np.linspace(-5.0, 5.0, n), 1000.0
    out = lat.btrack(Q.Bunch6d(MP, 1.0, 1.0, X))
    assert out.size() == out_expected and out.size() + len(lat.get_lost_particles()) == n
    if out_expected == 0:
        assert "had not reached the entrance plane s0 when the time limit 't_min_mm'" in capfd.readouterr().err


# ---- a particle turned back to the entrance ---------------------------------------------------------

# A 40 MeV/c proton from s0 into a uniform -10 MV/m (F = 0.01 MeV/mm against it): closed form, it
# stops 85.2 mm in, after P / F = 4000 mm/c, and is back on s0 at 2 P / F = 8000 mm/c with Pz = -40
# MeV/c, where it is lost going back out; whatever the line's length beyond its turning point (0.2 m
# took it for a particle making no progress). A 40 MeV/c proton pulled the other way (+10 MV/m)
# leaves at s1 with the energy gain F L. "analytic" is exact in a uniform field; the others within
# their order at their default steps.
@pytest.mark.parametrize("algorithm, rel", [("analytic", 1e-12), ("rk4", 1e-6), ("leapfrog", 1e-5)])
@pytest.mark.parametrize("L", [0.1, 0.2, 1.0])
def test_a_proton_turned_back_is_lost_on_the_entrance_at_the_closed_form_time(L, algorithm, rel, capfd):
    F, P = 0.01, 40.0  # [MeV/mm], [MeV/c]
    gap = Q.ConstantField(L)
    gap.set_static_Efield(0.0, 0.0, -F * 1e9)
    v = Q.Volume()
    v.add_ref(gap, 0.0, 0.0, 0.0)
    v.set_s1(L)
    v.odeint_algorithm = algorithm
    X = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]])
    out = v.track(Q.Bunch6dT(MP, 1.0, 1.0, X))
    lost = np.asarray(v.get_lost_particles())
    stop = (math.hypot(MP, P) - MP) / F  # [mm] the turning point
    if 1e3 * L < stop:  # through before it turns
        assert out.size() == 1 and lost.shape[0] == 0
        return
    assert out.size() == 0 and lost.shape[0] == 1
    assert "went back out through the entrance plane s0" in capfd.readouterr().err
    X_, Px, Y_, Py, Z, Pz, t_lost = lost[0, :7]
    assert Z == pytest.approx(0.0, abs=1e-9) and Pz == pytest.approx(-P, rel=rel)
    assert t_lost == pytest.approx(2.0 * P / F, rel=rel)

    gap.set_static_Efield(0.0, 0.0, F * 1e9)  # the neighbour: pulled forward, out at s1
    v.track(Q.Bunch6dT(MP, 1.0, 1.0, X))
    Pc = v.get_bunch_at_s1().get_phase_space("%Pc")[0, 0]
    assert math.hypot(MP, Pc) - math.hypot(MP, P) == pytest.approx(F * 1e3 * L, rel=rel)


# ---- a matter kick that sets particles back short of the exit plane ----------------------------

T_PROTON = 100.0  # [MeV]


def slowing_absorber(L):
    a = Q.Absorber(L, "water")
    a.disable_multiple_coulomb_scattering()
    a.disable_energy_straggling()
    a.set_cfx_nsteps(100)
    return a


def slab_line(kind, R):
    """0.070 m of water and 0.010 m of drift, or a slab of 0.995 R ending on the exit plane."""
    lat = Q.Lattice()
    if kind == "water and drift":
        lat.append(slowing_absorber(0.070))
        lat.append(Q.Drift(0.010))
    else:
        lat.append(slowing_absorber(0.995 * R))
    return lat


def protons(n=5):
    X = np.zeros((n, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, n)
    X[:, 5] = math.sqrt(T_PROTON * (T_PROTON + 2.0 * MP))
    return Q.Bunch6d(MP, 1.0, 1.0, X)


@pytest.fixture(scope="module")
def proton_range():
    """The range [m] of 100 MeV protons in water, stopping power alone, by bisection in a lattice."""
    lo, hi = 0.05, 0.1
    for _ in range(30):
        mid = 0.5 * (lo + hi)
        lat = Q.Lattice()
        lat.append(slowing_absorber(mid))
        lo, hi = (mid, hi) if lat.track(protons(1)).size() == 1 else (lo, mid)
    return lo


# Matter acts at the kicks for each particle's time inside since the kick before; a particle whose
# drift crossed the exit plane within the interval is slowed and placed where its slowing brings
# it, short of the plane, and is tracked on from there (it was listed lost where the run ended at
# 100 mm/c and above). The lattice's exit energy at every interval, one kick per run included
# (27.91 MeV after the water and drift, 5.2 MeV after the 0.995 R slab): both integrate the same
# slowing along the path, to ~1e-8 MeV at 1 mm/c.
@pytest.mark.parametrize("cfx_dt_mm", [1.0, 30.0, 100.0, 300.0, 1000.0, 1e6])
@pytest.mark.parametrize("kind", ["water and drift", "slab ending on the exit plane"])
def test_a_particle_set_back_short_of_the_exit_by_matter_is_tracked_on(kind, cfx_dt_mm, proton_range):
    ref = slab_line(kind, proton_range).track(protons())
    assert ref.size() == 5
    v = Q.Volume()
    v.add(slab_line(kind, proton_range), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = cfx_dt_mm
    out = v.track(protons())
    assert out.size() == 5 and len(v.get_lost_particles()) == 0
    T_ref, T_out = (np.hypot(MP, b.get_phase_space("%Pc")[:, 0]) - MP for b in (ref, out))
    assert T_ref[0] == pytest.approx(27.91 if kind == "water and drift" else 5.2, abs=0.05)
    np.testing.assert_allclose(T_out, T_ref, atol=1e-6)


# ---- lines bent to three quarters of a turn --------------------------------------------------------

# Two 0.1 m drifts, a 1 m sector bend and a 0.1 m drift, 1 GeV/c protons: from about 4.8 rad on, the
# exit plane cuts the line's own entrance drifts across its origin, and no step could tell a
# particle leaving through it from one on its way in (the run never ended): refused, naming the
# plane. Its neighbours, one drift before the bend or 4.6 rad, are tracked as the lattice's. Each
# call ends within seconds.
BENT_RUN = """
import numpy as np, Quolvar as Q
MP, P = Q.cvar.protonmass, 1000.0
for algorithm in ("rk4", "analytic"):
    for angle, drifts in ((4.6, 2), (4.8, 2), (5.0, 2), (5.0, 1)):
        lat = Q.Lattice()
        for _ in range(drifts):
            lat.append(Q.Drift(0.1))
        lat.append(Q.SBend(1.0, angle, P))
        lat.append(Q.Drift(0.1))
        v = Q.Volume(); v.add(lat, 0.0, 0.0, 0.0); v.odeint_algorithm = algorithm
        X = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P], [1.0, 0.0, 0.0, 0.0, 0.0, P]])
        try:
            out = v.track(Q.Bunch6d(MP, 1.0, 1.0, X))
            ref = lat.track(Q.Bunch6d(MP, 1.0, 1.0, X))
            d = np.abs(out.get_phase_space("%x %xp %t") - ref.get_phase_space("%x %xp %t")).max()
            print(algorithm, angle, drifts, "tracked", out.size(), len(v.get_lost_particles()), d < 1e-3)
        except ValueError as e:
            print(algorithm, angle, drifts, "refused", "runs beyond the exit plane s1" in str(e))
"""


def test_a_line_bent_to_three_quarters_of_a_turn_is_tracked_or_refused(fresh_python):
    r = fresh_python(BENT_RUN, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = set(r.stdout.strip().split("\n"))
    for algorithm in ("rk4", "analytic"):
        assert {f"{algorithm} 4.6 2 tracked 2 0 True", f"{algorithm} 4.8 2 refused True",
                f"{algorithm} 5.0 2 refused True", f"{algorithm} 5.0 1 tracked 2 0 True"} <= lines, r.stdout
