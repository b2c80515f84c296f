"""The binding frame: proxy handles and lifetime, argument and result conventions, NumPy array
conversions with the parallel row copy, and most specific result classes.

The classes of the library proper appear with their own areas; the frame is exercised here
through the module's internal test hooks (names starting with an underscore: value class
_Probe, shared classes _SharedProbe/_DerivedProbe, array round trips) and through the module
variables and random-engine functions that exist from start-up."""
import re
import sys

import numpy as np
import pytest

import Quolvar
import _Quolvar as M


def raises(exc, text, f, *args):
    with pytest.raises(exc) as info:
        f(*args)
    assert str(info.value) == text
    return info.value


# ---- proxies, handles and lifetime -------------------------------------------------------

def test_value_proxy_owns_and_releases_its_object():
    live = Quolvar._live_probes()
    p = Quolvar._Probe(2.5)
    assert p.this.own() is True and Quolvar._live_probes() == live + 1
    del p
    assert Quolvar._live_probes() == live


def test_ownership_flag_decides_the_release():
    live = Quolvar._live_probes()
    p = Quolvar._Probe(1.0)
    h = p.this
    assert h.own(0) is True and h.own() is False
    del p
    assert Quolvar._live_probes() == live + 1  # borrowed: the proxy's release destroys nothing
    h.acquire()
    assert h.own() is True
    del h
    assert Quolvar._live_probes() == live
    q = Quolvar._Probe(1.0)
    q.this.disown()
    q.this.acquire()
    del q  # own flag flipped back and forth: one destruction, no unbalanced references
    assert Quolvar._live_probes() == live


def test_handle_chain_order_repr_and_conversion():
    p = Quolvar._Probe(1.0)
    h1 = p.this
    h2 = M.new__Probe(2.0)
    h3 = M.new__Probe(3.0)
    M._Probe_attach(p, h2)
    M._Probe_attach(p, h3)
    assert p.this is h1 and h1.next() is h3 and h3.next() is h2 and h2.next() is None
    # The repr names the handle, then the reprs of the handles chained behind it.
    assert repr(h1).endswith(repr(h3)) and repr(h3).endswith(repr(h2)) and len(repr(h1)) > len(repr(h3))
    assert Quolvar._read_probe(p) == 1.0  # the first handle of the chain that matches
    raises(TypeError, "Attempt to append a non SwigPyObject", h1.append, 5)


def test_handle_comparison_and_integer():
    s = Quolvar._SharedProbe(1.0)
    a, b = Quolvar._same_shared(s), Quolvar._same_shared(s)
    # Two proxies of one shared object hold separate shares, hence separate heap pointers.
    assert a.this != b.this and int(a.this) != int(b.this)
    assert a.this == a.this
    assert Quolvar._use_count(s) == 3


@pytest.mark.parametrize("delete, make", [
    (M.delete__Probe, lambda: Quolvar._Probe(1.0)),
    (M.delete__SharedProbe, lambda: Quolvar._SharedProbe(1.0)),
])
def test_delete_of_none_and_later_use(delete, make):
    live = Quolvar._live_probes()
    assert delete(None) is None
    obj = make()
    assert delete(obj) is None
    assert Quolvar._live_probes() == live
    # The handle was cleared: any later use is refused instead of touching freed memory.
    with pytest.raises(TypeError, match="argument 1 of type"):
        obj.get()
    with pytest.raises(TypeError, match="argument 1 of type"):
        delete(obj)
    del obj
    assert Quolvar._live_probes() == live


def test_delete_of_a_derived_proxy_through_the_base_drops_only_a_temporary_share():
    live = Quolvar._live_probes()
    d = Quolvar._DerivedProbe(4.0)
    assert M.delete__SharedProbe(d) is None
    assert d.get() == 4.0 and Quolvar._use_count(d) == 1
    del d
    assert Quolvar._live_probes() == live


