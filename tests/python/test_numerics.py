"""Kinematics, frames and integrator settings from Python: Lorentz functions with their array
arguments and results, Frame constructors, axes and in-place composition, the random-engine
selection and the ODE solver settings."""
import numpy as np
import pytest

import Quolvar
import _Quolvar as M

FRAME_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'new_Frame'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Frame::Frame(double,double,double,double,double,double)\n"
    "    Frame::Frame(double,double,double,Rotation const &)\n"
    "    Frame::Frame(Vector3d const &,double,double,double)\n"
    "    Frame::Frame(Vector3d const &,Rotation const &)\n"
    "    Frame::Frame()\n"
    "    Frame::Frame(Vector3d const &)\n"
    "    Frame::Frame(Rotation const &)\n")
BOOST_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'lorentz_boost'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Quolvar::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)\n"
    "    Quolvar::lorentz_boost(StaticVector< 3 > const &,FourVector const &)\n")
ADDITIONAL = "\nAdditional information:\n"


def raises(exc, text, f, *args):
    with pytest.raises(exc) as info:
        f(*args)
    assert str(info.value) == text


def rotation_matrix(a1, a2, a3):
    """Rz(a1) Ry(a2) Rx(a3): turns by a3 about x first, then a2 about y, then a1 about z."""
    c, s = np.cos, np.sin
    Rz = np.array([[c(a1), -s(a1), 0], [s(a1), c(a1), 0], [0, 0, 1]])
    Ry = np.array([[c(a2), 0, s(a2)], [0, 1, 0], [-s(a2), 0, c(a2)]])
    Rx = np.array([[1, 0, 0], [0, c(a3), -s(a3)], [0, s(a3), c(a3)]])
    return Rz @ Ry @ Rx


def origin_and_axes(f):
    return f.get_origin(), np.hstack([f.get_nx(), f.get_ny(), f.get_nz()])


# ---- Lorentz transformations ------------------------------------------------------------

def test_boost_of_rest_event_and_its_matrix():
    beta = np.array([0.6, 0.0, 0.0])  # gamma = 1.25
    X = Quolvar.lorentz_boost(beta, np.array([1.0, 0.0, 0.0, 0.0]))
    assert X.shape == (4, 1) and X.dtype == np.float64
    np.testing.assert_allclose(X.ravel(), [1.25, -0.75, 0, 0], atol=1e-15)
    L = Quolvar.lorentz_boost_matrix(beta)
    assert L.shape == (4, 4)
    np.testing.assert_allclose(L[0], [1.25, -0.75, 0, 0], atol=1e-15)
    np.testing.assert_array_equal(Quolvar.lorentz_boost_matrix(0.0), np.eye(4))


