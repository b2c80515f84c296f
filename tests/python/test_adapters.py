"""Adapters of Python subclasses (UserElement, UserField, UserEffect, UserVisitor): release of the
Python instance wherever the library lets go of its object, the compute_force forms of UserEffect
and the errors reported when a Python override answers wrongly or is missing."""
import sys
import textwrap
import weakref

import numpy as np
import pytest

import _Quolvar
import Quolvar as Q
from conftest import proton_bunch, run_python


# ---- release of the Python instance -------------------------------------------------------------

KEEP_UNTIL_EXIT = textwrap.dedent("""
    import _Quolvar, Quolvar as Q

    class Late:
        def __del__(self):
            print("late release", flush=True)

    class Kick(Q.UserElement):
        def __init__(self, L):
            Q.UserElement.__init__(self, L)
            self.payload = Late()
        def track(self, bunch):
            pass

    held = Kick(2.0)
    _Quolvar._hold(held)          # a process-wide share: released after the interpreter is gone
    del held                      # the adapter now keeps the instance alive on its own
    lat = Q.Lattice()
    lat.append(Kick(1.0))         # a placed clone holds its instance too
    _Quolvar._hold(lat)
    print("script done", flush=True)
""")


def test_instance_held_by_the_library_until_exit_is_not_touched_after_finalisation():
    r = run_python(KEEP_UNTIL_EXIT, env={"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert "script done" in r.stdout
    assert "Fatal Python error" not in r.stderr


def test_last_share_released_on_a_thread_without_the_lock():
    gone = []

    class Kick(Q.UserElement):
        def track(self, bunch):
            pass
    k = Kick(1.0)
    watch = weakref.ref(k, lambda _: gone.append(True))
    lat = Q.Lattice()
    lat.append(k)                 # the clone holds the instance (and so does k's own adapter)
    before = sys.getrefcount(k)
    _Quolvar._hold(lat)
    del lat
    _Quolvar._release_held_on_thread()   # the clone gives its reference back on that thread
    assert sys.getrefcount(k) == before - 1
    assert watch() is k and not gone


@pytest.mark.parametrize("disown", ["disown_UserElement", "disown_UserField", "disown_UserEffect",
                                    "disown_UserVisitor"])
def test_disown_of_none_or_of_a_plain_object_changes_nothing(disown):
    assert getattr(_Quolvar, disown)(None) is None
    plain = {"disown_UserElement": Q.UserElement, "disown_UserField": Q.UserField,
             "disown_UserVisitor": Q.UserVisitor}.get(disown)
    if plain is not None:
        obj = plain()
        before = sys.getrefcount(obj)
        assert getattr(_Quolvar, disown)(obj) is None
        assert sys.getrefcount(obj) == before
    with pytest.raises(TypeError, match=r"in method '%s', argument 1 of type '%s \*'" % (disown, disown[7:])):
        getattr(_Quolvar, disown)(1.0)


# ---- answers and errors of Python overrides -----------------------------------------------------

ME = Q.cvar.electronmass


def electrons(n):
    M = np.zeros((n, 8))
    M[:, 5], M[:, 6], M[:, 7] = 100.0, ME, -1.0
    return Q.Bunch6d(M)


def electrons_t(n):
    X = np.zeros((n, 6))
    X[:, 5] = 100.0
    return Q.Bunch6dT(ME, 1.0, -1.0, X)


def effect_answering(answer):
    """A Python effect whose compute_force (either form) returns answer(bunch)."""
    class Answer(Q.UserEffect):
        def compute_force(self, bunch, *steps):
            return answer(bunch)
    return Answer()


def field_answering(answer):
    class Answer(Q.UserField):
        def get_field(self, x, y, z, t):
            return answer()
    return Answer(1.0)


def element_with(**methods):
    return type("Custom", (Q.UserElement,), methods)(1.0)


def force_of(answer, bunch=None):
    """The force and created particles of a Python effect, through the library's value form."""
    bunch = bunch if bunch is not None else electrons(2)
    args = (0.0, 1.0) if isinstance(bunch, Q.Bunch6d) else (1.0,)
    return Q.CollectiveEffect.compute_force(effect_answering(answer), bunch, *args)


def field_at_origin(answer):
    E, B = Q.Element.get_field(field_answering(answer), np.zeros(1), 0.0, 0.0, 0.0)
    return E[0], B[0]


def track_through(element, backward=False):
    lat = Q.Lattice()
    lat.append_ref(element)
    beam = Q.Beam(electrons(2))
    return lat.btrack(beam) if backward else lat.track(beam)


def visit_base():
    class Bare(Q.UserVisitor):
        pass
    lat = Q.Lattice()
    lat.accept(Bare())


def base_compute_force(bunch, *args):
    class Bare(Q.UserEffect):
        pass
    e = Bare()
    return Q.UserEffect.compute_force(e, bunch, *args)  # the instance's own: the library's base


FOUR = np.zeros(4)

# (what is done, exception raised or None, text of the exception (a part of it), text on the
# error channel or None). An error line written during the call also raises: a wrong answer of an
# override (ValueError) or a base operation that must be overridden (RuntimeError) stops the script.
ERRORS = [
    # double answers
    (lambda: Q.Element.get_length(element_with(get_length=lambda self: "2")), TypeError,
     "in output value of type 'double'", None),
    (lambda: Q.Element.get_width(element_with(get_width=lambda self: None)), TypeError,
     "in output value of type 'double'", None),
    (lambda: Q.Element.get_height(element_with(get_height=lambda self: 10**400)), TypeError,
     "in output value of type 'double'", None),
    # the override raises: its own exception reaches the caller unchanged
    (lambda: Q.Element.get_width(element_with(get_width=lambda self: {}["w"])), KeyError, "w", None),
    (lambda: track_through(element_with(track=lambda self, b: 1 / 0)), ZeroDivisionError, "division",
     "UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n"),
    # get_field answers of the wrong shape: an exception (the error line is written as well)
    (lambda: field_at_origin(lambda: np.zeros((2, 3))), ValueError, "Return value must be a tuple (Numpy array, Numpy array).",
     "Return value must be a tuple (Numpy array, Numpy array).\n"),
    (lambda: field_at_origin(lambda: (FOUR[:3], FOUR[:3], FOUR[:3])), ValueError, "Return value must be a tuple (Numpy array, Numpy array).",
     "Return value must be a tuple (Numpy array, Numpy array).\n"),
    (lambda: field_at_origin(lambda: 7.0), ValueError, "Return value must be a tuple (Numpy array, Numpy array).",
     "Return value must be a tuple (Numpy array, Numpy array).\n"),
    (lambda: field_at_origin(lambda: (FOUR, FOUR)), ValueError,
     "Both field vectors must contain exactly 3 elements.", None),
    (lambda: field_at_origin(lambda: (np.zeros((3, 1)), np.zeros((3, 1)))), ValueError, "", None),
    (lambda: field_at_origin(lambda: (np.zeros(3, complex), np.zeros(3))), TypeError, "", None),
    # compute_force answers
    (lambda: force_of(lambda b: [1.0, 2.0, 3.0]), TypeError, "Expected a tuple of (NumPy array, Bunch6d)", None),
    # the refusal tells the shape of the answer wanted and what came instead
    (lambda: force_of(lambda b: [1.0, 2.0, 3.0]), TypeError, "compute_force must return the forces [MeV/m] as a NumPy "
     "array of shape (particles, 3) or (3,), or a tuple (forces, Bunch6d of created particles), not list", None),
    (lambda: force_of(lambda b: 3.0, electrons_t(2)), TypeError,
     "Expected a tuple of (NumPy array, Bunch6dT)", None),
    (lambda: force_of(lambda b: [[1, 2, 3], [4, 5, 6]]), TypeError,
     "Second element of the tuple must be a Bunch6d.", None),
    (lambda: force_of(lambda b: (np.zeros((len(b), 3)), None)), TypeError,
     "Second element of the tuple must be a Bunch6d.", None),
    (lambda: force_of(lambda b: (np.zeros((len(b), 3)), electrons(1)), electrons_t(2)), TypeError,
     "Second element of the tuple must be a Bunch6dT.", None),
    (lambda: force_of(lambda b: np.zeros((len(b), 4))), ValueError,
     "The force matrix must have exactly 3 columns.", None),
    (lambda: force_of(lambda b: np.zeros(4)), ValueError, "The force matrix must have exactly 3 columns.", None),
    (lambda: force_of(lambda b: np.zeros((2, 2, 3))), ValueError, "", None),
    # base operations that a subclass does not override
    (lambda: track_through(element_with(), backward=True), RuntimeError, "btrack(Bunch6d) must be overridden in UserElement subclass",
     "btrack(Bunch6d) must be overridden in UserElement subclass\n"),
    (lambda: Q.UserElement.track(Q.UserElement(1.0), electrons(1)), RuntimeError, "track(Bunch6d) must be overridden in UserElement subclass",
     "track(Bunch6d) must be overridden in UserElement subclass\n"),
    (visit_base, RuntimeError, "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass",
     "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n"),
    (lambda: base_compute_force(electrons(2), 0.0, 1.0), RuntimeError, "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass",
     "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n"),
    (lambda: base_compute_force(electrons_t(2)), RuntimeError, "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass",
     "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass\n"),
]


@pytest.mark.parametrize("action, error, text, channel", ERRORS)
def test_errors_of_python_overrides(action, error, text, channel, capfd):
    _Quolvar._forget_last_line()  # the error channel drops a line that repeats the last one
    if error is None:
        action()
    else:
        with pytest.raises(error) as info:
            action()
        assert text in str(info.value)
    err = capfd.readouterr().err
    if channel is not None:
        assert err.count(channel) == 1


# ---- the forms of UserEffect_compute_force ------------------------------------------------------

class Recorder(Q.UserEffect):
    """Records the steps it is given; force Fz = number of steps, one row per particle."""

    def __init__(self):
        Q.UserEffect.__init__(self)
        self.steps = []

    def compute_force(self, bunch, *steps):
        self.steps.append(steps)
        F = np.zeros((len(bunch), 3))
        F[:, 2] = len(steps)
        return F


OVERLOADS = ("Wrong number or type of arguments for overloaded function 'UserEffect_compute_force'.\n"
             "  Possible C/C++ prototypes are:\n"
             "    UserEffect::compute_force(Bunch6d const &,double,double)\n"
             "    UserEffect::compute_force(Bunch6d const &,double)\n"
             "    UserEffect::compute_force(Bunch6d const &)\n"
             "    UserEffect::compute_force(Bunch6dT const &,double)\n"
             "    UserEffect::compute_force(Bunch6dT const &)\n")


@pytest.mark.parametrize("bunch, args, steps", [
    (electrons, (5.0, 2.0), (5.0, 2.0)),   # s-based, both steps [mm]
    (electrons, (5.0,), (5.0, 0.0)),       # dS_mm defaults to 0
    (electrons, (), (0.0, 0.0)),
    (electrons_t, (3.0,), (3.0,)),         # t-based, dt_mm [mm/c]
    (electrons_t, (), (0.0,)),
])
def test_every_form_reaches_the_python_method_and_returns_force_and_bunch(bunch, args, steps):
    effect = Recorder()
    proxy = _Quolvar.UserEffect__clone(effect)  # another adapter of the same instance, as a lattice makes
    F, created = _Quolvar.UserEffect_compute_force(proxy, bunch(2), *args)
    assert effect.steps == [steps]
    assert F.dtype == np.float64 and F.shape == (2, 3) and np.all(F[:, 2] == len(steps))
    assert type(created) is type(bunch(0)) and len(created) == 0

    # the instance itself: a base call, whatever the form, which must be overridden
    with pytest.raises(RuntimeError, match="must be overridden in UserEffect subclass"):
        _Quolvar.UserEffect_compute_force(effect, bunch(2), *args)
    assert len(effect.steps) == 1


def test_force_answers_of_every_accepted_shape():
    source = electrons(2)
    F, created = force_of(lambda b: (np.ones((len(b), 3)), source))
    assert F.shape == (2, 3) and len(created) == 2
    assert len(source) == 0  # the created particles were taken over, not copied
    F, created = force_of(lambda b: np.arange(3))          # one row of three (ints are safe)
    assert F.shape == (1, 3) and np.array_equal(F[0], [0, 1, 2])
    F, created = force_of(lambda b: np.zeros((0, 3)))
    assert F.shape == (0, 3)
    given = electrons(2)
    F, created = force_of(lambda b: (np.zeros((len(b), 3)), b), given)  # the bunch it was given
    assert len(created) == 2 and len(given) == 2


@pytest.mark.parametrize("args, text", [
    ((), OVERLOADS),
    (("effect",), OVERLOADS),
    (("effect", "bunch", 0.0, 0.0, 0.0),
     "UserEffect_compute_force expected at most 4 arguments, got 5\nAdditional information:\n" + OVERLOADS),
    (("effect", None, 0.0, 0.0),
     "invalid null reference in method 'UserEffect_compute_force', argument 2 of type 'Bunch6d const &'"
     "\nAdditional information:\n" + OVERLOADS),
    (("effect", "bunch", "S", 0.0),
     "in method 'UserEffect_compute_force', argument 3 of type 'double'\nAdditional information:\n" + OVERLOADS),
    (("effect", "bunch_t", "dt"),
     "in method 'UserEffect_compute_force', argument 3 of type 'double'\nAdditional information:\n" + OVERLOADS),
    ((1.0, "bunch"), "in method 'UserEffect_compute_force', argument 1 of type 'UserEffect *'"),  # tested form
    (("effect", "nothing"),
     "in method 'UserEffect_compute_force', argument 2 of type 'Bunch6dT const &'\nAdditional information:\n"
     + OVERLOADS),
])
def test_argument_errors_of_compute_force(args, text):
    values = {"effect": _Quolvar.UserEffect__clone(Recorder()), "bunch": electrons(1), "bunch_t": electrons_t(1), "nothing": 1.0}
    args = [values.get(a, a) if isinstance(a, str) and a in values else a for a in args]
    with pytest.raises(TypeError) as info:
        _Quolvar.UserEffect_compute_force(*args)
    assert str(info.value) == text


def test_type_error_of_the_method_keeps_or_gains_the_overload_text():
    def fail(bunch):
        raise TypeError("bad physics")
    proxy = _Quolvar.UserEffect__clone(effect_answering(fail))
    with pytest.raises(TypeError) as info:
        _Quolvar.UserEffect_compute_force(proxy, electrons(1))            # tested form: unchanged
    assert str(info.value) == "bad physics"
    with pytest.raises(TypeError) as info:
        _Quolvar.UserEffect_compute_force(proxy, electrons(1), 0.0, 1.0)  # untested form
    assert str(info.value) == "bad physics\nAdditional information:\n" + OVERLOADS
