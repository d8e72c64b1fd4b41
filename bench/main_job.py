"""Where a user's time goes: the examples' backtest phase under callgrind.

    python bench/main_job.py [--example daily|minute] [--strategy FILE]
                             [--python py37,py311] [--end-date 2024-06-07]
                             [--keep DIR] [--top N]

Runs each example's backtest phase (the runner's loop: init, then every bar)
with callgrind on each environment's interpreter (.venv/py37, .venv/py311, or
under $VMM_VENV_ROOT) and prints, per run, the instructions of the phase:

- by the code that executes them (self cost per ELF object): our C++ (the
  package's extension modules), pandas, numpy, the interpreter (Python code,
  the stand-ins included, and the standard library's C modules), the C and
  C++ runtime;
- by what the backtest deck asks of others (inclusive cost of the calls that
  leave signal_deck's functions): the subscripts of the daily read (`s[date]`,
  plus the one `df[id]` of each first read), `execute_factor` (first reads),
  the environment's calls (`get_instance`, `get_previous_trading_date`);
- the top calls out of our C++ by callee, for the rest.

Instrumentation is switched on and off around the phase by callgrind's client
requests (a tiny helper library, compiled here with cc), so imports and data
generation run at valgrind's plain speed. Costs 1-2 minutes for the daily
example and ~10 for the minute one per interpreter; --end-date shortens a run.
The examples' own dates are what the speed targets are measured on.
--strategy runs any strategy file instead (e.g. the minute-read benchmark's,
bench/strategies/minute_kdj_boll.py, a three-day run of two stocks).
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
ROOT = os.path.dirname(HERE)
EXAMPLES = {"daily": "daily_ma_macd.py", "minute": "minute_rsi_5m.py"}

HELPER = r"""
#include <valgrind/callgrind.h>
void vmm_phase_start(void) { CALLGRIND_START_INSTRUMENTATION; }
void vmm_phase_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }
"""

CHILD = r"""
import ctypes, sys
helper = ctypes.CDLL({helper!r})
from velotra import runner

loop = runner._loop

def measured_loop(*args, **kwargs):
    helper.vmm_phase_start()
    try:
        return loop(*args, **kwargs)
    finally:
        helper.vmm_phase_stop()

runner._loop = measured_loop
config = {{"base": {{"end_date": {end!r}}}}} if {end!r} else None
result = runner.run({example!r}, config=config)
print("final value", repr(result.final_value), "trades", len(result.trades), flush=True)
"""

# (label, caller in signal_deck, callee): calls that leave the deck's functions
DECK_CALLS = (
    ("s[date] (and df[id] of first reads)", r"read_daily|series_by_date|Subscript|DateIndex|date_index",
     r"GetItem|subscript"),
    ("execute_factor (first reads)", r"read_daily|compute_daily", r"[Cc]all|[Vv]ectorcall"),
    ("get_instance + get_previous_trading_date", r"get_indicator|look_up|read_indicator",
     r"[Cc]all|[Vv]ectorcall"),
)


def venvs(wanted):
    base = os.environ.get("VMM_VENV_ROOT", os.path.join(ROOT, ".venv"))
    found = []
    for tag in wanted:
        python = os.path.join(base, tag, "bin", "python")
        if not os.path.exists(python):
            raise SystemExit("no environment {} (run scripts/test -k nothing first)".format(python))
        found.append((tag, python))
    return found


def python_version(python):
    return subprocess.check_output(
        [python, "-c", "import platform; print(platform.python_version())"], universal_newlines=True).strip()


def build_helper(work):
    src = os.path.join(work, "phase.c")
    lib = os.path.join(work, "libphase.so")
    with open(src, "w") as f:
        f.write(HELPER)
    subprocess.check_call(["cc", "-shared", "-fPIC", "-O1", "-o", lib, src])
    return lib


def kind_of(obj):
    """The group an ELF object's cost is shown in."""
    name = os.path.basename(obj)
    if "velotra_mod_morvex" in obj:
        return "our C++"
    if os.sep + "pandas" + os.sep in obj:
        return "pandas"
    if os.sep + "numpy" in obj or "openblas" in name:
        return "numpy"
    if re.match(r"(python|libpython)", name) or "lib-dynload" in obj or obj == "???":
        return "Python (interpreter)"
    return "C/C++ runtime, other"


