"""Element framework from Python: element defaults and apertures, field queries, fields and
elements defined by Python subclasses (tracked on any thread count), effects and visitors."""
import math
import re

import numpy as np
import pytest

import _Quolvar
import Quolvar as Q

ME = Q.cvar.electronmass


def track(element, beam, backward=False):
    """The beam tracked through a lattice holding the element itself (not a copy)."""
    lat = Q.Lattice()
    lat.append_ref(element)
    return lat.btrack(beam) if backward else lat.track(beam)


def electrons(n=3, Pc=100.0, x=0.0):
    """n electrons on axis at Pc [MeV/c]: columns x, xp, y, yp, t, Pc, mass, Q."""
    M = np.zeros((n, 8))
    M[:, 0] = x
    M[:, 5] = Pc
    M[:, 6] = ME
    M[:, 7] = -1.0
    return Q.Beam(Q.Bunch6d(M))


class UniformB(Q.UserField):
    """Uniform By [T] over the length, in Python."""

    def __init__(self, L, By):
        Q.UserField.__init__(self, L)
        self.By = By

    def get_field(self, x, y, z, t):
        return (np.zeros(3), [0.0, self.By, 0.0])


# ---- element base ------------------------------------------------------------------------------

def test_element_defaults_and_setters():
    e = Q.TimeDependent_Field(2.0)
    assert (e.get_nsteps(), e.get_tt_nsteps(), e.get_sc_nsteps(), e.get_cfx_nsteps()) == (1, 0, 0, 0)
    assert math.isinf(e.get_width()) and e.get_length() == 2.0
    assert e.get_aperture_shape() == "none" and e.get_aperture_x() == -0.001
    e.set_width(0.02)
    assert e.get_width() == pytest.approx(0.02)
    e.set_name("cavity")
    assert e.get_name() == "cavity"
    assert e.get_odeint_algorithm() == "rk2"
    assert e.set_odeint_algorithm("leapfrog") is True
    with pytest.raises(ValueError, match="unknown ODE integration algorithm 'Leapfrog'"):
        e.set_odeint_algorithm("Leapfrog")  # names are exact
    assert e.get_odeint_algorithm() == "leapfrog"


def lattice_of_a_drift():
    lattice = Q.Lattice()
    lattice.append(Q.Drift(1.0))
    return lattice


@pytest.mark.parametrize("holder", [lambda: Q.Quadrupole(0.5, 1000.0, 0.3), lattice_of_a_drift])
@pytest.mark.parametrize("setter", ["width", "height"])
def test_a_width_or_height_is_positive_or_infinite(holder, setter):
    """0, a negative size or NaN would take the element out of a volume's paths (a quadrupole of
    width 0 acted as a drift, a pipe of width -1 let a particle outside it through): refused,
    nothing changed; a positive size and +inf (no bound) are taken."""
    e = holder()
    set_, get = getattr(e, "set_" + setter), getattr(e, "get_" + setter)
    set_(0.04)
    for bad in (0.0, -0.2, math.nan):
        with pytest.raises(ValueError, match=r"set_%s|%s = nan" % (setter, setter)):
            set_(bad)
        assert get() == pytest.approx(0.04)
    set_(math.inf)
    assert math.isinf(get())


@pytest.mark.parametrize("a, b, shape, x, y, inside", [
    (0.01, -1, "circular", 9.99, 0.0, True),
    (0.01, -1, "circular", 10.0, 0.0, False),
    (0.01, 0.02, "rectangular", 9.9, 19.9, True),
    (0.01, 0.02, "rectangular", 9.9, 20.0, False),
    (0.01, 0.02, "none", 1e9, 0.0, True),
])
def test_aperture_shapes(a, b, shape, x, y, inside):
    e = Q.UserField(1.0)
    e.set_aperture(a, b, shape)
    assert e.get_aperture_shape() == shape
    assert e.is_point_inside_aperture(x, y) is inside


def test_aperture_area_texts():
    e = Q.UserField(1.0)
    e.set_aperture(0.01, 0.02, "rectangular")
    assert e.get_aperture_area() == pytest.approx(0.0008)
    with pytest.raises(ValueError, match="unknown aperture shape 'Circular'"):
        e.set_aperture_shape("Circular")  # refused: the shape stays
    assert e.get_aperture_shape() == "rectangular"


@pytest.mark.parametrize("sizes, rows", [((3, 1, 1, 1), 3), ((1, 1, 1, 1), 1), ((0, 0, 0, 0), 0)])
def test_vectorised_field_shapes(sizes, rows):
    f = UniformB(1.0, 0.5)
    args = [np.zeros(n) for n in sizes]
    E, B = Q.Element.get_field(f, *args)  # the library's array query, through the Python point query
    assert E.shape == (rows, 3) and B.shape == (rows, 3)
    if rows:
        assert np.all(B[:, 1] == 0.5)


