"""Command-line handling and timing shared by the Python benchmarks."""
import sys
import time


def arguments(usage, count):
    """The whole positive numbers of the command line, at most `count` of them; asked for help
    (-h, --help) or given anything else, prints the usage and stops (status 0 or 2)."""
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        print(f"usage: {usage}")
        sys.exit(0)
    if len(args) > count or not all(a.isdigit() and int(a) > 0 for a in args):
        print(f"usage: {usage}", file=sys.stderr)
        sys.exit(2)
    return [int(a) for a in args]


def best(f, runs):
    """The shortest of `runs` wall times [s] of f()."""
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)
