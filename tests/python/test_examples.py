"""The examples run and print what the physics says."""
import pathlib
import re
import shutil

from conftest import run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_quickstart(tmp_path):
    shutil.copy(EXAMPLES / "quickstart.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('quickstart.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert re.search(r"1 ns = 299\.792458 mm/c", r.stdout)
    assert "random engine: mt19937" in r.stdout
    assert (tmp_path / "quickstart.png").stat().st_size > 10000
