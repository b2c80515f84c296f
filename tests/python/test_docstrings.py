"""Every public name of the module documents itself: signature, what it does, and units.

A docstring of a wrapped name starts with its signature lines (argument names and C++ types, one
line per overload) followed by the text of the declaration's doc comment. The rules checked:
- every class, constructor, method, property and module function has a text beyond its
  signature lines;
- a name that takes or returns floating-point numbers (a `double`, or an array type of the
  library such as MatrixNd, VectorNd, StaticVector or a mesh, in a signature or as a property's
  type) states units: a unit in brackets such as "[mm]", "[MeV/c]" or "[1]", or the word
  "dimensionless".
Inherited methods are checked once, on the class that declares them.
"""
import inspect
import pydoc
import re

import Quolvar

SIGNATURE = re.compile(r"^\s*[\w.]+\(.*\)(\s*->\s*.+)?\s*$")
PROPERTY_TYPE = re.compile(r"^\s*\w+ : .+$")
LAYOUT = re.compile(r"^\s*(\*Overload \d+:\*|\|)?\s*$")
QUANTITY = re.compile(r"\b(double|MatrixNd|VectorNd|StaticVector|Mesh\w*|ComplexMesh\w*|RealField|ComplexField|"
                      r"LorentzMatrix|Vector3d|FourVector)\b")
UNIT = re.compile(r"\[[^\]\s][^\]]*\]|dimensionless")


PLACEHOLDER = re.compile(r"^\s*Proxy of C\+\+ .* class\.\s*$")  # what a class without a comment gets


def split_docstring(doc):
    """(signature lines, text lines) of a docstring; a property's "name : type" line counts as
    its signature."""
    sigs, text = [], []
    for line in (doc or "").splitlines():
        if (SIGNATURE.match(line) or PROPERTY_TYPE.match(line)) and not text:
            sigs.append(line.strip())
        elif LAYOUT.match(line) or PLACEHOLDER.match(line):
            continue
        else:
            text.append(line.strip())
    return sigs, text


def constructs(init):
    """False for the __init__ of a class that Python cannot construct (it only raises)."""
    code = getattr(init, "__code__", None)
    return not (code and any("No constructor defined" in str(c) for c in code.co_consts))


def public_names():
    """(qualified name, docstring) of every public name of the module."""
    out = []
    for name, obj in sorted(vars(Quolvar).items()):
        if name.startswith("_") or "__" in name:  # private, or a hook of the binding (Class__clone)
            continue
        if inspect.isclass(obj):
            if obj.__module__ != "Quolvar":
                continue
            out.append((name, obj.__doc__))
            for attr, value in sorted(vars(obj).items()):
                if attr.startswith("_") and attr != "__init__":
                    continue
                if attr == "__init__" and not constructs(value):
                    continue
                if isinstance(value, property):
                    out.append((f"{name}.{attr}", value.__doc__))
                elif isinstance(value, (staticmethod, classmethod)):
                    out.append((f"{name}.{attr}", value.__func__.__doc__))
                elif callable(value):
                    out.append((f"{name}.{attr}", value.__doc__))
        elif callable(obj):
            out.append((name, obj.__doc__))
    return out


def takes_or_returns_quantity(doc):
    sigs, _ = split_docstring(doc)
    return any(QUANTITY.search(l) for l in sigs)


def test_split_docstring_reads_signatures_and_text():
    doc = ("\nset_length(Quadrupole self, double L)\n*Overload 1:*\nSets the length L [m].\n\n|\n\n"
           "*Overload 2:*\nOther form.\n")
    sigs, text = split_docstring(doc)
    assert sigs == ["set_length(Quadrupole self, double L)"]
    assert text == ["Sets the length L [m].", "Other form."]
    assert takes_or_returns_quantity(doc)
    assert not takes_or_returns_quantity("get_name(Element self) -> std::string const &\nThe name.")
    assert takes_or_returns_quantity("get_reading(Bpm self) -> StaticVector< 3 >\nReading [mm].")
    assert takes_or_returns_quantity("emitt_x : double\nEmittance [mm mrad]")
    assert split_docstring("emitt_x : double") == (["emitt_x : double"], [])  # a type is no text
    assert split_docstring("Proxy of C++ Drift class.")[1] == []
    for text, has_unit in (("[mm]", True), ("[MeV/c]", True), ("[1]", True), ("is dimensionless", True),
                           ("in mm", False), ("[ ]", False), ("a list []", False)):
        assert bool(UNIT.search(text)) == has_unit, text


def test_every_public_name_has_a_text():
    names = public_names()
    assert len(names) > 1000  # the module's whole surface is seen, not a fragment of it
    missing = [q for q, doc in names if not split_docstring(doc)[1]]
    assert not missing, f"{len(missing)} names without a docstring text, e.g. {missing[:20]}"


def test_names_with_quantities_state_units():
    missing = []
    for q, doc in public_names():
        if takes_or_returns_quantity(doc):
            text = " ".join(split_docstring(doc)[1])
            if not UNIT.search(text):
                missing.append(q)
    assert not missing, f"{len(missing)} names with quantities but no units, e.g. {missing[:20]}"


def test_help_shows_constructor_forms_with_units():
    page = pydoc.render_doc(Quolvar.Quadrupole, renderer=pydoc.plaintext)
    # both constructor forms with their argument names, and the units of their arguments
    assert "__init__(Quadrupole self, double L=0.0, double strength=0.0)" in page
    assert "__init__(Quadrupole self, double L, double P_over_Q, double K1)" in page
    for unit in ("[m]", "[MeV/c/m per e]", "[1/m^2]", "[MeV/c per e]"):
        assert unit in page
    # what is copied and what is shared is said where it matters
    assert "copy" in Quolvar.Lattice.append.__doc__ and "referenced" in Quolvar.Lattice.append_ref.__doc__
