"""Daily evaluation engine.

Daily bars come from a pluggable source, registered with
``set_daily_bars_source(func)``: ``func(order_book_id)`` returns that
instrument's whole daily history as a DataFrame indexed by trading date, with
float columns ``open high low close volume total_turnover`` (post-adjusted)
and the same six names suffixed ``_unadjusted`` (raw), and raises KeyError
for an instrument it does not know.

The trading calendar, registered with ``set_trading_calendar(dates)``,
gives the rows of every result: one per trading date of the requested span,
NaN where an instrument has no bar (suspended, not yet listed, delisted).
Without a registered calendar the rows are the union of the requested
instruments' dates.

A factor is evaluated per instrument over that instrument's own bars (a
suspended day is no bar), with ``factor.shift`` rows of history before the
start date, plus ``DMA_WARMUP`` rows when a recursive smoother is in the
tree; a factor with an operator over every bar (N=0) is evaluated from the
instrument's first bar, so its value does not depend on the start date.
Cross-sectional operators see all instruments at once, aligned on the
union of their dates.
"""
import numbers

import numpy as np
import pandas as pd

from ..fix import FixedFactor
from ..interface import AbstractFactor, LeafFactor, UserDefinedLeafFactor
from ..utils import use_dma, use_full_history

# extra rows for recursive smoothers: after 250 bars the seed's weight in an
# EMA(X, 26) is below 1e-8
DMA_WARMUP = 250

_source = None
_calendar = None


class UnknownInstrumentError(KeyError):
    """The daily bars source does not know an instrument."""

    def __init__(self, order_book_id):
        super(UnknownInstrumentError, self).__init__(order_book_id)
        self.order_book_id = order_book_id

    def __str__(self):
        return "unknown instrument {!r}: the daily bars source has no history for it".format(
            self.order_book_id)


def set_daily_bars_source(func):
    """Register ``func(order_book_id) -> DataFrame`` as the source of daily
    bars (None unregisters); returns the source registered before."""
    global _source
    if func is not None and not callable(func):
        raise TypeError("daily bars source must be callable, got {!r}".format(func))
    previous, _source = _source, func
    return previous


def get_daily_bars_source():
    """The registered daily bars source, or None."""
    return _source


def set_trading_calendar(dates):
    """Register the trading dates (anything ``pandas.DatetimeIndex`` takes;
    None unregisters) that give the rows of ``execute_factor``'s results;
    returns the calendar registered before."""
    global _calendar
    if dates is not None:
        index = pd.DatetimeIndex(pd.to_datetime(dates))
        if index.tz is not None:
            index = index.tz_localize(None)
        dates = index.normalize().unique().sort_values()
    previous, _calendar = _calendar, dates
    return previous


def get_trading_calendar():
    """The registered trading calendar (a DatetimeIndex), or None."""
    return _calendar


def execute_factor(factor, order_book_ids, start_date, end_date):
    """Evaluate ``factor`` on daily bars for each instrument from
    ``start_date`` to ``end_date`` (both included, anything
    ``pandas.Timestamp`` accepts); a DataFrame with one row per trading date
    of the span (midnight timestamps) and one column per instrument, NaN
    where an instrument has no bar that day."""
    if not isinstance(factor, AbstractFactor):
        raise TypeError("execute_factor expects a factor, got {!r}".format(factor))
    if isinstance(order_book_ids, str):
        raise TypeError("order_book_ids must be a list of instruments, got the str {!r}".format(
            order_book_ids))
    ids = list(dict.fromkeys(order_book_ids))
    start, end = _day(start_date), _day(end_date)
    history = _History()
    series = _evaluate_range(factor, ids, start, end, history)
    frame = pd.DataFrame({oid: series[oid] for oid in ids}, columns=ids)
    if not isinstance(frame.index, pd.DatetimeIndex):  # no dates at all
        frame.index = pd.DatetimeIndex([])
    calendar = _calendar
    if calendar is not None:
        frame = frame.reindex(calendar[calendar.searchsorted(start):calendar.searchsorted(end, side="right")])
    frame.index.name = "date"
    return frame.sort_index()


def _day(value):
    ts = pd.Timestamp(value)
    if ts is pd.NaT:
        raise ValueError("not a date: {!r}".format(value))
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


class _History(object):
    """Each instrument's daily bars, asked from the source once per
    evaluation (FIX-ed sub-factors read them again)."""

    def __init__(self):
        if _source is None:
            raise RuntimeError("morvex has no daily bars: register a source with "
                               "morvex.engine_v2.set_daily_bars_source(func) first")
        self._source = _source
        self._bars = {}

    def bars(self, order_book_id):
        if order_book_id not in self._bars:
            self._bars[order_book_id] = self._load(order_book_id)
        return self._bars[order_book_id]

    def _load(self, order_book_id):
        try:
            frame = self._source(order_book_id)
        except KeyError:
            raise UnknownInstrumentError(order_book_id) from None
        if not isinstance(frame, pd.DataFrame):
            raise TypeError("daily bars source gave {} for {!r}, not a DataFrame".format(
                type(frame).__name__, order_book_id))
        index = frame.index
        if not isinstance(index, pd.DatetimeIndex):
            index = pd.DatetimeIndex(pd.to_datetime(index))
        if index.tz is not None:
            index = index.tz_localize(None)
        stamps = index.values
        days = stamps.astype("datetime64[D]").astype(stamps.dtype)
        if index is not frame.index or (days != stamps).any():  # dates at midnight (cheaper than normalize())
            frame = frame.set_axis(pd.DatetimeIndex(days), axis=0)
        if not frame.index.is_monotonic_increasing:
            frame = frame.sort_index()
        return frame


