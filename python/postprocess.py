"""Renames the registration hooks of the generated binding to the library's own names:
<Class>_register, <Class>_attach and the class attribute __destroy__."""
import re
import sys

RENAMES = [
    (re.compile(r"_swigregister\b"), "_register"),
    (re.compile(r"_swiginit\b"), "_attach"),
    (re.compile(r"__swig_destroy__"), "__destroy__"),
]


def rewrite(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for pattern, repl in RENAMES:
        text = pattern.sub(repl, text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


for p in sys.argv[1:]:
    rewrite(p)