def test_vectorised_field_length_error():
    f = Q.UserField(1.0)
    with pytest.raises(Exception):
        f.get_field(np.zeros(3), np.zeros(2), np.zeros(1), np.zeros(1))


# ---- user fields ------------------------------------------------------------------------------

@pytest.mark.parametrize("algorithm, nsteps, tol", [
    ("analytic", 5, 1e-3), ("leapfrog", 400, 2e-2), ("rk4", 10, 1e-2), ("rkf45", 10, 1e-2),
])
def test_user_field_follows_the_arc(algorithm, nsteps, tol):
    """A 100 MeV/c electron in By = 0.1 T over 1 m: radius P / (0.2998 B) [mm]."""
    f = UniformB(1.0, 0.1)
    f.set_odeint_algorithm(algorithm)
    f.set_nsteps(nsteps)
    out = track(f, electrons(2))
    x = out[0].get_phase_space("%x")[0, 0]
    r = 100.0 / (0.299792458 * 0.1)
    theta = math.asin(1000.0 / r)
    assert x == pytest.approx(r * (1 - math.cos(theta)), abs=tol)


@pytest.mark.usefixtures("threads")
def test_user_field_same_result_on_one_and_four_threads():
    results = []
    for threads in (1, 4):
        Q.cvar.number_of_threads = threads
        f = UniformB(0.5, 0.2)
        f.set_odeint_algorithm("rkf45")
        f.set_nsteps(3)
        f.set_tt_nsteps(3)
        beam = electrons(50, x=0.3)
        results.append(track(f, beam)[0].get_phase_space())
    assert np.array_equal(results[0], results[1])


def test_user_field_without_overrides_is_a_drift():
    f = Q.UserField(1.0)
    f.set_odeint_algorithm("analytic")
    M = np.zeros((1, 8))
    M[0, 1], M[0, 5], M[0, 6], M[0, 7] = 2.0, 100.0, ME, -1.0
    out = track(f, Q.Beam(Q.Bunch6d(M)))
    assert out[0].get_phase_space("%x")[0, 0] == pytest.approx(2.0)
    assert out[0].S == pytest.approx(1.0)


@pytest.mark.parametrize("answer, E, B", [
    (lambda: (np.zeros(3), [0, 0, 1]), [0, 0, 0], [0, 0, 1]),
    (lambda: [np.zeros(3), [0, 0, 1]], [0, 0, 0], [0, 0, 1]),
    (lambda: np.zeros((2, 3)), None, None),  # not a pair: the error line, and an exception
    (lambda: (np.zeros(3), np.zeros(3), np.zeros(3)), None, None),
])
def test_get_field_answers(answer, E, B):
    class F(Q.UserField):
        def get_field(self, x, y, z, t):
            return answer()
    if E is None:
        with pytest.raises(ValueError, match=re.escape("Return value must be a tuple (Numpy array, Numpy array).")):
            Q.Element.get_field(F(1.0), np.zeros(1), 0.0, 0.0, 0.0)
        return
    E1, B1 = Q.Element.get_field(F(1.0), np.zeros(1), 0.0, 0.0, 0.0)
    assert np.array_equal(E1[0], E) and np.array_equal(B1[0], B)


@pytest.mark.parametrize("answer, error", [
    (lambda: (np.zeros(4), np.zeros(4)), ValueError),
    (lambda: (np.zeros((3, 1)), np.zeros((3, 1))), ValueError),
])
def test_get_field_bad_arrays_raise(answer, error):
    class F(Q.UserField):
        def get_field(self, x, y, z, t):
            return answer()
    with pytest.raises(error):
        Q.Element.get_field(F(1.0), np.zeros(1), 0.0, 0.0, 0.0)


def test_python_error_in_get_field_reaches_the_caller():
    class Broken(Q.UserField):
        def get_field(self, x, y, z, t):
            raise KeyError("no field here")
    f = Broken(1.0)
    f.set_odeint_algorithm("rk4")
    with pytest.raises(KeyError, match="no field here"):
        track(f, electrons(20))


