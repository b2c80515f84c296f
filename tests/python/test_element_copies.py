"""What a container copies is what it tracks: an element placed as a copy (append, insert,
insert_after, a nested lattice appended by copy) tracks bit for bit as the element placed by
reference, whatever setting was made on it, and copy.copy / copy.deepcopy of a library object
give a separate object or refuse, never the same object under a second name."""
import copy

import numpy as np
import pytest

import Quolvar as Q

P_OVER_Q = -5.0  # [MeV/c per e] a 5 MeV/c electron: slow enough for space charge and wakes to show


def electrons(n=400, population=2e10):
    """A deterministic (quasi-random) electron bunch of 5 MeV/c, sigma 0.6 mm transversely."""
    T = Q.Bunch6d_twiss()
    T.beta_x = T.beta_y = 2.0           # [m]
    T.emitt_x = T.emitt_y = 0.18        # [mm mrad], geometric: sigma = sqrt(beta emitt) = 0.6 mm
    T.sigma_t, T.sigma_pt = 1.0, 1.0    # [mm/c], [permille]
    return Q.Bunch6d_QR(Q.electronmass, population, -1.0, 5.0, T, n)


PHASE = "%x %xp %y %yp %t %Pc"


def field_with_B():
    f = Q.ConstantField(0.4)
    f.set_static_Bfield(0.0, 0.02, 0.0)  # [T]
    return f


def pole_faces():
    b = Q.SBend(0.4, 0.05, P_OVER_Q)
    b.set_E1(0.04)
    b.set_E2(-0.03)
    return b


def with_(make, *settings):
    """An element from `make`, then each setting (a function of the element) applied in turn."""
    def build():
        e = make()
        for s in settings:
            s(e)
        return e
    return build


# (setting, element with the setting, the same element without it)
SETTINGS = [
    ("own space-charge engine",
     with_(lambda: Q.Drift(0.5), lambda e: e.set_sc_nsteps(3), lambda e: e.set_sc_engine(Q.SpaceCharge_PIC_FreeSpace(4, 4, 4))),
     with_(lambda: Q.Drift(0.5), lambda e: e.set_sc_nsteps(3))),
    ("space-charge kicks", with_(lambda: Q.Drift(0.5), lambda e: e.set_sc_nsteps(2)), lambda: Q.Drift(0.5)),
    ("collective effect",
     with_(lambda: Q.Drift(0.5), lambda e: e.add_collective_effect(Q.ShortRangeWakefield(0.005, 0.01, 0.012)),
           lambda e: e.set_cfx_nsteps(2)),
     lambda: Q.Drift(0.5)),
    ("circular aperture", with_(lambda: Q.Drift(0.5), lambda e: e.set_aperture(0.8e-3, 0.6e-3, "circular")),
     lambda: Q.Drift(0.5)),
    ("rectangular aperture", with_(lambda: Q.Drift(0.5), lambda e: e.set_aperture(0.8e-3, 0.6e-3, "rectangular")),
     lambda: Q.Drift(0.5)),
    ("integration steps",
     with_(field_with_B, lambda e: e.set_odeint_algorithm("leapfrog"), lambda e: e.set_nsteps(3)),
     with_(field_with_B, lambda e: e.set_odeint_algorithm("leapfrog"))),
    ("integrator", with_(field_with_B, lambda e: e.set_odeint_algorithm("rk4"), lambda e: e.set_nsteps(2)),
     with_(field_with_B, lambda e: e.set_nsteps(2))),
    ("pole faces", pole_faces, lambda: Q.SBend(0.4, 0.05, P_OVER_Q)),
]