@pytest.mark.parametrize("delete, text", [
    (M.delete__Probe, "in method 'delete__Probe', argument 1 of type 'QuolvarTesting::Probe *'"),
    (M.delete__SharedProbe, "in method 'delete__SharedProbe', argument 1 of type 'QuolvarTesting::SharedProbe *'"),
])
def test_delete_of_a_foreign_object(delete, text):
    raises(TypeError, text, delete, 5)
    raises(TypeError, text, delete, Quolvar._Probe(1.0) if "Shared" in text else Quolvar._SharedProbe(1.0))


def test_this_followed_through_proxies_and_cycles_bounded():
    class Holder:
        pass
    outer = Holder()
    outer.this = Quolvar._Probe(7.0)
    assert Quolvar._read_probe(outer) == 7.0
    loop = Holder()
    loop.this = loop
    raises(TypeError, "in method '_read_probe', argument 1 of type 'QuolvarTesting::Probe const &'",
           Quolvar._read_probe, loop)


def test_registration_counts_and_replacement():
    raises(TypeError, "register expected 1 arguments, got 2", M._Probe_register, (1, 2))
    raises(TypeError, "attach expected 2 arguments, got 1", M._Probe_attach, 1)

    class Newer(Quolvar._Probe):
        pass
    try:
        M._Probe_register(Newer)
        assert type(Quolvar._copy_probe(Quolvar._Probe(1.0))) is Newer
    finally:
        M._Probe_register(Quolvar._Probe)
    assert type(Quolvar._copy_probe(Quolvar._Probe(1.0))) is Quolvar._Probe


def test_module_level_method_builders():
    class P:
        get = M.instance_method(M._Probe_get)
        make = M.static_method(M._make_probe)
    holder = P()
    holder.this = Quolvar._Probe(3.0).this
    assert holder.get() == 3.0
    assert P.make(0) is None
    assert M.SHARED_PTR_DISOWN == 0


# ---- argument and result conventions ----------------------------------------------------

@pytest.mark.parametrize("value, stored", [(2, 2.0), (True, 1.0), (2.5, 2.5), (np.float64(0.5), 0.5)])
def test_double_accepts_numbers(value, stored):
    p = Quolvar._Probe()
    M._Probe_set(p, value)
    assert p.get() == stored and type(p.get()) is float


ARG2_DOUBLE = "in method '_Probe_set', argument 2 of type 'double'"


@pytest.mark.parametrize("f, args, exc, text", [
    (M._Probe_set, ("p", "2"), TypeError, ARG2_DOUBLE),
    (M._Probe_set, ("p", 10 ** 400), TypeError, ARG2_DOUBLE),
    (M._Probe_set, ("p",), TypeError, "_Probe_set expected 2 arguments, got 1"),
    (M._make_probe, (2 ** 31,), OverflowError, "in method '_make_probe', argument 1 of type 'int'"),
    (M._make_probe, (1.0,), TypeError, "in method '_make_probe', argument 1 of type 'int'"),
    (M.rng_set_seed, (-1,), OverflowError, "in method 'rng_set_seed', argument 1 of type 'unsigned long'"),
    (M._table, (np.ones((1, 1)), -1), OverflowError, "in method '_table', argument 2 of type 'size_t'"),
    (M.rng_set, (b"mt19937",), TypeError, "in method 'rng_set', argument 1 of type 'char const *'"),
    (M._negate, (1,), TypeError, "in method '_negate', argument 1 of type 'bool'"),
    (M._negate, (None,), TypeError, "in method '_negate', argument 1 of type 'bool'"),
    (M.rng_set, (None,), TypeError, "in method 'rng_set', argument 1 of type 'char const *'"),
    (M._read_probe, (None,), TypeError,
     "invalid null reference in method '_read_probe', argument 1 of type 'QuolvarTesting::Probe const &'"),
    (M._read_probe_pointer, (None,), TypeError,
     "in method '_read_probe_pointer', argument 1 of type 'QuolvarTesting::Probe const *'"),
    (M._Probe_get, (None,), TypeError, "in method '_Probe_get', argument 1 of type 'QuolvarTesting::Probe const *'"),
    (M._SharedProbe_get, (None,), TypeError,
     "in method '_SharedProbe_get', argument 1 of type 'QuolvarTesting::SharedProbe const *'"),
])
def test_argument_errors(f, args, exc, text):
    args = tuple(Quolvar._Probe() if a == "p" else a for a in args)
    raises(exc, text, f, *args)


