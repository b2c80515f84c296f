"""Time to import the module in a fresh interpreter (banner and update check off)."""
import os
import statistics
import subprocess
import sys
import time

if sys.argv[1:]:  # it takes no arguments
    print("usage: python bench/bench_import.py", file=sys.stdout if sys.argv[1] in ("-h", "--help") else sys.stderr)
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)
env = dict(os.environ, QUOLVAR_NOSPLASH="1", QUOLVAR_NO_UPDATE_CHECK="1")
base, full = [], []
for _ in range(5):
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import numpy"], env=env, check=True)
    t1 = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import Quolvar"], env=env, check=True)
    t2 = time.perf_counter()
    base.append(t1 - t0)
    full.append(t2 - t1)
print(f"python + numpy : {statistics.median(base) * 1e3:8.1f} ms")
print(f"import Quolvar : {statistics.median(full) * 1e3:8.1f} ms (median of 5)")
