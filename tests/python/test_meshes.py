"""NumPy conversions of meshes: shapes, element order, dtypes and refusals."""
import numpy as np
import pytest

import Quolvar

ROUNDTRIPS = {
    (1, "real"): Quolvar._mesh1d_roundtrip,
    (2, "real"): Quolvar._mesh2d_roundtrip,
    (3, "real"): Quolvar._mesh3d_roundtrip,
    (1, "complex"): Quolvar._complex_mesh1d_roundtrip,
    (2, "complex"): Quolvar._complex_mesh2d_roundtrip,
    (3, "complex"): Quolvar._complex_mesh3d_roundtrip,
}
NAMES = {1: "one", 2: "two", 3: "three"}
SHAPES = {1: (5,), 2: (3, 4), 3: (2, 3, 4)}


@pytest.mark.parametrize("rank,kind", sorted(ROUNDTRIPS))
def test_roundtrip_keeps_shape_order_and_values(rank, kind):
    shape = SHAPES[rank]
    a = np.arange(np.prod(shape), dtype=float).reshape(shape) * 0.5 - 1.0
    if kind == "complex":
        a = a + 1j * (a[::-1] if rank == 1 else 2.0 * a)
    b = ROUNDTRIPS[(rank, kind)](a)
    assert b.dtype == (np.complex128 if kind == "complex" else np.float64)
    assert b.shape == shape
    np.testing.assert_array_equal(b, a)


def test_non_contiguous_and_integer_arrays_are_converted_element_by_element():
    a = np.arange(60).reshape(3, 4, 5)
    b = Quolvar._mesh3d_roundtrip(a.transpose(2, 0, 1)[:, ::2, :])
    np.testing.assert_array_equal(b, a.transpose(2, 0, 1)[:, ::2, :].astype(float))
    c = Quolvar._complex_mesh1d_roundtrip(np.array([1.0, 2.5]))
    np.testing.assert_array_equal(c, [1.0 + 0j, 2.5 + 0j])
    assert Quolvar._mesh1d_roundtrip(np.zeros(0)).shape == (0,)
    assert Quolvar._mesh3d_roundtrip(np.zeros((2, 0, 3))).shape == (2, 0, 3)


@pytest.mark.parametrize("rank,kind", sorted(ROUNDTRIPS))
@pytest.mark.parametrize("bad", [None, 3.0, "abc"])
def test_non_arrays_raise_type_error(rank, kind, bad):
    with pytest.raises(TypeError, match=f"^Expected a {NAMES[rank]}-dimensional NumPy array"):
        ROUNDTRIPS[(rank, kind)](bad)


# Lists convert as NumPy converts them; a list of the wrong depth names the dimensions expected.
@pytest.mark.parametrize("rank,kind", sorted(ROUNDTRIPS))
def test_lists_are_meshes(rank, kind):
    good = np.arange(2.0 ** rank).reshape((2,) * rank).tolist()
    np.testing.assert_array_equal(ROUNDTRIPS[(rank, kind)](good), np.array(good))
    bad = [[[1.0, 2.0]]] if rank < 3 else [1.0, 2.0]
    s = "" if rank == 1 else "s"
    with pytest.raises(ValueError, match=f"^expected a mesh of {rank} dimension{s} \\(numbers\\)"):
        ROUNDTRIPS[(rank, kind)](bad)


@pytest.mark.parametrize("rank", [1, 2, 3])
def test_wrong_dimension_count_raises_numpys_error(rank):
    wrong = np.zeros((2,) * (rank + 1)) if rank < 3 else np.zeros((2, 2))
    with pytest.raises(ValueError):
        ROUNDTRIPS[(rank, "real")](wrong)


def test_complex_array_is_not_cast_to_real():
    with pytest.raises(ValueError, match="Cannot cast array data"):
        Quolvar._mesh1d_roundtrip(np.array([1 + 2j]))
