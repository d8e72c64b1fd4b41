"""Publication of API objects to strategy code, and the host's strategy API.

A strategy file gets the host's functions (and what the mods publish)
without importing them; the line

    from velotra.api import *

makes the host's names known, with their types, to mypy and IDEs. In a
running strategy it binds the very objects the run put in its namespace.
"""
from collections import OrderedDict
from typing import Any, Optional

from .strategy_api import (  # noqa: F401  (the strategy API, for the line above)
    all_instruments, get_position, get_previous_trading_date, get_sellable, get_trading_dates, history_bars,
    is_suspended, order_shares, order_target_percent, order_target_value, plot)

__all__ = ["order_shares", "order_target_value", "order_target_percent", "history_bars", "is_suspended", "plot",
           "get_position", "get_sellable", "get_previous_trading_date", "get_trading_dates", "all_instruments"]

# name -> object, in order of publication; a strategy's namespace is filled from it
_exported = OrderedDict()  # type: OrderedDict[str, Any]


def export_as_api(obj: Any, name: Optional[str] = None) -> Any:
    """Make ``obj`` callable by strategies under ``name`` (default: its __name__)."""
    if name is None:
        name = obj.__name__
    if not isinstance(name, str):
        raise TypeError("export_as_api: name must be a str, got {!r}".format(name))
    _exported[name] = obj
    return obj


def exported() -> "OrderedDict[str, Any]":
    """A copy of what has been published, in order."""
    return OrderedDict(_exported)


def clear_exported() -> None:
    _exported.clear()