def test_shared_pointer_arguments():
    assert Quolvar._read_shared(None) == -1.0  # None: an empty shared pointer
    assert Quolvar._read_probe_pointer(Quolvar._Probe(1.5)) == 1.5
    assert Quolvar._read_shared(Quolvar._DerivedProbe(2.0)) == 2.0  # derived converts to base


@pytest.mark.parametrize("value, exc, text", [
    (-1, ValueError, "^number_of_threads must be at least 1, not -1; it stays"),
    (1.5, TypeError, "in variable 'Quolvar::number_of_threads' of type 'size_t'"),
])
def test_module_variable_errors(threads, value, exc, text):
    with pytest.raises(exc, match=text):
        Quolvar.cvar.number_of_threads = value


def test_space_charge_engine_variable():
    saved = Quolvar.cvar.SC_engine
    try:
        Quolvar.cvar.SC_engine = None
        assert Quolvar.cvar.SC_engine is None
        with pytest.raises(TypeError, match="in variable 'Quolvar::SC_engine'"):
            Quolvar.cvar.SC_engine = Quolvar._Probe()
    finally:
        Quolvar.cvar.SC_engine = saved


OVERLOADS = ("Wrong number or type of arguments for overloaded function '_which'.\n"
             "  Possible C/C++ prototypes are:\n"
             "    QuolvarTesting::which(size_t)\n"
             "    QuolvarTesting::which(double)\n"
             "    QuolvarTesting::which(std::string const &)\n"
             "    QuolvarTesting::which(MatrixNd const &)\n")


@pytest.mark.parametrize("arg, chosen", [
    (3, "size_t"), (True, "size_t"), (3.0, "double"), (-3, "double"), ("s", "string"),
    (np.ones(3), "MatrixNd"), (np.float32(1.0), "double"), (np.int64(3), "size_t"),  # NumPy scalars are numbers
    ([1], "MatrixNd"), ((1.0, 2.0), "MatrixNd"),  # lists and tuples are arrays
])
def test_overload_order_object_integer_float_text_array(arg, chosen):
    assert Quolvar._which(arg) == chosen


def test_overload_errors():
    raises(TypeError, "must be real number, not dict; in method '_which', argument 1\nAdditional information:\n"
           + OVERLOADS, M._which, {})
    raises(TypeError, "_which expected at most 1 arguments, got 2\nAdditional information:\n" + OVERLOADS,
           M._which, 1, 2)
    raises(TypeError, OVERLOADS, M._which)
    # None passes the text test, then its conversion refuses the null reference on its own.
    raises(TypeError, "invalid null reference in method '_which', argument 1 of type 'std::string const &'",
           M._which, None)


@pytest.mark.parametrize("kind, exc, text", [
    ("bad_alloc", MemoryError, re.compile(r"_raise: out of memory \(std::bad_alloc\): this process uses \d+ bytes "
                                          r"of address space( and may allocate \d+ bytes more)?")),
    ("invalid_argument", ValueError, "bad argument"),
    ("out_of_range", IndexError, "error: index out of range"),
    ("runtime_error", RuntimeError, "something failed"),
    ("int", RuntimeError, "Quolvar: tracking interrupted by an exception"),
])
def test_library_exceptions_arrive_as_python_exceptions(kind, exc, text):
    if isinstance(text, re.Pattern):  # a text that holds sizes of this process
        with pytest.raises(exc) as info:
            Quolvar._raise(kind)
        assert text.fullmatch(str(info.value)), str(info.value)
    else:
        raises(exc, text, Quolvar._raise, kind)
    assert Quolvar._raise("none") is None  # the interpreter and the module carry on


