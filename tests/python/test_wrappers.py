"""Every wrapper of the module can work: each public method and function is called at least once,
the Python side of each wrapper refers only to names that exist, and every constructor form that
a docstring shows is one the dispatcher accepts.

Calling with arguments of a type no overload takes reaches every wrapper's Python side (where a
guard written for another signature fails with a NameError) and its dispatcher, which must answer
with the TypeError of the overload texts, without running the library."""
import builtins
import dis
import re
import types

import pytest

import _Quolvar
import Quolvar as Q


class _Nothing:
    """An argument no wrapper takes."""


def public_callables():
    """(name, callable, arguments) of every public method of every class and of every public
    module function, each with arguments of a type no overload takes."""
    out = []
    for cname, obj in sorted(vars(Q).items()):
        if cname.startswith("_"):
            continue
        if isinstance(obj, type):
            if obj.__module__ != "Quolvar":
                continue
            for mname, member in sorted(vars(obj).items()):
                if mname.startswith("__") or not callable(member):
                    continue
                out.append((f"{cname}.{mname}", getattr(obj, mname), (_Nothing(), _Nothing())))
        elif callable(obj) and getattr(obj, "__module__", "Quolvar") in ("Quolvar", None, "_Quolvar"):
            out.append((cname, obj, (_Nothing(), _Nothing(), _Nothing())))
    return out


CALLABLES = public_callables()


def test_every_public_wrapper_is_reached_and_dispatches():
    assert len(CALLABLES) > 900  # the whole surface, not a fragment of it
    wrong = []
    for name, f, args in CALLABLES:
        try:
            f(*args)
            wrong.append((name, "no error"))
        except TypeError:
            pass
        except Exception as e:  # NameError, AttributeError, SystemError: a wrapper that cannot work
            wrong.append((name, f"{type(e).__name__}: {e}"))
    assert not wrong, wrong


def python_side_functions():
    """(qualified name, function) of every function the module defines in Python."""
    out = []
    for cname, obj in sorted(vars(Q).items()):
        if isinstance(obj, type) and obj.__module__ == "Quolvar":
            out += [(f"{cname}.{n}", f) for n, f in sorted(vars(obj).items()) if isinstance(f, types.FunctionType)]
        elif isinstance(obj, types.FunctionType) and obj.__module__ == "Quolvar":
            out.append((cname, obj))
    return out


def test_python_side_of_every_wrapper_names_only_what_exists():
    functions = python_side_functions()
    assert len(functions) > 100
    undefined = []
    for name, f in functions:
        instructions = list(dis.get_instructions(f))
        for i, ins in enumerate(instructions):
            if ins.opname == "LOAD_GLOBAL":
                g = ins.argval
                if g not in f.__globals__ and not hasattr(builtins, g):
                    undefined.append((name, g))
                # a call into the extension module names one of its functions
                if g == "_Quolvar" and i + 1 < len(instructions) and instructions[i + 1].opname in ("LOAD_ATTR",
                                                                                                     "LOAD_METHOD"):
                    attr = instructions[i + 1].argval
                    if not hasattr(_Quolvar, attr):
                        undefined.append((name, f"_Quolvar.{attr}"))
    assert not undefined, undefined


SIGNATURE = re.compile(r"^\s*__init__\((\w+) self(?:, (.*))?\)\s*->\s*\w+\s*$")
# a value of each simple argument type (a text of no known name is refused with a ValueError:
# the form itself exists)
SIMPLE = {"double": 0.5, "int": 1, "size_t": 1, "bool": True, "long": 1, "unsigned long": 1, "char const *": "x",
          "std::string const &": "x", "std::string": "x"}


def documented_simple_forms():
    """(class, arguments, signature line) of every constructor form whose docstring signature
    takes numbers and texts only, for each count its defaults allow."""
    out = []
    for name, cls in sorted(vars(Q).items()):
        if not isinstance(cls, type) or name.startswith("_") or cls.__module__ != "Quolvar":
            continue
        for line in (cls.__init__.__doc__ or "").splitlines():
            m = SIGNATURE.match(line)
            if not m:
                continue
            params = []
            for p in (m.group(2) or "").split(", "):
                if not p:
                    continue
                pm = re.match(r"^(.*?)\s+(\w+)(?:=(.*))?$", p)
                params.append((pm.group(1).strip(), pm.group(3)))
            if not all(t in SIMPLE for t, _ in params):
                continue
            required = sum(1 for _, default in params if default is None)
            for k in range(required, len(params) + 1):
                out.append((cls, [SIMPLE[t] for t, _ in params[:k]], line.strip()))
    return out


def test_every_documented_constructor_form_is_accepted():
    forms = documented_simple_forms()
    assert len(forms) > 100
    refused = []
    for cls, args, line in forms:
        try:
            cls(*args)
        except TypeError as e:  # the dispatcher refuses a form the docstring shows
            refused.append((line, len(args), str(e).splitlines()[0]))
        except Exception:  # a value refused (ValueError, ...): the form itself exists
            pass
    assert not refused, refused


def test_a_sector_bend_shows_the_forms_it_takes():
    doc = Q.SBend.__init__.__doc__
    assert "__init__(SBend self, double L=0.0) -> SBend" in doc
    assert "__init__(SBend self, double L, double angle, double P_over_Q, double E1=0.0, double E2=0.0, double K1=0.0)" in doc
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function 'new_SBend'"):
        Q.SBend(1.0, 0.1)  # two numbers leave the bend half specified


@pytest.mark.parametrize("angle, warned", [(10.0, True), (-7.0, True), (6.28, False), (0.1, False)])
def test_a_bend_beyond_a_full_turn_is_warned(capfd, angle, warned):
    capfd.readouterr()
    Q.SBend(1.0, angle, 1000.0)
    err = capfd.readouterr().err
    assert ("more than a full turn" in err) == warned, err


# The README's rule: a call with one form takes keyword arguments, a call with several forms
# (and a method) takes its arguments by position only.
@pytest.mark.parametrize("call, takes_keywords", [
    (lambda: Q.Drift(L=1.0), True),
    (lambda: Q.Bpm(L=0.1, resolution=0.01), True),
    (lambda: Q.SBend(L=1.0, angle=0.1, P_over_Q=1000.0), False),
    (lambda: Q.Quadrupole(L=0.2, strength=1.0), False),
    (lambda: Q.Drift(1.0).set_name(n="D"), False),
])
def test_keyword_arguments_as_documented(call, takes_keywords):
    if takes_keywords:
        call()
    else:
        with pytest.raises(TypeError):
            call()
