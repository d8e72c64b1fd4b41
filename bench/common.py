"""Timing and the shape of a benchmark case."""
import collections
import gc
import time

# One row of the table. ours/plain/floor/cython are no-argument callables: for
# the "ns" metric each runs the path once, `per` units of work (e.g. the nodes
# of a tree); for "bytes" each returns its measurement. cython is the plain
# version compiled with Cython (None: not measured). target_overhead: max
# (a-c)/(b-c); target_floor: max a/c.
Case = collections.namedtuple("Case", "name ours plain floor per unit target_overhead target_floor metric cython")
Case.__new__.__defaults__ = (1, "call", None, None, "ns", None)
VARIANTS = ("ours", "plain", "cython", "floor")


def ns_per_call(fn, budget=0.25, repeats=7):
    """Best-of-`repeats` nanoseconds per call of fn(), each repeat ~budget/repeats s."""
    number = 1
    while True:
        t = _time(fn, number)
        if t >= 0.02 or number >= 1 << 24:
            break
        number *= 2 if t > 0.005 else 8
    number = max(1, int(number * (budget / repeats) / max(t, 1e-9)))
    best = min(_time(fn, number) for _ in range(repeats))
    return best * 1e9 / number


def _time(fn, number):
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return time.perf_counter() - start
    finally:
        if enabled:
            gc.enable()