@pytest.mark.parametrize("then_throw", [False, True])
def test_pending_callback_error_is_the_result(then_throw):
    with pytest.raises(ZeroDivisionError):
        Quolvar._call_back(lambda: 1 / 0, then_throw)
    assert Quolvar._call_back(lambda: None, False) is None


def test_texts():
    assert Quolvar._echo_text("héllo") == "héllo"
    # None is no text: refused where the library reads the text, passed where it may be null.
    raises(TypeError, "in method '_echo_text', argument 1 of type 'char const *'", Quolvar._echo_text, None)
    assert Quolvar._echo_nullable_text(None) is None
    assert Quolvar._invalid_utf8() == "ab\udcff"  # any byte sequence decodes (surrogate escapes)
    assert Quolvar._negate(True) is False
    raises(TypeError, "in method '_echo_text', argument 1 of type 'char const *'", Quolvar._echo_text, "\udcff")


# ---- NumPy arrays ------------------------------------------------------------------------

A34 = np.arange(12.0).reshape(3, 4)


@pytest.mark.parametrize("arg, expected", [
    (2.5, [[2.5]]),
    (3, [[3.0]]),
    (np.float64(-1.0), [[-1.0]]),
    (np.arange(6.0), [np.arange(6.0)]),           # 1-d: one particle
    (np.zeros((0, 6)), np.zeros((0, 6))),
    (A34, A34),
    (np.asfortranarray(A34), A34),                # column-major
    (A34.T, A34.T),
    (A34[::2, ::-3], A34[::2, ::-3]),             # strided, negative stride
    (np.arange(12).reshape(3, 4), A34),           # int64 converted
    (np.arange(12, dtype=np.float32).reshape(3, 4), A34),
    (A34.astype(">f8"), A34),                     # non-native byte order
])
def test_matrix_conversions(arg, expected):
    for f in (Quolvar._matrix_roundtrip, Quolvar._matrix_cref_roundtrip):
        out = f(arg)
        assert out.dtype == np.float64 and out.ndim == 2 and out.flags.c_contiguous
        np.testing.assert_array_equal(out, np.asarray(expected, dtype=float).reshape(out.shape))
        assert out.shape == np.asarray(expected).reshape(out.shape).shape


def test_read_only_matrix_is_accepted():
    a = A34.copy()
    a.setflags(write=False)
    np.testing.assert_array_equal(Quolvar._matrix_roundtrip(a), A34)


@pytest.mark.parametrize("arg, exc, match", [
    ("x", TypeError, "must be real number"),
    (None, TypeError, "must be real number"),
    (np.ones((2, 2), dtype=complex), ValueError, "^expected a matrix: .*Cannot cast array data"),
    (np.ones((2, 2, 2)), ValueError, "^expected a matrix: .*too deep"),
    ([[[1.0]]], ValueError, "^expected a matrix: .*maximum number of dimension"),
    ([[1, 2], [3]], ValueError, "^expected a matrix: .*inhomogeneous"),
    ([["a", "b"]], ValueError, "^expected a matrix: .*'a' is not a number"),
])
def test_matrix_refusals(arg, exc, match):
    with pytest.raises(exc, match=match):
        Quolvar._matrix_roundtrip(arg)


