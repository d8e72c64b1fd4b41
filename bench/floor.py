"""The floor of a daily cache hit: only the host operations the read must
make (the environment and date calls, the registry lookup, the key, the
membership test and the subscripts), compiled with Cython like the reference
(bench/cython_impl.py), so that a call of it costs what any C extension's
call costs and nothing for a Python frame. Decks of these classes share the
registry and the cache of the deck they measure against."""
from velotra.const import EXECUTION_PHASE
from velotra.environment import Environment
from velotra.execution_context import ExecutionContext

READ_PHASES = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
               EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)


class BacktestFloor(object):
    def __init__(self, deck):
        self._factors = deck._factors
        self._cache = deck._cache

    def _get_indicator(self, order_book_id, name):
        env = Environment.get_instance()
        date = env.data_proxy.get_previous_trading_date(env.trading_dt)
        self._factors[name]
        key = (order_book_id, name)
        cache = self._cache
        key in cache
        return cache[key][date]

    get_indicator = ExecutionContext.enforce_phase(*READ_PHASES)(_get_indicator)


class PaperFloor(BacktestFloor):
    def _get_indicator(self, order_book_id, name):
        env = Environment.get_instance()
        env.data_proxy.get_previous_trading_date(env.trading_dt)
        self._factors[name]
        key = (order_book_id, name)
        cache = self._cache
        key in cache
        return cache[key]

    get_indicator = ExecutionContext.enforce_phase(*READ_PHASES)(_get_indicator)