def parse(path):
    """(total, {object: self cost}, [(caller ob, caller fn, callee ob, callee fn, inclusive)])"""
    self_cost = collections.Counter()
    calls = []
    ob = fn = cob = cfn = None
    call_pending = False
    total = None
    with open(path) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                words = line.split()
                cost = int(words[1]) if len(words) > 1 else 0
                if call_pending:
                    calls.append((ob, fn, cob or ob, cfn, cost))
                    call_pending = False
                    cob = cfn = None
                else:
                    self_cost[ob] += cost
            elif line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("cob="):
                cob = line[4:].strip()
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                call_pending = True
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    return total if total is not None else sum(self_cost.values()), self_cost, calls


def measure(python, example, end, helper, work, keep):
    out = os.path.join(work, "cg.out")
    path = os.path.join(ROOT, "examples", EXAMPLES[example]) if example in EXAMPLES else os.path.abspath(example)
    child = CHILD.format(helper=helper, example=path, end=end)
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out,
         "--compress-strings=no", "--compress-pos=no", python, "-c", child],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        env=dict(os.environ, PYTHONHASHSEED="0", MPLBACKEND="Agg"))
    if proc.returncode != 0:
        raise SystemExit("valgrind run failed:\n" + proc.stdout + proc.stderr[-3000:])
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(out, os.path.join(keep, "callgrind.{}.{}.out".format(os.path.basename(example).split(".")[0], os.path.basename(
            os.path.dirname(os.path.dirname(python))))))
    result = proc.stdout.strip().splitlines()[-1]
    return result, parse(out)


def report(label, result, parsed, top):
    total, self_cost, calls = parsed
    print("{}: backtest phase {:,} instructions ({})".format(label, total, result))
    by_kind = collections.Counter()
    for obj, cost in self_cost.items():
        by_kind[kind_of(obj or "???")] += cost

    def row(name, cost):
        print("  {:<44} {:>15,} {:>6.1f} %".format(name, cost, 100.0 * cost / total if total else 0))

    print("  by code that runs")
    for name, cost in by_kind.most_common():
        row("  " + name, cost)
    deck = [c for c in calls if c[0] and "signal_deck" in c[0] and "velotra_mod_morvex" not in (c[2] or "")]
    # the minute reads enter intraday through the interpreter's call of its
    # function object, under the deck's calls: counted apart
    minute = sum(c[4] for c in calls if c[2] and "intraday" in c[2] and "velotra_mod_morvex" not in (c[0] or ""))
    print("  calls out of the backtest deck (inclusive)")
    for name, caller, callee in DECK_CALLS:
        cost = sum(c[4] for c in deck if re.search(caller, c[1] or "") and re.search(callee, c[3] or ""))
        row("  " + name, cost - minute if name.startswith("get_instance") else cost)
    row("  minute reads (exec_intraday_factor)", minute)
    ours_out = collections.Counter()
    for ob, fn, cob, cfn, cost in calls:
        if ob and "velotra_mod_morvex" in ob and "velotra_mod_morvex" not in (cob or ""):
            ours_out["{} -> {}".format(os.path.basename(ob).split(".")[0], cfn)] += cost
    print("  top calls out of our C++ (inclusive, by module -> callee)")
    for name, cost in ours_out.most_common(top):
        row("  " + name[:42], cost)
    sys.stdout.flush()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--example", choices=sorted(EXAMPLES), action="append")
    parser.add_argument("--strategy", action="append", default=[], help="a strategy file (instead of an example)")
    parser.add_argument("--python", default="py37,py311", help="environments, comma-separated")
    parser.add_argument("--end-date", default=None, help="end the run earlier (the example's own by default)")
    parser.add_argument("--keep", default=None, help="keep the callgrind profiles in this folder")
    parser.add_argument("--top", type=int, default=8)
    args = parser.parse_args(argv)
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is missing (Debian: apt-get install valgrind)")
    work = tempfile.mkdtemp()
    try:
        helper = build_helper(work)
        for tag, python in venvs(args.python.split(",")):
            version = python_version(python)
            for example in (args.example or []) + args.strategy or ["daily", "minute"]:
                result, parsed = measure(python, example, args.end_date, helper, work, args.keep)
                report("Python {} {}".format(version, EXAMPLES.get(example) or os.path.basename(example)), result,
                       parsed, args.top)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1:])