def test_clone_keeps_the_python_instance():
    f = UniformB(1.0, 0.3)
    c = _Quolvar.UserField__clone(f)  # the clone a lattice or volume takes by value
    E, B = Q.Element.get_field(c, np.zeros(1), 0.0, 0.0, 0.0)
    assert B[0, 1] == 0.3  # the clone still asks the Python instance
    f.By = 0.4
    E, B = Q.Element.get_field(c, np.zeros(1), 0.0, 0.0, 0.0)
    assert B[0, 1] == 0.4
    del f
    E, B = Q.Element.get_field(c, np.zeros(1), 0.0, 0.0, 0.0)  # the clone holds the instance
    assert B[0, 1] == 0.4


# ---- user elements ----------------------------------------------------------------------------

def test_user_element_tracks_in_python_and_falls_back():
    class Kicker(Q.UserElement):
        def track(self, bunch):
            M = bunch.get_phase_space("%x %xp %y %yp %t %Pc")
            M[:, 1] += 1.0
            bunch.set_phase_space(M)
    k = Kicker(2.0)
    assert k.get_length() == 2.0
    assert math.isinf(k.get_width())  # the base width
    out = track(k, electrons(3))
    assert np.all(out[0].get_phase_space("%xp") == 1.0)
    assert out[0].S == 2.0
    with pytest.raises(RuntimeError, match=re.escape("btrack(Bunch6d) must be overridden in UserElement subclass")):
        track(k, out, backward=True)  # no btrack: the base reports, and the script stops


def test_user_element_length_override():
    class Long(Q.UserElement):
        def get_length(self):
            return 2
    assert Long().get_length() == 2.0
    assert Q.Element.get_length(Long()) == 2.0  # through the library's virtual call

    class Text(Q.UserElement):
        def get_length(self):
            return "2"
    with pytest.raises(TypeError, match="in output value of type 'double'"):
        Q.Element.get_length(Text())


# ---- user effects -----------------------------------------------------------------------------

class PushX(Q.UserEffect):
    """Constant Fx [MeV/m] on the particles it is given."""

    def __init__(self, Fx):
        Q.UserEffect.__init__(self)
        self.Fx = Fx
        self.calls = []

    def compute_force(self, bunch, S_mm, dS_mm):
        self.calls.append((len(bunch), S_mm, dS_mm))
        F = np.zeros((len(bunch), 3))
        F[:, 0] = self.Fx
        return F


def test_user_effect_kicks_through_an_element():
    effect = PushX(1e-3)
    f = Q.UserField(2.0)
    f.set_odeint_algorithm("analytic")
    f.set_nsteps(4)
    f.set_cfx_nsteps(4)
    f.add_collective_effect(effect)
    out = track(f, electrons(3))
    beta = 100.0 / math.hypot(100.0, ME)
    xp = out[0].get_phase_space("%xp")[:, 0]
    assert xp == pytest.approx(1000 * 1e-3 * 2.0 / (beta * 100.0), rel=1e-6)
    assert [c[1] for c in effect.calls] == [0.0, 500.0, 1000.0, 1500.0, 2000.0]  # S_mm
    assert all(c[0] == 3 for c in effect.calls)
    assert len(f.get_collective_effects()) == 1


def test_user_effect_value_form_and_error():
    effect = PushX(2.0)
    M = np.zeros((2, 8))
    M[:, 5], M[:, 6], M[:, 7] = 100.0, ME, -1.0
    F, created = Q.CollectiveEffect.compute_force(effect, Q.Bunch6d(M), 0.0, 1.0)  # the library's value form
    assert np.array_equal(F, [[2.0, 0, 0], [2.0, 0, 0]])

    class Broken(Q.UserEffect):
        def compute_force(self, bunch, S_mm, dS_mm):
            raise ZeroDivisionError("bad effect")
    f = Q.UserField(1.0)
    f.set_cfx_nsteps(1)
    f.add_collective_effect(Broken())
    with pytest.raises(ZeroDivisionError):
        track(f, electrons(2))


def test_user_effect_cannot_be_made_plain():
    with pytest.raises(RuntimeError):
        Q.UserEffect()


# ---- visitors and reference times -------------------------------------------------------------

def test_user_visitor_receives_elements():
    seen = []

    class V(Q.UserVisitor):
        def visit(self, element):
            seen.append(element)
    t = Q.TimeDependent_Field(1.0)
    t.accept(V())
    u = Q.UserField(1.0)
    u.accept(V())
    assert len(seen) == 2
    assert isinstance(seen[0], Q.TimeDependent_Field)


def test_reference_time_chain():
    a, b, c = Q.TimeDependent_Field(), Q.TimeDependent_Field(), Q.TimeDependent_Field()
    assert a.t0_is_unset()
    c.set_t0(20.0)
    a.synchronize_with(b)
    b.synchronize_with(c)
    assert a.t0_is_synchronized() and a.get_t0() == 20.0
    with pytest.raises(ValueError, match="would make a cycle"):
        c.synchronize_with(a)  # a cycle: refused
    assert c.t0_is_set()
    a.set_t0(3.0)
    assert a.get_t0() == 3.0
    a.unset_t0()
    assert a.t0_is_unset() and a.get_t0() == 0.0