@pytest.mark.parametrize("n", [1, 3, 8])
def test_large_matrix_round_trip_is_bit_exact(threads, n):
    Quolvar.cvar.number_of_threads = n
    rng = np.random.default_rng(7)
    a = rng.standard_normal((10 ** 6, 6))
    a[::97, 2] = np.nan  # payloads and specials copied unchanged
    a[1, :] = [-0.0, np.inf, -np.inf, 5e-324, 1.7976931348623157e308, 0.0]
    b = Quolvar._matrix_roundtrip(a)
    assert b.tobytes() == a.tobytes()
    f = Quolvar._matrix_roundtrip(np.asfortranarray(a[::-1]))
    assert f.tobytes() == a[::-1].tobytes()


@pytest.mark.parametrize("rows, threads_n", [(3, 8), (10, 4), (1, 2), (7, 3)])
def test_small_matrices_under_any_thread_count(threads, rows, threads_n):
    Quolvar.cvar.number_of_threads = threads_n
    a = np.arange(rows * 5, dtype=float).reshape(rows, 5)
    np.testing.assert_array_equal(Quolvar._matrix_roundtrip(a), a)


@pytest.mark.parametrize("arg, expected", [
    (2, [2, 2, 2]),
    (1.5, [1.5, 1.5, 1.5]),
    (np.array([1, 2, 3]), [1, 2, 3]),
    (np.array([[1.0, 2.0, 3.0]]), [1, 2, 3]),
    (np.array([[1.0], [2.0], [3.0]]), [1, 2, 3]),
    (np.arange(9.0)[::3], [0, 3, 6]),
])
def test_vector3_conversions(arg, expected):
    out = Quolvar._vector3_roundtrip(arg)
    assert out.shape == (3, 1)
    np.testing.assert_array_equal(out[:, 0], expected)


NOT_A_VECTOR = "expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number"


@pytest.mark.parametrize("f, arg, exc, text", [
    (Quolvar._vector3_roundtrip, np.ones((2, 3)), ValueError,
     "expected a vector with 3 elements: shape (3,), (3, 1) or (1, 3), got shape (2, 3)"),
    (Quolvar._vector3_roundtrip, np.ones(4), ValueError,
     "expected a vector with 3 elements: shape (3,), (3, 1) or (1, 3), got shape (4,)"),
    (Quolvar._vector3_roundtrip, [1, 2], ValueError,
     "expected a vector with 3 elements: shape (3,), (3, 1) or (1, 3), got shape (2,)"),
    (Quolvar._vector3_roundtrip, None, TypeError, NOT_A_VECTOR),
    (Quolvar._vector4_roundtrip, np.ones(3), ValueError,
     "expected a vector with 4 elements: shape (4,), (4, 1) or (1, 4), got shape (3,)"),
    (Quolvar._vector4_roundtrip, "x", TypeError, NOT_A_VECTOR),
    (Quolvar._vector_roundtrip, np.ones((2, 5)), ValueError,
     "expected a vector of shape (n,), (n, 1) or (1, n), got shape (2, 5)"),
    (Quolvar._vector_roundtrip, "x", TypeError, NOT_A_VECTOR),
    (Quolvar._double_list_roundtrip, {}, TypeError, NOT_A_VECTOR),
    (Quolvar._complex_list_roundtrip, "x", TypeError, NOT_A_VECTOR),
])
def test_vector_refusals(f, arg, exc, text):
    with pytest.raises(exc) as info:  # the text, then the method and the argument it was given as
        f(arg)
    assert re.fullmatch(re.escape(text) + r"; in method '_\w+', argument 1 \(\w+\)", str(info.value))


