"""Instructions per minute read, split by host / library / our C++ (callgrind).

    python bench/minute_reads.py [--python py37,py311,py312,py313] [--strategy FILE]
                                 [--end-date 2024-06-05] [--sample 20]

Runs a strategy with several minute indicators of different frequencies on
several stocks (default: bench/strategies/minute_kdj_boll.py, two stocks, a
15-minute KDJ K and D, a 30-minute BOLL upper and lower and the 30-minute
close, each read on every 1-minute bar) for one day, four times per
interpreter under callgrind (the interpreters of bench/main_job.py), the
backtest phase only:

- as it is: the phase per read, and our C++ (the package's extension
  modules' own instructions);
- with collection switched off inside the host's history_bars: what the
  host costs is the difference;
- with collection switched off inside every function of morvex.kernels and
  morvex.ops (the tree's nodes): the library's cost;
- with a dump around each read of `--sample` minutes late in the day: the
  cost of one read of each kind (by indicator name).

The rest of a read is the deck and the tree walk around those calls (our
C++ and the interpreter running it) and the strategy's own code.
Reads per run are counted by a plain run first.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from main_job import PYTHONS, command, environments, kind_of, python_version  # noqa: E402

STRATEGY = os.path.join(HERE, "strategies", "minute_kdj_boll.py")

HELPER = r"""
#include <valgrind/callgrind.h>
void vmm_phase_start(void) { CALLGRIND_START_INSTRUMENTATION; }
void vmm_phase_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }
void vmm_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
void vmm_dump(const char* label) { CALLGRIND_DUMP_STATS_AT(label); }
"""

CHILD = r"""
import ctypes, functools, sys
helper = ctypes.CDLL({helper!r})
mode, sample = {mode!r}, {sample!r}
from velotra import runner
from velotra.data import data_proxy
import morvex.kernels, morvex.ops

depth = [0]

def uncounted(fn):
    # collection off while fn runs (outermost call only)
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if depth[0] == 0:
            helper.vmm_toggle()
        depth[0] += 1
        try:
            return fn(*args, **kwargs)
        finally:
            depth[0] -= 1
            if depth[0] == 0:
                helper.vmm_toggle()
    return wrapper

if mode == "nohost":
    data_proxy.DataProxy.history_bars = uncounted(data_proxy.DataProxy.history_bars)
elif mode == "nolib":
    for module in (morvex.kernels, morvex.ops):
        for name, fn in list(vars(module).items()):
            if callable(fn) and not name.startswith("_") and getattr(fn, "__module__", None) == module.__name__:
                setattr(module, name, uncounted(fn))

loop = runner._loop
reads = [0]

def measured_loop(env, namespace, *args, **kwargs):
    get = namespace["get_indicator"]
    if mode == "count":
        def counting(order_book_id, name):
            reads[0] += 1
            return get(order_book_id, name)
        namespace["get_indicator"] = counting
    elif mode == "kinds":
        minutes = [0]
        def handle_bar(context, bar_dict, inner=namespace["handle_bar"]):
            minutes[0] += 1
            return inner(context, bar_dict)
        namespace["handle_bar"] = handle_bar
        def sampled(order_book_id, name):
            if not 200 <= minutes[0] < 200 + sample:
                return get(order_book_id, name)
            helper.vmm_dump(b"before")
            try:
                return get(order_book_id, name)
            finally:
                helper.vmm_dump(("read " + name).encode())
        namespace["get_indicator"] = sampled
    helper.vmm_phase_start()
    try:
        return loop(env, namespace, *args, **kwargs)
    finally:
        helper.vmm_phase_stop()

