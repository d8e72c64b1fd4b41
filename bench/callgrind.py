"""Instructions per call of one benchmark case under callgrind: stable numbers
on a noisy machine, for finding where the time goes.

    python bench/callgrind.py NAME-SUBSTRING [ITERATIONS]

Runs each of ours/plain/floor with 0 and with ITERATIONS calls and prints
the difference per call (divided by the case's `per`, e.g. per node).
Keeps the last profile of each variant in /tmp/callgrind.<variant>.out for
callgrind_annotate.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """
import sys
sys.path.insert(0, {here!r})
import gc, glob, importlib, os
for path in sorted(glob.glob(os.path.join({here!r}, "bench_*.py"))):
    for case in importlib.import_module(os.path.basename(path)[:-3]).cases():
        if {name!r} in case.name:
            fn = getattr(case, {variant!r})
            for _ in range(50):  # past the interpreter's specialising warm-up
                fn()
            gc.collect()
            gc.disable()  # a collection would land in one of the two runs only
            for _ in range({count}):
                fn()
            print(case.per)
            raise SystemExit
raise SystemExit("no case named like " + {name!r})
"""


def instructions(name, variant, count):
    out = "/tmp/callgrind.{}.out".format(variant)
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c",
         CHILD.format(here=HERE, name=name, variant=variant, count=count)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=True,
        env=dict(os.environ, PYTHONHASHSEED="0"))  # string hashes decide dict probing
    total = int(re.search(r"Collected : (\d+)", proc.stderr).group(1))
    return total, int(proc.stdout.split()[-1])


def main(name, count=200):
    for variant in ("ours", "plain", "floor"):
        base, per = instructions(name, variant, 0)
        total, _ = instructions(name, variant, count)
        print("{:6s} {:>10,.0f} instructions per {}".format(variant, (total - base) / count / per,
                                                            "call" if per == 1 else "unit"))


if __name__ == "__main__":
    main(sys.argv[1], *map(int, sys.argv[2:3]))
