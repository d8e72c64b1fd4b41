"""The hot paths in plain Python, step for step as the C++ modules take them.

The reference the tests hold the extension modules to (the same values and
errors, the same host and library operations in the same order) and the
baseline the benchmarks measure them against. Same imports, same
module-level names read at each use, the same messages: where the modules
differ from what Python itself would do (unpacking messages, the string's own
length in the frequency test), this file spells the difference out.
"""
import numbers
from typing import Callable

from morvex.engine_v2 import execute_factor
from morvex.engine_v2.exec_context import PRICING_FACTORS, UNADJUSTED_PRICING_FACTORS
from morvex.fix import FixedFactor
from morvex.interface import AbstractFactor, LeafFactor, UserDefinedLeafFactor
from morvex.utils import get_leaves, is_cross_sectional, use_dma
from velotra.const import EXECUTION_PHASE
from velotra.environment import Environment
from velotra.execution_context import ExecutionContext
from velotra.utils.exception import VTInvalidArgument


_END = object()


def unpack_pair(obj):
    """`first, second = obj`, with the modules' messages: a plain tuple by its
    size, anything else by iterating it, one item more to detect extras."""
    if type(obj) is tuple:
        if len(obj) > 2:
            raise ValueError("too many values to unpack (expected 2)")
        if len(obj) < 2:
            raise ValueError(_need_more(len(obj)))
        return obj
    it = iter(obj)
    first = next(it, _END)
    if first is _END:
        raise ValueError(_need_more(0))
    second = next(it, _END)
    if second is _END:
        raise ValueError(_need_more(1))
    if next(it, _END) is not _END:
        raise ValueError("too many values to unpack (expected 2)")
    return first, second


def _need_more(count):
    return "need more than {} value{} to unpack".format(count, "" if count == 1 else "s")


# --- intraday ---------------------------------------------------------------------------

def _exec_expr(expr, context):
    if isinstance(expr, numbers.Real):
        return expr
    if isinstance(expr, LeafFactor):
        return context.get(expr)
    if not isinstance(expr, tuple):
        return expr
    if type(expr) is tuple and len(expr) == 2:  # the common node, unpacked as Python would
        func, args = expr
    else:
        func, args = unpack_pair(expr)
    return func(*[_exec_expr(arg, context) for arg in args])


def _fetch_leaves(data_proxy, leaves, unadjusted, order_book_id, bar_count, freq, dt, context):
    """One history_bars call for the leaves of one adjustment kind; each leaf
    reads the field it asked for, whatever the host does with the list."""
    if not leaves:
        return
    history_bars = data_proxy.history_bars
    fields = [leaf.name[:-11] if unadjusted else leaf.name for leaf in leaves]
    names = tuple(fields)
    bars = history_bars(order_book_id, bar_count, freq, fields, dt, adjust_type="none" if unadjusted else "post")
    for leaf, field in zip(leaves, names):
        context[leaf] = bars[field]


def exec_intraday_factor(factor, freq, order_book_id, dt):
    data_proxy = Environment.get_instance().data_proxy
    leaves = get_leaves(factor)
    bar_count = factor.shift + 1
    if use_dma(factor):
        bar_count += 126
    context = {}
    unadjusted = [leaf for leaf in leaves if leaf.name in UNADJUSTED_PRICING_FACTORS]
    _fetch_leaves(data_proxy, unadjusted, True, order_book_id, bar_count, freq, dt, context)
    adjusted = [leaf for leaf in leaves if leaf.name not in UNADJUSTED_PRICING_FACTORS]
    _fetch_leaves(data_proxy, adjusted, False, order_book_id, bar_count, freq, dt, context)
    result = _exec_expr(factor.expr, context)
    return result[-1]


# --- signal_deck --------------------------------------------------------------------------

def _is_valid_freq(freq):
    # the string's own length: a subclass's __len__ or __bool__ has no say
    return isinstance(freq, str) and (not freq != "1d" or (str.__len__(freq) != 0 and not freq[-1] != "m"))


def _zero_position(node):
    """Where the one exact int 0 sits among the arguments of a (callable,
    args) node of exact tuples; -1 for any other shape, or two zeros."""
    if type(node) is not tuple or len(node) != 2 or not callable(node[0]) or type(node[1]) is not tuple:
        return -1
    zeros = [i for i, arg in enumerate(node[1]) if type(arg) is int and arg == 0]
    return zeros[0] if len(zeros) == 1 else -1


def _learn_whole_history():
    """(kernel, where N sits, name) of the node each operator over every bar
    so far builds with N=0, asked of the public operator itself; one that
    refuses the question or answers otherwise is left out."""
    try:
        import morvex
        leaf = morvex.Pricing.close
    except Exception:
        return ()
    learned = []
    for name in ("SUM", "COUNT", "HHV", "LLV"):
        try:
            node = getattr(morvex, name)(leaf, 0).expr
        except Exception:
            continue
        at = _zero_position(node)
        if at >= 0:
            learned.append((node[0], at, name))
    return tuple(learned)