runner._loop = measured_loop
config = {{"base": {{"end_date": {end!r}}}}} if {end!r} else None
result = runner.run({strategy!r}, config=config)
print("reads", reads[0], "final value", repr(result.final_value), flush=True)
"""


def build(work):
    src = os.path.join(work, "reads.c")
    lib = os.path.join(work, "libreads.so")
    with open(src, "w") as f:
        f.write(HELPER)
    subprocess.check_call(["cc", "-shared", "-fPIC", "-O1", "-o", lib, src])
    return lib


def run(env, mode, args, helper, work):
    """(stdout, [(dump label, total, self cost by object)]) of one run."""
    child = CHILD.format(helper=helper, mode=mode, sample=args.sample, end=args.end_date, strategy=args.strategy)
    argv, environ = command(env, "-c", child)
    if mode == "count":
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=environ)
        if proc.returncode:
            raise SystemExit(proc.stderr[-3000:])
        return proc.stdout, []
    out = os.path.join(work, "cg.{}.out".format(mode))
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out,
         "--compress-strings=no", "--compress-pos=no"] + argv,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=environ)
    if proc.returncode:
        raise SystemExit("valgrind run failed:\n" + proc.stdout + proc.stderr[-3000:])
    dumps = []
    for name in sorted(os.listdir(work), key=lambda n: [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", n)]):
        if name.startswith("cg.{}.out".format(mode)):
            path = os.path.join(work, name)
            dumps.append(parse(path))
            os.remove(path)
    return proc.stdout, dumps


def parse(path):
    """(trigger label, total, {object: self cost})"""
    label, total, ob, cost = "", 0, None, collections.Counter()
    call = False
    with open(path) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                if call:
                    call = False
                    continue
                words = line.split()
                if len(words) > 1:
                    cost[ob] += int(words[1])
            elif line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("calls="):
                call = True
            elif line.startswith("desc: Trigger: Client Request: "):
                label = line.split(": ", 3)[3].strip()
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    return label, total, cost


def report(version, reads, whole, nohost, nolib, kinds):
    total = sum(d[1] for d in whole)
    ours = sum(c for d in whole for ob, c in d[2].items() if kind_of(ob or "???") == "our C++")
    host = total - sum(d[1] for d in nohost)
    library = total - sum(d[1] for d in nolib)
    rest = total - host - library - ours
    print("Python {}: {:,} reads, backtest phase {:,} instructions, {:,.0f} per read".format(
        version, reads, total, total / reads))
    for name, cost in (("host (history_bars)", host), ("library (morvex kernels and ops)", library),
                       ("our C++ (own instructions)", ours), ("rest (deck, tree walk, strategy, runner)", rest)):
        print("  {:<44} {:>12,.0f} per read {:>6.1f} %".format(name, cost / reads, 100.0 * cost / total))
    per_kind = collections.defaultdict(list)
    for label, cost, _ in kinds:
        if label.startswith("read "):
            per_kind[label[5:]].append(cost)
    if per_kind:
        print("  one read of each kind (inclusive, mean of {} sampled):".format(len(next(iter(per_kind.values())))))
        for name, costs in per_kind.items():
            print("    {:<42} {:>12,.0f}".format(name, sum(costs) / len(costs)))
    sys.stdout.flush()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=PYTHONS, help="interpreters, comma-separated (default: %(default)s)")
    parser.add_argument("--strategy", default=STRATEGY)
    parser.add_argument("--end-date", default="2024-06-05", help="the last day (the strategy's first: one day)")
    parser.add_argument("--sample", type=int, default=20, help="minutes whose reads are measured one by one")
    args = parser.parse_args(argv)
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is missing (Debian: apt-get install valgrind)")
    work = tempfile.mkdtemp()
    try:
        helper = build(work)
        for env in environments(args.python.split(",")):
            version = python_version(env)
            counted, _ = run(env, "count", args, helper, work)
            reads = int(counted.split()[1])
            results = {mode: run(env, mode, args, helper, work)[1] for mode in ("all", "nohost", "nolib", "kinds")}
            report(version, reads, results["all"], results["nohost"], results["nolib"], results["kinds"])
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1:])
