"""A set of instruments' bars and the trading calendar they define."""
import pandas as pd

from ..utils.exception import VTInvalidArgument


class DataSource(object):
    """Bars of several instruments (``{order_book_id: InstrumentBars}``).
    The trading calendar is the union of their daily dates."""

    def __init__(self, instruments, description=""):
        if not instruments:
            raise VTInvalidArgument("a data source needs at least one instrument")
        self._instruments = dict(sorted(instruments.items()))
        self.description = description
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
        _EMBEDDED.append(DataSource(generate(), description="the embedded data"))
    return _EMBEDDED[0]