@pytest.mark.parametrize("f, arg, expected, dtype", [
    (Quolvar._vector_roundtrip, np.ones((1, 5)), np.ones(5), float),
    (Quolvar._vector_roundtrip, np.arange(5.0).reshape(5, 1), np.arange(5.0), float),
    (Quolvar._vector_roundtrip, 2.5, [2.5], float),
    (Quolvar._vector_roundtrip, np.zeros(0), np.zeros(0), float),
    (Quolvar._double_list_roundtrip, np.arange(4).reshape(2, 2), [0, 1, 2, 3], float),
    (Quolvar._double_list_roundtrip, 3, [3.0], float),
    (Quolvar._complex_list_roundtrip, np.array([[1, 2j], [3, 4 - 1j]]), [1, 2j, 3, 4 - 1j], complex),
    (Quolvar._complex_list_roundtrip, 3, [3 + 0j], complex),
    (Quolvar._complex_list_roundtrip, 1 - 2j, [1 - 2j], complex),
    (Quolvar._complex_list_roundtrip, np.arange(3.0), [0, 1, 2], complex),
    (Quolvar._complex_list_roundtrip, np.zeros(0), np.zeros(0), complex),
    (Quolvar._vector4_roundtrip, np.array([[1, 2, 3, 4]]), [1, 2, 3, 4], float),
])
def test_vector_and_list_results_are_columns(f, arg, expected, dtype):
    out = f(arg)
    assert out.dtype == dtype and out.shape == (len(expected), 1)
    np.testing.assert_array_equal(out[:, 0], expected)


def test_sequences_convert_as_numpy_does():
    # Lists and tuples of numbers are arrays wherever an array is taken.
    np.testing.assert_array_equal(Quolvar._vector3_roundtrip([1, 2, 3])[:, 0], [1, 2, 3])
    np.testing.assert_array_equal(Quolvar._vector_roundtrip((1.0, 2.0))[:, 0], [1, 2])
    np.testing.assert_array_equal(Quolvar._double_list_roundtrip([[1, 2], [3, 4]])[:, 0], [1, 2, 3, 4])
    np.testing.assert_array_equal(Quolvar._complex_list_roundtrip([1, 2j])[:, 0], [1, 2j])
    np.testing.assert_array_equal(Quolvar._matrix_roundtrip([[1, 2, 3], [4, 5, 6]]), [[1, 2, 3], [4, 5, 6]])
    # an object that is neither a sequence nor a number: a TypeError, never SystemError
    with pytest.raises(TypeError):
        Quolvar._complex_list_roundtrip({})


def test_field_pair_result():
    E, B = Quolvar._field_pair()
    assert E.shape == (3,) and B.shape == (3,)
    np.testing.assert_array_equal(np.concatenate([E, B]), [1, 2, 3, 4, 5, 6])


def test_four_by_four_matrix_result():
    np.testing.assert_array_equal(Quolvar._static_matrix44(), 10 * np.arange(4)[:, None] + np.arange(4))


@pytest.mark.parametrize("bunches, shape", [(0, (0, 0, 0)), (1, (3, 4)), (2, (2, 3, 4)), (5, (5, 3, 4))])
def test_transport_table_shapes(threads, bunches, shape):
    Quolvar.cvar.number_of_threads = 3
    t = Quolvar._table(A34, bunches)
    assert t.shape == shape and t.dtype == np.float64
    if bunches > 1:
        np.testing.assert_array_equal(t, A34[None, :, :] + np.arange(bunches)[:, None, None])


# ---- most specific result classes --------------------------------------------------------

def test_most_specific_class_of_results():
    live = Quolvar._live_probes()
    assert Quolvar._make_probe(0) is None  # empty pointer
    assert Quolvar._make_probe(1) is None  # the base is not listed
    d = Quolvar._make_probe(2)
    assert type(d) is Quolvar._DerivedProbe and d.get() == 2.0
    assert Quolvar._use_count(d) == 1  # the proxy holds the only share
    items = Quolvar._make_probes()
    assert [type(x).__name__ for x in items] == ["_DerivedProbe", "NoneType", "NoneType", "_DerivedProbe"]
    del d, items
    assert Quolvar._live_probes() == live


def test_none_results_keep_none_balanced():
    before = sys.getrefcount(None)
    for _ in range(10000):
        Quolvar._make_probe(0)
        Quolvar._make_probe(1)
    assert abs(sys.getrefcount(None) - before) < 100
