"""The hot paths in plain Python: the baseline the C++ modules are measured against.

Same imports, same module-level lookups, same steps as the extension modules.
"""
import numbers

from velotra.environment import Environment
from morvex.engine_v2.exec_context import UNADJUSTED_PRICING_FACTORS
from morvex.utils import get_leaves, use_dma
from morvex.interface import LeafFactor


def _exec_expr(expr, context):
    if isinstance(expr, numbers.Real):
        return expr
    if isinstance(expr, LeafFactor):
        return context.get(expr)
    if not isinstance(expr, tuple):
        return expr
    func, args = expr
    return func(*[_exec_expr(arg, context) for arg in args])


def exec_intraday_factor(factor, freq, order_book_id, dt):
    data_proxy = Environment.get_instance().data_proxy
    leaves = get_leaves(factor)
    bar_count = factor.shift + 1
    if use_dma(factor):
        bar_count += 126
    context = {}
    unadjusted = [leaf for leaf in leaves if leaf.name in UNADJUSTED_PRICING_FACTORS]
    if unadjusted:
        fields = [leaf.name[:-11] for leaf in unadjusted]
        bars = data_proxy.history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type="none")
        context.update((leaf, bars[field]) for leaf, field in zip(unadjusted, fields))
    adjusted = [leaf for leaf in leaves if leaf.name not in UNADJUSTED_PRICING_FACTORS]
    if adjusted:
        fields = [leaf.name for leaf in adjusted]
        bars = data_proxy.history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type="post")
        context.update((leaf, bars[field]) for leaf, field in zip(adjusted, fields))
    result = _exec_expr(factor.expr, context)
    return result[-1]


# --- the boards ------------------------------------------------------------------------

from typing import Callable  # noqa: E402

from morvex.interface import AbstractFactor, UserDefinedLeafFactor  # noqa: E402
from morvex.fix import FixedFactor  # noqa: E402
from morvex.engine_v2 import execute_factor  # noqa: E402
from morvex.engine_v2.exec_context import PRICING_FACTORS  # noqa: E402
from morvex.utils import is_cross_sectional  # noqa: E402
from velotra.utils.exception import VTInvalidArgument  # noqa: E402
from velotra.execution_context import ExecutionContext  # noqa: E402
from velotra.const import EXECUTION_PHASE  # noqa: E402


class SignalDeck(object):
    def __init__(self):
        self._factors = {}
        self._cache = {}

    @ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)
    def reg_indicator(self, name, factor, freq="1d", win_size=None):
        if not isinstance(freq, str) or (freq != "1d" and (not freq or freq[-1] != "m")):
            raise VTInvalidArgument("freq: invalid value, use 1d or 1m")
        if isinstance(factor, Callable):
            factor = factor()
        if not isinstance(factor, AbstractFactor):
            raise VTInvalidArgument("factor: expect a function returns a factor or a factor, got {}".format(
                repr(factor)))
        if name in self._factors:
            raise VTInvalidArgument("name: conflict, factor with the same name ({}) exists".format(name))
        if is_cross_sectional(factor):
            raise VTInvalidArgument("cross sectional factor is not supported: {}".format(name))
        if freq.endswith("m"):
            for leaf in get_leaves(factor):
                if isinstance(leaf, UserDefinedLeafFactor):
                    raise VTInvalidArgument("UserDefinedLeafFactor is not supported: {}".format(name))
                if isinstance(leaf, FixedFactor):
                    raise VTInvalidArgument("FIX operator is not supported yet with minute freq")
                if leaf not in PRICING_FACTORS:
                    raise VTInvalidArgument("only pricing factors ... {}".format(name))
        self._factors[name] = (factor, freq)

    @ExecutionContext.enforce_phase(EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
                                    EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)
    def get_indicator(self, order_book_id, name):
        return self._get_indicator(order_book_id, name)

    def _look_up(self, name):
        env = Environment.get_instance()
        date = env.data_proxy.get_previous_trading_date(env.trading_dt)
        try:
            factor, freq = self._factors[name]
        except KeyError:
            raise VTInvalidArgument("indicator {} not found".format(name))
        return env, date, factor, freq


class BTSignalDeck(SignalDeck):
    def _get_indicator(self, order_book_id, name):
        env, date, factor, freq = self._look_up(name)
        if freq[-1] == "m":
            return exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)
        if (order_book_id, name) in self._cache:
            s = self._cache[(order_book_id, name)]
            return s[date]
        df = execute_factor(factor, [order_book_id], date, env.config.base.end_date)
        s = df[order_book_id]
        self._cache[(order_book_id, name)] = s
        return s[date]


class PTSignalDeck(SignalDeck):
    def _get_indicator(self, order_book_id, name):
        env, date, factor, freq = self._look_up(name)
        if freq[-1] == "m":
            return exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)
        if (order_book_id, name) in self._cache:
            return self._cache[(order_book_id, name)]
        df = execute_factor(factor, [order_book_id], date, date)
        s = df[order_book_id]
        self._cache[(order_book_id, name)] = s.iloc[0]
        return s.iloc[0]