def test_boost_matrix_agrees_with_boost_and_keeps_the_metric():
    rng = np.random.default_rng(3)
    eta = np.diag([1.0, -1.0, -1.0, -1.0])
    for _ in range(20):
        beta = rng.normal(size=3)
        beta *= 0.95 * rng.random() / np.linalg.norm(beta)
        X = rng.normal(size=(4, 1))
        L = Quolvar.lorentz_boost_matrix(beta)
        np.testing.assert_allclose(L @ X, Quolvar.lorentz_boost(beta, X), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(L.T @ eta @ L, eta, atol=1e-12)  # a Lorentz transformation
        back = Quolvar.lorentz_boost(-beta, Quolvar.lorentz_boost(beta, X))
        np.testing.assert_allclose(back, X, atol=1e-12)


def test_a_number_stands_for_a_vector():
    # p = 2.0 is the four-vector (2, 2, 2, 2); a scalar velocity s is (s, s, s)
    beta = np.array([0.1, -0.2, 0.3])
    np.testing.assert_array_equal(Quolvar.lorentz_boost(beta, 2.0), Quolvar.lorentz_boost(beta, np.full(4, 2.0)))
    w = np.array([[0.1], [0.2], [0.3]])
    np.testing.assert_array_equal(Quolvar.relativistic_velocity_addition(0.0, w), w)
    np.testing.assert_array_equal(Quolvar.relativistic_velocity_addition(0.1, w),
                                  Quolvar.relativistic_velocity_addition(np.full(3, 0.1), w))


@pytest.mark.parametrize("u, w, expected", [
    ([0.5, 0, 0], [0.5, 0, 0], [0.8, 0, 0]),
    ([0.6, 0, 0], [0, 0.8, 0], [0.6, 0.64, 0]),
])
def test_velocity_addition(u, w, expected):
    v = Quolvar.relativistic_velocity_addition(np.array(u), np.array(w))
    assert v.shape == (3, 1)
    np.testing.assert_allclose(v.ravel(), expected, atol=1e-15)


def test_vector_argument_forms():
    u = np.array([0.3, 0.1, -0.2])
    expected = Quolvar.relativistic_velocity_addition(u, u)
    for form in (u, u.reshape(3, 1), u.reshape(1, 3), np.asfortranarray(np.vstack([u, u]))[0]):
        np.testing.assert_array_equal(Quolvar.relativistic_velocity_addition(form, u), expected)
    np.testing.assert_array_equal(Quolvar.lorentz_boost_matrix(np.array([0, 0, 0])), np.eye(4))  # integers converted
    raises(TypeError, "expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number; in method 'lorentz_boost_matrix', argument 1 (beta)",
           Quolvar.lorentz_boost_matrix, {})
    np.testing.assert_array_equal(Quolvar.lorentz_boost_matrix([0, 0, 0]), np.eye(4))  # a list is a vector
    raises(ValueError, "expected a vector with 3 elements: shape (3,), (3, 1) or (1, 3), got shape (3, 3); "
           "in method 'lorentz_boost_matrix', argument 1 (beta)",
           Quolvar.lorentz_boost_matrix, np.zeros((3, 3)))
    raises(ValueError, "expected a vector with 4 elements: shape (4,), (4, 1) or (1, 4), got shape (3,); "
           "in method 'lorentz_boost', argument 2 (X)",
           Quolvar.lorentz_boost, u, np.zeros(3))
    raises(TypeError, "expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number; in method 'lorentz_boost', argument 2 (X)"
           + ADDITIONAL + BOOST_PROTOTYPES, Quolvar.lorentz_boost, u, {})
    raises(TypeError, "lorentz_boost expected at most 2 arguments, got 3" + ADDITIONAL + BOOST_PROTOTYPES,
           Quolvar.lorentz_boost, u, u, u)


# ---- frames -----------------------------------------------------------------------------

def test_default_frame():
    origin, axes = origin_and_axes(Quolvar.Frame())
    assert origin.shape == (3, 1) and Quolvar.Frame().get_nz().shape == (3, 1)
    np.testing.assert_array_equal(origin, np.zeros((3, 1)))
    np.testing.assert_array_equal(axes, np.eye(3))


@pytest.mark.parametrize("angles", [(np.pi / 2, 0, 0), (0, np.pi / 2, 0), (0.3, -1.1, 2.2)])
def test_axes_are_the_columns_of_the_rotation_matrix(angles):
    origin, axes = origin_and_axes(Quolvar.Frame(1.0, -2.0, 3.5, *angles))
    np.testing.assert_array_equal(origin.ravel(), [1.0, -2.0, 3.5])
    np.testing.assert_allclose(axes, rotation_matrix(*angles), atol=1e-15)


def test_in_place_composition_and_quotient():
    a_args, b_args = (10.0, -5.0, 2.0, 0.4, -0.3, 1.2), (-1.0, 3.0, 7.0, -0.8, 0.5, 0.1)
    a, b, c = Quolvar.Frame(*a_args), Quolvar.Frame(*b_args), Quolvar.Frame(*a_args)
    ao, aR = origin_and_axes(a)
    bo, bR = origin_and_axes(b)
    a *= b  # b placed inside a
    o, R = origin_and_axes(a)
    np.testing.assert_allclose(o, ao + aR @ bo, atol=1e-13)
    np.testing.assert_allclose(R, aR @ bR, atol=1e-15)
    a /= c  # expressed in (old) a: b again
    o, R = origin_and_axes(a)
    np.testing.assert_allclose(o, bo, atol=1e-13)
    np.testing.assert_allclose(R, bR, atol=1e-15)
    # identity frames change nothing
    a *= Quolvar.Frame()
    a /= Quolvar.Frame()
    np.testing.assert_allclose(origin_and_axes(a)[0], bo, atol=1e-13)


def test_in_place_with_itself():
    a = Quolvar.Frame(1.0, 2.0, 3.0, 0.1, 0.2, 0.3)
    ao, aR = origin_and_axes(a)
    a *= a
    o, R = origin_and_axes(a)
    np.testing.assert_allclose(o, ao + aR @ ao, atol=1e-14)
    np.testing.assert_allclose(R, aR @ aR, atol=1e-15)
    a /= a
    o, R = origin_and_axes(a)
    np.testing.assert_array_equal(o, np.zeros((3, 1)))
    np.testing.assert_allclose(R, np.eye(3), atol=1e-15)


def test_in_place_result_owns_the_frame():
    a = Quolvar.Frame(1.0, 0, 0, 0, 0, 0)
    b = Quolvar.Frame(0, 2.0, 0, 0, 0, 0)
    before = a
    a *= b
    assert a.this.own() and not before.this.own()
    np.testing.assert_array_equal(a.get_origin().ravel(), [1.0, 2.0, 0.0])


def test_frame_argument_errors():
    raises(TypeError, FRAME_PROTOTYPES, M.new_Frame, 1.0, 2.0, 3.0)
    raises(TypeError, FRAME_PROTOTYPES, M.new_Frame, 1.0, 2.0, 3.0, 4.0, 5.0)
    raises(TypeError, "in method 'new_Frame', argument 1 of type 'Rotation const &'" + ADDITIONAL + FRAME_PROTOTYPES,
           M.new_Frame, np.zeros(3))  # arrays are not Vector3d objects
    raises(TypeError, "in method 'new_Frame', argument 6 of type 'double'" + ADDITIONAL + FRAME_PROTOTYPES,
           M.new_Frame, 1.0, 2.0, 3.0, 4.0, 5.0, "6")
    f = Quolvar.Frame()
    for name in ("Frame___imul__", "Frame___itruediv__"):
        op = getattr(M, name)
        raises(TypeError, f"in method '{name}', argument 2 of type 'Frame const &'", op, f, 1.0)
        raises(TypeError, f"invalid null reference in method '{name}', argument 2 of type 'Frame const &'", op, f, None)
        raises(TypeError, f"in method '{name}', argument 1 of type 'Frame *'", op, None, f)
    raises(TypeError, "in method 'Frame_get_origin', argument 1 of type 'Frame const *'", M.Frame_get_origin, None)
    np.testing.assert_array_equal(f.get_origin(), np.zeros((3, 1)))  # no failed call changed it


# ---- random engine and integrator settings ----------------------------------------------

def test_random_engine_selection(capfd):
    assert Quolvar.rng_get() == "mt19937"
    try:
        Quolvar.rng_set("ranlux48")
        assert Quolvar.rng_get() == "ranlux48"
        with pytest.raises(ValueError, match="unknown random number generator 'no_such_engine'"):
            Quolvar.rng_set("no_such_engine")
        assert Quolvar.rng_get() == "ranlux48"
        assert "unknown random number generator 'no_such_engine'" in capfd.readouterr().err
        Quolvar.rng_set_seed(2 ** 64 - 1)
        raises(OverflowError, "in method 'rng_set_seed', argument 1 of type 'unsigned long'", Quolvar.rng_set_seed, 2 ** 64)
    finally:
        Quolvar.rng_set("mt19937")
        Quolvar.rng_set_seed(5489)


def test_ode_solver_settings(capfd):
    s = Quolvar.Parallel_ODE_Solver()
    assert (s.get_odeint_algorithm(), s.get_odeint_epsabs(), s.get_odeint_epsrel()) == ("rk2", 0.001, 0.0)
    assert s.set_odeint_algorithm("yoshida4") is True and s.get_odeint_algorithm() == "yoshida4"
    with pytest.raises(ValueError, match="unknown ODE integration algorithm 'RK4'"):
        s.set_odeint_algorithm("RK4")
    assert s.get_odeint_algorithm() == "yoshida4"
    assert "unknown ODE integration algorithm 'RK4'" in capfd.readouterr().err
    s.set_odeint_epsrel(1e-6)
    assert s.get_odeint_epsrel() == 1e-6
