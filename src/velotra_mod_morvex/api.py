"""The names this mod publishes into a strategy, for editors and type checkers.

A strategy gets the names from the host without importing anything; one line
makes them known to an IDE or to mypy, which read their types from the
package's stubs:

    from velotra_mod_morvex.api import *

The line changes nothing in a running strategy: each name it binds is the
object the mod published for the current run. Outside a run get_indicator
and reg_indicator raise RuntimeError. Importing it needs the host (velotra)
and the factor library (morvex); without them it fails with one ImportError
that says which is missing.
"""
import importlib
import sys


def _require(package, role):
    # one line that says what is missing, rather than an error deep inside the imports below
    try:
        importlib.import_module(package)
    except ImportError as error:
        raise ImportError(
            "velotra_mod_morvex.api needs {} {!r}, which does not import here ({}); this project's "
            "repository carries stand-ins of both velotra and morvex: python -m pip install ./standins".format(
                role, package, error), name=package) from None


_require("velotra", "the host")
_require("morvex", "the factor library")

from . import formula_kit as _formula_kit  # noqa: E402
from . import signal_deck as _signal_deck  # noqa: E402
from .formula_kit import *  # noqa: F401,F403,E402  the same objects the mod publishes

__all__ = list(_formula_kit.__all__) + ["get_indicator", "reg_indicator"]


def _get_indicator(order_book_id, name):
    raise RuntimeError("get_indicator works in a running strategy: the mod publishes it at the run's start")


def _reg_indicator(name, factor, freq="1d", win_size=None):
    raise RuntimeError("reg_indicator works in a running strategy: the mod publishes it at the run's start")


_get_indicator.__name__ = _get_indicator.__qualname__ = "get_indicator"
_reg_indicator.__name__ = _reg_indicator.__qualname__ = "reg_indicator"
_get_indicator.__doc__ = _signal_deck.SignalDeck.get_indicator.__doc__
_reg_indicator.__doc__ = _signal_deck.SignalDeck.reg_indicator.__doc__
_OUTSIDE_A_RUN = {"get_indicator": _get_indicator, "reg_indicator": _reg_indicator}


def __getattr__(name):
    # looked up on each import, so that a strategy binds what this run published
    fallback = _OUTSIDE_A_RUN.get(name)
    if fallback is None:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    # the importing strategy's namespace already holds what the host published there
    published = sys._getframe(1).f_globals.get(name)
    if published is not None and published is not fallback:
        return published
    try:
        from velotra.api import exported
    except ImportError:
        return fallback
    return exported().get(name, fallback)