_WHOLE_HISTORY = _learn_whole_history()  # the modules keep it in their state, out of the namespace


def _whole_history_operator(expr):
    """The operator of the first node, depth first and left to right, that
    calls a learned kernel with N=0 where its N sits, or None. Only exact
    tuples are walked, each node once."""
    stack, seen = [expr], set()
    while stack:
        node = stack.pop()
        if type(node) is not tuple or len(node) != 2 or id(node) in seen:
            continue
        seen.add(id(node))
        func, args = node
        if type(args) is not tuple:
            continue
        for kernel, at, name in _WHOLE_HISTORY:
            if func is kernel and at < len(args) and type(args[at]) is int and args[at] == 0:
                return name
        stack.extend(reversed(args))
    return None


FREQ_NOTE = 'a minute frequency is "<N>m", as "15m" (an hour is "60m", not "1h"); a day is "1d"'


def _noted(exc, make_note):
    """``exc`` with a hint in its notes (PEP 678); a hint that fails is left out."""
    try:
        note = make_note()
        if hasattr(BaseException, "add_note"):
            exc.add_note(note)
        else:
            notes = getattr(exc, "__notes__", None)
            if notes is None:
                notes = exc.__notes__ = []
            if not isinstance(notes, list):
                raise TypeError("Cannot add note: __notes__ is not a list")
            notes.append(note)
    except BaseException:
        pass
    return exc


def _not_found_note(deck, name):
    names = list(deck._factors)
    if not names:
        return "no indicator is registered: reg_indicator(name, factor) in init registers one"
    note = "registered indicators: {}".format(", ".join(repr(n) for n in names))
    texts = [n for n in names if isinstance(n, str)]
    if isinstance(name, str) and texts:
        import difflib
        matches = difflib.get_close_matches(name, texts)
        if matches:
            note = "{}; did you mean {!r}?".format(note, matches[0])
    return note


class SignalDeck(object):
    def __init__(self):
        self._factors = {}
        self._cache = {}

    @ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)
    def reg_indicator(self, name, factor, freq="1d", win_size=None):
        if not _is_valid_freq(freq):
            raise _noted(VTInvalidArgument("freq: invalid value, use 1d or 1m"), lambda: FREQ_NOTE)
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
                    raise VTInvalidArgument("only pricing factors (OHLC volume total_turnover) are supported in "
                                            "minute level factor, a non-pricing factor found in factor {}".format(name))
            # a minute evaluation sees factor.shift + 1 bars: N=0 would see only its own bar
            operator = _whole_history_operator(factor.expr)
            if operator is not None:
                raise VTInvalidArgument(
                    "{0}(..., 0) is not supported in minute level factor {1}: N=0 means every bar so far, "
                    "and a minute factor sees only the bars of its window; give N a number of bars, "
                    "e.g. {0}(..., 240) for a day of 1m bars".format(operator, name))
        self._factors[name] = (factor, freq)

    @ExecutionContext.enforce_phase(EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.ON_TICK,
                                    EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.SCHEDULED)
    def get_indicator(self, order_book_id, name):
        return self._get_indicator(order_book_id, name)

    def _get_indicator(self, order_book_id, name):
        raise NotImplementedError()


def _look_up(deck, name):
    env = Environment.get_instance()
    date = env.data_proxy.get_previous_trading_date(env.trading_dt)
    try:
        factor, freq = unpack_pair(deck._factors[name])
    except KeyError:
        raise _noted(VTInvalidArgument("indicator {} not found".format(name)), lambda: _not_found_note(deck, name))
    return env, date, factor, freq


class BTSignalDeck(SignalDeck):
    """The backtest deck: the instrument's series up to the backtest's end, by date."""

    def _get_indicator(self, order_book_id, name):
        env, date, factor, freq = _look_up(self, name)
        if freq[-1] == "m":
            return exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)
        key = (order_book_id, name)
        if key in self._cache:
            return self._cache[key][date]
        series = execute_factor(factor, [order_book_id], date, env.config.base.end_date)[order_book_id]
        self._cache[key] = series
        return series[date]


class PTSignalDeck(SignalDeck):
    """The paper deck (any run type but backtest): one value per pair, for the first request's date."""

    def _get_indicator(self, order_book_id, name):
        env, date, factor, freq = _look_up(self, name)
        if freq[-1] == "m":
            return exec_intraday_factor(factor, freq, order_book_id, env.calendar_dt)
        key = (order_book_id, name)
        if key in self._cache:
            return self._cache[key]
        series = execute_factor(factor, [order_book_id], date, date)[order_book_id]
        self._cache[key] = series.iloc[0]
        return series.iloc[0]
