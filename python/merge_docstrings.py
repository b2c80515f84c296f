"""Docstrings of the binding: signatures from SWIG's autodoc, texts from the headers' doc comments.

SWIG is run twice on the same interface. The binding itself comes from the first run, in which
autodoc gives every wrapped name its signature (argument names and C++ types, every overload).
The second run translates the doc comments of the declarations (`///`, `/** */`, `///<`) into
docstrings, but in that mode a documented name loses its signature. This script keeps the
binding of the first run and appends to each of its docstrings the translated text of the
second, so one text (the comment next to the C++ declaration) serves both languages.

A method redeclared in a derived class (an override) without a comment of its own takes the
text of the nearest base class that has one, as doc tools do for C++.

Usage: merge_docstrings.py WRAP.cxx MODULE.py DOXYGEN_WRAP.cxx DOXYGEN_MODULE.py
(the first two are rewritten in place).
"""
import re
import sys

ENTRY = re.compile(r'\{ "(\w+)", (\w+), ([\w|]+), ((?:"(?:[^"\\]|\\.)*"\s*)+)\}')
PIECE = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": "\n", '"': '"', "\\": "\\", "t": "\t", "'": "'"}
PROXY_TABLE = "SwigMethods_proxydocs[]"


def c_unescape(literal):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), "\\" + m.group(1)), literal)


def c_escape(text):
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        esc = line.replace("\\", "\\\\").replace('"', '\\"')
        out.append('"' + esc + ("\\n" if i < len(lines) - 1 else "") + '"')
    return "\n\t\t".join(out)


def method_tables(text):
    """{(table, name): (match, doc)} for the two method tables of a wrapper."""
    split = text.find(PROXY_TABLE)
    out = {}
    for m in ENTRY.finditer(text):
        table = 1 if 0 <= split < m.start() else 0
        doc = "".join(c_unescape(p) for p in PIECE.findall(m.group(4)))
        out[(table, m.group(1))] = (m, doc)
    return out


def class_bases(py):
    bases = {}
    for m in re.finditer(r"^class (\w+)\(([^)]*)\):", py, re.M):
        bases[m.group(1)] = [b.strip() for b in m.group(2).split(",") if b.strip()]
    return bases


def split_flat(name, classes):
    """'Bunch6d_info_get_x' -> ('Bunch6d_info', 'get_x') using the longest class prefix."""
    best = None
    for c in classes:
        if name.startswith(c + "_") and (best is None or len(c) > len(best)):
            best = c
    return (best, name[len(best) + 1:]) if best else (None, name)


OVERLOAD = re.compile(r"^\*Overload \d+:\*$", re.M)


def tidy_overloads(text):
    """Overload sections numbered as the signatures; a form that default arguments add (and
    that repeats the text of the previous one) is not repeated; one text left needs no header."""
    if not OVERLOAD.search(text):
        return text
    sections = [s.strip().strip("|").strip() for s in OVERLOAD.split(text)[1:]]
    unique = [s for i, s in enumerate(sections) if s and (i == 0 or s != sections[i - 1])]
    if len(unique) == 1:
        return unique[0]
    return "\n\n".join(unique)


def texts_of_doxygen_run(prim, doxy):
    """Text of each documented entry: what the comment-translating run gives and autodoc does not."""
    texts = {}
    for key, (_, pdoc) in prim.items():
        if key in doxy:
            ddoc = doxy[key][1]
            if ddoc.strip() and ddoc != pdoc:
                texts[key] = tidy_overloads(ddoc.strip("\n"))
    return texts


def merge_wrapper(wrap, doxy_wrap, bases):
    prim = method_tables(wrap)
    texts = texts_of_doxygen_run(prim, method_tables(doxy_wrap))

    def inherited(table, name):
        cls, method = split_flat(name, bases)
        seen = set()
        todo = list(bases.get(cls, [])) if cls else []
        while todo:
            b = todo.pop(0)
            if b in seen:
                continue
            seen.add(b)
            t = texts.get((table, b + "_" + method))
            if t:
                return t
            todo.extend(bases.get(b, []))
        return None

    out = []
    last = 0
    for (table, name), (m, pdoc) in sorted(prim.items(), key=lambda kv: kv[1][0].start()):
        text = texts.get((table, name))
        base = inherited(table, name)
        if not text or (base and text in base):
            text = base  # e.g. an override that brings in the base's other forms with `using`
        if not text:
            continue
        doc = pdoc.strip("\n") + "\n" + text + "\n"
        out.append(wrap[last:m.start(4)])
        out.append(c_escape(doc))
        last = m.end(4)
    out.append(wrap[last:])
    return "".join(out)


PY_DOC = re.compile(
    r'^class (?P<cls>\w+)\b[^\n]*:\n[ \t]+r"""(?P<cdoc>.*?)"""'
    r'|^[ \t]+def (?P<def>\w+)\([^\n]*\):\n[ \t]+r"""(?P<ddoc>.*?)"""'
    r'|^[ \t]+(?P<prop>\w+) = property\([^\n]*?doc=r"""(?P<pdoc>.*?)"""',
    re.M | re.S)


def py_docstrings(py):
    out = {}
    current = None
    for m in PY_DOC.finditer(py):
        if m.group("cls"):
            current = m.group("cls")
            out[("class", current)] = (m.start("cdoc"), m.end("cdoc"), m.group("cdoc"))
        elif m.group("def"):
            out[(current, m.group("def"))] = (m.start("ddoc"), m.end("ddoc"), m.group("ddoc"))
        else:
            out[(current, "@" + m.group("prop"))] = (m.start("pdoc"), m.end("pdoc"), m.group("pdoc"))
    return out


def merge_module(py, doxy_py):
    prim = py_docstrings(py)
    doxy = py_docstrings(doxy_py)
    edits = []
    for key, (a, b, pdoc) in prim.items():
        if key not in doxy or doxy[key][2] == pdoc or not doxy[key][2].strip():
            continue
        ddoc = doxy[key][2]
        indent = re.match(r"\n?([ \t]*)", ddoc).group(1)
        body = "\n".join(l[len(indent):] if l.startswith(indent) else l for l in ddoc.split("\n"))
        if OVERLOAD.search(body):
            ddoc = "\n" + "\n".join(indent + l if l else l for l in tidy_overloads(body.strip()).split("\n"))
            ddoc += "\n" + indent
        if key[0] == "class":
            new = ddoc  # the class comment replaces "Proxy of C++ X class."
        elif key[1].startswith("@"):
            new = pdoc + "\n" + ddoc.strip("\n")
        else:
            new = pdoc.rstrip() + "\n" + ddoc.lstrip("\n")
        edits.append((a, b, new))
    for a, b, new in sorted(edits, reverse=True):
        py = py[:a] + new + py[b:]
    return py


def main(wrap_path, py_path, doxy_wrap_path, doxy_py_path):
    def read(p):
        with open(p, encoding="utf-8") as f:
            return f.read()

    py, doxy_py = read(py_path), read(doxy_py_path)
    bases = class_bases(py)
    wrap = merge_wrapper(read(wrap_path), read(doxy_wrap_path), bases)
    py = merge_module(py, doxy_py)
    with open(wrap_path, "w", encoding="utf-8") as f:
        f.write(wrap)
    with open(py_path, "w", encoding="utf-8") as f:
        f.write(py)


if __name__ == "__main__":
    main(*sys.argv[1:5])
