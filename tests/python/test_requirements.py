"""Every package that a test, an example or a benchmark imports is named in requirements-dev.txt,
the one list that scripts/setup.sh and continuous integration install from: a package that only
this machine happens to have would fail on a new one."""
import ast
import importlib.metadata
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ["tests/python", "examples", "bench", "python", "scripts"]
# Modules of the project itself (the extension, its wrapper, helpers beside the scripts).
OWN = {"Quolvar", "_Quolvar"}


def requirement_names():
    names = set()
    for line in (ROOT / "requirements-dev.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            names.add(normalise(re.split(r"[<>=!~\[; ]", line, maxsplit=1)[0]))
    return names


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def imported_modules(path):
    """Top-level names of every import in a file, pytest.importorskip("...") included."""
    tree = ast.parse(path.read_text(), filename=str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]
        elif (isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "importorskip"
              and node.args and isinstance(node.args[0], ast.Constant)):
            yield node.args[0].value.split(".")[0]


def python_files():
    for folder in SOURCES:
        yield from sorted((ROOT / folder).rglob("*.py"))


def test_every_imported_package_is_in_requirements_dev():
    local = {p.stem for p in python_files()} | OWN
    distributions = importlib.metadata.packages_distributions()
    wanted = requirement_names()
    missing = {}
    for path in python_files():
        for module in imported_modules(path):
            if module in local or module in sys.stdlib_module_names:
                continue
            # A module not installed here is named by itself (its distribution usually shares the name).
            dists = distributions.get(module, [module])
            if not any(normalise(d) in wanted for d in dists):
                missing.setdefault(module, []).append(str(path.relative_to(ROOT)))
    assert not missing, f"imported but not in requirements-dev.txt: {missing}"