def test_bunch_given_to_python_is_valid_during_the_call_only():
    kept = []

    class Keeper(Q.UserElement):
        def track(self, bunch):
            kept.append(bunch)
            assert len(bunch) == 2
    beam = electrons(2)
    track(Keeper(1.0), beam)
    with pytest.raises(TypeError):
        kept[0].get_phase_space()


def test_clones_hold_the_instance_and_disown_takes_one_reference():
    import sys
    f = UniformB(1.0, 0.1)
    base = sys.getrefcount(f)
    c1, c2 = _Quolvar.UserField__clone(f), _Quolvar.UserField__clone(f)
    assert sys.getrefcount(f) == base + 2
    del c1
    assert sys.getrefcount(f) == base + 1
    del c2
    g = UniformB(1.0, 0.1)
    base = sys.getrefcount(g)
    _Quolvar.disown_UserField(g)
    _Quolvar.disown_UserField(g)
    assert sys.getrefcount(g) == base + 1


def test_element_assignment_copies_the_element_part():
    a, b = Q.TimeDependent_Field(1.0), Q.TimeDependent_Field(3.0)
    b.set_name("B")
    b.set_nsteps(7)
    b.set_aperture(0.01)
    Q.Element.__assign__(a, b)
    assert (a.get_name(), a.get_nsteps(), a.get_aperture_x()) == ("B", 7, 0.01)
    assert a.get_length() == 1.0  # the receiver's own members stay


def test_instance_lives_while_a_lattice_holds_its_element():
    import gc
    lat = Q.Lattice()
    f = UniformB(1.0, 0.1)
    f.set_odeint_algorithm("analytic")
    lat.append_ref(f)  # the lattice shares the object itself
    del f
    gc.collect()
    out = lat.track(electrons(2))  # still reaches the Python get_field, without a crash
    r = 100.0 / (0.299792458 * 0.1)
    assert out[0].get_phase_space("%x")[0, 0] == pytest.approx(r * (1 - math.cos(math.asin(1000.0 / r))), abs=1e-3)
    del lat
    gc.collect()


def test_user_visitor_walks_a_lattice_with_typed_kinds():
    seen = []

    class V(Q.UserVisitor):
        def visit(self, element):
            seen.append(type(element).__name__)
    inner = Q.Lattice()
    inner.append(Q.Drift(1.0))
    lat = Q.Lattice()
    lat.append(Q.Quadrupole(0.2, 1000.0, 3.0))
    lat.append(Q.TimeDependent_Field(1.0))
    lat.append_ref(inner)
    lat.append_ref(UniformB(1.0, 0.1))
    lat.accept(V())
    # the lattices arrive as Lattice, the kinds as their own classes, a Python field as the
    # nearest class Python can name
    assert seen == ["Lattice", "Quadrupole", "TimeDependent_Field", "Lattice", "Drift", "UserField"]


def test_plain_visitor_and_base_calls_do_nothing(capfd):
    lat = Q.Lattice()
    lat.append(Q.Drift(1.0))
    capfd.readouterr()
    lat.accept(Q.Visitor())
    assert capfd.readouterr().err == ""  # the plain visitor is silent

    class Bare(Q.UserVisitor):
        pass
    with pytest.raises(RuntimeError, match="must be overridden in UserVisitor subclass"):
        lat.accept(Bare())  # a visitor without visit(): its error line, and an exception
    assert lat.size() == 1


def test_user_effect_time_based_form_and_created_particles():
    class Emit(Q.UserEffect):
        def compute_force(self, bunch, *steps):
            F = np.zeros((len(bunch), 3))
            F[:, 2] = len(steps)  # 1 argument after the bunch: time-based; 2: s-based
            return (F, bunch)     # the bunch it was given, as created particles (copied at once)
    X = np.zeros((3, 6))
    X[:, 5] = 100.0
    F, created = Q.CollectiveEffect.compute_force(Emit(), Q.Bunch6dT(ME, 3.0, -1.0, X), 10.0)
    assert np.all(F[:, 2] == 1.0) and len(created) == 3
    F, created = Q.CollectiveEffect.compute_force(Emit(), Q.Bunch6d(ME, 3.0, -1.0, X), 0.0, 1.0)
    assert np.all(F[:, 2] == 2.0) and len(created) == 3
