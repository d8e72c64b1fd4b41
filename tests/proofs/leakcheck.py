"""Reference-leak check, for a debug build of Python (sys.gettotalrefcount).

    python tests/proofs/leakcheck.py [--quick]

Runs every path many times and prints the change of the interpreter's total
reference count per call; a path leaks when that is not ~0. Paths:
  - every scenario of worlds.py (each entry point, both decks), clean;
  - every refusal (the decks' error messages);
  - every scenario with each of its host/library operations failing (host
    exceptions propagating through every step);
  - the interpreter's recursion guard, and random trees of every node shape
    and error (the fuzzer's generator);
  - both decks over hosts of plain objects, changed between reads (what the
    modules remember about such objects);
  - the decks and minute reads over the chaos host (chaos.py), which changes
    during reads: its seeded sequences, cycled;
  - a planted leak (one extra reference per call) that must read +1.000:
    proof that the check sees a leak at all.
Exits non-zero when a path other than the planted one leaks.
"""
import abc
import ctypes
import gc
import itertools
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

import worlds  # noqa: E402
from test_fuzz_exec_expr import Builder  # noqa: E402

from velotra.const import EXECUTION_PHASE  # noqa: E402
from velotra.execution_context import ExecutionContext  # noqa: E402

from velotra_mod_morvex import signal_deck  # noqa: E402
from velotra_mod_morvex.intraday import _exec_expr  # noqa: E402

TOLERANCE = 0.05  # refs per call; a leak is a whole reference per call or more


def refs_per_call(step, calls, warm_up=5):
    """Runs step() `calls` times after a warm-up: total refcount change per call."""
    for _ in range(warm_up):
        step()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(calls):
        step()
    gc.collect()
    return (sys.gettotalrefcount() - before) / float(calls)


def scenario_step(scenario, arm_at=None, plain=False):
    def step():
        worlds.run_once(scenario, arm_at, plain=plain)
    return step


def recursion_step():
    tree = 1
    for _ in range(300):
        tree = (abs, (tree,))

    def step():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(200)
        try:
            _exec_expr(tree, {})
        except RecursionError:
            pass
        else:
            raise AssertionError("the recursion guard did not fire")
        finally:
            sys.setrecursionlimit(limit)
    return step


FUZZ_SEEDS = 500  # cycled, so that the warm-up has seen every tree once


def fuzz_step(trees):
    seeds = iter(range(10 ** 9))

    def step():
        for _ in range(trees):
            builder = Builder(next(seeds) % FUZZ_SEEDS)
            expr, context = builder.tree(), builder.context()
            try:
                _exec_expr(expr, context)
            except Exception:
                pass
    return step


def plain_host_step():
    """Both decks reading hosts of plain objects through every scenario of
    test_reads_see_changes.py (the remembered answers: attribute sites, the
    last cache hit, dict's own subscript), both entry points."""
    from test_reads_see_changes import SCENARIOS, build_world

    def step():
        saved = signal_deck.Environment, signal_deck.execute_factor
        try:
            for meta, deck_class_name in ((type, "BTSignalDeck"), (abc.ABCMeta, "PTSignalDeck")):
                for steps in SCENARIOS.values():
                    w = build_world(signal_deck, deck_class_name, meta)
                    signal_deck.Environment, signal_deck.execute_factor = w.environment, w.execute
                    for change in [lambda w: None] + steps:
                        change(w)
                        for entry in ("_get_indicator", "get_indicator"):
                            with ExecutionContext(EXECUTION_PHASE.ON_BAR):
                                worlds.outcome(lambda: getattr(w.deck, entry)(w.oid, w.name))
        finally:
            signal_deck.Environment, signal_deck.execute_factor = saved
    return step


CHAOS_SEEDS = 70  # cycled, so that the warm-up has seen every sequence once


def chaos_step():
    import chaos
    # not the "pandas series" focus: its patches and profiler hooks grow pandas'
    # own caches by about 140 references a sequence, as much with the plain
    # reference deck as with ours, which would hide a leak of ours
    seeds = itertools.cycle([s for s in range(CHAOS_SEEDS) if chaos.focus_of(s).name != "pandas series"])

    def step():
        chaos.run(next(seeds))
    return step


def planted_leak_step():
    kept = object()
    tree = (abs, (-1,))

    def step():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))  # the planted leak
        _exec_expr(tree, {})
    return step


def paths(quick):
    """(name, step, calls, warm-up calls)"""
    many, few = (400, 50) if quick else (10000, 1000)
    for name, scenario in worlds.SCENARIOS.items():
        yield name, scenario_step(scenario), many, 5
    for name, scenario in worlds.SCENARIOS.items():
        yield name + " (plain host)", scenario_step(scenario, plain=True), many, 5
    for name, scenario in worlds.REFUSALS.items():
        yield "refusal: " + name, scenario_step(scenario), many, 5
    for name, scenario in list(worlds.SCENARIOS.items()) + list(worlds.REFUSALS.items()):
        operations = worlds.run_once(scenario).operations
        for at in range(1, operations + 1):
            yield "{}, operation {} fails".format(name, at), scenario_step(scenario, at), few, 5
    yield "recursion guard (RecursionError)", recursion_step(), many, 5
    yield "random trees of every shape (10 per call)", fuzz_step(10), many, FUZZ_SEEDS // 10
    # each call makes fresh classes, and the interpreter's caches of them come and
    # go by a reference or two: enough calls to read that as noise
    yield "decks over plain host objects, every change (all scenarios per call)", plain_host_step(), many // 5, 20
    yield "the chaos host's sequences (one per call)", chaos_step(), many // 2, CHAOS_SEEDS


def main(argv):
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("leakcheck needs a debug build of Python (python3.11-dbg)")
    quick = "--quick" in argv
    leaks = []
    planted = refs_per_call(planted_leak_step(), 2000)
    print("{:+.3f} refs/call  planted leak (must read +1.000)".format(planted))
    if abs(planted - 1.0) > TOLERANCE:
        leaks.append("the planted leak was not seen")
    checked = 0
    for name, step, calls, warm_up in paths(quick):
        per_call = refs_per_call(step, calls, warm_up)
        checked += 1
        if abs(per_call) > TOLERANCE or "operation" not in name:
            print("{:+.3f} refs/call  {} ({} calls)".format(per_call, name, calls))
        if abs(per_call) > TOLERANCE:
            leaks.append(name)
    print("{} paths checked; {}".format(checked, "LEAKS: " + ", ".join(leaks) if leaks else "no leaks"))
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
