"""Runs every bench/bench_*.py case on this interpreter: one JSON line per case.

    python bench/run.py [--quick] [name-substring ...]
"""
import glob
import importlib
import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import VARIANTS, ns_per_call  # noqa: E402


def main(argv):
    quick = "--quick" in argv
    wanted = [a for a in argv if not a.startswith("--")]
    budget = 0.05 if quick else 0.3
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
        for case in module.cases():
            if wanted and not any(w in case.name for w in wanted):
                continue
            row = {"python": platform.python_version(), "name": case.name,
                   "unit": case.unit if case.metric == "bytes" else "ns/" + case.unit,
                   "target_overhead": case.target_overhead, "target_floor": case.target_floor}
            for key in VARIANTS:
                fn = getattr(case, key)
                if fn is None:
                    row[key] = None
                else:
                    row[key] = fn() if case.metric == "bytes" else ns_per_call(fn, budget) / case.per
            print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
