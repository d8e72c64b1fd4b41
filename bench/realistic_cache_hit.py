"""A daily cache hit with the stand-in host and library as they run a
strategy: Python host calls and a pandas Series looked up by date. Compares
get_indicator, with and without the host's phase decorator, with its floor:
the same host calls and lookups run inline in the measuring loop (bench/floor.py),
behind the same decorator for get_indicator.

    .venv/py311/bin/python bench/realistic_cache_hit.py
"""
import os
import time
import sys

import pandas as pd
from morvex import MA, Pricing
from velotra.config import make_config
from velotra.const import EXECUTION_PHASE, RUN_TYPE
from velotra.data import DataProxy, embedded_source
from velotra.environment import Environment
from velotra.execution_context import ExecutionContext
from velotra.runner import _register_daily_bars

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import floor as floors  # noqa: E402

from velotra_mod_morvex.signal_deck import BTSignalDeck, PTSignalDeck  # noqa: E402


READ_PHASES = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
               EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)


def ns_per_run(*loops, runs=500, repeats=60):
    """Best-of-`repeats` nanoseconds per run of each loop(runs), the loops
    taken in turn (a busy machine slows them alike)."""
    best = [float("inf")] * len(loops)
    for _ in range(repeats):
        for i, loop in enumerate(loops):
            start = time.perf_counter()
            loop(runs)
            best[i] = min(best[i], time.perf_counter() - start)
    return [b * 1e9 / runs for b in best]


def main():
    data = embedded_source()
    day = data.calendar[-5]
    env_box = {}
    proxy = DataProxy(data, clock=lambda: env_box["env"].calendar_dt)
    for deck_class, run_type in ((BTSignalDeck, RUN_TYPE.BACKTEST), (PTSignalDeck, RUN_TYPE.PAPER_TRADING)):
        cfg = make_config({"base": {"run_type": run_type, "end_date": data.calendar[-1]}})
        env = env_box["env"] = Environment(cfg, proxy)
        env.trading_dt = env.calendar_dt = pd.Timestamp(day) + pd.Timedelta(hours=15)
        _register_daily_bars(proxy)
        deck = deck_class()
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            deck.reg_indicator("ma5", MA(Pricing.close, 5))
        oid = "000001.XSHE"
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            deck.get_indicator(oid, "ma5")  # computed and cached
            backtest = deck_class is BTSignalDeck
            floor = floors.daily_hit(backtest, deck, Environment, oid, "ma5")
            decorated_floor = floors.daily_hit_decorated(backtest, deck, Environment, oid, "ma5",
                                                         ExecutionContext.enforce_phase(*READ_PHASES))
            floor(), decorated_floor()
            ours, ours_floor, undecorated, bare = ns_per_run(
                floors.read(deck, "get_indicator", oid, "ma5").loop, decorated_floor.loop,
                floors.read(deck, "_get_indicator", oid, "ma5").loop, floor.loop)
        print("{:<13} Python {}  get_indicator {:>7,.0f} ns ({:.3f}x its floor, {:,.0f} ns); without the host's "
              "phase decorator {:>7,.0f} ns ({:.3f}x its floor, {:,.0f} ns)".format(
                  deck_class.__name__, sys.version.split()[0], ours, ours / ours_floor, ours_floor, undecorated,
                  undecorated / bare, bare))


if __name__ == "__main__":
    main()