# (operation, place a copy, place the element itself), on a lattice that holds one drift
PLACEMENTS = [
    ("append", lambda L, e: L.append(e), lambda L, e: L.append_ref(e)),
    ("insert", lambda L, e: L[0].insert(e), lambda L, e: L[0].insert_ref(e)),
    ("insert_after", lambda L, e: L[0].insert_after(e, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
     lambda L, e: L[0].insert_ref_after(e, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)),
]


def tracked(place, element):
    L = Q.Lattice()
    L.append_ref(Q.Drift(0.1))
    place(L, element)
    out = L.track(electrons())
    return out.get_phase_space(PHASE), L.get_lost_particles(), L.get_transport_table("%S %mean_x %emitt_x %sigma_t")


@pytest.mark.parametrize("setting, make, plain", SETTINGS, ids=[s[0] for s in SETTINGS])
@pytest.mark.parametrize("operation, by_copy, by_reference", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
def test_a_copy_tracks_as_the_element_itself(setting, make, plain, operation, by_copy, by_reference):
    copied = tracked(by_copy, make())
    referenced = tracked(by_reference, make())
    for a, b in zip(copied, referenced):
        assert a.shape == b.shape and np.array_equal(a, b, equal_nan=True), setting  # bit for bit
    # the setting matters: without it the beam comes out otherwise
    without = tracked(by_reference, plain())
    assert not all(a.shape == b.shape and np.array_equal(a, b, equal_nan=True) for a, b in zip(copied, without))


def test_the_copy_keeps_the_name_step_counts_and_shares_the_engine():
    engine = Q.SpaceCharge_PIC_FreeSpace(4, 4, 4)
    d = Q.Drift(0.5)
    d.set_name("D7")
    d.set_sc_engine(engine)
    for setter, value in ((d.set_nsteps, 5), (d.set_sc_nsteps, 3), (d.set_cfx_nsteps, 2), (d.set_tt_nsteps, 4)):
        setter(value)
    L = Q.Lattice()
    L.append(d)
    c = L[0]
    assert c.get_name() == "D7"
    assert (c.get_nsteps(), c.get_sc_nsteps(), c.get_cfx_nsteps(), c.get_tt_nsteps()) == (5, 3, 2, 4)
    # the engine is the element's own setting, shared as set_sc_engine shares it
    L_ref = Q.Lattice()
    L_ref.append_ref(d)
    assert np.array_equal(L.track(electrons()).get_phase_space(PHASE), L_ref.track(electrons()).get_phase_space(PHASE))


def test_a_nested_lattice_copied_keeps_its_offsets():
    inner = Q.Lattice()
    inner.append_ref(Q.Quadrupole(0.3, 2.0), 1e-3, -0.5e-3, 0.0)  # displaced by 1 mm, -0.5 mm
    inner.append_ref(Q.Drift(0.2))
    inner[1].set_offsets(0.0, 0.0, 0.0, 0.01, 0.0, 0.0)  # rolled by 10 mrad
    outer_copy, outer_ref = Q.Lattice(), Q.Lattice()
    outer_copy.append(inner)
    outer_ref.append_ref(inner)
    a = outer_copy.track(electrons()).get_phase_space(PHASE)
    b = outer_ref.track(electrons()).get_phase_space(PHASE)
    assert np.array_equal(a, b)
    aligned = Q.Lattice()
    aligned.append_ref(Q.Quadrupole(0.3, 2.0))
    aligned.append_ref(Q.Drift(0.2))
    assert not np.array_equal(a, aligned.track(electrons()).get_phase_space(PHASE))  # the offsets act


# ---- copy.copy and copy.deepcopy -------------------------------------------------------------

def one_drift():
    L = Q.Lattice()
    L.append(Q.Drift(1.0))
    return L


# (what, make one, change the original, does the copy still read as made)
COPYABLE = [
    ("element", lambda: Q.Quadrupole(0.3, 2.0), lambda q: q.set_length(0.7), lambda c: c.get_length() == 0.3),
    ("bunch", electrons, lambda b: b.set_S(5.0), lambda c: c.get_S() == 0.0),
    ("twiss record", Q.Bunch6d_twiss, lambda t: setattr(t, "beta_x", 7.0), lambda c: c.beta_x == 0.0),
    ("lattice", one_drift, lambda L: L.append(Q.Drift(2.0)), lambda c: len(c) == 1 and c.get_length() == 1.0),
]


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("what, make, change, unchanged", COPYABLE, ids=[c[0] for c in COPYABLE])
def test_a_copy_is_independent_of_its_original(how, what, make, change, unchanged):
    original = make()
    c = how(original)
    assert type(c) is type(original) and c.this != original.this
    change(original)
    assert unchanged(c)


class _PythonField(Q.UserField):
    def get_field(self, x, y, z, t):
        return np.zeros(3), np.zeros(3)


def test_a_python_subclass_refuses_to_be_copied():
    f = _PythonField(1.0)
    for how in (copy.copy, copy.deepcopy, lambda e: e.clone()):
        with pytest.raises(TypeError, match="cannot copy a '_PythonField' object"):
            how(f)


def test_a_view_copies_the_bunch_it_shows():
    beam = Q.Beam(electrons(n=8))
    view = beam[0]
    c = copy.copy(view)
    assert type(c) is Q.Bunch6d
    view.set_S(3.0)
    assert c.get_S() == 0.0 and beam[0].get_S() == 3.0


def test_a_volume_tracks_a_copy_as_the_element_itself():
    def drift_with_wake():
        d = Q.Drift(0.4)
        d.add_collective_effect(Q.ShortRangeWakefield(0.005, 0.01, 0.012))
        d.set_aperture(0.8e-3, 0.8e-3, "circular")
        return d

    def exit_of(place, element):
        v = Q.Volume()
        place(v, element)
        v.set_s1(0.4)
        v.cfx_dt_mm = 50.0  # [mm/c]
        v.track(electrons(n=100))
        return v.get_bunch_at_s1().get_phase_space(PHASE)

    copied = exit_of(lambda v, e: v.add(e, 0.0, 0.0, 0.0), drift_with_wake())
    referenced = exit_of(lambda v, e: v.add_ref(e, 0.0, 0.0, 0.0), drift_with_wake())
    assert np.array_equal(copied, referenced)
    plain = exit_of(lambda v, e: v.add_ref(e, 0.0, 0.0, 0.0), Q.Drift(0.4))
    assert copied.shape != plain.shape or not np.array_equal(copied, plain)  # the settings act


def default_objects():
    """(class name, object) of every library class that Python constructs without arguments."""
    out = []
    for name, cls in sorted(vars(Q).items()):
        if isinstance(cls, type) and cls.__module__ == "Quolvar" and hasattr(cls, "thisown") and not name.startswith("_"):
            try:
                out.append((name, cls()))
            except Exception:  # needs arguments (or cannot be constructed from Python)
                pass
    return out


def test_every_library_object_copies_or_refuses():
    objects = default_objects()
    assert len(objects) > 50
    copied, aliased = 0, []
    for name, obj in objects:
        for how in (copy.copy, copy.deepcopy):
            try:
                c = how(obj)
            except TypeError as e:
                assert f"cannot copy a '{name}' object" in str(e)
                continue
            if c.this == obj.this:
                aliased.append(name)
            assert type(c) is type(obj), name
            copied += 1
    assert not aliased, aliased
    assert copied > 100  # both ways: elements, effects, engines, bunches and records copy; visitors refuse


# ---- a copy of a placed element belongs to nothing ---------------------------------------------

def placed_drift(where):
    """A 1 m drift placed after a 2 m drift in a lattice, or at z = 2 m in a volume."""
    d = Q.Drift(1.0)
    if where == "lattice":
        holder = Q.Lattice()
        holder.append(Q.Drift(2.0))
        holder.append_ref(d)
    else:
        holder = Q.Volume()
        holder.add_ref(d, 0.0, 0.0, 2.0)
    return holder, d


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda e: e.clone()], ids=["copy", "deepcopy", "clone"])
@pytest.mark.parametrize("where", ["lattice", "volume"])
def test_a_copy_of_a_placed_element_is_placed_nowhere(how, where):
    holder, d = placed_drift(where)
    c = how(d)
    if where == "lattice":
        assert d.get_S("entrance") == pytest.approx(2.0, abs=1e-12)
    assert np.isnan(c.get_S("entrance")) and np.isnan(c.get_S("exit"))
    for change in (lambda: c.insert_after(Q.Drift(0.5)), lambda: c.insert(Q.Drift(0.5)), lambda: c.remove()):
        with pytest.raises(ValueError):
            change()
    assert len(holder) == 2 if where == "lattice" else len(holder) == 1  # the holder as it was
    # the copy outlives its source's holder and reads nothing of it (nor of a newer one)
    del holder, d
    other = Q.Lattice()
    for _ in range(10):
        other.append(Q.Drift(1.0))
    assert np.isnan(c.get_S("entrance")) and c.get_length() == 1.0
    # and can be placed anew
    other.append_ref(c)
    assert c.get_S("entrance") == pytest.approx(10.0, abs=1e-12)


def test_a_lattice_copy_places_its_own_copies():
    outer, d = placed_drift("lattice")
    inner = Q.Lattice()
    inner.append_ref(outer)
    twin = copy.copy(inner)
    assert twin[0][1].get_S("entrance") == pytest.approx(2.0, abs=1e-12)
    twin[0][1].insert_after(Q.Drift(0.5))  # reaches the copy's lattice, not the source's
    assert len(twin[0]) == 3 and len(outer) == 2
