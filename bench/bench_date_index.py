"""The backtest deck's date index: memory per cached daily series.

    python bench/bench_date_index.py

Each of 3,000 (instrument, indicator) pairs is computed once by a stub
execute_factor that gives a 2,000-day float series of its own (values of its
own, the trading calendar's DatetimeIndex shared, as one backtest's
calendar is), read once, and kept in the deck's cache. Measured by the
process's resident memory (the index's own memory is C++'s, which tracemalloc
does not see), after giving freed memory back to the system before and after:
bytes held per pair with the native deck (series, cache entry and index
entry) against bench/pyimpl.py's deck (series and cache entry).
Target: at most 1.5 times the plain deck's.
"""
import ctypes
import gc
import os
import sys

import numpy as np
import pandas as pd
from morvex.interface import LeafFactor
from velotra.const import EXECUTION_PHASE
from velotra.execution_context import ExecutionContext

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import pyimpl  # noqa: E402
import stubs  # noqa: E402
from common import Case  # noqa: E402
from velotra_mod_morvex import signal_deck  # noqa: E402

DAYS = 2000
PAIRS = 3000
CALENDAR = pd.date_range("2016-01-04", periods=DAYS, freq="B")

try:
    _trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):  # not glibc: RSS is then only rougher
    _trim = None


def resident_bytes():
    if _trim is not None:
        _trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def install(module):
    rng = np.random.default_rng(7)
    date = CALENDAR[-1]
    proxy = stubs.Namespace(get_previous_trading_date=lambda dt: date)
    env = stubs.Namespace(data_proxy=proxy, trading_dt="now", calendar_dt="now",
                          config=stubs.Namespace(base=stubs.Namespace(end_date="2030-01-01")))
    module.Environment = stubs.environment(env)
    module.execute_factor = lambda factor, ids, start, end: {ids[0]: pd.Series(rng.random(DAYS), index=CALENDAR)}


def bytes_per_series(deck_class, module, pairs=PAIRS):
    install(module)
    deck = deck_class()
    deck._factors["x"] = (LeafFactor("close"), "1d")
    ids = ["I{:05d}".format(i) for i in range(pairs)]
    ExecutionContext._stack.append(EXECUTION_PHASE.ON_BAR)
    try:
        gc.collect()
        before = resident_bytes()
        for oid in ids:
            deck._get_indicator(oid, "x")
        deck._get_indicator(ids[0], "x")  # a cache hit: the index is in use
        gc.collect()
        held = resident_bytes() - before
    finally:
        ExecutionContext._stack.pop()
    del deck
    gc.collect()
    return float(held) / pairs


def cases():
    yield Case("BTSignalDeck memory per cached 2,000-day series",
               lambda: bytes_per_series(signal_deck.BTSignalDeck, signal_deck),
               lambda: bytes_per_series(pyimpl.BTSignalDeck, pyimpl), lambda: 0.0,
               unit="bytes/series", metric="bytes", target_overhead=1.5)


if __name__ == "__main__":
    for case in cases():
        ours, plain = case.ours(), case.plain()
        print("{}: ours {:,.0f} bytes, plain {:,.0f} bytes, ratio {:.3f} (target <= {})".format(
            case.name, ours, plain, ours / plain, case.target_overhead))
