"""A daily cache hit with the stand-in host and library as they run a
strategy: Python host calls and a pandas Series looked up by date. Compares
get_indicator, with and without the host's phase decorator, with the floor:
bench/floor.py compiled with Cython, the same host calls and lookups and
nothing else, decorated alike.

    .venv/py311/bin/python bench/realistic_cache_hit.py
"""
import functools
import os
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
import cython_impl  # noqa: E402
from common import ns_per_call  # noqa: E402

from velotra_mod_morvex.signal_deck import BTSignalDeck, PTSignalDeck  # noqa: E402


def main():
    floors = cython_impl.load("floor")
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
            floor = (floors.BacktestFloor if deck_class is BTSignalDeck else floors.PaperFloor)(deck)
            assert floor.get_indicator(oid, "ma5") == deck.get_indicator(oid, "ma5")

            ours = ns_per_call(functools.partial(deck.get_indicator, oid, "ma5"), 0.5)
            undecorated = ns_per_call(functools.partial(deck._get_indicator, oid, "ma5"), 0.5)
            floor_decorated = ns_per_call(functools.partial(floor.get_indicator, oid, "ma5"), 0.5)
            bare = ns_per_call(functools.partial(floor._get_indicator, oid, "ma5"), 0.5)
        print("{:<13} Python {}  get_indicator {:>7,.0f} ns ({:.3f}x its floor {:>7,.0f} ns); without the host's "
              "phase decorator {:>7,.0f} ns ({:.3f}x its floor {:>7,.0f} ns)".format(
                  deck_class.__name__, sys.version.split()[0], ours, ours / floor_decorated, floor_decorated,
                  undecorated, undecorated / bare, bare))


if __name__ == "__main__":
    main()
