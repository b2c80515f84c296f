"""The README and the pages of docs/ it links to hold no leftovers of the tools that wrote them,
every page they name is there and linked, and the key tables list exactly the keys the library
reads."""
import re

import pytest

import Quolvar as Q
from conftest import ROOT, readme_and_guides

TEXTS = readme_and_guides()
ALL_TEXT = "\n".join(text for _, text in TEXTS)


# A machine's path or a line of a generating script would be noise (or worse, a wrong hint) to
# every reader.
@pytest.mark.parametrize("pattern", [
    r"(?<![\w.])/(?:tmp|home|work|root|Users|mnt|var|opt)/",  # absolute paths of a machine
    r"[A-Za-z]:\\\\",                                          # Windows drives
    r'"""',                                                    # Python string quotes of a script
    r"\bopen\(['\"]/",                                         # a script reading a file
    r"\.read\(\)\.replace\(",
])
@pytest.mark.parametrize("name, text", TEXTS, ids=[name for name, _ in TEXTS])
def test_readme_has_no_machine_paths_or_script_text(pattern, name, text):
    found = [line for line in text.splitlines() if re.search(pattern, line)]
    assert not found, found


# The README sends its reader to the guides: each link to a page of docs/ (from the README or from
# a page) finds it, and each page of docs/ is linked from the README (notes-*.md are drafts that
# wait to be placed in a page).
def test_readme_links_every_guide_and_each_link_finds_its_page():
    linked = {name for name, _ in TEXTS[1:]}
    pages = {f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md") if not p.name.startswith("notes-")}
    assert linked == pages
    for name, text in TEXTS:
        base = (ROOT / name).parent
        for target, anchor in re.findall(r"\]\(([\w./-]+\.md)(?:#([\w-]+))?\)", text):
            page = (base / target).resolve()
            assert page.is_file(), (name, target)
            if anchor:
                assert anchor in heading_anchors(page.read_text()), (name, target, anchor)


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings: lower case, punctuation dropped, blanks
    as '-'."""
    headings = re.findall(r"^#+ (.+)$", re.sub(r"```.*?```", "", text, flags=re.S), re.M)
    return {re.sub(r"[^\w -]", "", h.strip().lower()).replace(" ", "-") for h in headings}


# Each figure of the guides names the test or example that measures it ("Measured by `tests/...`"): every
# file and test function named there exists, so a renamed or removed test shows here.
def test_the_tests_and_examples_named_by_the_guides_exist():
    pattern = r"`((?:tests/(?:python|cpp)|examples)/[\w./-]+(?:::[\w.]+)?)`"
    named = {ref for _, text in TEXTS for ref in re.findall(pattern, text)}
    missing = []
    for ref in sorted(named):
        path, _, name = ref.partition("::")
        source = ROOT / path
        if not source.is_file():
            missing.append(ref)
        elif name and path.endswith(".py"):
            if not re.search(rf"^def {re.escape(name)}\(", source.read_text(), re.M):
                missing.append(ref)
        elif name:
            suite, test = name.split(".")
            if not re.search(rf"TEST(?:_P|_F)?\(\s*{suite}\s*,\s*{test}\s*\)", source.read_text()):
                missing.append(ref)
    assert named and not missing, missing


def table_after(heading):
    """The rows (lists of cells) of the first table after a heading line (of the README or a page)."""
    text = ALL_TEXT[ALL_TEXT.index(heading):]
    rows = []
    for line in text.splitlines()[1:]:
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split(" | ")])
        elif rows:
            break
    return rows[2:]  # without the header and the rule


def keys_in(cell):
    return [k.replace("deg@F", "deg@") for k in re.findall(r"`([^`]+)`", cell)]


def listed(rows, column):
    keys = set()
    for row in rows:
        if row[column] != "(none)":
            keys.update(keys_in(row[0]))
    return keys


@pytest.mark.parametrize("column, time_based", [(1, False), (2, True)])
def test_phase_space_key_table_matches_the_library(column, time_based):
    rows = table_after("# Phase-space and transport-table keys")
    assert listed(rows, column) == set(Q.phase_space_keys(time_based).split())


@pytest.mark.parametrize("column, time_based", [(1, False), (2, True)])
def test_transport_table_key_table_matches_the_library(column, time_based):
    rows = table_after("Transport tables (`lattice.get_transport_table(format)`")
    assert listed(rows, column) == set(Q.transport_table_keys(time_based).split())


# Every documented key is read (one particle, one record).
def test_documented_keys_are_read():
    import numpy as np
    b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]]))
    for key in Q.phase_space_keys().split():
        b.get_phase_space("%" + key + ("2998.5" if key == "deg@" else ""))
    for key in Q.transport_table_keys().split():
        Q.Bunch6d_info().get_bunch_info("%" + key)
