"""Where a user's time goes: the examples' backtest phase under callgrind.

    python bench/main_job.py [--example daily|minute] [--strategy FILE]
                             [--python py37,py311,py312,py313] [--end-date 2024-06-07]
                             [--keep DIR] [--top N]

Runs each example's backtest phase (the runner's loop: init, then every bar)
with callgrind on each interpreter named (default: the environments' 3.7 and
3.11, .venv/py37 and .venv/py311 or under $VMM_VENV_ROOT, and pyenv's 3.12 and
3.13 with the packages of requirements/others.txt and a build of the modules
made by that interpreter, as the native-facing tests run them; any other pyXY
that pyenv has works too), each set up or brought up to date first by
scripts/setup-env, and prints, per run, the instructions of the phase:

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
# the project's environments and the newest interpreters users have
PYTHONS = "py37,py311,py312,py313"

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


# An interpreter to measure: an environment's own (pythonpath None), or one of
# pyenv's others with the packages and the build that scripts/setup-env's
# others_env makes for it (run with -s and that PYTHONPATH).
Env = collections.namedtuple("Env", "tag python pythonpath")


def environments(wanted):
    """The Env of each tag (py37, py311: the environments under .venv or
    $VMM_VENV_ROOT; py38 ... py313: pyenv's interpreters), set up or brought
    up to date by scripts/setup-env first (a source that changed is built)."""
    for tag in wanted:
        if not re.match(r"py3[0-9]{1,2}$", tag):
            raise SystemExit("--python: no interpreter {!r} (py37, py311, py312, ...)".format(tag))
    tags = [t for t in wanted if os.path.exists(os.path.join(ROOT, "requirements", t + ".txt"))]
    others = ["{}.{}".format(t[2], t[3:]) for t in wanted if t not in tags]
    proc = subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup-env")], stdout=subprocess.PIPE,
                          universal_newlines=True,
                          env=dict(os.environ, SETUP_TAGS=" ".join(tags), SETUP_OTHERS=" ".join(others)))
    if proc.returncode:
        raise SystemExit("scripts/setup-env failed (exit {})".format(proc.returncode))
    found = {}
    for line in proc.stdout.splitlines():
        tag, python, pythonpath = line.split(" ", 2)
        found[tag] = Env(tag, python, None if pythonpath == "-" else pythonpath)
    missing = [t for t in wanted if t not in found]
    if missing:
        raise SystemExit("no interpreter for {} on this machine".format(", ".join(missing)))
    return [found[t] for t in wanted]


def command(env, *args):
    """(argv, environ) that run env's interpreter with args."""
    environ = dict(os.environ, PYTHONHASHSEED="0", MPLBACKEND="Agg")
    if env.pythonpath is None:
        return [env.python] + list(args), environ
    environ["PYTHONPATH"] = env.pythonpath
    return [env.python, "-s"] + list(args), environ


def python_version(env):
    argv, environ = command(env, "-c", "import platform; print(platform.python_version())")
    return subprocess.check_output(argv, env=environ, universal_newlines=True).strip()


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


def measure(env, example, end, helper, work, keep):
    out = os.path.join(work, "cg.out")
    path = os.path.join(ROOT, "examples", EXAMPLES[example]) if example in EXAMPLES else os.path.abspath(example)
    child = CHILD.format(helper=helper, example=path, end=end)
    argv, environ = command(env, "-c", child)
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out,
         "--compress-strings=no", "--compress-pos=no"] + argv,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=environ)
    if proc.returncode != 0:
        raise SystemExit("valgrind run failed:\n" + proc.stdout + proc.stderr[-3000:])
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(out, os.path.join(keep, "callgrind.{}.{}.out".format(
            os.path.basename(example).split(".")[0], env.tag)))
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
    parser.add_argument("--python", default=PYTHONS, help="interpreters, comma-separated (default: %(default)s)")
    parser.add_argument("--end-date", default=None, help="end the run earlier (the example's own by default)")
    parser.add_argument("--keep", default=None, help="keep the callgrind profiles in this folder")
    parser.add_argument("--top", type=int, default=8)
    args = parser.parse_args(argv)
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is missing (Debian: apt-get install valgrind)")
    work = tempfile.mkdtemp()
    try:
        helper = build_helper(work)
        for env in environments(args.python.split(",")):
            version = python_version(env)
            for example in (args.example or []) + args.strategy or ["daily", "minute"]:
                result, parsed = measure(env, example, args.end_date, helper, work, args.keep)
                report("Python {} {}".format(version, EXAMPLES.get(example) or os.path.basename(example)), result,
                       parsed, args.top)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1:])