def _evaluate_range(factor, ids, start, end, history):
    """{order_book_id: Series of the factor's values from start to end}."""
    whole = use_full_history(factor)
    warmup = int(factor.shift) + (DMA_WARMUP if use_dma(factor) else 0)
    windows = {}
    for oid in ids:
        bars = history.bars(oid)
        last = bars.index.searchsorted(end, side="right")
        first = 0 if whole else max(bars.index.searchsorted(start) - warmup, 0)
        windows[oid] = bars.iloc[first:max(first, last)]
    values = _Evaluation(ids, windows, start, end, history).run(factor.expr)
    out = {}
    for oid in ids:
        dates = windows[oid].index
        column = pd.Series(_as_column(values[oid], len(dates)), index=dates, dtype=float)
        out[oid] = column[column.index >= start]
    return out


def _as_column(value, length):
    array = np.asarray(value, dtype=float)
    if array.ndim == 0:  # a constant factor
        return np.full(length, float(array))
    return array


class _Evaluation(object):
    """Walks one expression tree for several instruments at once: each node
    gives {order_book_id: value over that instrument's window of dates}.
    Shared sub-trees are evaluated once."""

    def __init__(self, ids, windows, start, end, history):
        self._ids = ids
        self._windows = windows
        self._start = start
        self._end = end
        self._history = history
        self._done = {}

    def run(self, expr):
        if isinstance(expr, numbers.Real) or not isinstance(expr, (LeafFactor, FixedFactor, tuple)):
            return {oid: expr for oid in self._ids}
        key = id(expr)
        if key not in self._done:
            self._done[key] = (expr, self._node(expr))  # expr kept alive: its id stays unique
        return self._done[key][1]

    def _node(self, expr):
        if isinstance(expr, UserDefinedLeafFactor):
            return {oid: self._user_leaf(expr, oid) for oid in self._ids}
        if isinstance(expr, LeafFactor):
            return {oid: self._bars_column(expr, oid) for oid in self._ids}
        if isinstance(expr, FixedFactor):
            return self._fixed(expr)
        func, args = expr
        values = [self.run(arg) for arg in args]
        if getattr(func, "cross_sectional", False):
            return self._across(func, values)
        return {oid: func(*[v[oid] for v in values]) for oid in self._ids}

    def _bars_column(self, leaf, oid):
        window = self._windows[oid]
        if leaf.name not in window.columns:
            raise KeyError("no daily data for leaf {!r}: the bars of {!r} have the columns {}".format(
                leaf.name, oid, ", ".join(map(str, window.columns))))
        return window[leaf.name].to_numpy(dtype=float)

    def _user_leaf(self, leaf, oid):
        dates = self._windows[oid].index
        got = leaf.func(oid, dates)
        if isinstance(got, pd.Series) and isinstance(got.index, pd.DatetimeIndex):
            got = got.reindex(dates)
        values = np.asarray(got, dtype=float).reshape(-1)
        if len(values) != len(dates):
            raise ValueError("user-defined leaf {!r} gave {} values for {} dates of {!r}".format(
                leaf.name, len(values), len(dates), oid))
        return values

    def _fixed(self, fixed):
        # the inner factor on the first date of the range (per instrument),
        # evaluated with its own warm-up
        firsts = {}
        for oid in self._ids:
            dates = self._windows[oid].index
            inside = dates[dates >= self._start]
            if len(inside):
                firsts[oid] = inside[0]
        last = max(firsts.values()) if firsts else self._start
        inner = _evaluate_range(fixed.factor, self._ids, self._start, last, self._history)
        out = {}
        for oid in self._ids:
            value = inner[oid].get(firsts[oid], np.nan) if oid in firsts else np.nan
            out[oid] = np.full(len(self._windows[oid]), float(value))
        return out

    def _across(self, func, values):
        # one table per argument: a row per date of any instrument, a column
        # per instrument (NaN where it has no bar); the result is split back
        if not self._ids:
            return {}
        dates = self._windows[self._ids[0]].index
        for oid in self._ids[1:]:
            dates = dates.union(self._windows[oid].index)
        tables = [np.column_stack([self._aligned(v[oid], oid, dates) for oid in self._ids])
                  for v in values]
        result = np.asarray(func(*tables), dtype=float)
        out = {}
        for j, oid in enumerate(self._ids):
            out[oid] = result[dates.get_indexer(self._windows[oid].index), j]
        return out

    def _aligned(self, value, oid, dates):
        own = self._windows[oid].index
        column = pd.Series(_as_column(value, len(own)), index=own)
        return column.reindex(dates).to_numpy(dtype=float)
