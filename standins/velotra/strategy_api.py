"""The host's own functions in a strategy's namespace.

Each is refused outside its phases (VTPhaseError) by enforce_phase. They
carry types: ``from velotra.api import *`` in a strategy file makes them
known to mypy and IDEs (in a running strategy it binds these same objects).
"""
import math
import numbers
from collections import OrderedDict
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, TypeVar, Union

from .const import EXECUTION_PHASE as P
from .environment import Environment
from .execution_context import ExecutionContext
from .utils.exception import VTInvalidArgument

if TYPE_CHECKING:  # pragma: no cover - only for the type checker
    import datetime

    import numpy as np
    import pandas as pd

    from .portfolio import Order

    DateLike = Union[str, datetime.date, np.datetime64]

HOST_API = OrderedDict()  # type: OrderedDict[str, Callable[..., Any]]

TRADING = (P.ON_BAR, P.ON_TICK, P.SCHEDULED)
READING = (P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK, P.AFTER_TRADING, P.SCHEDULED)

F = TypeVar("F", bound=Callable[..., Any])


def _api(*phases: P) -> Callable[[F], F]:
    def register(func: F) -> F:
        wrapped = ExecutionContext.enforce_phase(*phases)(func) if phases else func
        HOST_API[func.__name__] = wrapped
        return wrapped
    return register


def _run() -> Any:
    return Environment.get_instance().run  # type: ignore[attr-defined]


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or math.isnan(value):
        raise VTInvalidArgument("{} must be a number, got {!r}".format(what, value))
    return float(value)


@_api(*TRADING)
def order_shares(order_book_id: str, amount: float) -> "Order":
    """Market order for ``amount`` shares (negative: sell), filled at the
    close of the current bar under the trading rules (whole lots, T+1, costs,
    price limits; see velotra.portfolio). Returns the Order (status filled or
    rejected, with the reason)."""
    run = _run()
    amount = _number(amount, "amount")
    return run.execute(order_book_id, amount)


@_api(*TRADING)
def order_target_value(order_book_id: str, value: float) -> "Optional[Order]":
    """Buys or sells whole lots so that the position is worth about
    ``value``; a target of 0 closes the position (odd remainder included).
    None when nothing is to trade."""
    run = _run()
    value = _number(value, "value")
    if value < 0:
        raise VTInvalidArgument("target value must not be negative, got {}".format(value))
    price = run.price(order_book_id)
    held = run.portfolio.quantity(order_book_id)
    if value == 0:
        delta = -held
    else:
        if not price > 0:
            return run.reject(order_book_id, "no bar to trade on")
        delta = _lots(value / price - held, run.portfolio.rules.lot_size)
    if delta == 0:
        return None
    return run.execute(order_book_id, delta)


@_api(*TRADING)
def order_target_percent(order_book_id: str, percent: float) -> "Optional[Order]":
    """Like order_target_value with ``percent`` (0..1) of the portfolio's
    total value."""
    percent = _number(percent, "percent")
    if not 0 <= percent <= 1:
        raise VTInvalidArgument("percent must lie between 0 and 1, got {}".format(percent))
    return order_target_value(order_book_id, percent * _run().portfolio.total_value)


@_api(*READING)
def history_bars(order_book_id: str, bar_count: int, frequency: str,
                 fields: "Union[None, str, Sequence[str]]" = None, adjust_type: str = "post") -> "np.ndarray":
    """The last ``bar_count`` bars of ``frequency`` ("1d", "<N>m") up to now,
    oldest first: a structured array of ``fields`` (None: all), or one
    field's float array when ``fields`` is a str. ``adjust_type`` "post"
    (post-adjusted prices) or "none" (raw). See DataProxy.history_bars."""
    env = Environment.get_instance()
    return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields,
                                       env.calendar_dt, adjust_type=adjust_type)


@_api(*READING)
def is_suspended(order_book_id: str) -> bool:
    """True when ``order_book_id`` has no bar today: suspended (or not yet
    listed, or delisted). Its minute indicators then repeat the last
    session's values and its daily ones read NaN; orders are refused."""
    return _run().is_suspended(order_book_id)


@_api(*READING)
def plot(name: str, value: float, panel: str = "indicators") -> None:
    """Records ``value`` under ``name`` at the current time, for the run's
    chart and summary: panel "price" draws it over the price, any other
    panel name gets a chart panel of its own."""
    if not isinstance(name, str) or not isinstance(panel, str):
        raise VTInvalidArgument("plot(name, value, panel): name and panel must be str")
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise VTInvalidArgument("plot: value for {!r} must be a number, got {!r}".format(name, value)) from None
    _run().record(name, value, panel)


@_api()
def get_position(order_book_id: str) -> float:
    """Shares held of ``order_book_id`` (0 when none)."""
    return _run().portfolio.quantity(order_book_id)


@_api()
def get_sellable(order_book_id: str) -> float:
    """Shares of ``order_book_id`` that may be sold now: those held, less
    those bought today (T+1)."""
    return _run().sellable(order_book_id)


@_api()
def get_previous_trading_date(date: "DateLike", n: int = 1) -> "pd.Timestamp":
    """The n-th trading date before ``date``."""
    return Environment.get_instance().data_proxy.get_previous_trading_date(date, n)


@_api()
def get_trading_dates(start_date: "DateLike", end_date: "DateLike") -> "pd.DatetimeIndex":
    """The trading dates from ``start_date`` to ``end_date``, both included."""
    return Environment.get_instance().data_proxy.get_trading_dates(start_date, end_date)


@_api()
def all_instruments() -> "pd.DataFrame":
    """The data's instruments, one row each, in order_book_id order (a new
    DataFrame each call): ``order_book_id``, ``exchange`` ("XSHG", "XSHE"),
    ``kind`` ("stock", "index", "other"), ``board`` ("main board",
    "ChiNext", "STAR Market"; None but for stocks), ``listed_date`` (NaT when
    the data do not say), ``first_bar`` and ``last_bar`` (its first and last
    daily bar), ``first_minute_bar`` and ``last_minute_bar`` (dates; NaT
    without minute bars). Callable in any phase, init included."""
    return Environment.get_instance().data_proxy.source.universe()


def _lots(shares: float, lot: int) -> float:
    """Whole lots toward zero."""
    return float(math.trunc(shares / lot) * lot)
