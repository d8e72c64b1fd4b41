"""A set of instruments' bars and the trading calendar they define."""
import time

import pandas as pd

from ..utils.exception import VTInvalidArgument
from . import limits


class DataSource(object):
    """Bars of several instruments (``{order_book_id: InstrumentBars}``).
    The trading calendar is the union of their daily dates."""

    def __init__(self, instruments, description="", folder=None, load_seconds=None):
        if not instruments:
            raise VTInvalidArgument("a data source needs at least one instrument")
        self._instruments = dict(sorted(instruments.items()))
        self.description = description
        self.folder = folder  # the data folder the bars were read from; None: made in memory
        self.load_seconds = load_seconds  # how long reading or making them took
        self._universe = None
        dates = pd.DatetimeIndex([])
        minute_dates = pd.DatetimeIndex([])
        for bars in self._instruments.values():
            dates = dates.union(bars.dates)
            minute_dates = minute_dates.union(bars.minute_dates)
        self.calendar = dates
        self.minute_calendar = minute_dates

    @property
    def order_book_ids(self):
        return list(self._instruments)

    def instrument(self, order_book_id):
        try:
            return self._instruments[order_book_id]
        except (KeyError, TypeError):
            raise VTInvalidArgument("unknown instrument {!r}; the data have {}".format(
                order_book_id, ", ".join(self._instruments))) from None

    def universe(self):
        """One row per instrument (a new DataFrame each call): order_book_id,
        exchange, kind ("stock", "index", "other"), board (main board, ChiNext,
        STAR Market; None but for stocks), listed_date (NaT when unknown), and
        the dates of its first and last daily bar and of its first and last
        minute bar (NaT without minute bars)."""
        if self._universe is None:
            rows = []
            for oid, bars in self._instruments.items():
                board = limits.board(oid)
                minute = bars.minute_dates
                rows.append((oid, oid.rsplit(".", 1)[-1] if "." in oid else None,
                             "stock" if board else ("index" if is_index(oid) else "other"), board,
                             bars.listed_date, bars.dates[0], bars.dates[-1],
                             minute[0] if len(minute) else None, minute[-1] if len(minute) else None))
            frame = pd.DataFrame(rows, columns=["order_book_id", "exchange", "kind", "board", "listed_date",
                                                "first_bar", "last_bar", "first_minute_bar", "last_minute_bar"])
            for column in ("listed_date", "first_bar", "last_bar", "first_minute_bar", "last_minute_bar"):
                frame[column] = pd.to_datetime(frame[column])
            self._universe = frame
        return self._universe.copy()

    def __contains__(self, order_book_id):
        try:
            return order_book_id in self._instruments
        except TypeError:
            return False


_EMBEDDED = []


def embedded_source():
    """The embedded default data (generated once per process)."""
    if not _EMBEDDED:
        from .generator import generate
        started = time.time()
        bars = generate()
        _EMBEDDED.append(DataSource(bars, description="the embedded data", load_seconds=time.time() - started))
    return _EMBEDDED[0]


def is_index(order_book_id):
    """Whether ``order_book_id`` is an index code: 000xxx on Shanghai (000300.XSHG), 399xxx on Shenzhen."""
    code, _, exchange = str(order_book_id).partition(".")
    return len(code) == 6 and code.isdigit() and ((exchange == "XSHG" and code[:3] == "000")
                                                  or (exchange == "XSHE" and code[:3] == "399"))
