"""Instructions per call under callgrind: stable numbers on a noisy machine.

    python bench/callgrind.py                   the summary table below, this interpreter
    python bench/callgrind.py NAME [CALLS]      every case whose name holds NAME

For each case and each variant (ours, plain Python, plain Python compiled with
Cython, the floor) one valgrind run counts a loop of 0 calls and a loop of
CALLS calls between markers (os.getppid, which nothing else here calls) and
prints the difference per call (per node for the trees). A floor that runs
inline (bench/floor.py) is measured as its own loop: it pays no call. The profile of each
variant's last loop is kept in /tmp/callgrind.<variant>.out for callgrind_annotate.
Run it with an environment's interpreter (.venv/py37/bin/python, .venv/py311/bin/python).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import VARIANTS  # noqa: E402

# The summary: (label, a substring naming exactly one case, calls).
SUMMARY = (
    ("daily hit, backtest deck, _get_indicator", "BTSignalDeck daily cache hit, _get_indicator (no", 200),
    ("daily hit, backtest deck, 8 pairs in turn", "BTSignalDeck daily cache hit, _get_indicator, 8 pairs", 25),
    ("daily hit, paper deck, _get_indicator", "PTSignalDeck daily cache hit, _get_indicator (no", 200),
    ("daily hit, backtest deck, get_indicator (decorated)", "BTSignalDeck daily cache hit, get_indicator", 200),
    ("daily hit, paper deck, get_indicator (decorated)", "PTSignalDeck daily cache hit, get_indicator", 200),
    ("reg_indicator, 10 leaves", "reg_indicator, minute factor of 10 leaves", 100),
    ("minute read, 3 leaves", "exec_intraday_factor, 3 leaves", 100),
    ("_exec_expr per node (1001 nodes)", "_exec_expr, 1001 nodes", 10),
)

CHILD = """
import sys
sys.path.insert(0, {here!r})
import gc, glob, importlib, os
mark = os.getppid
wanted = {wanted!r}
for path in sorted(glob.glob(os.path.join({here!r}, "bench_*.py"))):
    # each case measured as it comes: a later one may change the host's state (the phase)
    for case in importlib.import_module(os.path.basename(path)[:-3]).cases():
        count = next((n for w, n in wanted if w in case.name), None)
        if case.metric != "ns" or count is None:
            continue
        print("case", case.name, case.per, count, flush=True)
        for variant in {variants!r}:
            fn = getattr(case, variant)
            if fn is None:
                continue
            loop = getattr(fn, "loop", None)  # a floor run inline (bench/floor.py)
            if loop is None:
                def loop(n, fn=fn):
                    for _ in range(n):
                        fn()
            loop(50)  # past the interpreter's specialising warm-up
            gc.collect()
            gc.disable()  # a collection would land in one of the two loops only
            mark()
            loop(0)
            mark()
            loop(count)
            mark()
            gc.enable()
            print("variant", variant, flush=True)
"""


def measure(wanted):
    """[(case name, {variant: instructions per unit})] for the (substring, calls) pairs."""
    import cython_impl
    cython_impl.load()  # compiled here, not under valgrind
    work = tempfile.mkdtemp()
    try:
        out = os.path.join(work, "cg.out")
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--dump-before=os_getppid",
             "--compress-strings=no",  # each kept dump names its own functions
             sys.executable, "-c", CHILD.format(here=HERE, wanted=list(wanted), variants=VARIANTS)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            env=dict(os.environ, PYTHONHASHSEED="0"))  # string hashes decide dict probing
        if proc.returncode != 0:
            raise SystemExit("valgrind run failed:\n" + proc.stdout + proc.stderr[-3000:])
        # dump k holds what ran between marker k-1 and marker k (dump 1: all before)
        dumps = {}
        for name in os.listdir(work):
            m = re.match(r"cg\.out\.(\d+)$", name)
            if m:
                with open(os.path.join(work, name)) as f:
                    dumps[int(m.group(1))] = (int(re.search(r"^totals: (\d+)", f.read(), re.M).group(1)),
                                              os.path.join(work, name))
        results, marker = [], 0
        for line in proc.stdout.splitlines():
            words = line.split(" ")
            if words[0] == "case":
                per, count = int(words[-2]), int(words[-1])
                results.append((" ".join(words[1:-2]), {}))
            elif words[0] == "variant":
                marker += 3
                empty, full = dumps[marker - 1][0], dumps[marker][0]
                results[-1][1][words[1]] = (full - empty) / count / per
                shutil.copy(dumps[marker][1], "/tmp/callgrind.{}.out".format(words[1]))
        if not results:
            raise SystemExit("no case named like " + " or ".join(w for w, _ in wanted))
        return results
    finally:
        shutil.rmtree(work)


def print_table(rows):
    import platform
    header = ("path", "floor", "ours", "plain", "cython", "ours/floor", "own/cython's")
    lines = []
    for label, r in rows:
        f, a, b, d = (r.get(v) for v in ("floor", "ours", "plain", "cython"))
        lines.append((label, *("{:,.0f}".format(x) if x is not None else "-" for x in (f, a, b, d)),
                      "{:.2f}".format(a / f), "{:.2f}".format((a - f) / (d - f)) if d and d > f else "-"))
    widths = [max(len(x[i]) for x in [header] + lines) for i in range(len(header))]
    print("Python {}: instructions per call (callgrind); own = ours - floor".format(platform.python_version()))
    for i, line in enumerate([header] + lines):
        print("  ".join(x.ljust(w) if j == 0 else x.rjust(w) for j, (x, w) in enumerate(zip(line, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main(argv):
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is missing (Debian: apt-get install valgrind)")
    if argv:
        print_table(measure([(argv[0], int(argv[1]) if len(argv) > 1 else 200)]))
    else:
        measured = dict(measure([(want, calls) for _, want, calls in SUMMARY]))
        print_table([(label, next(r for name, r in measured.items() if want in name))
                     for label, want, _ in SUMMARY])


if __name__ == "__main__":
    main(sys.argv[1:])
