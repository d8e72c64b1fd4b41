"""A daily cache hit with the stand-in host and library as they run a
strategy (Python host calls, a pandas Series looked up by date), against its
floor: the same host operations run inline (bench/floor.py). The same setting
as bench/realistic_cache_hit.py, here for instruction counts."""

import pandas as pd
from morvex import MA, Pricing
from morvex.engine_v2 import execute_factor
from velotra.config import make_config
from velotra.const import EXECUTION_PHASE, RUN_TYPE
from velotra.data import DataProxy, embedded_source
from velotra.environment import Environment
from velotra.execution_context import ExecutionContext
from velotra.runner import _register_daily_bars

import cython_impl
import floor as floors
import pyimpl
from common import Case
from velotra_mod_morvex import signal_deck
from velotra_mod_morvex.signal_deck import BTSignalDeck, PTSignalDeck

READ_PHASES = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
               EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)


def cases():
    data = embedded_source()
    day = data.calendar[-5]
    env_box = {}
    proxy = DataProxy(data, clock=lambda: env_box["env"].calendar_dt)
    pycy = cython_impl.load()
    for module in (signal_deck, pyimpl, pycy):  # another bench may have stubbed them
        module.Environment, module.execute_factor = Environment, execute_factor
    for deck_class, plain_class, cython_class, run_type in (
            (BTSignalDeck, pyimpl.BTSignalDeck, pycy.BTSignalDeck, RUN_TYPE.BACKTEST),
            (PTSignalDeck, pyimpl.PTSignalDeck, pycy.PTSignalDeck, RUN_TYPE.PAPER_TRADING)):
        cfg = make_config({"base": {"run_type": run_type, "end_date": data.calendar[-1]}})
        env = env_box["env"] = Environment(cfg, proxy)
        env.trading_dt = env.calendar_dt = pd.Timestamp(day) + pd.Timedelta(hours=15)
        _register_daily_bars(proxy)
        deck, plain, compiled = deck_class(), plain_class(), cython_class()
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            for each in (deck, plain, compiled):
                each.reg_indicator("ma5", MA(Pricing.close, 5))
        oid = "000001.XSHE"
        ExecutionContext._stack.append(EXECUTION_PHASE.ON_BAR)  # measured as they come: the phase stays
        # computed and cached
        assert deck.get_indicator(oid, "ma5") == plain.get_indicator(oid, "ma5") == compiled.get_indicator(oid, "ma5")
        backtest = deck_class is BTSignalDeck
        floor = floors.daily_hit(backtest, deck, Environment, oid, "ma5")
        decorated_floor = floors.daily_hit_decorated(backtest, deck, Environment, oid, "ma5",
                                                     ExecutionContext.enforce_phase(*READ_PHASES))
        assert floor() is None and decorated_floor() is None
        label = "realistic host, {} daily cache hit".format(deck_class.__name__)
        yield Case(label + ", get_indicator", floors.read(deck, "get_indicator", oid, "ma5"),
                   floors.read(plain, "get_indicator", oid, "ma5"), decorated_floor, target_floor=1.05,
                   cython=floors.read(compiled, "get_indicator", oid, "ma5"))
        yield Case(label + ", _get_indicator", floors.read(deck, "_get_indicator", oid, "ma5"),
                   floors.read(plain, "_get_indicator", oid, "ma5"), floor, target_floor=1.05,
                   cython=floors.read(compiled, "_get_indicator", oid, "ma5"))
